// Kernel device tables under a test root: devfs detection, /proc/devices
// majors, whole-disk names, /proc/scsi, the host driver and the virtio
// guard, the GRUB device map and the links to a device.
#include "linux/device_tables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "device_test_support.h"
#include "linux/device_handle.h"
#include "linux/scsi_commands.h"
#include "linux_test_support.h"

namespace {

using linux_test::WriteFile;

class DeviceTablesTest : public ::testing::Test {
 protected:
  LinuxEx::DiskSupportSetup MakeSetup(const std::string& release = "6.1.0") {
    LinuxEx::DiskSupportSetup setup;
    setup.root = dir.path();
    setup.kernel_release = release;
    // The function holds a pointer to `canned`, so a support object made from this setup must not
    // issue ioctls after the fixture is gone.
    setup.ioctl = canned.Function();
    return setup;
  }
  // Creates the parent directories only. The last path component is left for the caller to write
  // as a file or make as a node.
  std::string Make(const std::string& relative) {
    const std::string path = dir / relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
  }
  // Making a block node needs the privilege for mknod, normally root.
  std::string BlockNode(const std::string& relative, uint32_t major, uint32_t minor) {
    const std::string path = Make(relative);
    mknod(path.c_str(), S_IFBLK | 0600, makedev(major, minor));
    return path;
  }
  linux_test::TempDir dir{"ov_tables"};
  device_test::CannedIoctl canned;
};

TEST_F(DeviceTablesTest, DevfsDetection) {
  {
    LinuxEx::DiskSupport support(MakeSetup());
    LinuxEx::DetectDevFS(support);
    EXPECT_FALSE(support.DevfsInUse());
  }
  WriteFile(Make("dev/.devfsd"), "");
  WriteFile(Make("etc/mandrake-release"), "");
  {
    // The marker in dev/ does not count with release 6.1.0. The same files with release 2.4.21
    // below do switch devfs on.
    LinuxEx::DiskSupport support(MakeSetup());
    LinuxEx::DetectDevFS(support);
    EXPECT_FALSE(support.DevfsInUse());
    EXPECT_EQ(support.DevDir(), dir.path() + "/dev/");
  }
  {
    LinuxEx::DiskSupport support(MakeSetup("2.4.21"));
    LinuxEx::DetectDevFS(support);
    EXPECT_TRUE(support.DevfsInUse());
  }
  // A marker under devfs/ is accepted even with release 6.1.0, and the device directory moves
  // there although dev/.devfsd still exists.
  WriteFile(Make("devfs/.devfsd"), "");
  LinuxEx::DiskSupport support(MakeSetup());
  LinuxEx::DetectDevFS(support);
  EXPECT_TRUE(support.DevfsInUse());
  EXPECT_EQ(support.DevDir(), dir.path() + "/devfs/");
}

TEST_F(DeviceTablesTest, MajorsWithoutMdpOrDeviceMapper) {
  WriteFile(Make("proc/devices"), "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n");
  LinuxEx::DiskSupport support(MakeSetup());
  // With no mdp line in the table, 60 is taken as the mdp major. 254 qualifies only once the table
  // lists it, as the second half shows.
  EXPECT_TRUE(LinuxEx::IsMdpMajor(support, 60));
  EXPECT_FALSE(LinuxEx::IsMdpMajor(support, 254));
  EXPECT_FALSE(LinuxEx::IsDeviceMapperMajor(support, 253));
  // Major 0 must not match merely because device-mapper has no entry.
  EXPECT_FALSE(LinuxEx::IsDeviceMapperMajor(support, 0));
  EXPECT_TRUE(LinuxEx::IsMdOrDmMajor(support, 9));
  EXPECT_EQ(LinuxEx::GetKvdiskMajor(support, true), 0u);
  WriteFile(dir / "proc/devices",
            "Character devices:\n\nBlock devices:\n254 mdp\n253 device-mapper\n240 kvdisk\n");
  // A new support object reads the rewritten table; nothing here relies on the first one noticing
  // the change.
  LinuxEx::DiskSupport second(MakeSetup());
  EXPECT_TRUE(LinuxEx::IsMdpMajor(second, 254));
  EXPECT_TRUE(LinuxEx::IsDeviceMapperMajor(second, 253));
  EXPECT_EQ(LinuxEx::GetKvdiskMajor(second, true), 240u);
}

TEST_F(DeviceTablesTest, WholeDiskNames) {
  WriteFile(Make("proc/devices"), "Character devices:\n\nBlock devices:\n253 device-mapper\n");
  LinuxEx::DiskSupportSetup setup = MakeSetup();
  // The dmsetup path does not exist, so the mapped-device case cannot get an answer from a tool
  // installed on the test machine.
  setup.tools =
      LinuxEx::ToolTable(std::map<std::string, std::string>{{"dmsetup", "/nonexistent/dmsetup"}});
  LinuxEx::DiskSupport support(setup);
  // Major and name are judged together, with or without a /dev/ prefix. A trailing digit marks a
  // partition for sda1 but not for cciss/c0d0, where the p1 suffix does. On major 43 the name
  // alone separates nbd0 from ndas-1234-0.
  const struct {
    uint32_t major;
    const char* name;
    bool whole;
  } cases[] = {
      {8, "sda", true},
      {8, "sda1", false},
      {8, "/dev/sdz", true},
      {3, "hda", true},
      {3, "hda3", false},
      {9, "md0", false},
      {104, "cciss/c0d0", true},
      {104, "cciss/c0d0p1", false},
      {104, "/dev/cciss/c0d0p1", false},
      {114, "ataraid/d0", true},
      {114, "ataraid/d0p2", false},
      {179, "mmcblk0", true},
      {179, "/dev/mmcblk0p1", false},
      {8, "scsi/host0/bus0/target0/lun0/disc", true},
      {8, "scsi/host0/bus0/target0/lun0/part1", false},
      {11, "sr0", true},
      {7, "sd", false},  // fewer than 3 characters
      {43, "nbd0", false},
      {43, "ndas-1234-0", true},
      {43, "ndas-1234-0p1", false},
      {253, "/dev/dm-0", false},  // a mapped device that is not a virtual disk
  };
  for (const auto& c : cases)
    EXPECT_EQ(LinuxEx::IsWholeDiskName(support, c.major, c.name), c.whole) << c.name;
}

TEST_F(DeviceTablesTest, ProcScsiAdjustsScsiRecords) {
  WriteFile(Make("proc/scsi/usb-storage/2"), "");
  WriteFile(Make("proc/scsi/aacraid/3"), "");
  WriteFile(Make("proc/scsi/scsi"),
            "Attached devices:\n"
            "Host: scsi0 Channel: 00 Id: 01 Lun: 00\n  Vendor: X Model: Y Rev: 1\n"
            "  Type:   CD-ROM                           ANSI  SCSI revision: 05\n"
            "Host: scsi4 Channel: 00 Id: 00 Lun: 00\n  Vendor: X Model: Y Rev: 1\n"
            "  Type:   Direct-Access                    ANSI  SCSI revision: 05\n");
  LinuxEx::DiskSupport support(MakeSetup());
  std::vector<UnixVolID> records(5);
  // Position gives the record its host: record 0 is host 2 (usb-storage), record 1 is host 3
  // (aacraid), records 2 and 3 are listed in proc/scsi/scsi, and record 4 is host 5, which appears
  // nowhere and must stay unchanged.
  const uint32_t hosts[] = {2, 3, 0, 4, 5};
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].interface = kInterfaceScsi;
    records[i].host = hosts[i];
  }
  // Needed to match "Id: 01" of scsi0, the CD-ROM entry.
  records[2].target = 1;
  LinuxEx::parse_proc_scsi(support, records);
  EXPECT_EQ(records[0].interface, kInterfaceUsb);
  EXPECT_EQ(records[1].valid, 0u);
  EXPECT_EQ(records[2].cdrom, 1u);
  EXPECT_EQ(records[2].removable, 1u);
  EXPECT_EQ(records[3].valid, 0u);
  EXPECT_EQ(records[4].valid, 1u);
  EXPECT_EQ(records[4].interface, kInterfaceScsi);
}

