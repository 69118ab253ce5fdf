// Merging fresh enumerations into the global maps: indexes kept for devices
// still present, new devices above the highest index, gone devices dropped.
#include "linux/map_refresh.h"

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "linux/device_handle.h"

namespace {

class MapRefreshTest : public device_test::DeviceFixture {
 protected:
  void SetUp() override {
    support = std::make_unique<LinuxEx::DiskSupport>(MakeSetup());
    support->SetDevfs(false, "/dev/");
  }
  static UnixVolID Record(uint32_t major, uint32_t minor, const std::string& name, uint64_t size,
                          uint64_t start = 0) {
    UnixVolID record(major, minor);
    record.device = "/dev/" + name;
    record.size = size;
    record.start = start;
    return record;
  }
  static std::map<uint32_t, std::string> Names(const std::map<uint32_t, UnixVolID>& map) {
    std::map<uint32_t, std::string> names;
    for (const auto& [index, record] : map) names[index] = record.device.substr(5);
    return names;
  }
  std::unique_ptr<LinuxEx::DiskSupport> support;
};

TEST_F(MapRefreshTest, DisksKeepIndexesAndNewOnesGoAboveTheHighest) {
  LinuxEx::DisksMap& disks = support->GetDisksMap();
  disks[1] = Record(8, 0, "sda", 1000);
  disks[2] = Record(8, 16, "sdb", 2000);
  disks[3] = Record(8, 32, "sdc", 3000);
  // sdb removed, sdd added, sdc resized: sdc is taken as gone and new.
  LinuxEx::DisksMap fresh;
  fresh[1] = Record(8, 0, "sda", 1000);
  fresh[2] = Record(8, 32, "sdc", 3500);
  fresh[3] = Record(8, 48, "sdd", 4000);
  fresh[1].model = "updated";
  support->Devices().GetDeviceEntry(disks[2]);
  EXPECT_TRUE(LinuxEx::RefreshDisksMap(*support, disks, fresh));
  // The disk gone lost its registry entry, though the refresh also added.
  EXPECT_EQ(support->Devices().Find(8, 16), nullptr);
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(Names(disks), (std::map<uint32_t, std::string>{{1, "sda"}, {4, "sdc"}, {5, "sdd"}}));
  EXPECT_EQ(disks[1].model, "updated");
  // Only a removal: the gap stays, nothing is renumbered.
  fresh[1] = Record(8, 48, "sdd", 4000);
  fresh[2] = Record(8, 32, "sdc", 3500);
  LinuxEx::RefreshDisksMap(*support, disks, fresh);
  EXPECT_EQ(Names(disks), (std::map<uint32_t, std::string>{{4, "sdc"}, {5, "sdd"}}));
  // A disk added later gets the highest plus one.
  fresh[1] = Record(8, 32, "sdc", 3500);
  fresh[2] = Record(8, 0, "sda", 1000);
  fresh[3] = Record(8, 48, "sdd", 4000);
  LinuxEx::RefreshDisksMap(*support, disks, fresh);
  EXPECT_EQ(Names(disks), (std::map<uint32_t, std::string>{{4, "sdc"}, {5, "sdd"}, {6, "sda"}}));
}

TEST_F(MapRefreshTest, VolumesMatchByPlaceOnTheirDisk) {
  LinuxEx::DisksMap& disks = support->GetDisksMap();
  disks[1] = Record(8, 0, "sda", 1000);
  disks[2] = Record(8, 16, "sdb", 2000);
  disks[2].removable = 1;
  LinuxEx::VolsMap& volumes = support->GetVolsMap();
  volumes[1] = Record(8, 1, "sda1", 100, 63);
  volumes[2] = Record(8, 2, "sda2", 200, 163);
  volumes[3] = Record(8, 17, "sdb1", 50, 2048);
  volumes[4] = Record(8, 18, "sdb2", 50, 4096);
  volumes[4].refresh_exempt = 1;
  LinuxEx::VolsMap fresh;
  // sda1 under a new minor at the same place keeps index 1; two fresh
  // volumes fit sda2: the first takes it, the second is new.
  fresh[1] = Record(8, 5, "sda5", 100, 63);
  fresh[2] = Record(8, 2, "sda2", 200, 163);
  fresh[3] = Record(8, 3, "sda3", 200, 163);
  fresh[4] = Record(8, 17, "sdb1", 50, 2048);
  fresh[5] = Record(8, 18, "sdb2", 50, 4096);
  EXPECT_TRUE(LinuxEx::RefreshVolsMap(*support, volumes, fresh));
  EXPECT_EQ(Names(volumes), (std::map<uint32_t, std::string>{
                                {1, "sda5"}, {2, "sda2"}, {3, "sdb1"}, {5, "sda3"}, {6, "sdb2"}}));
  // Volumes of the valid removable disk are removable; others are not.
  EXPECT_TRUE(volumes[3].removable);
  EXPECT_TRUE(volumes[6].removable);
  EXPECT_FALSE(volumes[1].removable);
  // A removable disk whose medium is not valid passes nothing on.
  disks[2].valid = 0;
  fresh[1] = Record(8, 17, "sdb1", 50, 2048);
  volumes[3].removable = 0;
  LinuxEx::RefreshVolsMap(*support, volumes, fresh);
  EXPECT_EQ(Names(volumes), (std::map<uint32_t, std::string>{{3, "sdb1"}}));
  EXPECT_FALSE(volumes[3].removable);
}

TEST_F(MapRefreshTest, CreatedVolumeTakesTheRealPartition) {
  LinuxEx::DisksMap& disks = support->GetDisksMap();
  disks[1] = Record(8, 0, "sda", 1000);
  LinuxEx::VolsMap& volumes = support->GetVolsMap();
  volumes[7] = Record(8, 0, "sda", 100, 2048);
  volumes[7].created = 1;
  LinuxEx::VolsMap fresh;
  fresh[1] = Record(8, 1, "sda1", 100, 2048);
  LinuxEx::FixupCreated(*support, volumes, fresh);
  EXPECT_EQ(volumes[7].device, "/dev/sda1");
  EXPECT_FALSE(volumes[7].created);
  // Then the refresh matches it like any volume.
  LinuxEx::RefreshVolsMap(*support, volumes, fresh);
  EXPECT_EQ(Names(volumes), (std::map<uint32_t, std::string>{{7, "sda1"}}));
}

}  // namespace
