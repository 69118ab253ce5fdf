// Device nodes and human names: nodes made, kept, replaced or refused under
// a test device directory, mapper names, the devfs numbering, and the index
// lookups over the two maps.
#include "linux/device_naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "device_test_support.h"
#include "linux/device_index.h"
#include "linux_test_support.h"

namespace {

using linux_test::WriteFile;

class DeviceNamingTest : public device_test::DeviceFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "dev/mapper");
    std::filesystem::create_directories(dir / "proc");
    WriteFile(dir / "proc/devices", "Character devices:\n\nBlock devices:\n253 device-mapper\n");
  }
  // A support object over the test root without devfs (or with it).
  std::unique_ptr<LinuxEx::DiskSupport> Support(bool devfs = false) {
    LinuxEx::DiskSupportSetup setup = MakeSetup();
    setup.tools =
        LinuxEx::ToolTable(std::map<std::string, std::string>{{"dmsetup", "/nonexistent/dmsetup"}});
    auto support = std::make_unique<LinuxEx::DiskSupport>(setup);
    support->SetDevfs(devfs, dir / "dev/");
    return support;
  }
  bool IsBlockNode(const std::string& path, uint32_t major, uint32_t minor) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
           st.st_rdev == makedev(major, minor);
  }
};

TEST_F(DeviceNamingTest, NodeMadeKeptReplacedOrConflicting) {
  auto support = Support();
  const std::string dev = dir / "dev/";
  // Missing: made.
  UnixVolID sdz(7, 40);
  LinuxEx::SetDevName(*support, sdz, "sdz");
  EXPECT_EQ(sdz.device, dev + "sdz");
  EXPECT_EQ(sdz.hname, "sdz");
  EXPECT_TRUE(IsBlockNode(dev + "sdz", 7, 40));
  // Present with the right number: kept.
  UnixVolID again(7, 40);
  LinuxEx::SetDevName(*support, again, "sdz");
  EXPECT_EQ(again.device, dev + "sdz");
  // A regular file there: replaced by the node.
  WriteFile(dev + "sdq1", "junk");
  UnixVolID sdq1(65, 1);
  LinuxEx::SetDevName(*support, sdq1, "sdq1");
  EXPECT_EQ(sdq1.device, dev + "sdq1");
  EXPECT_TRUE(IsBlockNode(dev + "sdq1", 65, 1));
  // A link there goes itself; what it points to stays.
  WriteFile(dir / "target", "kept");
  std::filesystem::create_symlink(dir / "target", dev + "sdp");
  UnixVolID sdp(8, 240);
  LinuxEx::SetDevName(*support, sdp, "sdp");
  EXPECT_TRUE(IsBlockNode(dev + "sdp", 8, 240));
  EXPECT_EQ(linux_test::ReadFile(dir / "target"), "kept");
  // A node of another device: conflict, the record is dropped.
  UnixVolID other(7, 41);
  LinuxEx::SetDevName(*support, other, "sdz");
  EXPECT_EQ(other.device, "");
  EXPECT_TRUE(IsBlockNode(dev + "sdz", 7, 40));
  // A directory at the path is not removed.
  std::filesystem::create_directories(dev + "sdx");
  UnixVolID sdx(8, 48);
  LinuxEx::SetDevName(*support, sdx, "sdx");
  EXPECT_EQ(sdx.device, "");
  EXPECT_TRUE(std::filesystem::is_directory(dev + "sdx"));
}

