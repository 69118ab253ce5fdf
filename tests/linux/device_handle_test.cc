// The device handle layer: the registry key, shared entries, read-write
// reopening under the same descriptor number, the first-page probe (a device
// shorter than a page included) whose refusal stands, and the IDE drive
// index.
#include "linux/device_handle.h"

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "linux/volume_io.h"
#include "linux_test_support.h"

namespace {

using device_test::LoopDevice;
using device_test::RecordOf;

TEST(DeviceHandle, KernelKeyAndIdeIndex) {
  EXPECT_EQ(LinuxEx::KernelDeviceKey(8, 1), 0x801u);
  EXPECT_EQ(LinuxEx::KernelDeviceKey(259, 0x12345), 0x12310345u);
  EXPECT_EQ(LinuxEx::KernelDeviceKey(0x1234, 0), 0x23400u);  // only 12 bits of major
  const struct {
    uint32_t major, minor;
    unsigned index;
  } cases[] = {{3, 0, 0}, {3, 64, 1}, {22, 0, 2}, {33, 65, 5}, {91, 64, 19}, {8, 128, 2}};
  for (const auto& c : cases) EXPECT_EQ(LinuxEx::IdeDriveIndex(c.major, c.minor), c.index);
  UnixVolID a;
  UnixVolID b;
  a.device = "/dev/scd10";
  b.device = "/dev/scd2";
  EXPECT_TRUE(LinuxEx::CompareDevicePath(a, b));
  // Plain disks: no partition, no drive.
  EXPECT_TRUE(a.IsPlainDisk());
  a.partition = 1;
  b.cdrom = 1;
  UnixVolID floppy;
  floppy.floppy = 1;
  EXPECT_FALSE(a.IsPlainDisk());
  EXPECT_FALSE(b.IsPlainDisk());
  EXPECT_FALSE(floppy.IsPlainDisk());
}

class DeviceHandleTest : public ::testing::Test {
 protected:
  linux_test::TempDir dir{"ov_handle"};
  device_test::ActingSleeper sleeper;
};

TEST_F(DeviceHandleTest, SharedEntryAndReopenForWriting) {
  LoopDevice loop(dir / "backing", 1 << 20);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  LinuxEx::DiskSupportSetup setup;
  setup.sleeper = &sleeper;
  LinuxEx::DiskSupport support(setup);
  UnixVolID first = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 2048);
  UnixVolID second = first;
  second.hname = "other";
  const LinuxEx::DeviceEntryRef entry = support.Devices().GetDeviceEntry(first);
  EXPECT_EQ(support.Devices().GetDeviceEntry(second), entry);
  EXPECT_EQ(support.Devices().Find(loop.Major(), loop.Minor()), entry);
  int descriptor = -1;
  {
    LinuxEx::DeviceFileHolder file = entry->AcquireMain();
    ASSERT_TRUE(file);
    descriptor = (*file)->Descriptor();
    EXPECT_EQ((*file)->Flags() & O_ACCMODE, O_RDONLY);
    EXPECT_NE((*file)->Flags() & O_DIRECT, 0);
    EXPECT_EQ((*file)->ReopenRW(), descriptor);
    EXPECT_EQ((*file)->Flags() & O_ACCMODE, O_RDWR);
    EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  }
  support.Devices().GetDeviceEntry(second)->CloseFiles();
  {
    LinuxEx::DeviceFileHolder file = entry->AcquireMain();
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->Flags() & O_ACCMODE, O_RDONLY);  // the next write reopens again
  }
  EXPECT_TRUE(support.Devices().Erase(loop.Major(), loop.Minor()));
  EXPECT_FALSE(support.Devices().Erase(loop.Major(), loop.Minor()));
  EXPECT_TRUE(sleeper.pauses.empty());
}

