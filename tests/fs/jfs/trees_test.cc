// Inodes and trees: files written by the test-only fixture writer are
// counted with their bytes and blocks as jfs_fsck counts them, and each
// kind of damage jfs_fsck also reports ends the check with its verdict.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../framework/damaged_volume.h"
#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_processor.h"
#include "jfs_test_support.h"

namespace resizer {
namespace {

using namespace jfstest;

TEST(JFSTrees, FilesAreCountedLikeFsckCountsThem) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  for (int files : {0, 1, 3, 8}) {
    SCOPED_TRACE(files);
    const std::string path = MakeVolume(dir, "v.img", 32 << 20);
    fstest::RunResult made = MakeFixture(path, files, "clean");
    ASSERT_EQ(made.exitCode, 0);
    const std::string fsck = fstest::Run("jfs_fsck -n -f '" + path + "'").out;
    EXPECT_NE(fsck.find("Filesystem is clean."), std::string::npos) << fsck;
    Outcome r = Check(path);
    ASSERT_FALSE(r.error) << fstest::Text(r.error);
    EXPECT_EQ(r.info.fileCount, static_cast<uint64_t>(files));
    EXPECT_EQ(std::to_string(r.info.totalFileBytes), made.keys["file_bytes"]);
    EXPECT_EQ(std::to_string(r.info.freeBlocks * 4), FsckFreeKilobytes(path));
    fstest::RunResult bitmap = fstest::FsProc("bitmap '" + path + "'");
    EXPECT_EQ(bitmap.keys["used_blocks"],
              std::to_string(290 + std::stoull(made.keys["data_blocks"])));
    std::remove(path.c_str());
  }
}

TEST(JFSTrees, DamageGivesItsVerdict) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const struct {
    const char* variant;
    Common::ErrorCode code;
    const char* options = "";
  } cases[] = {
      {"crosslink", kErrCorruptBlockBitmap},         // two files share blocks
      {"extent_beyond", kErrCorruptBlockBitmap},     // an extent past the volume
      {"block_count", kErrCorruptInode},             // blocks differ from the xtree
      {"free_inode_entry", kErrCorruptInodeBitmap},  // an entry names a free inode
      {"dir_size", kErrCorruptDirectory},            // root size against its index
      {"map_missing", kErrCorruptBlockBitmap},       // data blocks free in the map
      // Tree pages named past the volume's end, bounded before the read.
      {"xtree_child_beyond", kErrCorruptInode, " --fragmented"},
      {"dtree_child_beyond", kErrCorruptDirectory, " --subdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string path = MakeVolume(dir, "v.img", 32 << 20);
    if (fstest::Run("python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") + "' '" +
                    path + "' --files 3 --variant " + c.variant + c.options)
            .exitCode != 0) {
      ADD_FAILURE() << "no volume made";
      continue;
    }
    EXPECT_NE(fstest::Run("jfs_fsck -n -f '" + path + "'").exitCode, 0);
    Outcome r = Check(path);
    EXPECT_EQ(r.error.Code(), c.code) << fstest::Text(r.error);
    std::remove(path.c_str());
  }
}