// Under the kernel's own device directory (a devtmpfs) no node is made: the
// kernel makes a node when its device comes and removes it when it goes,
// and one made by anyone else would outlive its device. A node the kernel
// makes while it is waited for is taken; one that never comes, or another
// device's that stays, drops the record, at once where the kernel no longer
// has the device. Elsewhere nodes are made as before.
TEST_F(DeviceNamingTest, KernelDeviceDirectoryGetsNoNodeOfOurs) {
  auto support = Support();
  const std::string dev = dir / "dev/";
  WriteFile(dir / "proc/mounts",
            "devtmpfs " + dev.substr(0, dev.size() - 1) + " devtmpfs rw,relatime,mode=755 0 0\n");
  for (const char* device : {"259:3", "259:4", "259:5"})
    std::filesystem::create_directories(dir / "sys/dev/block/" + device);
  // The kernel has the device but never makes its node: dropped after about
  // a second of waiting, nothing made.
  UnixVolID unmade(259, 3);
  LinuxEx::SetDevName(*support, unmade, "loop0p1");
  EXPECT_EQ(unmade.device, "");
  EXPECT_FALSE(std::filesystem::exists(dev + "loop0p1"));
  uint32_t waited = 0;
  for (uint32_t pause : sleeper.pauses) waited += pause;
  EXPECT_GE(waited, 1000u);
  EXPECT_LE(waited, 1100u);
  // A device the kernel no longer has (it went after the partition list
  // was read): dropped at once.
  sleeper.pauses.clear();
  UnixVolID gone(259, 7);
  LinuxEx::SetDevName(*support, gone, "loop0p7");
  EXPECT_EQ(gone.device, "");
  EXPECT_FALSE(std::filesystem::exists(dev + "loop0p7"));
  EXPECT_TRUE(sleeper.pauses.empty());
  // Another device's node that stays is a conflict; it is left as it is.
  ASSERT_EQ(mknod((dev + "loop0p2").c_str(), S_IFBLK | 0600, makedev(259, 9)), 0);
  UnixVolID other(259, 4);
  LinuxEx::SetDevName(*support, other, "loop0p2");
  EXPECT_EQ(other.device, "");
  EXPECT_TRUE(IsBlockNode(dev + "loop0p2", 259, 9));
  // Made by the kernel while waited for: taken.
  sleeper.pauses.clear();
  sleeper.on_pause = [&](size_t pause) {
    if (pause == 3) mknod((dev + "loop0p5").c_str(), S_IFBLK | 0600, makedev(259, 5));
  };
  UnixVolID late(259, 5);
  LinuxEx::SetDevName(*support, late, "loop0p5");
  EXPECT_EQ(late.device, dev + "loop0p5");
  EXPECT_EQ(sleeper.pauses.size(), 3u);
  // A device directory that is no devtmpfs gets its node made.
  WriteFile(dir / "proc/mounts", "tmpfs " + dev.substr(0, dev.size() - 1) + " tmpfs rw 0 0\n");
  UnixVolID made(259, 6);
  LinuxEx::SetDevName(*support, made, "loop0p6");
  EXPECT_TRUE(IsBlockNode(dev + "loop0p6", 259, 6));
}