TEST_F(DeviceHandleTest, ErasedEntryLivesOnWhileAHolderUsesIt) {
  device_test::LoopDevice loop(dir / "backing", 1 << 20);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  LinuxEx::DiskSupportSetup setup;
  setup.sleeper = &sleeper;
  LinuxEx::DiskSupport support(setup);
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 2048);
  // A holder taken from a temporary share outlives the registry's entry.
  LinuxEx::DeviceFileHolder file = support.Devices().GetDeviceEntry(record)->AcquireMain();
  ASSERT_TRUE(file);
  const int descriptor = (*file)->Descriptor();
  EXPECT_TRUE(support.Devices().Erase(loop.Major(), loop.Minor()));
  EXPECT_EQ(support.Devices().Find(loop.Major(), loop.Minor()), nullptr);
  EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  alignas(4096) static unsigned char page[4096];
  EXPECT_EQ((*file)->Read(page, sizeof(page), 0), 4096);
  // The next lookup makes a fresh entry; the old one closes with its holder.
  const LinuxEx::DeviceEntryRef fresh = support.Devices().GetDeviceEntry(record);
  LinuxEx::DeviceFileHolder other = fresh->AcquireMain();
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Descriptor(), descriptor);
  other.reset();
  file.reset();
  EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
}

TEST_F(DeviceHandleTest, DeviceWhoseFirstPageDoesNotReadIsNotOpenable) {
  // A file shorter than a page reads short: not a usable device.
  const std::string small = dir / "small";
  linux_test::WriteFile(small, std::string(100, 'x'));
  LinuxEx::DiskSupportSetup setup;
  setup.sleeper = &sleeper;
  LinuxEx::DiskSupport support(setup);
  UnixVolID record = RecordOf(small, 250, 1, 512, 1);
  const LinuxEx::DeviceEntryRef entry = support.Devices().GetDeviceEntry(record);
  EXPECT_FALSE(entry->AcquireMain());
  // The probe's answer stands: no later open tries the device again, and a
  // transfer is refused at once, without waiting for a node to appear.
  EXPECT_FALSE(entry->AcquireMain());
  entry->CloseFiles();
  EXPECT_FALSE(entry->AcquireMain());
  alignas(4096) static unsigned char sector[512];
  LinuxEx::VolumeIo io(support, record);
  EXPECT_EQ(io.OpInt(LinuxEx::OP_READ, 0, sector, 1).Code(), LinuxEx::kVolumeOpenFailed);
  EXPECT_TRUE(sleeper.pauses.empty());
  // Optical and floppy drives open without probing, non-blocking.
  UnixVolID drive = RecordOf(small, 250, 2, 2048, 1);
  drive.cdrom = 1;
  LinuxEx::DeviceFileHolder file = support.Devices().GetDeviceEntry(drive)->AcquireMain();
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Flags(), O_NONBLOCK);
}

// The container of an MBR extended partition is a device of 1 KiB: its
// first page reads short, up to the end the kernel gives it, and it opens.
// A short read that stops before the device's end still does not.
TEST_F(DeviceHandleTest, DeviceShorterThanAPageOpensWhenItReadsToItsEnd) {
  const std::string container = dir / "container";
  linux_test::WriteFile(container, std::string(1024, 'x'));
  for (const uint64_t kernel_size : {1024, 4096}) {
    SCOPED_TRACE(kernel_size);
    device_test::CannedIoctl canned;
    canned.On(LinuxEx::kBlkGetSize64, [kernel_size](int, void* argument) {
      *static_cast<uint64_t*>(argument) = kernel_size;
      return 0;
    });
    LinuxEx::DiskSupportSetup setup;
    setup.sleeper = &sleeper;
    setup.ioctl = canned.Function();
    LinuxEx::DiskSupport support(setup);
    UnixVolID record = RecordOf(container, 259, 1, 512, 2);
    EXPECT_EQ(static_cast<bool>(support.Devices().GetDeviceEntry(record)->AcquireMain()),
              kernel_size == 1024);
  }
}

}  // namespace
