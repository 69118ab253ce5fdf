// LZNT1 decompression: hand-made units for the chunk rules (zero headers,
// short chunks, stored chunks, back-references and their position-dependent
// split, corrupt lengths and references), and the compressed files that
// libntfs-3g writes into compressed directories (through ntfscp) decoded unit
// by unit from the raw clusters that ntfsinfo lists, compared with what
// ntfscat reads from the same file.
#include "fs/ntfs/lznt1.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;
using resizer::ntfs::Decompress;
using resizer::ntfs::LznT1Decode;
using Bytes = std::vector<uint8_t>;

// A chunk: header (signature 3, the compressed flag, length − 1) and data.
Bytes Chunk(bool compressed, const Bytes& data) {
  const uint16_t header = static_cast<uint16_t>((compressed ? 0xB000 : 0x3000) | (data.size() - 1));
  Bytes out = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A back-reference item for chunk position p.
Bytes Reference(size_t p, unsigned displacement, unsigned length) {
  unsigned bits = 12;
  while (p > (1u << (16 - bits))) --bits;
  const uint16_t v = static_cast<uint16_t>(((displacement - 1) << bits) | (length - 3));
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Repeat(uint8_t byte, size_t n) {
  return Bytes(n, byte);
}

// Decodes `unit` padded with zeros to `size`; the reason on failure.
std::string DecodeUnit(Bytes unit, size_t size, Bytes* out) {
  unit.resize(size, 0);
  out->assign(size, 0xEE);
  const char* failed = LznT1Decode(*out, unit);
  return failed == nullptr ? "" : failed;
}

TEST(Lznt1Decode, ChunkRules) {
  // "x" then a back-reference of displacement 1 repeating it 99 times.
  const Bytes hundredX = Join({{0x02, 'x'}, Reference(1, 1, 99)});
  const Bytes hundredY = Join({{0x02, 'y'}, Reference(1, 1, 99)});
  // "abcab" + "abcab"... : displacement 3 overlapping its own output.
  const Bytes pattern = Join({{0x08, 'a', 'b', 'c'}, Reference(3, 3, 20)});
  struct Case {
    const char* name;
    Bytes unit;
    Bytes expected;  // the start of the output; the rest must be zeros
  };
  Bytes stored(4096);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 7);
  Bytes twoChunks = Join({Repeat('x', 100), Repeat(0, 3996), Repeat('y', 100)});
  Bytes patterned;
  for (int i = 0; i < 23; ++i) patterned.push_back(static_cast<uint8_t>("abc"[i % 3]));
  // A back-reference at position 17 has 11 length bits: displacement 17
  // copies the chunk's first bytes.
  Bytes seventeen;
  for (uint8_t i = 0; i < 17; ++i) seventeen.push_back(static_cast<uint8_t>('A' + i));
  Bytes late = Join({{0x00},
                     Bytes(seventeen.begin(), seventeen.begin() + 8),
                     {0x00},
                     Bytes(seventeen.begin() + 8, seventeen.begin() + 16),
                     {0x02, seventeen[16]},
                     Reference(17, 17, 5)});
  Bytes lateExpected = Join({seventeen, Bytes(seventeen.begin(), seventeen.begin() + 5)});
  const Case cases[] = {
      {"zero header", {0, 0, 'a', 'b'}, {}},
      {"two short chunks", Join({Chunk(true, hundredX), Chunk(true, hundredY)}), twoChunks},
      {"overlapping reference", Chunk(true, pattern), patterned},
      {"stored chunk", Join({Chunk(false, stored), Chunk(true, hundredX)}),
       Join({stored, Repeat('x', 100)})},
      {"reference after position 16", Chunk(true, late), lateExpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_EQ(DecodeUnit(c.unit, 8192, &out), "");
    Bytes expected = c.expected;
    expected.resize(8192, 0);
    EXPECT_EQ(out, expected);
  }
}

TEST(Lznt1Decode, CorruptUnitsAreRefused) {
  struct Case {
    const char* name;
    Bytes unit;
    size_t size;
    const char* reason;
  };
  const Case cases[] = {
      {"reference before the chunk start at position 5",
       Chunk(true, Join({{0x20, 'a', 'b', 'c', 'd', 'e'}, Reference(5, 6, 3)})), 8192,
       "back-reference before the start of its chunk"},
      {"reference as the first item", Chunk(true, Join({{0x01}, Reference(0, 1, 3)})), 8192,
       "back-reference before the start of its chunk"},
      {"reference cut by its chunk", Chunk(true, {0x02, 'a', 0x00}), 8192,
       "back-reference cut off by the end of its chunk"},
      {"stored chunk of 100 bytes", Chunk(false, Repeat('s', 100)), 8192,
       "stored chunk of a length other than 4096 bytes"},
      {"chunk past the unit", Chunk(true, Join({{0x00}, Repeat('q', 4000)})), 4000,
       "chunk runs past the end of the unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes unit = c.unit;
    unit.resize(c.size, 0);
    Bytes out(8192);
    const char* failed = LznT1Decode(out, unit);
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed, c.reason);
  }
  Bytes unit = Chunk(true, Join({{0x01}, Reference(0, 1, 3)}));
  unit.resize(8192);
  EXPECT_EQ(CodeOf([&] { Decompress(unit.data(), 8192); }), 0x4000Du);
}

TEST(Lznt1Decode, DecompressTakesOnlyUnitSizes) {
  Bytes buffer(131072);
  for (uint32_t size : {4096u, 12288u, 131072u, 0u})
    EXPECT_EQ(CodeOf([&] { Decompress(buffer.data(), size); }), resizer::kErrInternal) << size;
  for (uint32_t size : {8192u, 16384u, 32768u, 65536u}) {
    // Zeros after the chunk end the unit's data; the bytes past the unit
    // must stay as they are.
    std::fill(buffer.begin(), buffer.begin() + size, 0);
    std::fill(buffer.begin() + size, buffer.end(), 0x55);
    Bytes unit = Chunk(true, Join({{0x02, 'z'}, Reference(1, 1, 10)}));
    std::copy(unit.begin(), unit.end(), buffer.begin());
    EXPECT_EQ(CodeOf([&] { Decompress(buffer.data(), size); }), 0u) << size;
    Bytes expected = Repeat('z', 11);
    expected.resize(size, 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << size;
    EXPECT_EQ(buffer[size], 0x55) << size;
  }
}

// A compressed attribute as ntfsinfo lists it: LCN per VCN (-1 for a hole).
struct ListedAttribute {
  uint64_t dataSize = 0;
  uint32_t unitExponent = 0;
  std::vector<int64_t> lcns;
};

ListedAttribute ListAttribute(const std::string& image, const std::string& path) {
  ListedAttribute a;
  const std::string out = Tool({"ntfsinfo", "-v", "-f", "-F", path, image}).out;
  bool inData = false;
  for (const std::string& line : TestSupport::Lines(out)) {
    if (line.find("Dumping attribute") != std::string::npos)
      inData = line.find("$DATA") != std::string::npos;
    if (!inData) continue;
    std::istringstream in(line);
    std::string first, second, third;
    in >> first >> second;
    if (line.find("Data size:") != std::string::npos && line.find("Data size:") < 3)
      a.dataSize = std::stoull(line.substr(line.find(':') + 1));
    if (line.find("Compression unit:") != std::string::npos)
      a.unitExponent = static_cast<uint32_t>(std::stoul(line.substr(line.find(':') + 1)));
    if (first == "Runlist:") {
      first = second;
      in >> second;
    }
    if (first.rfind("0x", 0) != 0 || !(in >> third)) continue;
    const int64_t lcn = second == "<HOLE>" ? -1 : std::stoll(second, nullptr, 16);
    const uint64_t length = std::stoull(third, nullptr, 16);
    for (uint64_t k = 0; k < length; ++k) a.lcns.push_back(lcn < 0 ? -1 : lcn + int64_t(k));
  }
  return a;
}

// The plain contents of a compressed file, decoded unit by unit from the
// raw clusters of the image.
std::string DecodeFile(const std::string& image, const ListedAttribute& a, uint32_t clusterBytes) {
  std::ifstream in(image, std::ios::binary);
  const size_t perUnit = size_t{1} << a.unitExponent;
  std::string plain;
  for (size_t v = 0; v < a.lcns.size(); v += perUnit) {
    Bytes unit(perUnit * clusterBytes, 0);
    size_t holes = 0;
    for (size_t k = 0; k < perUnit && v + k < a.lcns.size(); ++k) {
      if (a.lcns[v + k] < 0) {
        ++holes;
        continue;
      }
      in.seekg(static_cast<std::streamoff>(a.lcns[v + k]) * clusterBytes);
      in.read(reinterpret_cast<char*>(unit.data() + k * clusterBytes), clusterBytes);
    }
    // A unit with no hole is stored plain; one that is all holes is zeros.
    if (holes != 0 && holes != perUnit) Decompress(unit.data(), static_cast<uint32_t>(unit.size()));
    plain.append(unit.begin(), unit.end());
  }
  plain.resize(a.dataSize);
  return plain;
}

// Text of repeated words (back-references of every length and distance),
// random bytes (stored chunks) and a run of zeros (a unit made sparse).
std::string MixedContent(size_t textBytes) {
  std::mt19937 random(34);
  std::vector<std::string> words;
  for (int w = 0; w < 400; ++w) {
    std::string word;
    for (int k = 2 + static_cast<int>(random() % 9); k > 0; --k)
      word.push_back(static_cast<char>('a' + random() % 20));
    words.push_back(word);
  }
  std::string s;
  while (s.size() < textBytes) s += words[random() % words.size()] + ' ';
  for (int k = 0; k < 70000; ++k) s.push_back(static_cast<char>(random()));
  s.append(140000, '\0');
  s += "tail";
  return s;
}

class Lznt1AgainstNtfscat : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Lznt1AgainstNtfscat, DecodedFileEqualsNtfscat) {
  TestSupport::TempDir dir("ov_lznt1");
  const std::string image = dir / "v.img", host = dir / "mixed.bin";
  ASSERT_TRUE(MakeVolume(image, 64 << 20, GetParam()));
  const std::string content = MixedContent(600000);
  std::ofstream(host, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  ASSERT_TRUE(Populate(image, {"cmkdir", "/c", "file", "/c/pattern", "200000"}));
  ASSERT_EQ(Tool({"ntfscp", "-f", image, host, "/c/mixed"}).status, 0);
  for (const std::string path : {"/c/mixed", "/c/pattern"}) {
    SCOPED_TRACE(path);
    const ListedAttribute a = ListAttribute(image, path);
    ASSERT_EQ(a.unitExponent, 4u);
    ASSERT_FALSE(a.lcns.empty());
    const std::string reference = Tool({"ntfscat", "-f", image, path}).out;
    ASSERT_EQ(reference.size(), a.dataSize);
    if (path == "/c/mixed") {
      ASSERT_EQ(reference, content);
    }
    EXPECT_TRUE(DecodeFile(image, a, GetParam()) == reference);
  }
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, Lznt1AgainstNtfscat,
                         ::testing::Values(512u, 1024u, 2048u, 4096u), ::testing::PrintToStringParamName());

}  // namespace
