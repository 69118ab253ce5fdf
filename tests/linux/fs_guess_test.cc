// The file-system guess over loop devices made by Debian's mkfs tools, with
// the detection of the file-system processors bound in.
#include "linux/fs_guess.h"

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "fsproc/linux_fs_detector.h"
#include "linux_test_support.h"

namespace {

using device_test::LoopDevice;

// Each test builds file-system images with the mkfs tools, attaches them as loop devices and
// checks which name the guess gives for each. One temporary directory serves both as the root
// handed to DiskSupport and as the place of the images and of the node links. MakeSetup binds the
// real detector, and Formatted turns a size and a command into a device. A device that can't be
// set up skips the test instead of failing it.
class FsGuessTest : public ::testing::Test {
 protected:
  LinuxEx::DiskSupportSetup MakeSetup() {
    LinuxEx::DiskSupportSetup setup;
    setup.root = dir.path();
    setup.detector = fsproc::LinuxFileSystemDetector();
    return setup;
  }
  // A loop device over an image that `make` (with IMG for the image) formats.
  std::unique_ptr<LoopDevice> Formatted(const std::string& name, uint64_t bytes,
                                        const std::string& make) {
    const std::string image = dir / name;
    // The file is extended without writing data, so it reads as zeros until the make command
    // formats it; the blank images stay that way.
    TestSupport::Shell("truncate -s " + std::to_string(bytes) + " '" + image + "'");
    std::string command = make;
    // Only the first IMG is replaced, and a command without one would make replace throw. That is
    // why the blank cases run "true IMG", which does nothing with its argument.
    command.replace(command.find("IMG"), 3, "'" + image + "'");
    int status = -1;
    TestSupport::Shell(command + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << command;
    // The loop device shows the formatted image; its content is not rewritten.
    return std::make_unique<LoopDevice>(image, bytes, 512, /*fill=*/false);
  }
  linux_test::TempDir dir{"ov_fsguess"};
};

TEST_F(FsGuessTest, NamesOfDetectedFileSystems) {
  struct Case {
    const char* name;
    uint64_t bytes;
    const char* make;
    const char* type;  // null: no file system
  } cases[] = {
      {"ext4.img", 16 << 20, "mkfs.ext4 -q -F -O ^metadata_csum IMG", "ext4"},
      {"swap.img", 8 << 20, "mkswap IMG", "swap"},
      {"fat32.img", 64 << 20, "mkfs.fat -F 32 -s 8 IMG", "vfat"},
      {"ext2.img", 8 << 20, "mke2fs -q -F -t ext2 IMG", "ext2"},
      // Checksummed ext4 metadata is recognised but refused by the processor:
      // the detection reports an error, so no file system is named.
      {"ext4csum.img", 16 << 20, "mkfs.ext4 -q -F IMG", nullptr},
      {"blank.img", 4 << 20, "true IMG", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = Formatted(c.name, c.bytes, c.make);
    // The skip returns from the whole test, so the cases after this one don't run either.
    if (!loop->Ok()) GTEST_SKIP() << loop->WhyNot();
    LinuxEx::DiskSupport support(MakeSetup());
    const char* found = LinuxEx::GuessFSOfDevice(support, loop->Path());
    if (c.type == nullptr) {
      // The message is streamed only when the check fails, and found is then not null.
      EXPECT_EQ(found, nullptr) << found;
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.type);
    }
  }
  LinuxEx::DiskSupport support(MakeSetup());
  EXPECT_EQ(LinuxEx::GuessFSOfDevice(support, dir / "missing"), nullptr);
  // Starts non-empty so that the check below proves GuessFS clears the text when nothing is found.
  std::string out = "x";
  LinuxEx::GuessFS(support, dir / "missing", out);
  EXPECT_EQ(out, "");
  // Without a bound detection nothing is found.
  auto loop = Formatted("again.img", 8 << 20, "mkswap IMG");
  if (!loop->Ok()) GTEST_SKIP() << loop->WhyNot();
  // The same kind of swap image is named in the table above, so the null here comes from the
  // absent detector and not from the content.
  LinuxEx::DiskSupport unbound{LinuxEx::DiskSupportSetup{}};
  EXPECT_EQ(LinuxEx::GuessFSOfDevice(unbound, loop->Path()), nullptr);
}

TEST_F(FsGuessTest, DiskTakesItsFirstVolumeWithAFileSystem) {
  auto blank = Formatted("blank.img", 4 << 20, "true IMG");
  auto ext4 = Formatted("ext4.img", 16 << 20, "mkfs.ext4 -q -F -O ^metadata_csum IMG");
  auto swap = Formatted("swap.img", 8 << 20, "mkswap IMG");
  auto fat = Formatted("fat.img", 64 << 20, "mkfs.fat -F 32 -s 8 IMG");
  if (!blank->Ok()) GTEST_SKIP() << blank->WhyNot();
  // Node names under the test root, as the enumeration would make them.
  auto link = [&](const std::string& name, const LoopDevice& loop) {
    const std::string path = dir / name;
    symlink(loop.Path().c_str(), path.c_str());
    return path;
  };
  LinuxEx::DiskSupport support(MakeSetup());
  // Filling the map by hand stands in for an enumeration; the disks below are looked up against
  // these three volumes.
  auto& vols = support.GetVolsMap();
  vols[1] = UnixVolID(8, 1);
  vols[1].device = link("sdz1", *blank);
  vols[2] = UnixVolID(8, 2);
  vols[2].device = link("sdz2", *ext4);
  vols[3] = UnixVolID(8, 17);
  vols[3].device = link("sdy1", *swap);
  UnixVolID sdz(8, 0);
  sdz.device = link("sdz", *blank);
  // The disk itself and sdz1 are blank, so the search has to go on to sdz2, whose node then
  // becomes fs_device.
  EXPECT_TRUE(LinuxEx::DetectDiskFileSystem(support, sdz));
  EXPECT_EQ(sdz.fstype, "ext4");
  EXPECT_EQ(sdz.fs_device, dir / "sdz2");
  UnixVolID sdy(8, 16);
  sdy.device = link("sdy", *blank);
  // Swap on sdy1 counts as a find and sets the type, but fs_device stays empty, unlike with ext4
  // above.
  EXPECT_TRUE(LinuxEx::DetectDiskFileSystem(support, sdy));
  EXPECT_EQ(sdy.fstype, "swap");
  EXPECT_EQ(sdy.fs_device, "");
  UnixVolID sdx(8, 32);
  sdx.device = link("sdx", *fat);
  // No volume in the map belongs to sdx; the file system lies on the disk itself, so fs_device is
  // the disk's own node.
  EXPECT_TRUE(LinuxEx::DetectDiskFileSystem(support, sdx));
  EXPECT_EQ(sdx.fstype, "vfat");
  EXPECT_EQ(sdx.fs_device, dir / "sdx");
  UnixVolID sdw(8, 48);
  sdw.device = link("sdw", *blank);
  EXPECT_FALSE(LinuxEx::DetectDiskFileSystem(support, sdw));
}

// Covers both edges (0 and 20 give null, 1 and 19 have names), gaps inside the range such as 11
// and 18, and two codes, 13 and 14, that share one name.
TEST(FSTypeName, Table) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {{1, "reiser4"}, {4, "ext4"},       {7, "hfsplus"}, {13, "vfat"},  {14, "vfat"},
               {17, "gfs2"},   {19, "oracleasm"}, {0, nullptr},   {11, nullptr}, {15, nullptr},
               {16, nullptr},  {18, nullptr},     {20, nullptr}};
  for (const auto& c : cases) {
    const char* name = LinuxEx::FSTypeName(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.code;
    } else {
      // A null name counts as different from the expected text, so it fails here without a check
      // of its own.
      EXPECT_STREQ(name, c.name);
    }
  }
}

}  // namespace
