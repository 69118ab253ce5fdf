// Folder hard links, as Mac OS X makes them: a volume made by Debian's
// mkfs.hfsplus with one added by folder_link_fixture.py (its private
// folder, the inode folder "dir_19" and the link, an alias of type 'fdrp',
// chained from the inode's first-link attribute), judged by fsck.hfsplus
// -fn. The sound volume is taken and copied; a count, a chain, a flag or a
// mode fsck.hfsplus names is refused by the check and every copy.
#include <gtest/gtest.h>

#include <string>

#include "../framework/damaged_volume.h"
#include "hfsplus_test_support.h"

namespace {

using hfstest::Fsck;
using hfstest::HaveHfsprogs;
using hfstest::RunFsck;

bool MakeVolume(const std::string& path, const std::string& options) {
  return fstest::Run("rm -f '" + path + "' && truncate -s 16M '" + path + "' && mkfs.hfsplus -J '" +
                     path + "' >/dev/null && python3 '" +
                     TestSupport::SourcePath("tests/fs/hfsplus/folder_link_fixture.py") + "' '" +
                     path + "' " + options)
             .exitCode == 0;
}

struct Row {
  const char* what;
  const char* options;   // of folder_link_fixture.py
  const char* fsckSays;  // null: sound
};

const Row kRows[] = {
    {"one link, counted once", "", nullptr},
    {"the link in a folder marked as holding one", "--in-folder", nullptr},
    {"the inode counts two links", "--link-count 2", "Incorrect number of directory hard links"},
    {"the inode counts none", "--link-count 0", "Incorrect number of directory hard links"},
    {"the link names no folder", "--link-names 99", "Incorrect number of directory hard links"},
    {"the link names the private folder", "--link-names 18",
     "Incorrect number of directory hard links"},
    {"the link names a previous link", "--link-previous 5",
     "Incorrect number of directory hard links"},
    {"the first link is another ID", "--first-link '21\\0'",
     "Incorrect number of directory hard links"},
    {"the first link is not digits", "--first-link '2x\\0'",
     "Incorrect number of directory hard links"},
    {"the first link has no NUL", "--first-link 20", "Incorrect number of directory hard links"},
    {"the inode is not flagged as chained", "--inode-flags 4",
     "Incorrect flags for directory inode"},
    {"the link is not immutable", "--link-owner-flags 0",
     "Incorrect owner flags for directory hard link"},
    {"the private folder is not sticky", "--private-mode 0o40555",
     "Incorrect permissions for private directory"},
    {"the link's folder is not marked as holding one", "--in-folder --sub-flags 0",
     "Incorrect flags for directory hard link ancestor"},
};

TEST(HFSPlusFolderLinks, CountsAreHeldAsFsckHoldsThem) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("volume.img"), copy = dir.File("copy.img");
    ASSERT_TRUE(MakeVolume(image, row.options));
    const Fsck fsck = RunFsck(image);
    if (row.fsckSays != nullptr) {
      EXPECT_FALSE(fsck.clean);
      EXPECT_NE(fsck.said.find(row.fsckSays), std::string::npos) << fsck.said;
      EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["result"], "0x7000E");
      fstest::ExpectCheckAndEveryCopyRefuse(image, dir, "Directory is corrupted.");
      continue;
    }
    ASSERT_TRUE(fsck.clean) << fsck.said;
    EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
    fstest::Run("rm -f '" + copy + "'");
    const fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy);
    ASSERT_EQ(c.exitCode, 0) << c.out;
    const Fsck copied = RunFsck(copy);
    EXPECT_TRUE(copied.clean) << copied.said;
  }
}

}  // namespace