// An xtree root in an inode holds the slots its header gives, and jfs_fsck
// takes only the counts the kernel writes: a file's root of 18, or of 10
// while the inode's in-line attribute area is free (mode flag) or in use;
// a directory index table's root of 6. Any other count is damage the check
// names and a copy refuses; the healthy counts still check clean.
TEST(JFSTrees, TreeRootsHoldWhatTheirHeaderAllows) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  constexpr uint64_t kBytes = 32 << 20;
  const std::string pristine = MakeVolume(dir, "pristine.img", kBytes);
  const std::string fixtures = TestSupport::SourcePath("testing/jfs/jfs_fixtures.py");
  ASSERT_EQ(fstest::Run("python3 '" + fixtures + "' '" + pristine +
                        "' --files 2 --subdir --index-dir 2 --fill")
                .exitCode,
            0);
  // Inode 4 is a regular file of mode 0644 and inode 8 the directory whose
  // index table has its own tree; a root's slot count lies 20 bytes into it.
  const std::string fileRoot = "4:" + std::to_string(224 + 20) + ":2:";
  const std::string indexRoot = "8:" + std::to_string(128 + 20) + ":2:";
  const std::string inlineFree = "4:52:4:" + std::to_string(0x40000 | 0x8000 | 0644);
  const struct {
    const char* what;
    std::vector<std::string> pokes;
    const char* message;  // null: healthy
  } kCases[] = {
      {"file root of 18 slots", {}, nullptr},
      {"file root of 10 slots, in-line area free", {fileRoot + "10", inlineFree}, nullptr},
      {"file root of 2 slots", {fileRoot + "2"}, "I-node is corrupted."},
      {"file root of 0 slots", {fileRoot + "0"}, "I-node is corrupted."},
      {"file root of 19 slots", {fileRoot + "19"}, "I-node is corrupted."},
      {"file root of 10 slots, no in-line area", {fileRoot + "10"}, "I-node is corrupted."},
      {"index root of 2 slots", {indexRoot + "2"}, "Directory is corrupted."},
      {"index root of 18 slots", {indexRoot + "18"}, "Directory is corrupted."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    std::string pokes;
    for (const std::string& p : c.pokes) pokes += " --poke " + p;
    if (fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode != 0 ||
        (!pokes.empty() &&
         fstest::Run("python3 '" + fixtures + "' '" + image + "'" + pokes).exitCode != 0)) {
      ADD_FAILURE() << "the damage was not made";
      continue;
    }
    const int fsck = fstest::Run("jfs_fsck -n -f '" + image + "'").exitCode;
    if (c.message == nullptr) {
      EXPECT_EQ(fsck, 0);
      EXPECT_EQ(fstest::FsProc("check " + image).keys["verdict"], "clean");
      continue;
    }
    EXPECT_NE(fsck, 0);
    fstest::ExpectCheckAndCopyRefuse(image, dir, kBytes, c.message);
    fstest::ExpectEveryWriteToItRefuses(image, c.message);
  }
}

// A file's xtree maps each block once, in rising offsets: an entry past
// the ones a root or leaf page holds (read as zeros: no blocks at offset
// 0), an entry at the offset of the one before it, and a size with its
// sign bit set are damage jfs_fsck names, and the check, every copy, a
// label and the fix-ups refuse it with every byte unchanged. The volume as
// written, a file of 20 extents among them, is the healthy twin.
TEST(JFSTrees, ExtentsThatDoNotRiseAndNegativeSizesAreRefused) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string pristine = MakeVolume(dir, "pristine.img", 32 << 20);
  const std::string fixtures = TestSupport::SourcePath("testing/jfs/jfs_fixtures.py");
  ASSERT_EQ(
      fstest::Run("python3 '" + fixtures + "' '" + pristine + "' --files 2 --fragmented --sparse")
          .exitCode,
      0);
  EXPECT_EQ(FsckReports(pristine), "");
  EXPECT_EQ(fstest::FsProc("check '" + pristine + "' --full").keys["verdict"], "clean");
  const auto number = [&](const char* path) {
    return fstest::Run("python3 '" + fixtures + "' '" + pristine + "' --number " + path).out;
  };
  const std::string file = number("/file0"), fragmented = number("/frag");
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(fragmented.empty());
  const auto trim = [](std::string n) { return n.substr(0, n.find('\n')); };
  const struct {
    const char* what;
    std::string args;
  } kCases[] = {
      {"a root's entry count past its entries", "--xtree-damage " + trim(file) + ":zero-entry"},
      {"a leaf page's entry count past its entries",
       "--xtree-damage " + trim(fragmented) + ":zero-entry"},
      {"a leaf page's entry at the offset of the one before",
       "--xtree-damage " + trim(fragmented) + ":offset"},
      // The root of "frag" is internal: its one entry's key (offset 2 here)
      // is past the first extent of the leaf page it names (offset 0).
      {"an internal entry's key past the extents under it",
       "--poke " + trim(fragmented) + ":260:4:2"},
      {"a size with its sign bit set", "--poke " + trim(file) + ":24:8:0x8000000000000000"},
      {"an inode naming one block of its inode extent", "--poke " + trim(file) + ":16:3:1"},
      {"an inode in use with another stamp than the inode map's",
       "--poke " + trim(file) + ":0:4:0xffffffff"},
  };
  bool first = true;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    if (fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode != 0 ||
        fstest::Run("python3 '" + fixtures + "' '" + image + "' " + c.args).exitCode != 0) {
      ADD_FAILURE() << "the damage was not made";
      continue;
    }
    EXPECT_NE(FsckReports(image), "");
    fstest::ExpectCheckAndEveryCopyRefuseRow(first, image, dir, "I-node is corrupted.");
    first = false;
  }
}