TEST_F(DeviceNamingTest, NamesLeavingTheDeviceDirectoryAreRefused) {
  auto support = Support();
  for (const char* name : {"", "/tmp/sdz", "..", "../sdz", "cciss/../../sdz", "a/.."}) {
    SCOPED_TRACE(name);
    UnixVolID record(7, 42);
    LinuxEx::SetDevName(*support, record, name);
    EXPECT_EQ(record.device, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "sdz"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/sdz") && std::filesystem::is_block_file("/tmp/sdz"));
  EXPECT_TRUE(LinuxEx::IsSafeDeviceName("cciss/c0d0"));
  EXPECT_TRUE(LinuxEx::IsSafeDeviceName("..x"));
}

TEST_F(DeviceNamingTest, MappedDeviceTakesItsMapperName) {
  auto support = Support();
  const std::string mapper = dir / "dev/mapper";
  ASSERT_EQ(mknod((mapper + "/control").c_str(), S_IFCHR | 0600, makedev(10, 236)), 0);
  ASSERT_EQ(mknod((mapper + "/vg0-root").c_str(), S_IFBLK | 0600, makedev(253, 2)), 0);
  ASSERT_EQ(mknod((mapper + "/vg0-home").c_str(), S_IFBLK | 0600, makedev(253, 3)), 0);
  EXPECT_EQ(LinuxEx::FindDevice(mapper, makedev(253, 3)), "vg0-home");
  EXPECT_EQ(LinuxEx::FindDevice(mapper, makedev(253, 9)), "");
  EXPECT_EQ(LinuxEx::FindDevice(dir / "missing", makedev(253, 3)), "");
  UnixVolID dm3(253, 3);
  LinuxEx::SetDevName(*support, dm3, "dm-3");
  EXPECT_EQ(dm3.device, mapper + "/vg0-home");
  EXPECT_EQ(dm3.hname, "vg0-home");
  EXPECT_FALSE(std::filesystem::exists(dir / "dev/dm-3"));
  // No mapper node: the kernel name's node is made.
  UnixVolID dm9(253, 9);
  LinuxEx::SetDevName(*support, dm9, "dm-9");
  EXPECT_EQ(dm9.device, dir / "dev/dm-9");
  EXPECT_EQ(dm9.hname, "dm-9");
}

TEST_F(DeviceNamingTest, HumanNamesWithoutDevfs) {
  auto support = Support();
  std::map<uint32_t, UnixVolID> map;
  map[1] = UnixVolID(8, 1);
  map[1].device = dir / "dev/sda1";
  map[2] = UnixVolID(253, 3);
  map[2].device = dir / "dev/mapper/vg0-home";
  map[2].hname = "vg0-home";
  LinuxEx::AssignHNames(*support, map);
  EXPECT_EQ(map[1].hname, "sda1");
  EXPECT_EQ(map[2].hname, "vg0-home");
}

TEST_F(DeviceNamingTest, DevfsNamesStayAcrossEnumerations) {
  auto support = Support(true);
  const std::string dev = dir / "dev/";
  auto scsi = [&](uint32_t target, const std::string& node) {
    UnixVolID record(8, target * 16);
    record.interface = kInterfaceScsi;
    record.target = target;
    record.device = dev + node;
    return record;
  };
  std::map<uint32_t, UnixVolID> first;
  first[1] = scsi(0, "scsi/host0/bus0/target0/lun0/disc");
  first[2] = scsi(1, "scsi/host0/bus0/target1/lun0/disc");
  LinuxEx::AssignHNames(*support, first);
  EXPECT_EQ(first[1].hname, "scsi1");
  EXPECT_EQ(first[2].hname, "scsi2");
  // Later, in another order, with a partition and other buses.
  std::map<uint32_t, UnixVolID> later;
  later[1] = scsi(1, "scsi/host0/bus0/target1/lun0/part1");
  later[2] = scsi(0, "scsi/host0/bus0/target0/lun0/disc");
  later[3] = UnixVolID(22, 1);
  later[3].interface = kInterfaceAta;
  later[3].device = dev + "ide/host0/bus1/target0/lun0/part1";
  later[4] = UnixVolID(9, 2);
  later[4].device = dev + "md/2";
  later[5] = UnixVolID(9, 2);
  later[5].interface = kInterfaceUsb;
  later[5].device = dev + "md/2";
  later[6] = UnixVolID(44, 0);
  later[6].device = dev + "x/part3";
  LinuxEx::AssignHNames(*support, later);
  EXPECT_EQ(later[1].hname, "scsi2p1");
  EXPECT_EQ(later[2].hname, "scsi1");
  EXPECT_EQ(later[3].hname, "hdc1");
  EXPECT_EQ(later[4].hname, "md2");
  EXPECT_EQ(later[5].hname, "usb1");
  EXPECT_EQ(later[6].hname, "unknown1p3");
}

TEST_F(DeviceNamingTest, IndexLookups) {
  auto support = Support();
  const std::string dev = dir / "dev/";
  auto record = [&](uint32_t major, uint32_t minor, const std::string& name) {
    UnixVolID r(major, minor);
    r.device = dev + name;
    return r;
  };
  UnixVolID probe = record(8, 1, "sda1");
  uint32_t index = 99;
  EXPECT_FALSE(LinuxEx::IndexbyDev(*support, probe, 1, index));
  EXPECT_EQ(index, 0u);
  support->GetDisksMap()[3] = record(8, 0, "sda");
  support->GetDisksMap()[5] = record(8, 16, "sdb");
  support->GetDisksMap()[6] = record(8, 16, "sdb-again");
  support->GetDisksMap()[7] = record(8, 32, "sda1x");
  support->GetVolsMap()[2] = record(8, 1, "sda1");
  support->GetVolsMap()[4] = record(8, 17, "sdb1");
  support->GetVolsMap()[8] = record(8, 18, "xsdb2");
  support->GetVolsMap()[8].created = 0;
  support->GetVolsMap()[9] = record(8, 19, "sdb3");
  support->GetVolsMap()[9].created = 1;

  EXPECT_TRUE(LinuxEx::IndexbyDev(*support, probe, 2, index));
  EXPECT_EQ(index, 2u);
  EXPECT_FALSE(LinuxEx::IndexbyDev(*support, probe, 1, index));
  EXPECT_TRUE(LinuxEx::IndexbyDev(*support, record(8, 16, ""), 1, index));
  EXPECT_EQ(index, 5u);
  EXPECT_TRUE(LinuxEx::IndexbyPath(*support, record(0, 0, "sdb-again"), 1, index));
  EXPECT_EQ(index, 6u);
  EXPECT_FALSE(LinuxEx::IndexbyPath(*support, record(8, 16, "sdc"), 1, index));

  // sda1 lies on sda; sda1x2 on the longer prefix sda1x.
  EXPECT_TRUE(LinuxEx::DiskIndexbyPart(*support, probe, index));
  EXPECT_EQ(index, 3u);
  EXPECT_TRUE(LinuxEx::DiskIndexbyPart(*support, record(8, 33, "sda1x2"), index));
  EXPECT_EQ(index, 7u);
  UnixVolID lv = record(253, 0, "mapper/vg-lv");
  lv.lvm_volume = 1;
  EXPECT_FALSE(LinuxEx::DiskIndexbyPart(*support, lv, index));
  // The volumes of sdb: any path holding the disk's, not created ones.
  std::vector<uint32_t> parts;
  EXPECT_TRUE(LinuxEx::PartIndexesbyDisk(*support, support->GetDisksMap()[5], parts));
  EXPECT_EQ(parts, (std::vector<uint32_t>{4}));

  LinuxEx::SetBiosNumber(support->GetDisksMap(), dev + "sdb", 0x81);
  EXPECT_EQ(support->GetDisksMap()[5].bn, 0x81u);
  EXPECT_EQ(support->GetDisksMap()[6].bn, 0u);
  // A disk of the map is never a virtual disk; the check is asked otherwise.
  EXPECT_FALSE(LinuxEx::IsVirtualDiskPath(*support, dev + "sda"));
  EXPECT_FALSE(LinuxEx::IsVirtualDiskPath(*support, dev + "nothing"));
}

TEST_F(DeviceNamingTest, DevfsSiblings) {
  auto support = Support(true);
  UnixVolID disk(8, 0);
  disk.device = "/dev/scsi/host0/bus0/target0/lun0/disc";
  EXPECT_EQ(LinuxEx::DevfsBasePath(*support, disk), "/dev/scsi/host0/bus0/target0/lun0");
  EXPECT_EQ(LinuxEx::DevfsSiblingPath(*support, disk), "/dev/scsi/host0/bus0/target0/lun0/part");
  UnixVolID part(8, 1);
  part.partition = 1;
  part.device = "/dev/scsi/host0/bus0/target0/lun0/part1";
  EXPECT_EQ(LinuxEx::DevfsSiblingPath(*support, part), "/dev/scsi/host0/bus0/target0/lun0/disc");
  part.device = "/dev/md0";
  EXPECT_EQ(LinuxEx::DevfsSiblingPath(*support, part), "");
  part.managed = 1;
  EXPECT_EQ(LinuxEx::DevfsSiblingPath(*support, part), "/dev/md0");
}

TEST_F(DeviceNamingTest, FirstLineOfATool) {
  const std::string tool = dir / "tool.sh";
  WriteFile(tool, "#!/bin/sh\necho \"first $1\"\necho second\n");
  chmod(tool.c_str(), 0755);
  const std::string silent = dir / "silent.sh";
  WriteFile(silent, "#!/bin/sh\nexit 0\n");
  chmod(silent.c_str(), 0755);
  auto support = Support();
  EXPECT_EQ(LinuxEx::ReadCommandFirstLine(*support, tool, {"a;b"}), "first a;b\n");
  EXPECT_EQ(LinuxEx::ReadCommandFirstLine(*support, silent, {}), "");
  EXPECT_EQ(LinuxEx::ReadCommandFirstLine(*support, "", {}), "");
}

}  // namespace
