// Reading: volumes made by jfs_mkfs are detected, checked whole and give
// jfs_fsck's free space; damaged superblocks, block maps, inode maps and
// inodes end with the processor's verdicts; the label set through
// ov_fsproc is what jfs_tune reads and leaves the volume clean.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/copy_refusal.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/fs_test_support.h"
#include "fs/jfs/jfs_layout.h"
#include "jfs_test_support.h"

namespace resizer {
namespace {

using namespace jfs;
using namespace jfstest;

void Patch32(const std::string& path, uint64_t offset, uint32_t v) {
  uint8_t b[4];
  Common::StoreLe32(b, v);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(b), 4);
}

uint32_t Read32(const std::string& path, uint64_t offset) {
  uint8_t b[4] = {};
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b), 4);
  return Common::LoadLe32(b);
}

// Byte position of the fileset's first inode extent (the metadata prefix).
uint64_t Prefix(const std::string& path) {
  const uint64_t blocks = (uint64_t{Read32(path, kSuperblockPos + kSbSize)} |
                           uint64_t{Read32(path, kSuperblockPos + kSbSize + 4)} << 32) /
                          8;
  return ((blocks + 8191) / 8192 + (blocks + 8191) / (uint64_t{1} << 23) + 27) * kPageSize;
}

// A row of damage: words written over a clean volume, the check's verdict
// and what jfs_fsck -n -f says of the same damage, where the row shows it.
struct Damage {
  const char* name;
  std::vector<std::pair<uint64_t, uint32_t>> patches;
  Common::ErrorCode code;
  const char* fsckSays = nullptr;
};

// Each row applied to a copy of `clean`, checked, and judged by jfs_fsck.
void ExpectVerdicts(const fstest::ScratchDir& dir, const std::string& clean,
                    const std::vector<Damage>& cases) {
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("case.img");
    fstest::Run("cp --sparse=always '" + clean + "' '" + path + "'");
    for (const auto& [offset, value] : c.patches) Patch32(path, offset, value);
    Outcome r = Check(path);
    EXPECT_EQ(r.info.type, kFsJFS);
    EXPECT_EQ(r.error.Code(), c.code) << fstest::Text(r.error);
    if (c.fsckSays != nullptr) {
      const std::string said = fstest::Run("jfs_fsck -n -f '" + path + "'").out;
      EXPECT_NE(said.find(c.fsckSays), std::string::npos) << said;
    }
  }
}

TEST(JFSReading, MkfsVolumesCheckCleanWithFsckFreeSpace) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  for (uint64_t mib : {16, 32, 100, 1100}) {
    SCOPED_TRACE(mib);
    const std::string path = MakeVolume(dir, "v.img", mib << 20, "vol" + std::to_string(mib));
    Outcome r = Check(path);
    ASSERT_FALSE(r.error) << fstest::Text(r.error);
    EXPECT_EQ(r.info.type, kFsJFS);
    EXPECT_EQ(r.info.sectorsPerBlock, 8u);
    EXPECT_EQ(std::to_string(r.info.freeBlocks * 4), FsckFreeKilobytes(path));
    EXPECT_EQ(r.info.directoryCount, 1u);  // the root
    EXPECT_EQ(r.info.fileCount, 0u);
    EXPECT_EQ(r.info.label[0], u'v');

    // The used blocks: the metadata prefix, the fileset's first inode
    // extent and map, and the log; the fsck area stays clear.
    fstest::RunResult bitmap = fstest::FsProc("bitmap '" + path + "'");
    EXPECT_EQ(bitmap.keys["result"], "0x0");
    const uint64_t log = Read32(path, kSuperblockPos + kSbLogExtent) & 0xFFFFFF;
    EXPECT_EQ(bitmap.keys["used_blocks"],
              std::to_string(r.info.blockCount - r.info.freeBlocks + log));
    std::remove(path.c_str());
  }
}

struct SuperblockCase {
  const char* name;
  uint64_t offset;
  uint32_t value;
  int32_t detectedType;    // kFsNone: not taken for JFS
  Common::ErrorCode code;  // 0: reads clean
};

