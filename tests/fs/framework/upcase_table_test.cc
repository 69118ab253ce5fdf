// The exFAT up-case table: its stored form (length and exFAT table checksum)
// and its mapping, compared with the table mkfs.exfat writes into a new
// volume.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/shared_tables.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

// Rotates the 32-bit sum right by one bit before adding each byte, so the order of the bytes
// counts as well as their values: 1 then 2 gives 0x80000002, while 2 then 1 gives 2.
uint32_t TableChecksum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum = ((sum >> 1) | (sum << 31)) + b;
  return sum;
}

// Expands a stored table with the format's rule, independently of the code
// under test.
std::vector<char16_t> Expand(const std::vector<uint8_t>& bytes) {
  std::vector<char16_t> out;
  for (size_t i = 0; i + 1 < bytes.size() && out.size() < 65536; i += 2) {
    const uint16_t v = Common::LoadLe16(&bytes[i]);
    // 0xFFFF starts a run: the next word counts characters that map to themselves. out.size() is
    // the code of the next character, so pushing it stores an identity; FFFF 0061 at the start
    // fills 0 to 0x60. A 0xFFFF in the last two bytes has no count after it and is taken as a
    // plain mapping.
    if (v == 0xFFFF && i + 3 < bytes.size()) {
      i += 2;
      for (uint16_t n = Common::LoadLe16(&bytes[i]); n > 0; --n)
        out.push_back(static_cast<char16_t>(out.size()));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
  }
  while (out.size() < 65536) out.push_back(static_cast<char16_t>(out.size()));
  return out;
}

// Fetches the stored table into a buffer with 16 spare 0xEE bytes, so that a write past the given
// size shows, then trims it to the table alone.
std::vector<uint8_t> Ours() {
  std::vector<uint8_t> bytes(GetUpcaseTableSize() + 16, 0xEE);
  EXPECT_EQ(CopyUpcaseTable(bytes.data(), GetUpcaseTableSize()), 5836u);
  EXPECT_EQ(bytes[5836], 0xEE);  // nothing beyond the table is touched
  bytes.resize(5836);
  return bytes;
}

TEST(UpcaseTable, StoredFormHasTheFormatsLengthAndChecksum) {
  const std::vector<uint8_t> bytes = Ours();
  EXPECT_EQ(GetUpcaseTableSize(), 5836u);
  EXPECT_EQ(TableChecksum(bytes), 0xE619D30Du);
  std::vector<uint8_t> part(10);
  // A short buffer gets just the leading bytes, but the result is still the full table size, not
  // the number copied.
  EXPECT_EQ(CopyUpcaseTable(part.data(), 10), 5836u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin()));

  std::vector<char16_t> table(65536);
  ExpandUpcaseTable(table.data());
  EXPECT_EQ(table, Expand(bytes));
  EXPECT_EQ(table[u'a'], u'A');
  EXPECT_EQ(table[u'z'], u'Z');
  EXPECT_EQ(table[u'A'], u'A');
  EXPECT_EQ(table[0x00E9], 0x00C9);  // e acute
  EXPECT_EQ(table[0x03C3], 0x03A3);  // sigma
  EXPECT_EQ(table[0x0430], 0x0410);  // Cyrillic a
  EXPECT_EQ(table[0xFF41], 0xFF21);  // full-width a
  EXPECT_EQ(table[0x4E00], 0x4E00);  // inside a stored run of identities
  EXPECT_EQ(table[0xFFFF], 0xFFFF);
}

// The volume's up-case table, found through its root directory.
std::vector<uint8_t> TableOfImage(const std::string& path) {
  std::vector<uint8_t> image;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  // Only the first 8 MiB are loaded; a table reaching past what was read yields an empty result
  // below.
  image.resize(8 << 20);
  image.resize(std::fread(image.data(), 1, image.size(), f));
  std::fclose(f);
  const uint32_t sector = 1u << image[108], cluster = sector << image[109];
  const uint32_t heap = Common::LoadLe32(&image[88]), root = Common::LoadLe32(&image[96]);
  // The heap offset is in sectors and clusters are numbered from 2. With 512-byte sectors,
  // 4096-byte clusters, heap 2048 and root 5, this is 1048576 + 3 * 4096 = 1060864.
  const size_t rootAt = size_t{heap} * sector + size_t{root - 2} * cluster;
  for (size_t e = rootAt; e + 32 <= rootAt + cluster && e + 32 <= image.size(); e += 32) {
    if (image[e] != 0x82) continue;
    const size_t at =
        size_t{heap} * sector + size_t{Common::LoadLe32(&image[e + 20]) - 2} * cluster;
    const size_t length = Common::LoadLe64(&image[e + 24]);
    if (at + length > image.size()) return {};
    return std::vector<uint8_t>(image.begin() + at, image.begin() + at + length);
  }
  return {};
}

TEST(UpcaseTable, AgreesWithTheTableMkfsExfatWrites) {
  if (!fstest::HaveTool("mkfs.exfat")) GTEST_FAIL() << "mkfs.exfat is not installed";
  fstest::ScratchDir dir;
  const std::string img = dir.File("exfat.img");
  ASSERT_EQ(fstest::Run("truncate -s 32M '" + img + "' && PATH=$PATH:/usr/sbin mkfs.exfat '" + img +
                        "' >/dev/null")
                .exitCode,
            0);
  const std::vector<uint8_t> theirs = TableOfImage(img);
  ASSERT_FALSE(theirs.empty());
  // Comparing expanded mappings, not stored bytes, lets the two tables differ in how they pack
  // runs.
  const std::vector<char16_t> expected = Expand(theirs);
  std::vector<char16_t> ours(65536);
  ExpandUpcaseTable(ours.data());
  for (size_t c = 0; c < 65536; ++c) ASSERT_EQ(ours[c], expected[c]) << "character " << c;
}

}  // namespace
}  // namespace resizer
