// RAID member marking from canned MD and device-mapper answers, the bound
// dependency list, the device-mapper control node, the unlock and the stop.
#include "linux/raid_marking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "common/byte_order.h"
#include "device_test_support.h"
#include "linux_test_support.h"

namespace {

using device_test::CannedIoctl;
using linux_test::WriteFile;

// Drives the RAID marking code with canned ioctl answers and a temporary directory as the file
// system root, so no real array is needed. The fixture builds the directory and the setup, a test
// registers answers by request number, and the code under test then sets `in_raid` on records in
// ordinary maps. The remaining tests decode a dependency buffer directly, recreate the mapper's
// control node and follow the support object through unlock and stop.
constexpr unsigned long kGetArrayInfo = 0x80480911;
constexpr unsigned long kGetDiskInfo = 0x80140912;

class RaidTest : public ::testing::Test {
 protected:
  RaidTest() {
    std::filesystem::create_directories(dir / "proc");
    std::filesystem::create_directories(dir / "dev/mapper");
    // Gives device-mapper the block major 253, which the dependency test uses for its mapped
    // device.
    WriteFile(dir / "proc/devices", "Character devices:\n\nBlock devices:\n253 device-mapper\n");
  }
  LinuxEx::DiskSupportSetup MakeSetup() {
    LinuxEx::DiskSupportSetup setup;
    setup.root = dir.path();
    // `canned` belongs to the fixture and so outlives the supports that tests create as locals.
    // Answers registered after a support is built still take effect, which the unlock test relies
    // on.
    setup.ioctl = canned.Function();
    return setup;
  }
  // The file is empty and has no device number of its own; the numbers come from the arguments,
  // and the file just makes the path exist.
  UnixVolID Record(uint32_t major, uint32_t minor, const std::string& name) {
    UnixVolID record(major, minor);
    record.device = dir / name;
    WriteFile(record.device, "");
    return record;
  }
  linux_test::TempDir dir{"ov_raid"};
  CannedIoctl canned;
};

TEST_F(RaidTest, MdMembersInSyncAreMarkedInBothMaps) {
  for (bool degraded : {false, true}) {
    SCOPED_TRACE(degraded);
    std::vector<uint32_t> asked;
    canned.On(kGetArrayInfo, [](int, void* argument) {
      Common::StoreLe32(static_cast<unsigned char*>(argument) + 24, 2);  // nr_disks
      return 0;
    });
    // Registered anew in each pass because the handler refers to that pass's `asked` and
    // `degraded`, which are gone when the pass ends.
    canned.On(kGetDiskInfo, [&](int, void* argument) {
      auto* disk = static_cast<unsigned char*>(argument);
      const uint32_t number = Common::LoadLe32(disk);
      asked.push_back(number);
      if (number > 1) return -1;
      Common::StoreLe32(disk + 4, 8);
      // Member 0 is 8:1, held in the first map, and member 1 is 8:17, held in the second, so
      // marking has to search both.
      Common::StoreLe32(disk + 8, number == 0 ? 1 : 17);
      // Bit 2 of the state, value 4, is MD's in-sync flag. In the degraded pass member 1 reports 0
      // and must stay unmarked.
      Common::StoreLe32(disk + 16, number == 1 && degraded ? 0 : 4);
      return 0;
    });
    LinuxEx::DiskSupport support(MakeSetup());
    std::map<uint32_t, UnixVolID> first;
    std::map<uint32_t, UnixVolID> second;
    first[1] = Record(9, 0, "md0");
    first[2] = Record(8, 1, "sda1");
    second[1] = Record(8, 17, "sdb1");
    second[2] = Record(8, 33, "sdc1");
    LinuxEx::MarkRAIDDrives(support, first, second);
    EXPECT_EQ(first[2].in_raid, 1u);
    EXPECT_EQ(second[1].in_raid, degraded ? 0u : 1u);
    EXPECT_EQ(second[2].in_raid, 0u);
    EXPECT_EQ(first[1].in_raid, 0u);
    // The array states two disks. When both are in sync the search stops after numbers 0 and 1;
    // with one of them out of sync the second is never found, and numbers 0 to 383 are all tried.
    EXPECT_EQ(asked.size(), degraded ? 384u : 2u);
  }
}

TEST_F(RaidTest, DeviceMapperDependenciesAreFollowed) {
  std::vector<LinuxEx::DeviceNumber> requested;
  canned.On(LinuxEx::kDmTableDeps, [&](int, void* argument) {
    auto* buffer = static_cast<unsigned char*>(argument);
    const LinuxEx::DeviceNumber device = Common::LoadLe64(buffer + 40);
    requested.push_back(device);
    if (device != makedev(253, 0)) return -1;  // the mapper refuses others
    unsigned char* list = buffer + LinuxEx::kDmDataStart;
    // The list starts with a 32-bit count and four bytes of padding, so the first 64-bit device
    // number is at offset 8.
    Common::StoreLe32(list, 4);
    Common::StoreLe64(list + 8, makedev(8, 2));
    Common::StoreLe64(list + 16, makedev(8, 18));
    Common::StoreLe64(list + 24, makedev(9, 0));
    // A device with major 0 is in no map and must not be asked about either: it is absent from
    // `requested` below.
    Common::StoreLe64(list + 32, makedev(0, 5));
    return 0;
  });
  LinuxEx::DiskSupport support(MakeSetup());
  std::map<uint32_t, UnixVolID> map;
  map[1] = Record(8, 2, "sda2");
  map[2] = Record(8, 18, "sdb2");
  map[3] = Record(9, 0, "md0");
  LinuxEx::MarkLinuxRaidDevices(support, 253, 0, map, 99);
  EXPECT_EQ(map[1].in_raid, 1u);
  EXPECT_EQ(map[2].in_raid, 1u);
  EXPECT_EQ(map[3].in_raid, 0u);
  // The disks found in the map are marked without a request of their own. 9:0 is asked about in
  // turn, is refused, and stays unmarked.
  EXPECT_EQ(requested, (std::vector<LinuxEx::DeviceNumber>{makedev(253, 0), makedev(9, 0)}));
}

TEST(DmDependencies, CountIsBoundedByTheBuffer) {
  std::vector<unsigned char> buffer(LinuxEx::kDmBufferSize, 0);
  Common::StoreLe32(&buffer[16], LinuxEx::kDmDataStart);
  Common::StoreLe32(&buffer[LinuxEx::kDmDataStart], 0xFFFFFFFF);
  // The count claims far more entries than fit. The result is cut to what lies between the eight
  // bytes of count and padding and the end of the buffer.
  EXPECT_EQ(LinuxEx::DecodeDmDependencies(buffer.data(), buffer.size()).size(),
            (LinuxEx::kDmBufferSize - LinuxEx::kDmDataStart - 8) / 8);
  // A data start outside the buffer falls back to the request's own.
  Common::StoreLe32(&buffer[16], 0xFFFFFF00);
  Common::StoreLe32(&buffer[LinuxEx::kDmDataStart], 1);
  EXPECT_EQ(LinuxEx::DecodeDmDependencies(buffer.data(), buffer.size()).size(), 1u);
  // The list is still in memory, but the stated length of 100 leaves no room for it, so nothing
  // may be decoded.
  EXPECT_TRUE(LinuxEx::DecodeDmDependencies(buffer.data(), 100).empty());
}

TEST_F(RaidTest, ControlNodeThatIsAFileIsMadeAgain) {
  const std::string control = dir / "dev/mapper/control";
  WriteFile(control, "not a device");
  LinuxEx::DiskSupport support(MakeSetup());
  // Opening the new node can fail on the machine running the test, so the result is just closed if
  // valid and the node itself is checked. Creating a character device needs the privilege to do
  // so.
  const int fd = LinuxEx::open_dm_control(support);
  if (fd >= 0) close(fd);
  struct stat st;
  ASSERT_EQ(stat(control.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(10, 63));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RaidTest, UnlockAndStop) {
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID record(8, 0);
  EXPECT_FALSE(LinuxEx::unlock_full(support, record));
  // 77 need not be an open descriptor; the canned ioctl compares the number to see that the
  // control descriptor is the one used.
  support.SetControlFd(77);
  canned.On(LinuxEx::kHookUnlockDevice, [](int fd, void*) { return fd == 77 ? 0 : -1; });
  EXPECT_TRUE(LinuxEx::unlock_full(support, record));
  canned.Fail(LinuxEx::kHookUnlockDevice);
  EXPECT_FALSE(LinuxEx::unlock_full(support, record));
  {
    // While the stopper lives, a stop is accepted but the state only reaches 1. Leaving the block
    // completes it to 2, and a further stop succeeds and changes nothing.
    LinuxEx::DskSuppStopper stopper(support);
    EXPECT_TRUE(LinuxEx::StopDiskSupport(support, false));
    EXPECT_EQ(support.DiskSupportState(), 1);
  }
  EXPECT_EQ(support.DiskSupportState(), 2);
  EXPECT_TRUE(LinuxEx::StopDiskSupport(support, false));
  EXPECT_EQ(support.DiskSupportState(), 2);
}

}  // namespace
