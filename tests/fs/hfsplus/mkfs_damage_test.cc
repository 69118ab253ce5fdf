// Damage of a volume made by Debian's mkfs.hfsplus (journaled, 16 MiB), judged
// by its fsck.hfsplus -fn: what fsck names is refused by the whole check and
// by a copy with a corruption result, never taken and never an internal
// error; what fsck calls clean is taken. A table of named damages the
// processor once took (the bitmap against the forks both ways, the free
// count, the next-allocation hint, the alternate header, B-tree header
// nodes, catalog flags and counts), each confirmed by fsck, and a seeded
// sweep of random bytes in the volume's metadata sectors that counts both
// kinds of disagreement.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../framework/damaged_volume.h"
#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using hfstest::Fsck;
using hfstest::HaveHfsprogs;
using hfstest::RunFsck;

using namespace resizer::hfsplus;

constexpr uint64_t kDamageVolumeBytes = 16 << 20;

bool MakeDamageVolume(const std::string& path) {
  return fstest::Run("rm -f '" + path + "' && truncate -s " + std::to_string(kDamageVolumeBytes) +
                     " '" + path + "' && mkfs.hfsplus -J '" + path + "' >/dev/null")
             .exitCode == 0;
}

using hfstest::Be16At;
using hfstest::Be32At;
using hfstest::Patch;
using hfstest::PatchBe16;
using hfstest::PatchBe32;

// Where the volume's structures lie, read from its header as the format
// lays them out.
struct Layout {
  uint64_t block = 0;
  uint64_t bitmap = 0, extents = 0, catalog = 0, attributes = 0;  // first byte of each file
  uint32_t catalogNode = 0, attributesNode = 0;
  uint64_t catalogLeaf = 0;  // first byte of the catalog's first leaf
  uint64_t journalInfo = 0;

  explicit Layout(const std::string& image) {
    block = Be32At(image, kHeaderOffset + kHdrBlockSize);
    const auto start = [&](uint32_t fork) {
      return Be32At(image, kHeaderOffset + fork + kForkExtents) * block;
    };
    bitmap = start(kHdrAllocationFork);
    extents = start(kHdrExtentsFork);
    catalog = start(kHdrCatalogFork);
    attributes = start(kHdrAttributesFork);
    catalogNode = Be16At(image, catalog + kHeaderRecordOffset + kBtNodeSize);
    attributesNode = Be16At(image, attributes + kHeaderRecordOffset + kBtNodeSize);
    catalogLeaf = catalog + uint64_t{Be32At(image, catalog + kHeaderRecordOffset + kBtFirstLeaf)} *
                                catalogNode;
    journalInfo = Be32At(image, kHeaderOffset + kHdrJournalInfoBlock) * block;
  }
  // Where the data of record `i` of the catalog's first leaf begins.
  uint64_t CatalogData(const std::string& image, uint32_t i) const {
    const uint64_t r = catalogLeaf + Be16At(image, catalogLeaf + catalogNode - 2 * (i + 1));
    return (r + 2 + Be16At(image, r) + 1) & ~uint64_t{1};
  }
  // The data of the catalog's file record for `id`.
  uint64_t FileRecord(const std::string& image, uint32_t id) const {
    for (uint32_t i = 0; i < Be16At(image, catalogLeaf + kNodeRecords); ++i) {
      const uint64_t d = CatalogData(image, i);
      if (Be16At(image, d) == kFileRecord && Be32At(image, d + 8) == id) return d;
    }
    ADD_FAILURE() << "no file record " << id;
    return 0;
  }
};

struct DamageRow {
  const char* what;
  std::function<void(const std::string& image, const Layout& at)> damage;
  const char* fsckSays;  // a finding of fsck.hfsplus -fn
  const char* said;      // "0xRESULT message" of our refusal
};

