// Folder hard links, as Mac OS X makes them: a volume made by Debian's
// mkfs.hfsplus with one added by folder_link_fixture.py (its private
// folder, the inode folder "dir_19" and the link, an alias of type 'fdrp'),
// judged by fsck.hfsplus -fn. The sound volume is taken and copied; an
// inode whose link count is not the number of links naming it, or a link
// naming no inode, is what fsck.hfsplus calls "Incorrect number of
// directory hard links", and the check and every copy refuse it.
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
  const char* options;  // of folder_link_fixture.py
  bool sound;
};

const Row kRows[] = {
    {"one link, counted once", "", true},
    {"the inode counts two links", "--link-count 2", false},
    {"the inode counts none", "--link-count 0", false},
    {"the link names no folder", "--link-names 99", false},
    {"the link names the private folder", "--link-names 18", false},
};

TEST(HFSPlusFolderLinks, CountsAreHeldAsFsckHoldsThem) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("volume.img"), copy = dir.File("copy.img");
    ASSERT_TRUE(MakeVolume(image, row.options));
    const Fsck fsck = RunFsck(image);
    if (!row.sound) {
      EXPECT_FALSE(fsck.clean);
      EXPECT_NE(fsck.said.find("Incorrect number of directory hard links"), std::string::npos)
          << fsck.said;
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
