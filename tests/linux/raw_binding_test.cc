// Raw device bindings of old kernels against a raw control stand-in: free
// numbers are taken in turn, a preferred number already bound to the device
// is kept, a failing query exhausts the numbers until an unbind, and device
// files bind their node and release it.
#include "linux/raw_binding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "device_test_support.h"
#include "linux/device_handle.h"
#include "linux_test_support.h"

namespace {

class RawBindingTest : public ::testing::Test {
 protected:
  RawBindingTest() {
    std::filesystem::create_directories(dir / "dev/raw");
    linux_test::WriteFile(dir / "dev/rawctl", "");
    for (int n = 1; n <= 3; ++n)
      mknod((dir / ("dev/raw/raw" + std::to_string(n))).c_str(), S_IFCHR | 0600, makedev(162, n));
    mknod(disk.c_str(), S_IFBLK | 0600, makedev(8, 0));
    // The kernel's table of bindings; numbers above 3 do not exist.
    canned.On(LinuxEx::kRawGetBind, [this](int, void* argument) {
      auto* request = static_cast<LinuxEx::RawConfigRequest*>(argument);
      if (request->raw_minor > 3) return -1;
      request->block_major = bound[request->raw_minor].first;
      request->block_minor = bound[request->raw_minor].second;
      return 0;
    });
    canned.On(LinuxEx::kRawSetBind, [this](int, void* argument) {
      auto* request = static_cast<LinuxEx::RawConfigRequest*>(argument);
      bound[request->raw_minor] = {request->block_major, request->block_minor};
      return 0;
    });
  }
  LinuxEx::DiskSupportSetup MakeSetup() {
    LinuxEx::DiskSupportSetup setup;
    setup.root = dir.path();
    setup.kernel_release = "2.4.21";
    setup.ioctl = canned.Function();
    return setup;
  }
  linux_test::TempDir dir{"ov_raw"};
  std::string disk = dir / "dev/sdz";
  device_test::CannedIoctl canned;
  std::map<int, std::pair<uint64_t, uint64_t>> bound;
};

TEST_F(RawBindingTest, NumbersTakenExhaustedAndGivenBack) {
  LinuxEx::DiskSupport support(MakeSetup());
  std::string first = disk;
  std::string second = disk;
  EXPECT_EQ(LinuxEx::BindRawDevice(support, first, -1), 1);
  EXPECT_EQ(first, dir / "dev/raw/raw1");
  EXPECT_EQ(LinuxEx::BindRawDevice(support, second, -1), 2);
  EXPECT_EQ(bound[2], std::make_pair(uint64_t{8}, uint64_t{0}));
  std::string again = disk;
  EXPECT_EQ(LinuxEx::BindRawDevice(support, again, 1), 1);
  std::string third = disk;
  EXPECT_EQ(LinuxEx::BindRawDevice(support, third, -1), 3);
  std::string none = disk;
  EXPECT_EQ(LinuxEx::BindRawDevice(support, none, -1), -1);  // the query past raw3 fails
  EXPECT_EQ(none, disk);
  EXPECT_EQ(LinuxEx::BindRawDevice(support, none, -1), -1);
  LinuxEx::UnbindRawDevice(support, 2);
  EXPECT_EQ(bound[2], std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(LinuxEx::BindRawDevice(support, none, -1), 2);
  std::string file = dir / "dev/rawctl";  // not a block device
  EXPECT_EQ(LinuxEx::BindRawDevice(support, file, -1), -1);
}

TEST_F(RawBindingTest, DeviceFilesBindTheirNodeOnOldKernels) {
  LinuxEx::DiskSupport support(MakeSetup());
  {
    LinuxEx::DeviceFile file(support, disk, -1);
    EXPECT_EQ(file.RawBinding(), 1);
    EXPECT_EQ(file.Path(), dir / "dev/raw/raw1");
  }
  EXPECT_EQ(bound[1], std::make_pair(uint64_t{0}, uint64_t{0}));
  LinuxEx::DiskSupportSetup current = MakeSetup();
  current.kernel_release = "5.10.0";
  LinuxEx::DiskSupport modern(current);
  LinuxEx::DeviceFile file(modern, disk, -1);
  EXPECT_EQ(file.RawBinding(), -1);
  EXPECT_EQ(file.Path(), disk);
}

}  // namespace