const DamageRow kDamageRows[] = {
    {"header: free block count above the volume's blocks",
     [](const std::string& i, const Layout&) {
       PatchBe32(i, kHeaderOffset + kHdrFreeBlocks, 0xFF1C);
     },
     "Invalid volume free block count", "0x70016 Block bitmap is corrupted."},
    {"header: free block count one short",
     [](const std::string& i, const Layout&) {
       const uint64_t at = kHeaderOffset + kHdrFreeBlocks;
       PatchBe32(i, at, Be32At(i, at) - 1);
     },
     "Invalid volume free block count", "0x70016 Block bitmap is corrupted."},
    {"bitmap: eight free blocks in the middle marked used",
     [](const std::string& i, const Layout& at) {
       const uint64_t byte = at.bitmap + Be32At(i, kHeaderOffset + kHdrTotalBlocks) / 16;
       ASSERT_EQ(hfstest::FileBytes(i, byte, 1)[0], 0);
       Patch(i, byte, {0xFF});
     },
     "orphaned blocks", "0x70016 Block bitmap is corrupted."},
    {"bitmap: the catalog's first block marked free",
     [](const std::string& i, const Layout& at) {
       const uint64_t b = at.catalog / at.block;
       const uint64_t byte = at.bitmap + b / 8;
       Patch(i, byte, {static_cast<uint8_t>(hfstest::FileBytes(i, byte, 1)[0] & ~(0x80 >> b % 8))});
     },
     "under-allocation", "0x70016 Block bitmap is corrupted."},
    {"bitmap: the boot block's block marked free",
     [](const std::string& i, const Layout& at) { Patch(i, at.bitmap, {0x7F}); },
     "under-allocation", "0x70016 Block bitmap is corrupted."},
    {"header: file count one more than the catalog's files",
     [](const std::string& i, const Layout&) {
       PatchBe32(i, kHeaderOffset + kHdrFileCount, Be32At(i, kHeaderOffset + kHdrFileCount) + 1);
     },
     "Invalid volume file count", "0x7000E Directory is corrupted."},
    {"header: folder count one more than the catalog's folders",
     [](const std::string& i, const Layout&) { PatchBe32(i, kHeaderOffset + kHdrFolderCount, 1); },
     "Invalid volume directory count", "0x7000E Directory is corrupted."},
    {"header: next catalog ID that a file already has",
     [](const std::string& i, const Layout&) {
       PatchBe32(i, kHeaderOffset + kHdrNextCatalogId, kFirstUserId + 1);
     },
     "Volume header needs minor repair", "0x7000E Directory is corrupted."},
    {"header: next-allocation hint the first block past the volume",
     [](const std::string& i, const Layout&) {
       PatchBe32(i, kHeaderOffset + kHdrNextAllocation, Be32At(i, kHeaderOffset + kHdrTotalBlocks));
     },
     "Volume header needs minor repair", "0x70005 Invalid format."},
    {"catalog: the root folder's item count one more",
     [](const std::string& i, const Layout& at) {
       const uint64_t d = at.CatalogData(i, 0);
       ASSERT_EQ(Be16At(i, d), static_cast<uint16_t>(kFolderRecord));
       PatchBe32(i, d + 4, Be32At(i, d + 4) + 1);
     },
     "Invalid directory item count", "0x7000E Directory is corrupted."},
    {"catalog: every flag of a file set",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.FileRecord(i, 17) + 2, {0xFF, 0xFF});
     },
     "File record has hard link chain flag", "0x7000E Directory is corrupted."},
    {"catalog: a file says it has extended attributes",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.FileRecord(i, 17) + 2, {0x00, 0x06});
     },
     "Incorrect number of extended attributes", "0x7000E Directory is corrupted."},
    {"catalog: a file says it has an access control list",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.FileRecord(i, 17) + 2, {0x00, 0x0A});
     },
     "Incorrect number of Access Control Lists", "0x7000E Directory is corrupted."},
    {"catalog: the root folder's record with the locked and thread flags of a file",
     [](const std::string& i, const Layout& at) {
       const uint64_t flags = at.CatalogData(i, 0) + 2;
       PatchBe16(i, flags, Be16At(i, flags) | 0x0003);
     },
     "Reserved fields in the catalog record have incorrect data",
     "0x7000E Directory is corrupted."},
    {"catalog: a file's BSD mode is a folder's",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.FileRecord(i, 17) + 42, {0x41, 0xED});
     },
     "Invalid BSD file type", "0x7000E Directory is corrupted."},
    {"catalog: the root folder's BSD mode is a regular file's",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.CatalogData(i, 0) + 42, {0x81, 0xA4});
     },
     "Invalid BSD file type", "0x7000E Directory is corrupted."},
    {"catalog: the root folder says it is a folder hard link",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.CatalogData(i, 0) + 2, {0x00, 0x20});
     },
     "Incorrect number of directory hard links", "0x7000E Directory is corrupted."},
    {"catalog header: maximum key length 512",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.catalog + kHeaderRecordOffset + kBtMaxKeyLength, {0x02, 0x00});
     },
     "Invalid B-tree header", "0x7001D Node is corrupted."},
    {"catalog header: tree type 0x80",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.catalog + kHeaderRecordOffset + kBtTreeType, {0x80});
     },
     "found corrupt", "0x7001D Node is corrupted."},
    {"attributes header node: the user data record's offset 0",
     [](const std::string& i, const Layout& at) {
       Patch(i, at.attributes + at.attributesNode - 4, {0x00, 0x00});
     },
     "Invalid B-tree node size", "0x7001D Node is corrupted."},
    {"extents header node: its map marks nodes past the tree's total",
     [](const std::string& i, const Layout& at) { Patch(i, at.extents + 0x1DE, {0xFF}); },
     "found corrupt", "0x7001D Node is corrupted."},
    {"attributes header node: its map marks nodes past the tree's total",
     [](const std::string& i, const Layout& at) { Patch(i, at.attributes + 0x1F20, {0x08}); },
     "found corrupt", "0x7001D Node is corrupted."},
    {"catalog leaf: its free-space offset odd",
     [](const std::string& i, const Layout& at) {
       const uint64_t records = Be16At(i, at.catalogLeaf + kNodeRecords);
       const uint64_t slot = at.catalogLeaf + at.catalogNode - 2 * (records + 1);
       const uint16_t odd = Be16At(i, slot) + 1;
       Patch(i, slot, {static_cast<uint8_t>(odd >> 8), static_cast<uint8_t>(odd)});
     },
     "Invalid node structure", "0x7001D Node is corrupted."},
    {"alternate header: signature cleared",
     [](const std::string& i, const Layout&) { Patch(i, kDamageVolumeBytes - 1024, {0x00}); },
     "Volume header needs minor repair", "0x70005 Invalid format."},
    {"alternate header: the catalog's first extent moved",
     [](const std::string& i, const Layout& at) {
       PatchBe32(i, kDamageVolumeBytes - 1024 + kHdrCatalogFork + kForkExtents,
                 static_cast<uint32_t>(at.catalog / at.block + 1));
     },
     "Invalid node structure", "0x70005 Invalid format."},
};

