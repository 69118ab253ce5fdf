// The special files' forks in the volume headers of a volume made by Debian's
// mkfs.hfsplus (journaled, 16 MiB, 4 KiB blocks), judged by fsck.hfsplus -fn.
//
// Clump sizes: the volume's default resource and data fork clump sizes are
// held to whole blocks up to 1 MiB. fsck.hfsplus derives the extents overflow, catalog,
// allocation and attributes files' clump sizes from the header, the
// alternate header and the alternate's first extent, and names a header
// whose field differs; that is refused by the check and by every copy,
// while the values it keeps (zero, a quarter of the volume, the startup
// file's anything) are taken and copied. An attributes file with no clump
// size is the Linux driver's own state (it makes the file so): fsck.hfsplus
// names it, the check takes it with a note, and a copy writes the clump
// size fsck.hfsplus derives.
//
// Total blocks: fsck.hfsplus reads the special files' total blocks from the
// alternate header and holds them to their extents; the check and every copy
// refuse what it names. The primary's attributes file's total blocks it
// passes over: a copy sets them from the extents, as it writes the alternate
// from the primary.
//
// Extents after an empty one: fsck.hfsplus reads the special files' extents
// from the alternate header and passes over the attributes and startup
// files' ones in the primary. A copy writes the alternate from the primary,
// so it zeroes them in both; in the alternate they are refused.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "../framework/damaged_volume.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using hfstest::Fsck;
using hfstest::HaveHfsprogs;
using hfstest::RunFsck;

using namespace resizer::hfsplus;

constexpr uint64_t kForkVolumeBytes = 16 << 20;
constexpr uint64_t kAlternate = kForkVolumeBytes - 1024;
constexpr uint32_t kForkBlock = 4096, kTotalBlocks = 4096;

void MakeForkVolume(const std::string& path) {
  ASSERT_EQ(fstest::Run("rm -f '" + path + "' && truncate -s " + std::to_string(kForkVolumeBytes) +
                        " '" + path + "' && mkfs.hfsplus -J '" + path + "' >/dev/null")
                .exitCode,
            0);
  // The rows below are written for this geometry.
  ASSERT_EQ(hfstest::Be32At(path, kHeaderOffset + kHdrBlockSize), kForkBlock);
  ASSERT_EQ(hfstest::Be32At(path, kHeaderOffset + kHdrTotalBlocks), kTotalBlocks);
  ASSERT_NE(hfstest::Be32At(path, kHeaderOffset + kHdrAttributesFork + kForkTotalBlocks), 0u);
}

enum Headers { kPrimary = 1, kBoth = 3 };

void PatchHeaders(const std::string& image, Headers headers, uint32_t at, uint32_t value) {
  hfstest::PatchBe32(image, kHeaderOffset + at, value);
  if (headers == kBoth) hfstest::PatchBe32(image, kAlternate + at, value);
}

uint32_t ClumpAt(uint32_t fork) {
  return fork + kForkClumpSize;
}
uint32_t ExtentStartAt(uint32_t fork, uint32_t i) {
  return fork + kForkExtents + i * kExtentBytes;
}

struct ClumpRow {
  const char* what;
  uint32_t field;  // the clump size's offset in the header
  uint32_t value;
  Headers headers;
  const char* fsckSays;      // nullptr: fsck.hfsplus calls the volume clean
  bool driverState = false;  // taken with a note though fsck.hfsplus names it
};

