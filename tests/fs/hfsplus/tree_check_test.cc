// The whole check's tree walk on the fixture volume of
// testing/hfsplus/hfsplus_fixtures.py (written from the format's description
// alone), without the test guest: the catalog's only leaf (node 9, block
// 2074) and the attributes file (header node at block 2080, its one leaf at
// 2081) damaged at named places. The check, a copy into a new image and a
// copy onto itself refuse each with the failed check's text and write
// nothing; the fixture as built checks clean. Each damage is a corruption
// result of the kind of structure it hits, never an internal error.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "../framework/damaged_volume.h"
#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using namespace resizer::hfsplus;

constexpr uint64_t kTreeBlock = 4096;
constexpr uint64_t kTreeVolumeBytes = 16 << 20;
constexpr uint64_t kCatalogLeaf = 2074 * kTreeBlock;
constexpr uint64_t kAttributesHeader = 2080 * kTreeBlock;
constexpr uint64_t kAttributesLeaf = 2081 * kTreeBlock;

uint16_t TreeBe16At(const std::string& path, uint64_t at) {
  return Common::LoadBe16(hfstest::FileBytes(path, at, 2).data());
}
void PutBe16(const std::string& path, uint64_t at, uint16_t v) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  f.write(b, 2);
}
// The clean fixture volume with attributes held, every case's starting point.
bool MakeFixture(const std::string& path) {
  return hfstest::MakeAttributesFixture(path, "held");
}

void PutBe32(const std::string& path, uint64_t at, uint32_t v) {
  PutBe16(path, at, static_cast<uint16_t>(v >> 16));
  PutBe16(path, at + 2, static_cast<uint16_t>(v));
}
// Where record `i` of the node at `node` begins.
uint64_t Record(const std::string& path, uint64_t node, uint32_t i) {
  return node + TreeBe16At(path, node + kTreeBlock - 2 * (i + 1));
}
// Where unit `k` of the name of the catalog key of record `i` lies (key
// length, parent ID, name length, name).
uint64_t CatalogNameUnit(const std::string& path, uint32_t i, uint32_t k) {
  return Record(path, kCatalogLeaf, i) + 8 + 2 * k;
}

struct Case {
  const char* what;
  std::function<void(const std::string&)> damage;
  const char* said;  // "0xRESULT message"; empty: checks clean
};

const Case kCases[] = {
    {"as built", [](const std::string&) {}, ""},
    {"attributes: the root names the header node",
     [](const std::string& i) { PutBe32(i, kAttributesHeader + kHeaderRecordOffset + kBtRoot, 0); },
     "0x7001D Node is corrupted."},
    {"attributes: the leaf's record count raised by one",
     [](const std::string& i) { PutBe16(i, kAttributesLeaf + kNodeRecords, 4); },
     "0x7001D Node is corrupted."},
    {"attributes: the inline value's size past its record",
     [](const std::string& i) {
       // Record 2 is "com.example.small": type 0x10, two reserved words, size.
       const uint64_t r = Record(i, kAttributesLeaf, 2);
       PutBe32(i, ((r + 2 + TreeBe16At(i, r) + 1) & ~uint64_t{1}) + 12, 0x7000);
     },
     "0x7001B Attribute list is corrupted."},
    {"catalog: a name out of order (\"beta\" becomes \"aaaa\", after \"alpha\")",
     [](const std::string& i) {
       for (uint32_t k = 0; k < 4; ++k) PutBe16(i, CatalogNameUnit(i, 3, k), 'a');
     },
     "0x7001D Node is corrupted."},
    {"catalog: a name with a colon (\"al:ha\")",
     [](const std::string& i) { PutBe16(i, CatalogNameUnit(i, 2, 2), ':'); },
     "0x7000E Directory is corrupted."},
    {"catalog: a file's thread names another name (\"blpha\")",
     [](const std::string& i) {
       // Record 4 is the thread of file 16: type, reserved, parent, name.
       const uint64_t r = Record(i, kCatalogLeaf, 4);
       PutBe16(i, ((r + 2 + TreeBe16At(i, r) + 1) & ~uint64_t{1}) + 10, 'b');
     },
     "0x7000E Directory is corrupted."},
    {"catalog: the header counts one leaf record too many",
     [](const std::string& i) {
       const uint64_t header = 2056 * kTreeBlock + kHeaderRecordOffset + kBtLeafRecords;
       PutBe32(i, header, 7);
     },
     "0x7001D Node is corrupted."},
};