TEST(HFSPlusMkfsDamage, NamedDamageIsRefusedByCheckAndCopies) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(MakeDamageVolume(pristine));
  ASSERT_TRUE(RunFsck(pristine).clean);
  EXPECT_EQ(fstest::FsProc("check " + pristine + " --full").keys["verdict"], "clean");
  const Layout at(pristine);
  bool first = true;
  for (const DamageRow& row : kDamageRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("damaged.img");
    ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "'").exitCode, 0);
    row.damage(image, at);
    if (testing::Test::HasFatalFailure()) return;
    const Fsck fsck = RunFsck(image);
    EXPECT_FALSE(fsck.clean);
    EXPECT_NE(fsck.said.find(row.fsckSays), std::string::npos) << fsck.said;
    const hfstest::Said said = hfstest::SplitSaid(row.said);
    EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["result"], said.result);
    fstest::ExpectCheckAndEveryCopyRefuseRow(first, image, dir, said.message);
    first = false;
  }
}

// mkfs.hfsplus -s makes a case-sensitive volume whose root folder lacks the
// flag that says it keeps a count of its subfolders; fsck.hfsplus names
// that, while the Linux driver mounts and writes it and keeps no such count.
// The check takes it as it is, and a copy leaves it no worse: fsck finds
// the same in the copy and nothing more.
TEST(HFSPlusMkfsDamage, CaseSensitiveVolumeOfMkfsIsTakenAsItIs) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string image = dir.File("hfsx.img");
  ASSERT_EQ(fstest::Run("truncate -s " + std::to_string(kDamageVolumeBytes) + " '" + image +
                        "' && mkfs.hfsplus -s -J '" + image + "' >/dev/null")
                .exitCode,
            0);
  const Fsck source = RunFsck(image);
  EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
  const std::string copy = dir.File("copy.img");
  fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy);
  ASSERT_EQ(c.exitCode, 0) << c.out;
  const Fsck copied = RunFsck(copy);
  EXPECT_EQ(copied.clean, source.clean);
  for (const char* finding : {"Invalid", "Incorrect", "needs minor repair for", "Missing"})
    EXPECT_EQ(copied.said.find(finding), source.said.find(finding)) << copied.said;
}