const ClumpRow kClumpRows[] = {
    {"attributes: a block and a half", ClumpAt(kHdrAttributesFork), kForkBlock * 3 / 2, kPrimary,
     "Volume header needs minor repair"},
    {"attributes: zero, as the Linux driver makes it", ClumpAt(kHdrAttributesFork), 0, kPrimary,
     "Volume header needs minor repair", true},
    {"attributes: zero in both headers", ClumpAt(kHdrAttributesFork), 0, kBoth,
     "Volume header needs minor repair", true},
    {"attributes: a block past a quarter of the volume", ClumpAt(kHdrAttributesFork),
     (kTotalBlocks / 4 + 1) * kForkBlock, kBoth, "Volume header needs minor repair"},
    {"extents: a block and a half, both headers", ClumpAt(kHdrExtentsFork), kForkBlock * 3 / 2,
     kBoth, "Volume header needs minor repair"},
    {"allocation: two blocks and 512 bytes, both headers", ClumpAt(kHdrAllocationFork),
     2 * kForkBlock + 512, kBoth, "Volume header needs minor repair"},
    {"catalog: a block past a quarter of the volume, both headers", ClumpAt(kHdrCatalogFork),
     (kTotalBlocks / 4 + 1) * kForkBlock, kBoth, "Invalid file clump size"},
    // The volume's default clump sizes: fsck.hfsplus keeps whole blocks up
    // to 1 MiB, however large the volume.
    {"resource fork default: zero, both headers", kHdrResourceClump, 0, kBoth,
     "Volume header needs minor repair"},
    {"data fork default: a block and a half, both headers", kHdrDataClump, kForkBlock * 3 / 2,
     kBoth, "Volume header needs minor repair"},
    {"data fork default: a block past 1 MiB, both headers", kHdrDataClump, (1 << 20) + kForkBlock,
     kBoth, "Volume header needs minor repair"},
    {"resource fork default: 0xFFFFF000, both headers", kHdrResourceClump, 0xFFFFF000u, kBoth,
     "Volume header needs minor repair"},
    // What fsck.hfsplus keeps.
    {"attributes: two blocks, unlike the alternate's", ClumpAt(kHdrAttributesFork), 2 * kForkBlock,
     kPrimary, nullptr},
    {"catalog: zero, both headers", ClumpAt(kHdrCatalogFork), 0, kBoth, nullptr},
    {"extents: a quarter of the volume, both headers", ClumpAt(kHdrExtentsFork),
     kTotalBlocks / 4 * kForkBlock, kBoth, nullptr},
    {"data fork default: 1 MiB, both headers", kHdrDataClump, 1 << 20, kBoth, nullptr},
    {"startup: 0x555, both headers", ClumpAt(kHdrStartupFork), 0x555, kBoth, nullptr},
};

TEST(HFSPlusHeaderForks, ClumpSizesAreHeldAsFsckDerivesThem) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  MakeForkVolume(pristine);
  if (testing::Test::HasFatalFailure()) return;
  for (const ClumpRow& row : kClumpRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("volume.img"), copy = dir.File("copy.img");
    ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "' && rm -f '" + copy + "'").exitCode,
              0);
    PatchHeaders(image, row.headers, row.field, row.value);
    const Fsck fsck = RunFsck(image);
    if (row.driverState) {
      EXPECT_FALSE(fsck.clean);
      EXPECT_NE(fsck.said.find(row.fsckSays), std::string::npos) << fsck.said;
      fstest::RunResult check = fstest::FsProc("check " + image + " --full");
      EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
      EXPECT_EQ(check.keys["notes"], "0x1") << check.out;
      for (const char* options : {"", " --minimize"}) {
        const std::string out = dir.File(*options != '\0' ? "smallest.img" : "whole.img");
        const fstest::RunResult c = fstest::FsProc("copy " + image + " " + out + options);
        ASSERT_EQ(c.exitCode, 0) << c.out;
        const Fsck copied = RunFsck(out);
        EXPECT_TRUE(copied.clean) << options << copied.said;
        EXPECT_EQ(fstest::FsProc("check " + out + " --full").keys.count("notes"), 0u);
      }
      continue;
    }
    if (row.fsckSays != nullptr) {
      EXPECT_FALSE(fsck.clean);
      EXPECT_NE(fsck.said.find(row.fsckSays), std::string::npos) << fsck.said;
      EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["result"], "0x70005");
      fstest::ExpectCheckAndEveryCopyRefuse(image, dir, "Invalid format.");
      continue;
    }
    EXPECT_TRUE(fsck.clean) << fsck.said;
    EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
    const fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy);
    ASSERT_EQ(c.exitCode, 0) << c.out;
    const Fsck copied = RunFsck(copy);
    EXPECT_TRUE(copied.clean) << copied.said;
  }
}