TEST(JFSReading, SuperblockFieldsAreCheckedInOrder) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string clean = MakeVolume(dir, "clean.img", 32 << 20);
  const uint64_t sb = kSuperblockPos;
  const uint32_t fsckAt = Read32(clean, sb + kSbFsckExtent + 4);
  const SuperblockCase cases[] = {
      {"magic", sb + kSbMagic, 0x3153464B, kFsNone, 0},
      {"version 2", sb + kSbVersion, 2, kFsJFS, 0},
      {"version 3", sb + kSbVersion, 3, kFsJFS, kErrUnsupportedFSVersion},
      {"external log", sb + kSbFlags, kFormatFlags & ~kFlagInlineLog, kFsJFS,
       kErrUnsupportedFSVersion},
      // jfs_mkfs -O: names compare without regard to case, and directories
      // keep no index tables, which a copy would write as if they did.
      {"made for OS/2", sb + kSbFlags, 0x40000900, kFsJFS, kErrUnsupportedFSVersion},
      {"sector size", sb + kSbSectorSize, 1024, kFsJFS, kErrInvalidFileSystem},
      {"block size", sb + kSbBlockSize, 8192, kFsJFS, kErrInvalidFileSystem},
      {"group size 0", sb + kSbAgSize, 0, kFsJFS, kErrInvalidFileSystem},
      {"group size 24576", sb + kSbAgSize, 24576, kFsJFS, kErrInvalidFileSystem},
      // A group size of no power of two: jfs_fsck takes the secondary
      // superblock over it.
      {"group size 16383", sb + kSbAgSize, 16383, kFsJFS, kErrInvalidFileSystem},
      {"129 groups", sb + kSbAgSize, 61, kFsJFS, kErrInvalidFileSystem},
      {"fsck area moved", sb + kSbFsckExtent + 4, fsckAt + 1, kFsJFS, kErrInvalidFileSystem},
  };
  for (const SuperblockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("case.img");
    fstest::Run("cp --sparse=always '" + clean + "' '" + path + "'");
    Patch32(path, c.offset, c.value);
    Outcome r = Check(path);
    if (c.detectedType == kFsNone) {
      EXPECT_NE(r.info.type, kFsJFS);
      continue;
    }
    EXPECT_EQ(r.error.Code(), c.code) << fstest::Text(r.error);
  }
  // The fsck area and log end exactly at the end of the volume; one sector
  // less is too small.
  const uint64_t bytes = 32 << 20;
  EXPECT_FALSE(Check(clean, bytes).error);
  EXPECT_EQ(Check(clean, bytes - 512).error.Code(), kErrInvalidPartitionSize);
}

