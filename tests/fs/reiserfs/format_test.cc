// Formatting and the label: new volumes of every block size pass
// reiserfsck, volumes too small for the standard journal are refused before
// anything is written, and a label lands where debugreiserfs reads it.
#include <gtest/gtest.h>

#include "reiserfs_test_support.h"

namespace resizer {
namespace {

using namespace reiserfstest;

struct FormatCase {
  uint64_t bytes;
  const char* cluster;  // --cluster, or "" for the default
  const char* blockSize;
};

TEST(ReiserFSFormat, NewVolumesPassReiserfsck) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  const FormatCase cases[] = {
      {100 << 20, "", "4096"},
      {100 << 20, "8192", "8192"},
      {100 << 20, "2048", "2048"},
      // The journal of 1024- and 512-byte blocks ends its group: the root
      // follows the second bitmap block.
      {100 << 20, "1024", "1024"},
      {100 << 20, "512", "512"},
      // Too small for the standard journal of larger blocks: smaller blocks.
      {(8 << 20) + (256 << 10), "", "1024"},
      {(2 << 20) + (64 << 10), "", "512"},
      // Several bitmap groups, the last one partial.
      {(300 << 20) + (4 << 10) * 5, "", "4096"},
  };
  fstest::ScratchDir dir;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " " + c.cluster);
    const std::string img = dir.File("f.img");
    fstest::Run("rm -f '" + img + "'; truncate -s " + std::to_string(c.bytes) + " '" + img + "'");
    const std::string cluster = *c.cluster ? std::string(" --cluster ") + c.cluster : "";
    fstest::RunResult r =
        fstest::FsProc("format " + img + " --type reiserfs --label fresh" + cluster);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string fsck;
    EXPECT_TRUE(FsckClean(img, &fsck)) << fsck;
    const std::string debug = Debug(img);
    EXPECT_EQ(DebugNumber(debug, "Blocksize"), std::stoull(c.blockSize));
    EXPECT_NE(debug.find("LABEL: fresh"), std::string::npos);
    EXPECT_EQ(fstest::FsProc("check " + img + " --full").keys["verdict"], "clean");
  }
}

TEST(ReiserFSFormat, TooSmallIsRefusedWithoutWriting) {
  fstest::ScratchDir dir;
  const std::string img = dir.File("small.img");
  fstest::Run("head -c 2097152 /dev/urandom > '" + img + "'");
  const std::string before = fstest::Sha256(img, 0, 2 << 20);
  fstest::RunResult r = fstest::FsProc("format " + img + " --type reiserfs");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["message"],
            "Formatting is unavailable. The volume needs at least 2101248 bytes (3 MiB); the "
            "destination has 2097152 bytes.");
  EXPECT_EQ(fstest::Sha256(img, 0, 2 << 20), before);
}

TEST(ReiserFSFormat, LabelOfMkreiserfsVolumes) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20, "-l old");
  ASSERT_EQ(Fixture("files", img, "--files 20").exitCode, 0);
  const std::string contents = Contents(img);
  fstest::RunResult r = fstest::FsProc("label " + img + " 'new name'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(Debug(img).find("LABEL: new name"), std::string::npos);
  EXPECT_EQ(fstest::FsProc("label " + img).keys["label"], "new name");
  EXPECT_TRUE(FsckClean(img));
  EXPECT_EQ(Contents(img), contents);

  // A 3.5 volume has no label field: refused, nothing written.
  const std::string old = MakeVolume(dir, "old.img", 64 << 20, "--format 3.5");
  const std::string before = fstest::Sha256(old, 0, 64 << 20);
  r = fstest::FsProc("label " + old + " name");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["message"],
            "Cannot set volume label: a ReiserFS 3.5 volume's superblock has no label field "
            "(labels came with the 3.6 format).");
  EXPECT_EQ(fstest::Sha256(old, 0, 64 << 20), before);
}

}  // namespace
}  // namespace resizer