struct ExtentRow {
  const char* what;
  uint32_t fork;
  uint32_t index;  // of the extent set, after an empty one
  uint32_t start, count;
};

const ExtentRow kExtentRows[] = {
    {"startup: a second extent after an empty first", kHdrStartupFork, 1, 100, 1},
    {"startup: an empty first extent with a start", kHdrStartupFork, 0, 100, 0},
    {"attributes: an empty second extent with a start", kHdrAttributesFork, 1, 100, 0},
};

enum class Copy { kToNewFile, kMinimize, kOntoItself };

// In the primary alone fsck.hfsplus and the check take them; every copy
// leaves none in either header, and fsck.hfsplus takes the copy.
TEST(HFSPlusHeaderForks, CopiesZeroExtentsAfterAnEmptyOne) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  MakeForkVolume(pristine);
  if (testing::Test::HasFatalFailure()) return;
  for (const ExtentRow& row : kExtentRows) {
    for (const Copy how : {Copy::kToNewFile, Copy::kMinimize, Copy::kOntoItself}) {
      SCOPED_TRACE(std::string(row.what) + ", copy " + std::to_string(static_cast<int>(how)));
      const std::string image = dir.File("volume.img");
      const std::string copy = how == Copy::kOntoItself ? image : dir.File("copy.img");
      ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "' && rm -f '" +
                            dir.File("copy.img") + "'")
                    .exitCode,
                0);
      PatchHeaders(image, kPrimary, ExtentStartAt(row.fork, row.index), row.start);
      PatchHeaders(image, kPrimary, ExtentStartAt(row.fork, row.index) + 4, row.count);
      const Fsck fsck = RunFsck(image);
      ASSERT_TRUE(fsck.clean) << fsck.said;
      ASSERT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
      const fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy +
                                                 (how == Copy::kMinimize ? " --minimize" : ""));
      ASSERT_EQ(c.exitCode, 0) << c.out;
      const Fsck copied = RunFsck(copy);
      EXPECT_TRUE(copied.clean) << copied.said;
      EXPECT_EQ(fstest::FsProc("check " + copy + " --full").keys["verdict"], "clean");
      const uint64_t end = fstest::FileBytes(copy);
      for (const uint64_t header : {uint64_t{kHeaderOffset}, end - 1024}) {
        const std::vector<uint8_t> extents = hfstest::FileBytes(
            copy, header + ExtentStartAt(row.fork, row.index), (kExtentsPerRecord - row.index) * 8);
        EXPECT_EQ(extents, std::vector<uint8_t>(extents.size(), 0)) << "header at " << header;
      }
    }
  }
}

// In both headers fsck.hfsplus refuses them ("Invalid extent entry"), and so
// do the check and every copy.
TEST(HFSPlusHeaderForks, ExtentsAfterAnEmptyOneInTheAlternateAreRefused) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  MakeForkVolume(pristine);
  if (testing::Test::HasFatalFailure()) return;
  for (const ExtentRow& row : kExtentRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("volume.img");
    ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "'").exitCode, 0);
    PatchHeaders(image, kBoth, ExtentStartAt(row.fork, row.index), row.start);
    PatchHeaders(image, kBoth, ExtentStartAt(row.fork, row.index) + 4, row.count);
    const Fsck fsck = RunFsck(image);
    EXPECT_FALSE(fsck.clean);
    EXPECT_NE(fsck.said.find("Invalid extent entry"), std::string::npos) << fsck.said;
    fstest::ExpectCheckAndEveryCopyRefuse(image, dir, "Invalid format.");
  }
}