// A seeded sweep: 1 to 3 sectors of the volume's metadata (the header, the
// alternate header, the bitmap's first sector, the header nodes of the three
// trees, the catalog's leaf, the journal info block), each with 1 to 8 of
// its bytes overwritten. fsck.hfsplus -fn judges each: damage it names must
// be refused by the check and by a copy (a header damaged past recognition
// apart, which a copy takes as plain sectors), nothing is an internal error,
// and what fsck calls clean yet the check refuses is counted and shown.
TEST(HFSPlusMkfsDamage, RandomDamageIsJudgedAsFsckJudgesIt) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_TRUE(MakeDamageVolume(pristine));
  const Layout at(pristine);
  const uint64_t kRegions[][2] = {
      {kHeaderOffset, 512},
      {kDamageVolumeBytes - 1024, 512},
      {at.bitmap, 512},
      {at.extents, at.block},
      {at.catalog, at.catalogNode},
      {at.catalogLeaf, at.catalogNode},
      {at.attributes, at.attributesNode},
      {at.journalInfo, 512},
  };
  constexpr uint32_t kSeeds = 100;
  uint32_t fsckCorrupt = 0, missed = 0, falseRefusals = 0, unrecognised = 0;
  std::map<std::string, int> results;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string image = dir.File("swept.img");
    ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "'").exitCode, 0);
    std::string where;
    for (uint32_t s = 0, sectors = 1 + random() % 3; s < sectors; ++s) {
      const auto& region = kRegions[random() % std::size(kRegions)];
      const uint64_t sector = region[0] + 512 * (random() % (region[1] / 512));
      for (uint32_t k = 0, bytes = 1 + random() % 8; k < bytes; ++k) {
        const uint64_t byte = sector + random() % 512;
        const uint8_t value = static_cast<uint8_t>(random());
        Patch(image, byte, {value});
        char text[40];
        std::snprintf(text, sizeof text, " 0x%llx<-%02x", static_cast<unsigned long long>(byte),
                      value);
        where += text;
      }
    }
    const Fsck fsck = RunFsck(image);
    fstest::RunResult check = fstest::FsProc("check " + image + " --full");
    ++results[check.keys["result"]];
    EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 1) << check.out;
    EXPECT_NE(check.keys["result"], "0x70001") << where << "\n" << check.out;
    const bool taken = check.keys["verdict"] == "clean";
    if (!fsck.clean) {
      ++fsckCorrupt;
      if (taken) {
        ++missed;
        ADD_FAILURE() << "taken, but fsck.hfsplus names damage:" << where << "\n" << fsck.said;
        continue;
      }
      const std::string copy = dir.File("copy.img");
      fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy);
      // A header damaged past recognition is no HFS+ volume to the copy: it
      // copies the sectors as they are, damage and all.
      if (c.keys["type"] == "unknown") {
        ++unrecognised;
        fstest::Run("rm -f '" + copy + "'");
        continue;
      }
      EXPECT_NE(c.exitCode, 0) << where << "\n" << c.out;
      EXPECT_NE(c.keys["result"], "0x70001") << where << "\n" << c.out;
      fstest::Run("rm -f '" + copy + "'");
    } else if (!taken) {
      // Counted and shown, not failed: the check is stricter than fsck in
      // places the driver relies on (a journal info block that names
      // blocks the bitmap leaves free, a file thread naming another parent).
      ++falseRefusals;
      std::printf("seed %u refused (%s %s), but fsck.hfsplus calls it clean:%s\n", seed,
                  check.keys["result"].c_str(), check.keys["message"].c_str(), where.c_str());
    }
  }
  std::string counts;
  for (const auto& [result, n] : results) counts += " " + result + "=" + std::to_string(n);
  std::printf(
      "%u seeds: fsck names damage in %u, taken of those %u; fsck clean but refused %u;%s\n",
      kSeeds, fsckCorrupt, missed, falseRefusals, counts.c_str());
}

}  // namespace
