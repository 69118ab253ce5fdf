// Formatting ext2, ext3 and ext4 through ov_fsproc, judged by e2fsck,
// dumpe2fs and debugfs: the geometry and journal the new volume gets, the
// root directory and lost+found, and a volume that e2fsprogs can fill.
#include <sstream>

#include "ext_test_support.h"
#include "fs/framework/fs_errors.h"

namespace {

struct Format {
  const char* type;
  uint64_t mib;
  const char* blockSize;
  const char* journal;  // dumpe2fs "Total journal size", "" without a journal
};

const Format kFormats[] = {
    {"ext2", 300, "1024", ""},  {"ext3", 300, "1024", "8M"},   {"ext4", 300, "1024", "8M"},
    {"ext2", 1024, "4096", ""}, {"ext3", 1024, "4096", "32M"}, {"ext4", 1024, "4096", "32M"},
};

// The value of `key:` in dumpe2fs -h output, trimmed; "" when absent.
std::string Field(const std::string& header, const std::string& key) {
  std::istringstream lines(header);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + ":", 0) == 0) {
      const size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  return "";
}

class ExtFormat : public ::testing::Test {
 protected:
  fstest::ScratchDir dir_;
};

TEST_F(ExtFormat, NewVolumesPassE2fsckWithTheirGeometry) {
  for (const Format& f : kFormats) {
    const std::string name = std::string(f.type) + "-" + std::to_string(f.mib);
    SCOPED_TRACE(name);
    const std::string image = dir_.File(name + ".img");
    fstest::RunResult r = fstest::FsProc("format '" + image + "' --type " + f.type + " --size " +
                                         std::to_string(f.mib << 20) + " --label vol" + f.type);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_TRUE(exttest::E2fsckClean(image)) << fstest::Run("e2fsck -fn '" + image + "'").out;
    const std::string h = fstest::Run("dumpe2fs -h '" + image + "'").out;
    EXPECT_EQ(Field(h, "Block size"), f.blockSize);
    EXPECT_EQ(Field(h, "Fragment size"), f.blockSize);
    EXPECT_EQ(Field(h, "Total journal size"), f.journal);
    EXPECT_EQ(Field(h, "Filesystem volume name"), std::string("vol") + f.type);
    EXPECT_EQ(Field(h, "Block count"), std::to_string((f.mib << 20) / std::stoull(f.blockSize)));
    const std::string features = Field(h, "Filesystem features");
    EXPECT_EQ(features.find("has_journal") != std::string::npos, f.journal[0] != 0);
    EXPECT_EQ(features.find("extent") != std::string::npos, std::string(f.type) == "ext4");
    EXPECT_EQ(Field(h, "Journal inode"), f.journal[0] != 0 ? "8" : "");
    // 5 % of the blocks that are not metadata are reserved.
    const double reserved = std::stod(Field(h, "Reserved block count"));
    EXPECT_NEAR(reserved / std::stod(Field(h, "Block count")), 0.05, 0.005);
    // The root has links 3, lost+found 2, and its entry ends the root block.
    EXPECT_NE(fstest::Run("debugfs -R 'stat /' '" + image + "'").out.find("Links: 3"),
              std::string::npos);
    EXPECT_NE(fstest::Run("debugfs -R 'stat /lost+found' '" + image + "'").out.find("Links: 2"),
              std::string::npos);
    EXPECT_EQ(Field(h, "Free inodes"), std::to_string(std::stoull(Field(h, "Inode count")) - 11));
    // Our own whole check agrees.
    fstest::RunResult check = fstest::FsProc("check '" + image + "' --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
  }
}

// Over a disk full of old bytes: group 0's inode bitmap has exactly the 11
// first inodes in use, a 1024-byte-block volume has block 0 written as
// zeros, and e2fsck finds no stale inodes.
TEST_F(ExtFormat, FirstGroupAndBootBlock) {
  const std::string image = dir_.File("small.img");
  // Formatted over old contents, which the new inode tables must not keep.
  fstest::Run("head -c 64M /dev/urandom > '" + image + "'");
  ASSERT_EQ(fstest::FsProc("format '" + image + "' --type ext3").keys["result"], "0x0");
  const std::string group0 =
      fstest::Run("dumpe2fs '" + image + "' | grep -m1 '^  Free inodes:'").out;
  EXPECT_NE(group0.find("Free inodes: 12-"), std::string::npos) << group0;
  EXPECT_EQ(fstest::Sha256(image, 0, 1024),
            fstest::Run("head -c 1024 /dev/zero | sha256sum").out.substr(0, 64));
  EXPECT_TRUE(exttest::E2fsckClean(image));
}

// A new volume takes files through debugfs and stays clean; what we read
// back equals what went in.
TEST_F(ExtFormat, NewVolumeTakesFiles) {
  for (const char* type : {"ext2", "ext3", "ext4"}) {
    SCOPED_TRACE(type);
    const std::string image = dir_.File(std::string(type) + ".img");
    ASSERT_EQ(
        fstest::FsProc("format '" + image + "' --type " + type + " --size 67108864").keys["result"],
        "0x0");
    fstest::WriteRandomFile(dir_.File("data"), 3 << 20, 11);
    exttest::Debugfs(image, "mkdir d\\nwrite " + dir_.File("data") + " d/data\\n");
    EXPECT_TRUE(exttest::E2fsckClean(image)) << fstest::Run("e2fsck -fn '" + image + "'").out;
    EXPECT_EQ(fstest::Run("debugfs -R 'cat /d/data' '" + image + "' | md5sum").out,
              fstest::Run("md5sum < '" + dir_.File("data") + "'").out);
    EXPECT_EQ(fstest::FsProc("check '" + image + "' --full").keys["verdict"], "clean");
  }
}

}  // namespace