TEST(JFSTrees, SavedInformationCarriesTheCheck) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string path = MakeVolume(dir, "v.img", 32 << 20);
  ASSERT_EQ(MakeFixture(path, 3, "clean").exitCode, 0);
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(path, 512, false, &error);
  ASSERT_TRUE(disk);
  JFSProcessor checked;
  checked.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
  checked.ReadSuperblock();
  checked.ReadControlStructures(0, nullptr);
  PartitionInformation saved;
  checked.SaveInformation(&saved);
  EXPECT_EQ(saved.fileCount, 3u);

  // Loaded, and read through the saved record, the same counts come back.
  for (bool throughRead : {false, true}) {
    SCOPED_TRACE(throughRead);
    JFSProcessor p;
    if (throughRead) {
      p.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
      p.ReadSuperblock();
      p.ReadControlStructures(0, &saved);
    } else {
      p.LoadInformation(&saved);
    }
    EXPECT_EQ(p.statistics.regularFiles, 3u);
    EXPECT_EQ(p.statistics.directories, 1u);
    EXPECT_EQ(p.statistics.linkSum, 3u);
    EXPECT_EQ(p.dataBlocks, checked.dataBlocks);
    EXPECT_EQ(p.inodeCount, checked.inodeCount);
    EXPECT_EQ(p.freeInodeCount, checked.freeInodeCount);
    EXPECT_EQ(p.logLength, checked.logLength);
    EXPECT_EQ(p.freeBlocks, checked.freeBlocks);
  }
  // The quick read takes the free blocks from the on-disk map.
  JFSProcessor quick;
  quick.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
  quick.ReadSuperblock();
  quick.ReadControlStructures(1, nullptr);
  EXPECT_EQ(quick.freeBlocks, checked.freeBlocks);
}

}  // namespace
}  // namespace resizer