TEST_F(DeviceTablesTest, HostDriverAndTheVirtioGuard) {
  WriteFile(Make("proc/devices"), "Character devices:\n\nBlock devices:\n252 virtblk\n");
  WriteFile(Make("proc/partitions"),
            "major minor  #blocks  name\n\n 252        0    1024 vda\n   8        0    1024 sda\n");
  std::filesystem::create_directories(dir / "sys/devices/pci0/virtio1");
  std::filesystem::create_directories(dir / "sys/bus/virtio/drivers/virtio_blk");
  std::filesystem::create_directories(dir / "sys/devices/pci0/host12/target12:0:0/12:0:0:0");
  std::filesystem::create_directories(dir / "sys/block/vda");
  std::filesystem::create_directories(dir / "sys/block/sda");
  // Links resolve from the directory that holds them: ../../ from sys/block/vda is sys, which
  // leads to sys/devices/pci0/virtio1.
  symlink("../../devices/pci0/virtio1", (dir / "sys/block/vda/device").c_str());
  symlink("../../../bus/virtio/drivers/virtio_blk",
          (dir / "sys/devices/pci0/virtio1/driver").c_str());
  symlink("../../devices/pci0/host12/target12:0:0/12:0:0:0",
          (dir / "sys/block/sda/device").c_str());
  WriteFile(Make("sys/class/scsi_host/host12/proc_name"), "ahci\n");
  LinuxEx::DiskSupport support(MakeSetup());
  support.CachePartitionList();
  // The sda link passes through host12, whose proc_name file is returned with its newline. For vda
  // the name is the last component of the driver link, so it has none.
  EXPECT_EQ(LinuxEx::GetHostDriverName(support, "sda"), "ahci\n");
  EXPECT_EQ(LinuxEx::GetHostDriverName(support, "vda"), "virtio_blk");
  EXPECT_EQ(LinuxEx::GetHostDriverName(support, "sdb"), "");
  EXPECT_TRUE(LinuxEx::IsVirtioBlk(support, 252, 0));
  EXPECT_FALSE(LinuxEx::IsVirtioBlk(support, 8, 0));
  // A SCSI request on the vda node is refused before it reaches the device.
  const std::string vda = BlockNode("dev/vda", 252, 0);
  // O_PATH gives a descriptor without opening the device itself, so the test needs no driver
  // behind 252:0.
  const int fd = open(vda.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unsigned char buffer[LinuxEx::kInquiryBufferSize] = {};
  canned.ScsiAnswer(0x12, device_test::InquiryData("V", "P", "R"));
  EXPECT_FALSE(LinuxEx::IsScsiIoctlAllowed(support, fd, LinuxEx::kSgIo));
  EXPECT_FALSE(LinuxEx::IsScsiIoctlAllowed(support, fd, LinuxEx::kScsiIoctlGetIdLun));
  // The guard is limited to SCSI requests; another request on the same descriptor passes.
  EXPECT_TRUE(LinuxEx::IsScsiIoctlAllowed(support, fd, 0x1268));
  // Cleared so that the EINVAL below can only come from this call.
  errno = 0;
  EXPECT_EQ(LinuxEx::SafeIoctl(support, fd, LinuxEx::kSgIo, buffer), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(canned.calls.empty());
  close(fd);
}

TEST_F(DeviceTablesTest, GrubDeviceMap) {
  const std::string sda = BlockNode("dev/sda", 8, 0);
  const std::string sdb = BlockNode("dev/sdb", 8, 16);
  const std::string sdc = BlockNode("dev/sdc", 8, 32);
  const std::string plain = Make("dev/plain");
  WriteFile(plain, "");
  auto parse = [&](const std::string& text, LinuxEx::DisksMap& disks) {
    WriteFile(dir / "device.map", text);
    FILE* map = fopen((dir / "device.map").c_str(), "r");
    const bool ok = LinuxEx::ParseGrubDeviceMap(disks, map);
    if (map != nullptr) fclose(map);
    return ok;
  };
  // The records carry numbers but no paths, so a map line can reach its disk only through the
  // number of the node it names.
  auto fresh = [] {
    LinuxEx::DisksMap disks;
    disks[1] = UnixVolID(8, 0);
    disks[2] = UnixVolID(8, 16);
    disks[3] = UnixVolID(8, 32);
    return disks;
  };
  LinuxEx::DisksMap disks = fresh();
  // Without an hd0 line the map is rejected and no number is stored; sdb would otherwise have got
  // 0x81.
  EXPECT_FALSE(parse("(hd1) " + sdb + "\n(hd2) " + sdc + "\n", disks));
  EXPECT_EQ(disks[2].bn, 0u);
  // An hd0 line does not count if it names a regular file, or, as in the next call, no path at
  // all.
  EXPECT_FALSE(parse("(hd0) " + plain + "\n(hd1) " + sdb + "\n", disks));
  EXPECT_FALSE(parse("(hd0)\n(fd0) " + sda + "\n", disks));
  EXPECT_FALSE(LinuxEx::ParseGrubDeviceMap(disks, nullptr));
  // Comments and trailing words are ignored, and a tab separates as well as a space. The first hd0
  // line wins, so sdb gets 0x80 and sda stays 0. hd2 gives sdc 0x80 + 2 = 0x82.
  EXPECT_TRUE(
      parse("# comment\n(hd0)\t" + sdb + "  extra\n(hd0) " + sda + "\n(hd2) " + sdc + "\n", disks));
  EXPECT_EQ(disks[1].bn, 0u);
  EXPECT_EQ(disks[2].bn, 0x80u);
  EXPECT_EQ(disks[3].bn, 0x82u);
}

TEST_F(DeviceTablesTest, LinksToADeviceBecomeAliases) {
  const std::string sda = BlockNode("dev/sda", 8, 0);
  std::filesystem::create_directories(dir / "dev/disk/by-id");
  std::filesystem::create_directories(dir / "dev/.hidden");
  symlink(sda.c_str(), (dir / "dev/disk/by-id/ata-XYZ").c_str());
  // Dot names are skipped both as links and as directories to descend into, and a dangling link is
  // passed over, leaving ata-XYZ as the one alias.
  symlink(sda.c_str(), (dir / "dev/disk/.by-dot").c_str());
  symlink(sda.c_str(), (dir / "dev/.hidden/link").c_str());
  symlink((dir / "missing").c_str(), (dir / "dev/disk/dangling").c_str());
  LinuxEx::DisksMap disks;
  disks[1] = UnixVolID(8, 0);
  disks[2] = UnixVolID(8, 16);
  LinuxEx::CollectDeviceLinks(disks, dir / "dev/");
  EXPECT_EQ(disks[1].aliases, (std::vector<std::string>{dir / "dev/disk/by-id/ata-XYZ"}));
  EXPECT_TRUE(disks[2].aliases.empty());
}

TEST_F(DeviceTablesTest, OpticalNodesAndDevfsIdeNames) {
  WriteFile(Make("dev/sr0"), "");
  WriteFile(Make("dev/cdroms/hdc"), "");
  WriteFile(Make("proc/ide/ide1/hdc/media"), "cdrom\n");
  LinuxEx::DiskSupport support(MakeSetup());
  // The name is both input and output: a hit replaces it with the full path, a miss leaves it as
  // it was.
  std::string name = "sr0";
  EXPECT_TRUE(LinuxEx::FindCdromNode(support, 11, name));
  EXPECT_EQ(name, dir / "dev/sr0");
  name = "hdc";
  EXPECT_TRUE(LinuxEx::FindCdromNode(support, 22, name));
  EXPECT_EQ(name, dir / "dev/cdroms/hdc");
  name = "sda";
  EXPECT_FALSE(LinuxEx::FindCdromNode(support, 8, name));
  EXPECT_EQ(name, "sda");
  std::string devfs;
  LinuxEx::MakeDevfsIdeName(support, "hdc", devfs);
  // hdc is the first drive on the second IDE channel, hence bus1 and target0; its media file reads
  // cdrom, and the name ends in cd.
  EXPECT_EQ(devfs, dir / "dev/ide/host0/bus1/target0/lun0/cd");
}

}  // namespace
