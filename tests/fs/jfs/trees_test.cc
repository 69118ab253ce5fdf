// Inodes and trees: files written by the test-only fixture writer are
// counted with their bytes and blocks as jfs_fsck counts them, and each
// kind of damage jfs_fsck also reports ends the check with its verdict.
#include <gtest/gtest.h>

#include <string>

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
      {"map_missing", kErrInternal},                 // data blocks free in the map
      // Tree pages named past the volume's end, bounded before the read.
      {"xtree_child_beyond", kErrCorruptInode, " --fragmented"},
      {"dtree_child_beyond", kErrCorruptDirectory, " --subdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string path = MakeVolume(dir, "v.img", 32 << 20);
    ASSERT_EQ(fstest::Run("python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") +
                          "' '" + path + "' --files 3 --variant " + c.variant + c.options)
                  .exitCode,
              0);
    EXPECT_NE(fstest::Run("jfs_fsck -n -f '" + path + "'").exitCode, 0);
    Outcome r = Check(path);
    EXPECT_EQ(r.error.Code(), c.code) << fstest::Text(r.error);
    std::remove(path.c_str());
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