TEST(HFSPlusTreeCheck, FixtureDamageIsRefusedByCheckAndCopies) {
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(MakeFixture(pristine));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    if (fstest::Run("cp '" + pristine + "' '" + image + "'").exitCode != 0) {
      ADD_FAILURE() << "no copy of the volume";
      continue;
    }
    c.damage(image);
    fstest::RunResult check = fstest::FsProc("check " + image + " --full");
    if (c.said[0] == '\0') {
      EXPECT_EQ(check.keys["verdict"], "clean");
      continue;
    }
    const hfstest::Said said = hfstest::SplitSaid(c.said);
    EXPECT_EQ(check.keys["result"], said.result) << check.out;
    fstest::ExpectCheckAndCopyRefuse(image, dir, kTreeVolumeBytes, said.message);
    const std::string before = fstest::Sha256(image, 0, kTreeVolumeBytes);
    fstest::RunResult self = fstest::FsProc("copy " + image + " " + image);
    EXPECT_NE(self.exitCode, 0);
    EXPECT_EQ(self.keys["result"], said.result);
    EXPECT_EQ(self.keys["message"], said.message);
    EXPECT_EQ(fstest::Sha256(image, 0, kTreeVolumeBytes), before) << "the copy onto itself wrote";
    fstest::ExpectEveryWriteToItRefuses(image, said.message);
  }
}

// A seeded sweep: 1 to 4 random bytes of one of the fixture's metadata
// blocks (the volume header; the descriptor, first records or offset table
// of the header nodes and leaves of the extents overflow, catalog and
// attributes trees; the allocation file) overwritten.
// Whatever the damage, the whole check ends clean or with a result of the
// framework other than an internal error, never a crash.
TEST(HFSPlusTreeCheck, RandomDamageIsNeverAnInternalError) {
  constexpr uint64_t kHeaderSector = 1024;
  const uint64_t kRegions[][2] = {
      {kHeaderSector, 512},
      {1 * kTreeBlock, kTreeBlock},
      {2051 * kTreeBlock, kTreeBlock},
      {2052 * kTreeBlock, kTreeBlock},
      {2056 * kTreeBlock, kTreeBlock},
      {kCatalogLeaf, kTreeBlock},
      {kAttributesHeader, kTreeBlock},
      {kAttributesLeaf, kTreeBlock},
  };
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(MakeFixture(pristine));
  std::map<std::string, int> results;
  constexpr uint32_t kSeeds = 60;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto& region = kRegions[random() % std::size(kRegions)];
    // In a node: its descriptor and first records, or its offset table.
    uint64_t at = region[0] + random() % region[1];
    if (region[1] == kTreeBlock)
      at = region[0] + (random() % 2 ? random() % 300 : kTreeBlock - 1 - random() % 32);
    const uint32_t count = 1 + random() % 4;
    const std::string image = dir.File("swept.img");
    ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "'").exitCode, 0);
    {
      std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(at));
      for (uint32_t k = 0; k < count; ++k) f.put(static_cast<char>(random()));
    }
    fstest::RunResult check = fstest::FsProc("check " + image + " --full");
    ++results[check.keys["result"]];
    EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 1) << check.out;
    EXPECT_NE(check.keys["result"], "0x70001") << "at " << at << ": " << check.out;
    EXPECT_EQ(check.keys["result"] == "0x0", check.keys["verdict"] == "clean") << check.out;
  }
  std::string counts;
  for (const auto& [result, n] : results) counts += " " + result + "=" + std::to_string(n);
  std::printf("results over %u seeds:%s\n", kSeeds, counts.c_str());
}

}  // namespace