namespace resizer {
namespace {

using namespace jfstest;

// The byte position of fileset inode `n` in `image`, as jfs_debugfs places it.
uint64_t InodePosition(const std::string& image, uint32_t n) {
  const std::string out =
      fstest::Run("printf 'i " + std::to_string(n) + "\\nx\\nq\\n' | jfs_debugfs '" + image + "'")
          .out;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Inode \\d+ at block (\\d+), offset 0x([0-9a-f]+)")))
    return 0;
  return std::stoull(m[1]) * 4096 + std::stoull(m[2], nullptr, 16);
}

uint8_t ByteAt(const std::string& image, uint64_t at) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  return static_cast<uint8_t>(in.get());
}

// A 32 MiB volume holding three files and the directory "dir" (inode 2 the
// root, 4 a file of one link, 7 the directory); empty when it cannot be made.
std::string FilesAndSubdirVolume(fstest::ScratchDir& dir) {
  const std::string image = MakeVolume(dir, "pristine.img", 32 << 20);
  const std::string fixtures = TestSupport::SourcePath("testing/jfs/jfs_fixtures.py");
  if (fstest::Run("python3 '" + fixtures + "' '" + image + "' --files 3 --subdir").exitCode != 0)
    return std::string();
  return image;
}

// Damage jfs_fsck names where the kernel keeps a volume's links, free
// slots, descriptors and superblocks: link counts against the names that
// link each inode (entries, ".", ".."), a dtree node's free list against
// the slots its entries leave, a name holding a NUL, tree root flags, the
// attribute and access-list descriptors, the shifts and secondary tables
// of the superblock, the log superblock. Each is reported by jfs_fsck and
// refused by the check, both copies, a label and the fix-ups with every
// byte unchanged; the volume as written is clean to both.
TEST(JFSTrees, DamageJfsFsckNamesIsRefused) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string pristine = FilesAndSubdirVolume(dir);
  ASSERT_NE(pristine, "");
  ASSERT_EQ(FsckReports(pristine), "");
  ASSERT_EQ(fstest::FsProc("check '" + pristine + "' --full").keys["verdict"], "clean");
  // Inode 2 is the root (a leaf root of 4 entries: 3 files and "dir"),
  // 4 a file of one link, 7 the directory "dir" (an internal root).
  const uint64_t root = InodePosition(pristine, 2), file = InodePosition(pristine, 4),
                 subdir = InodePosition(pristine, 7);
  ASSERT_TRUE(root != 0 && file != 0 && subdir != 0);
  const uint64_t firstEntry = root + 224 + 32 * ByteAt(pristine, root + 224 + 24);
  // The key of the subdirectory root's one entry (no name: its first).
  const uint64_t subdirKey = subdir + 224 + 32 * ByteAt(pristine, subdir + 224 + 24);
  const uint64_t logPage =
      (uint64_t{ByteAt(pristine, 32768 + 76)} | uint64_t{ByteAt(pristine, 32768 + 77)} << 8) *
          4096 +
      4096;
  const std::string kLinks = "Inconsistent link count.", kDirectory = "Directory is corrupted.",
                    kInode = "I-node is corrupted.", kAttributes = "Attribute list is corrupted.",
                    kLog = "Unsupported file system version.", kFormat = "Invalid format.",
                    &kBlockSize = kFormat, &kTables = kFormat, &kGroupSize = kFormat;
  using Bytes = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
  const struct {
    const char* what;
    Bytes writes;
    const std::string& message;
  } kCases[] = {
      {"a file's link count above its names", {{file + 40, {2}}}, kLinks},
      {"the root's link count without its subdirectory's \"..\"", {{root + 40, {2}}}, kLinks},
      {"a directory's parent naming a file", {{subdir + 224 + 20, {4}}}, kLinks},
      {"the root's free count one more than its free slots", {{root + 224 + 18, {5}}}, kDirectory},
      {"the root's free list starting at an entry's slot", {{root + 224 + 19, {1}}}, kDirectory},
      {"a free slot left off the free list and its count",
       {{root + 224 + 32 * 7, {0xFF}}, {root + 224 + 18, {3}}},
       kDirectory},
      {"a name holding a NUL unit", {{firstEntry + 6, {0, 0}}}, kDirectory},
      {"a dtree root flag beyond its kinds", {{subdir + 224 + 16, {0x8D}}}, kDirectory},
      {"a file's xtree root without its index flag", {{file + 224 + 16, {0x03}}}, kInode},
      {"a file's xtree root flag beyond its kinds", {{file + 224 + 16, {0xA3}}}, kInode},
      // File 4 is 5000 bytes in one extent of 2 blocks at offset 0, not
      // marked sparse (mode bit 0x20000 in byte 54).
      {"an extent's offset far past the file's size", {{file + 224 + 32 + 3, {0x80}}}, kInode},
      {"a sparse file's extent past its size",
       {{file + 54, {0x02}}, {file + 224 + 32 + 4, {0x05}}},
       kInode},
      {"a dense file's size past its extent", {{file + 25, {0x30}}}, kInode},
      {"an extent flag beyond its kinds", {{file + 224 + 32, {0xFF}}}, kInode},
      {"a directory key of no name given a NUL unit", {{subdirKey + 9, {1}}}, kDirectory},
      {"a directory key after the names under it",
       {{subdirKey + 9, {1}}, {subdirKey + 10, {'~', 0}}},
       kDirectory},
      // A directory's block count (8 bytes at 32) is its tree's pages, its
      // index table's blocks and its attribute extent: the root owns none,
      // "dir" one page (found by the sweep, seeds 1598, 1666).
      {"a directory's block count without its page", {{subdir + 32, {0}}}, kDirectory},
      {"an in-line directory's block count of 2^32", {{root + 36, {1}}}, kDirectory},
      {"an access control list descriptor", {{file + 88, {0x20}}}, kAttributes},
      {"an attribute descriptor flag of no kind", {{file + 104, {0x01}}}, kAttributes},
      {"an in-line attribute list of no bytes", {{file + 104, {0x40}}}, kAttributes},
      {"the superblock's block-per-sector shift", {{32768 + 22, {2}}}, kBlockSize},
      {"the superblock's block shift", {{32768 + 20, {11}}}, kBlockSize},
      {"the secondary inode table's address", {{32768 + 52, {0xFF}}}, kTables},
      // 8192 blocks a group on this volume; jfs_fsck takes the secondary.
      {"a group size of no power of two", {{32768 + 32, {0x40}}}, kGroupSize},
      // A power of two, but not the one the aggregate's size gives (sweep
      // seed 1407).
      {"a group size of twice the aggregate's", {{32768 + 33, {0x40}}}, kGroupSize},
      {"the secondary inode map's length", {{32768 + 56, {7}}}, kTables},
      {"the log superblock's version", {{logPage + 4, {2}}}, kLog},
      {"the log superblock's magic", {{logPage, {0x99}}}, kLog},
      // jfs_mkfs gives the fsck service log 50 blocks; jfs_fsck takes 0 to
      // 50 and reports any longer (found by the sweep, seed 1840).
      {"the fsck service log one block longer", {{32768 + 96, {51}}}, kFormat},
  };
  // Every request passes the one check before its first write: the first
  // row of each verdict goes through all of them, the others through the
  // check alone (the requests cost seconds a row).
  std::set<const std::string*> requested;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    ASSERT_EQ(fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode, 0);
    for (const auto& [at, bytes] : c.writes) fstest::Patch(image, at, bytes);
    EXPECT_NE(FsckReports(image), "");
    if (!requested.insert(&c.message).second) {
      EXPECT_EQ(fstest::FsProc("check '" + image + "' --full").keys["message"], c.message);
      continue;
    }
    if (&c.message != &kLog) {
      fstest::ExpectCheckAndEveryCopyRefuse(image, dir, c.message);
      continue;
    }
    // A log no replay can read leaves the volume unsupported.
    const uint64_t bytes = fstest::FileBytes(image);
    const std::string before = fstest::Sha256(image, 0, bytes);
    EXPECT_EQ(fstest::FsProc("check '" + image + "' --full").keys["message"], c.message);
    EXPECT_EQ(fstest::FsProc("copy '" + image + "' '" + image + "'").keys["message"], c.message);
    fstest::ExpectEveryWriteToItRefuses(image, c.message);
    EXPECT_EQ(fstest::Sha256(image, 0, bytes), before);
  }
  // A volume left half extended (the state's extend-fs mark): jfs_fsck
  // fails on it, ending on a signal with nothing said, and every request
  // refuses it.
  const std::string image = dir.File("extending.img");
  ASSERT_EQ(fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode, 0);
  fstest::Patch(image, 32768 + 40, {0x08});
  EXPECT_NE(
      fstest::Run("cp --sparse=always '" + image + "' '" + image + ".fsck'; jfs_fsck -n -f '" +
                  image + ".fsck' >/dev/null; echo rc=$?; rm -f '" + image + ".fsck'")
          .keys["rc"],
      "0");
  fstest::ExpectCheckAndEveryCopyRefuse(image, dir, "Invalid format.");
}