struct TotalBlocksRow {
  const char* what;
  uint32_t fork;
  int32_t offBy;  // from the blocks the extents map; kZero: zero
  Headers headers;
  const char* fsckSays;  // nullptr: fsck.hfsplus calls the volume clean
};
constexpr int32_t kZero = INT32_MIN;

const TotalBlocksRow kTotalBlocksRows[] = {
    {"allocation: zero, both headers", kHdrAllocationFork, kZero, kBoth, "Invalid catalog PEOF"},
    {"extents: zero, both headers", kHdrExtentsFork, kZero, kBoth, "Invalid extent file PEOF"},
    {"extents: one less, both headers", kHdrExtentsFork, -1, kBoth, "Invalid extent file PEOF"},
    {"catalog: one less, both headers", kHdrCatalogFork, -1, kBoth, "Invalid catalog PEOF"},
    {"attributes: zero, both headers", kHdrAttributesFork, kZero, kBoth, "Invalid catalog PEOF"},
    {"attributes: one less, both headers", kHdrAttributesFork, -1, kBoth, "Invalid catalog PEOF"},
    // What fsck.hfsplus passes over.
    {"attributes: zero, the primary alone", kHdrAttributesFork, kZero, kPrimary, nullptr},
    {"attributes: one less, the primary alone", kHdrAttributesFork, -1, kPrimary, nullptr},
};

uint32_t ExtentBlocks(const std::string& image, uint64_t fork) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i)
    sum += hfstest::Be32At(image, fork + kForkExtents + i * kExtentBytes + 4);
  return sum;
}

TEST(HFSPlusHeaderForks, TotalBlocksAreHeldToTheExtentsAsFsckReadsThem) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  MakeForkVolume(pristine);
  if (testing::Test::HasFatalFailure()) return;
  for (const TotalBlocksRow& row : kTotalBlocksRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("volume.img");
    ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "'").exitCode, 0);
    const uint32_t mapped = ExtentBlocks(image, kHeaderOffset + row.fork);
    ASSERT_EQ(hfstest::Be32At(image, kHeaderOffset + row.fork + kForkTotalBlocks), mapped);
    PatchHeaders(image, row.headers, row.fork + kForkTotalBlocks,
                 row.offBy == kZero ? 0 : mapped + row.offBy);
    const Fsck fsck = RunFsck(image);
    if (row.fsckSays != nullptr) {
      EXPECT_FALSE(fsck.clean);
      EXPECT_NE(fsck.said.find(row.fsckSays), std::string::npos) << fsck.said;
      fstest::ExpectCheckAndEveryCopyRefuse(image, dir, "Invalid format.");
      continue;
    }
    ASSERT_TRUE(fsck.clean) << fsck.said;
    ASSERT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
    const std::string source = dir.File("source.img");
    ASSERT_EQ(fstest::Run("cp '" + image + "' '" + source + "'").exitCode, 0);
    for (const Copy how : {Copy::kToNewFile, Copy::kMinimize, Copy::kOntoItself}) {
      SCOPED_TRACE("copy " + std::to_string(static_cast<int>(how)));
      ASSERT_EQ(
          fstest::Run("cp '" + source + "' '" + image + "' && rm -f '" + dir.File("copy.img") + "'")
              .exitCode,
          0);
      const std::string copy = how == Copy::kOntoItself ? image : dir.File("copy.img");
      const fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy +
                                                 (how == Copy::kMinimize ? " --minimize" : ""));
      ASSERT_EQ(c.exitCode, 0) << c.out;
      const Fsck copied = RunFsck(copy);
      EXPECT_TRUE(copied.clean) << copied.said;
      const uint64_t end = fstest::FileBytes(copy);
      for (const uint64_t header : {uint64_t{kHeaderOffset}, end - 1024}) {
        EXPECT_EQ(hfstest::Be32At(copy, header + row.fork + kForkTotalBlocks),
                  ExtentBlocks(copy, header + row.fork))
            << "header at " << header;
      }
    }
  }
}

}  // namespace