TEST(JFSReading, DamagedMapsAndInodesGiveTheirVerdicts) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string clean = MakeVolume(dir, "clean.img", 32 << 20);
  const uint64_t prefix = Prefix(clean);
  const uint64_t dmap0 = kBlockMapPos + kPageSize * DmapPage(0);
  const uint64_t iag0 = prefix + kInodeExtentBytes + kPageSize;
  const uint32_t firstWord = Read32(clean, dmap0 + kDmWorkMap);
  const uint32_t freeInDmap = Read32(clean, dmap0 + kDmFree);
  // Control information of the maps: the level-0 summary page before the
  // first dmap, the fileset inode map's control page before its first IAG
  // and the secondary aggregate inode map before the secondary table.
  const uint64_t summary0 = kBlockMapPos + kPageSize * (DmapPage(0) - 1);
  const uint64_t filesetMap = prefix + kInodeExtentBytes;
  const uint64_t secondaryMap = prefix - 24576;
  const std::vector<Damage> cases = {
      {"dmap free count", {{dmap0 + kDmFree, freeInDmap - 1}}, kErrCorruptBlockBitmap},
      {"dmap not aligned", {{dmap0 + kDmStart, 100}}, kErrCorruptBlockBitmap},
      {"dmap covers too much", {{dmap0 + kDmBlocks, 8193}}, kErrCorruptBlockBitmap},
      // A block the map calls used that nothing owns.
      {"stray used block",
       {{dmap0 + kDmWorkMap + 4 * 200, 0x80000000u},
        {dmap0 + kDmPersistMap + 4 * 200, 0x80000000u},
        {dmap0 + kDmFree, freeInDmap - 1}},
       kErrCorruptBlockBitmap},
      // A metadata block the map calls free.
      {"metadata block free",
       {{dmap0 + kDmWorkMap, firstWord & 0x7FFFFFFFu},
        {dmap0 + kDmPersistMap, firstWord & 0x7FFFFFFFu},
        {dmap0 + kDmFree, freeInDmap + 1}},
       kErrCorruptBlockBitmap},
      // Working maps unlike the persistent ones: jfs_fsck takes any, and
      // so does the check.
      {"IAG working map unlike the persistent map", {{iag0 + kIagWorkMap, 0x70000000u}}, 0},
      {"dmap working map unlike the persistent map",
       {{dmap0 + kDmWorkMap + 4 * 100, 0xFFFFFFFFu}, {dmap0 + kDmWorkMap, 0}},
       0},
      {"iag number", {{iag0 + kIagNumber, 1}}, kErrCorruptInodeBitmap},
      {"inode extent outside", {{iag0 + kIagExtents + 4, 1}}, kErrCorruptInodeBitmap},
      {"block-map inode", {{kAggregateTablePos + 2 * kInodeSize + kInoLinks, 2}}, kErrCorruptInode},
      {"inode-map inode",
       {{kAggregateTablePos + 16 * kInodeSize + kInoGeneration, 7}},
       kErrCorruptInode},
      {"root not a directory", {{prefix + 2 * kInodeSize + kInoMode, 0x181ED}}, kErrCorruptInode},
      {"root index size", {{prefix + 2 * kInodeSize + kInoSize, 300}}, kErrCorruptDirectory},
      {"root inode number", {{prefix + 2 * kInodeSize + kInoNumber, 5}}, kErrCorruptInode},
      {"bad-block inode block count",
       {{kAggregateTablePos + 4 * kInodeSize + kInoBlocks + 4, 0x2D0000}},
       kErrCorruptInode,
       "Errors detected in the Primary File/Directory Allocation Table"},
      {"free blocks in a group past the last",
       {{kBlockMapPos + kBmAgFree + 8 * 52 + 4, 0x40000000u}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      {"group free count",
       {{kBlockMapPos + kBmAgFree, Read32(clean, kBlockMapPos + kBmAgFree) - 1}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      {"summary leaf past the last dmap",
       {{summary0 + kCtlTree + 341 + 469, 0xFFFFFF5Du}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"fileset inode map group past the last",
       {{filesetMap + kImGroups + 16 * 29 + 12, 0xFF00}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control"},
      {"dmap summary node",
       {{dmap0 + kDmTreeNodes + 60, (Read32(clean, dmap0 + kDmTreeNodes + 60) & ~0xFFu) | 0xE8}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"dmap persistent map unlike the files",
       {{dmap0 + kDmPersistMap + 4 * 22, Read32(clean, dmap0 + kDmPersistMap + 4 * 22) ^ 0xD7u}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"aggregate IAG extent past the first",
       {{kAggregateMapPos + kPageSize + kIagExtents + 8 * 88 + 4, 0x6A000000u}},
       kErrCorruptInodeBitmap,
       "cannot repair an allocation error"},
      {"IAG extent not backed",
       {{iag0 + kIagExtents + 8 * 18 + 4, 0x0B000000u}},
       kErrCorruptInodeBitmap,
       "cannot repair an allocation error"},
      {"IAG group start",
       {{iag0 + kIagGroupStart + 4, 0x1700}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control"},
      {"group size in the block map",
       {{kBlockMapPos + kBmAgSize + 4, 0x4E0000}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      // A secondary copy unlike its primary: jfs_fsck names it but calls the
      // volume clean (exit 0), and the kernel reads the primary: taken.
      {"secondary aggregate inode differs",
       {{prefix - kInodeExtentBytes + 16 * kInodeSize + 44,
         Read32(clean, prefix - kInodeExtentBytes + 16 * kInodeSize + 44) ^ 0x710000u}},
       0,
       "is not a correct redundant copy of primary structure"},
      {"aggregate inode stamp",
       {{kAggregateTablePos + 4 * kInodeSize + kInoStamp,
         Read32(clean, kAggregateTablePos + 4 * kInodeSize + kInoStamp) ^ 0x10000u}},
       kErrCorruptInode,
       "Errors detected in the Primary File/Directory Allocation Table"},
      // The aggregate's inodes in use (0-4 and 16) moved by one, counts
      // and summaries unchanged.
      {"aggregate IAG persistent map",
       {{kAggregateMapPos + kPageSize + kIagPersistMap, 0x7C004000u}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      {"aggregate table's place in its IAG",
       {{kAggregateMapPos + kPageSize + kIagExtents + 4, 0x2D}},
       kErrCorruptInodeBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"secondary aggregate inode map differs",
       {{secondaryMap + kImGroups + 16 * 24, 0xFFFFFF7Bu}},
       0,
       "is not a correct redundant copy of primary structure"},
      // The inode maps' counts and summaries against their IAGs: a group's
      // entry holds its inodes at byte 8 and its free ones at 12.
      {"fileset inode map group's inode count",
       {{filesetMap + kImGroups + 8, Read32(clean, filesetMap + kImGroups + 8) + 32}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control"},
      {"fileset inode map group's free count",
       {{filesetMap + kImGroups + 12, Read32(clean, filesetMap + kImGroups + 12) - 1}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control"},
      {"fileset inode map's free inodes",
       {{filesetMap + kImFreeInodes, Read32(clean, filesetMap + kImFreeInodes) - 1}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control"},
      {"IAG summary calls an extent with free inodes full",
       {{iag0 + kIagFullSummary, 0xFFFFFFFFu}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      {"IAG summary gives free inodes to an extent not backed",
       {{iag0 + kIagFullSummary + 4, 0xBFFFFFFFu}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      {"IAG free inode count",
       {{iag0 + kIagFreeInodes, Read32(clean, iag0 + kIagFreeInodes) - 1}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      {"IAG free extent count",
       {{iag0 + kIagFreeExtents, Read32(clean, iag0 + kIagFreeExtents) - 1}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      // Its free lists: a group's free-inode list starts at the IAG with
      // free inodes, the free IAGs' list is empty, and an IAG not on a list
      // links to none.
      {"fileset inode map group's free-inode list empty",
       {{filesetMap + kImGroups, 0xFFFFFFFFu}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      {"fileset inode map's free IAG list names an IAG in use",
       {{filesetMap + kImFreeIag, 0}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      {"fileset inode map's IAG count",
       {{filesetMap + kImIagCount, 2}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control"},
      {"IAG in use links to a free IAG",
       {{iag0 + kIagFreeLink, 0}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map"},
      {"fileset inode map's blocks per inode extent",
       {{filesetMap + kImExtentBlocks, 8}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control"},
      {"aggregate inode map group's free count",
       {{kAggregateMapPos + kImGroups + 12, Read32(clean, kAggregateMapPos + kImGroups + 12) - 1}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map control information. (A)"},
      {"aggregate IAG's number",
       {{kAggregateMapPos + kPageSize + kIagNumber, 1}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map. (A)"},
      {"aggregate IAG summary",
       {{kAggregateMapPos + kPageSize + kIagFullSummary, 0xFFFFFFFFu}},
       kErrCorruptInodeBitmap,
       "Errors detected in the Fileset File/Directory Allocation Map. (A)"},
      // The block map's control page and level-0 page fields that follow
      // from the volume's size and its trees.
      {"level-0 page's smallest run",
       {{summary0 + kCtlBudMin, (Read32(clean, summary0 + kCtlBudMin) & ~0xFFu) | 12}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"level-0 page's height",
       {{summary0 + kCtlHeight, 4}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"block map's top level",
       {{kBlockMapPos + kBmMaxLevel, 1}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      {"block map's first node of a group's subtree",
       {{kBlockMapPos + kBmAgStart, Read32(clean, kBlockMapPos + kBmAgStart) + 1}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      // Hints the kernel keeps: any group up to the highest in use.
      {"block map's highest group in use past it",
       {{kBlockMapPos + kBmMaxGroup, 1}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      {"block map's preferred group past the highest in use",
       {{kBlockMapPos + kBmPrefGroup, 1}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      {"block map's largest free run",
       {{kBlockMapPos + kBmMaxFreeBuddy, Read32(clean, kBlockMapPos + kBmMaxFreeBuddy) - 1}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
  };
  ExpectVerdicts(dir, clean, cases);
}

// A volume of more than 2^23 blocks has a level-1 summary page over its
// level-0 pages, which jfs_fsck checks like the others: it and a copy check
// clean, and damage of its header, leaves or inner nodes is refused, as is
// a free dmap's header naming blocks not its own (nothing else shows it). The
// image is sparse; its few MiB of maps and log are all that is written.
TEST(JFSReading, LevelOneSummaryPageIsChecked) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string clean = dir.File("large.img");
  NewImage(clean, 34ull << 30);
  ASSERT_EQ(fstest::Run("jfs_mkfs -q -s 4 '" + clean + "'").exitCode, 0);
  ASSERT_EQ(FsckReports(clean), "");
  ASSERT_FALSE(Check(clean).error) << fstest::Text(Check(clean).error);
  const std::string copy = dir.File("copy.img");
  EXPECT_EQ(fstest::FsProc("copy '" + clean + "' '" + copy + "'").keys["result"], "0x0");
  EXPECT_EQ(FsckVerdict(copy), "clean");
  EXPECT_FALSE(Check(copy).error) << fstest::Text(Check(copy).error);
  std::remove(copy.c_str());

  const uint64_t level1 = kBlockMapPos + 2 * kPageSize;
  const uint64_t free5 = kBlockMapPos + kPageSize * DmapPage(5);
  // The word at `at` with its lowest byte one less.
  auto lower = [&](uint64_t at) {
    const uint32_t w = Read32(clean, at);
    return std::pair<uint64_t, uint32_t>{at, (w & ~0xFFu) | ((w - 1) & 0xFFu)};
  };
  const std::vector<Damage> cases = {
      {"level-1 leaf of the second level-0 page",
       {lower(level1 + kCtlTree + 341 + 1)},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"level-1 root",
       {lower(level1 + kCtlTree)},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"level-1 leaf past the last level-0 page",
       {{level1 + kCtlTree + 341 + 2,
         (Read32(clean, level1 + kCtlTree + 341 + 2) & ~0xFFu) | 0x10}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"level-1 smallest run",
       {{level1 + kCtlBudMin, (Read32(clean, level1 + kCtlBudMin) & ~0xFFu) | 13}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
      // A free dmap whose header names other blocks than its place's.
      {"free dmap names the next dmap's blocks",
       {{free5 + kDmStart, 6 * kBlocksPerDmap}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"free dmap covers a block less",
       {{free5 + kDmBlocks, kBlocksPerDmap - 1}, {free5 + kDmFree, kBlocksPerDmap - 1}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation structures"},
      {"block map's top level",
       {{kBlockMapPos + kBmMaxLevel, 0}},
       kErrCorruptBlockBitmap,
       "Incorrect data detected in disk allocation control structures"},
  };
  ExpectVerdicts(dir, clean, cases);
}

// The fileset inode map with 8 IAGs added (its extents in the root) and
// with 20 (in a leaf page under an internal root, and the secondary
// table's copy under a page of its own, as the kernel keeps it): both
// check clean and copy without a note from jfs_fsck. The kernel finds each
// page of the map by its offset in the map: the primary table's extents
// must lie where their IAGs' numbers put them; jfs_fsck cannot go on
// otherwise. The same damage in the secondary table alone, which jfs_fsck
// names but calls clean and the kernel never reads, is taken, and a copy
// passes.
TEST(JFSReading, InodeMapTreesAndOffsets) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string fixtures = TestSupport::SourcePath("testing/jfs/jfs_fixtures.py");
  auto make = [&](const std::string& name, int iags) {
    const std::string path = MakeVolume(dir, name, 32 << 20);
    EXPECT_EQ(fstest::Run("python3 '" + fixtures + "' '" + path + "' --files 3 --free-iags " +
                          std::to_string(iags))
                  .exitCode,
              0);
    EXPECT_EQ(FsckReports(path), "");
    return path;
  };
  const std::string inRoot = make("root.img", 8);
  const std::string underPage = make("paged.img", 20);
  // As made they check clean, and their copies, each table's map under a
  // tree of its own, pass jfs_fsck without a note.
  for (const std::string& made : {inRoot, underPage}) {
    SCOPED_TRACE(made);
    const std::string twin = dir.File("twin.img");
    fstest::Run("cp --sparse=always '" + made + "' '" + twin + "'");
    EXPECT_FALSE(Check(twin).error) << fstest::Text(Check(twin).error);
    fstest::ExpectEveryCopyPasses(twin);
    EXPECT_EQ(FsckReports(twin + ".new"), "");
    EXPECT_EQ(FsckReports(twin), "");
  }
  const uint64_t mapRoot = kAggregateTablePos + 16 * kInodeSize + kInoRoot;
  const uint64_t secondaryRoot = Prefix(inRoot) - kInodeExtentBytes + 16 * kInodeSize + kInoRoot;
  // The offset's low word of entry k (the first at 2) of a node at `node`.
  auto offset = [](uint64_t node, uint32_t k) { return node + k * kXtEntryBytes + 4; };
  const uint64_t leafPage = uint64_t{Read32(underPage, offset(mapRoot, 2) + 8)} * kPageSize;
  ASSERT_EQ(Read32(inRoot, offset(mapRoot, 8)), 7u);
  ASSERT_EQ(Read32(underPage, offset(mapRoot, 2)), 0u);
  ASSERT_EQ(Read32(underPage, offset(leafPage, 12)), 11u);
  struct Row {
    const char* name;
    const std::string& clean;
    uint64_t at;
    uint32_t value;
    Common::ErrorCode code;
    const char* fsckSays;
  };
  const Row rows[] = {
      {"the seventh extent's IAG 6 at the offset of IAG 518", inRoot, offset(mapRoot, 8), 519,
       kErrCorruptInode, "Errors detected in the Primary File/Directory Allocation Table"},
      {"an internal entry's key past the pages under it", underPage, offset(mapRoot, 2), 2,
       kErrCorruptInode, "Errors detected in the Primary File/Directory Allocation Table"},
      {"a leaf page's extent at another IAG's offset", underPage, offset(leafPage, 12), 600,
       kErrCorruptInode, "Errors detected in the Primary File/Directory Allocation Table"},
      {"the secondary table's seventh extent elsewhere", inRoot, offset(secondaryRoot, 8), 519, 0,
       "is not a correct redundant copy of primary structure"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.File("case.img");
    fstest::Run("cp --sparse=always '" + r.clean + "' '" + path + "'");
    Patch32(path, r.at, r.value);
    // jfs_fsck -n writes the superblock it read: judged on a copy.
    const std::string said = FsckReports(path);
    EXPECT_NE(said.find(r.fsckSays), std::string::npos) << said;
    if (r.code != 0) {
      fstest::ExpectCheckAndEveryCopyRefuse(path, dir, "I-node is corrupted.");
      continue;
    }
    EXPECT_FALSE(Check(path).error) << fstest::Text(Check(path).error);
    fstest::ExpectEveryCopyPasses(path);
    EXPECT_EQ(FsckReports(path + ".new"), "");
    EXPECT_EQ(FsckReports(path), "");
  }
}

TEST(JFSReading, LabelIsWhatJfsTuneReads) {
  if (!HaveJfsTools() || !fstest::HaveTool("jfs_tune")) GTEST_SKIP() << "jfsutils is missing";
  fstest::ScratchDir dir;
  const std::string path = MakeVolume(dir, "v.img", 32 << 20, "before");
  EXPECT_EQ(fstest::FsProc("label '" + path + "'").keys["label"], "before");
  EXPECT_EQ(fstest::FsProc("label '" + path + "' 'newlabel'").keys["result"], "0x0");
  const std::string tune = fstest::Run("jfs_tune -l '" + path + "'").out;
  EXPECT_NE(tune.find("Volume label:\t\t'newlabel'"), std::string::npos) << tune;
  EXPECT_EQ(fstest::FsProc("label '" + path + "'").keys["label"], "newlabel");
  // Both superblocks carry it, and the volume stays clean.
  EXPECT_EQ(Read32(path, kSuperblockPos + kSbLabel),
            Read32(path, kSecondarySuperblockPos + kSbLabel));
  EXPECT_EQ(fstest::Run("jfs_fsck -n -f '" + path + "'").exitCode, 0);

  // A dmap whose working map holds blocks its persistent map does not:
  // jfs_fsck takes it, and so does the label, whose result stays clean.
  const uint64_t word = kBlockMapPos + kPageSize * DmapPage(0) + kDmWorkMap + 4 * 200;
  Patch32(path, word, 0xFFFFFFFFu);
  ASSERT_EQ(FsckReports(path), "");
  fstest::RunResult labelled = fstest::FsProc("label '" + path + "' 'working'");
  EXPECT_EQ(labelled.keys["result"], "0x0") << labelled.out;
  EXPECT_EQ(FsckReports(path), "");
  EXPECT_EQ(fstest::FsProc("label '" + path + "'").keys["label"], "working");
}

}  // namespace
}  // namespace resizer