// What jfs_fsck takes on the same volume stays clean: a sparse file's
// leading hole and a size past its last extent, every extent flag kind, and
// a directory key that sorts before the names under it.
TEST(JFSTrees, HolesExtentFlagsAndKeysJfsFsckTakesAreClean) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string pristine = FilesAndSubdirVolume(dir);
  ASSERT_NE(pristine, "");
  const uint64_t file = InodePosition(pristine, 4), subdir = InodePosition(pristine, 7);
  ASSERT_TRUE(file != 0 && subdir != 0);
  const uint64_t subdirKey = subdir + 224 + 32 * ByteAt(pristine, subdir + 224 + 24);
  using Bytes = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
  const struct {
    const char* what;
    Bytes writes;
  } kCases[] = {
      {"a sparse file of a leading hole and 1 MiB",
       {{file + 54, {0x02}}, {file + 224 + 32 + 4, {0x05}}, {file + 24, {0, 0, 0x10, 0}}}},
      {"an extent of every flag kind", {{file + 224 + 32, {0x1F}}}},
      {"a directory key before the names under it",
       {{subdirKey + 9, {1}}, {subdirKey + 10, {'a', 0}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("edited.img");
    ASSERT_EQ(fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode, 0);
    for (const auto& [at, bytes] : c.writes) fstest::Patch(image, at, bytes);
    EXPECT_EQ(FsckReports(image), "");
    EXPECT_EQ(fstest::FsProc("check '" + image + "' --full").keys["verdict"], "clean");
  }
}

}  // namespace
}  // namespace resizer
