// Steps of the enumeration over fixtures: partition-list lines with their
// skips, the ESX and PowerPath lines, the partition-table check of sector 0,
// BIOS numbers from the device map, GRUB and lilo, and mount types.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "device_test_support.h"
#include "linux/bios_numbers.h"
#include "linux/mount_types.h"
#include "linux/scan_lines.h"
#include "linux_test_support.h"

namespace {

using linux_test::WriteFile;

// Feeds single lines and a sector buffer straight to the scan parsers, then runs the BIOS number
// and mount type steps on maps of disks and volumes under a temporary root. For those steps
// CompletionStepsTest prepares three disks with their nodes, a test writes the map or mount files,
// and Support() makes a disk support over that root. The steps change the map passed in, so the
// results are read from its records.
TEST(ScanLinesTest, PartitionListLines) {
  // Numbers follow C prefixes: 0x103 is 259 and 011 is octal 9. Text after the name is ignored in
  // "sdz extra", yet "sda rvdisk" is refused, so the vdisk test looks beyond the name. A slash
  // inside a name is fine, as in cciss/c0d0; a leading slash or a ".." part would lead out of the
  // device directory.
  const struct {
    const char* line;
    bool taken;
    uint32_t major, minor;
    uint64_t blocks;
    const char* name;
  } cases[] = {
      {"   8        0  976762584 sda\n", true, 8, 0, 976762584, "sda"},
      {"0x103 011 10 cciss/c0d0\n", true, 259, 9, 10, "cciss/c0d0"},
      {"   7        0  1024 sdz extra\n", true, 7, 0, 1024, "sdz"},
      {"major minor  #blocks  name\n", false, 0, 0, 0, ""},
      {"\n", false, 0, 0, 0, ""},
      {"8 1\n", false, 0, 0, 0, ""},
      {"8 x 12 sda1\n", false, 0, 0, 0, ""},
      {"   2        0  1440 fd0\n", false, 0, 0, 0, ""},
      {" 240 0 100 kvdisk0\n", false, 0, 0, 0, ""},
      {" 8 0 100 sda rvdisk\n", false, 0, 0, 0, ""},
      {" 251 0 100 quandor_snapshot1\n", false, 0, 0, 0, ""},
      {" 8 0 100 ../sda\n", false, 0, 0, 0, ""},
      {" 8 0 100 /tmp/sda\n", false, 0, 0, 0, ""},
      {" 8 0 100 a/../../b\n", false, 0, 0, 0, ""},
      {" 8 0 100 \n", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LinuxEx::PartitionLine line;
    ASSERT_EQ(LinuxEx::ParsePartitionLine(c.line, line), c.taken);
    // A refused line promises nothing about the fields, so the zeros in those rows are not
    // compared.
    if (!c.taken) continue;
    EXPECT_EQ(line.major, c.major);
    EXPECT_EQ(line.minor, c.minor);
    EXPECT_EQ(line.blocks, c.blocks);
    EXPECT_EQ(line.name, c.name);
  }
}

TEST(ScanLinesTest, ToolLines) {
  std::string path;
  EXPECT_TRUE(LinuxEx::ParseEsxDiskLine("vmhba0:0:1 /dev/sdb\n", path));
  EXPECT_EQ(path, "/dev/sdb");
  // The adapter part needs three numbers; vmhba0:0 has two.
  EXPECT_FALSE(LinuxEx::ParseEsxDiskLine("vmhba0:0 /dev/sdb\n", path));
  EXPECT_FALSE(LinuxEx::ParseEsxDiskLine("junk\n", path));
  const std::string long_line = "vmhba1:2:3 /" + std::string(4000, 'a');
  EXPECT_TRUE(LinuxEx::ParseEsxDiskLine(long_line.c_str(), path));
  // The path has 4001 characters, the slash included, and is cut to 1023 without the line being
  // refused.
  EXPECT_EQ(path.size(), 1023u);

  std::string name;
  EXPECT_TRUE(LinuxEx::ParsePowerPathLine("   2 lpfc  sdc  SP A0 active alive\n", name));
  EXPECT_EQ(name, "sdc");
  EXPECT_TRUE(LinuxEx::ParsePowerPathLine("3 qla sdd\n", name));
  // A space ends the name, a newline does not: when the name is the last column the newline stays
  // in it, and a caller has to allow for that.
  EXPECT_EQ(name, "sdd\n");
  EXPECT_TRUE(LinuxEx::ParsePowerPathLine("4 none\n", name));
  // Two columns are enough for a true result, so the name may be empty even on success.
  EXPECT_EQ(name, "");
  EXPECT_FALSE(LinuxEx::ParsePowerPathLine("Pseudo name=emcpowera\n", name));
  EXPECT_FALSE(LinuxEx::ParsePowerPathLine("     \n", name));
}

TEST(ScanLinesTest, PartitionTableOfSectorZero) {
  std::vector<unsigned char> sector(512, 0);
  EXPECT_FALSE(LinuxEx::HasPartitionTable(sector.data(), sector.size()));
  sector[510] = 0x55;
  sector[511] = 0xAA;
  // Signature but four empty entries: no table.
  EXPECT_FALSE(LinuxEx::HasPartitionTable(sector.data(), sector.size()));
  // Entries are 16 bytes from offset 446, so 462 is the second, and its byte 12 is the low byte of
  // the sector count. One entry with a nonzero count makes a table.
  sector[462 + 12] = 1;
  EXPECT_TRUE(LinuxEx::HasPartitionTable(sector.data(), sector.size()));
  // 0x80 is the active flag and is accepted like 0.
  sector[446] = 0x80;
  EXPECT_TRUE(LinuxEx::HasPartitionTable(sector.data(), sector.size()));
  // The first byte of the third entry, 446 + 32. A flag other than 0 or 0x80 rejects the whole
  // sector, even with a filled entry in it.
  sector[478] = 0x01;
  EXPECT_FALSE(LinuxEx::HasPartitionTable(sector.data(), sector.size()));
  EXPECT_FALSE(LinuxEx::HasPartitionTable(sector.data(), 256));

  EXPECT_TRUE(LinuxEx::IsSkippedModel("HP iLO Virtual"));
  EXPECT_FALSE(LinuxEx::IsSkippedModel(""));
  EXPECT_FALSE(LinuxEx::IsSkippedModel("HP iL"));
  EXPECT_TRUE(LinuxEx::IsMmcBootArea(179, "/dev/mmcblk0boot0"));
  EXPECT_TRUE(LinuxEx::IsMmcBootArea(179, "/dev/mmcblk0rpmb"));
  EXPECT_FALSE(LinuxEx::IsMmcBootArea(179, "/dev/mmcblk0"));
  // Both conditions are needed: major 179 and a boot or rpmb name. Here the name alone does not
  // do.
  EXPECT_FALSE(LinuxEx::IsMmcBootArea(8, "/dev/boot"));
}

class CompletionStepsTest : public device_test::DeviceFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "dev");
    std::filesystem::create_directories(dir / "etc/Quandor");
    std::filesystem::create_directories(dir / "boot/grub");
    disks[1] = Disk(3, 0, "hda");
    disks[2] = Disk(8, 0, "sda");
    disks[3] = Disk(8, 16, "sdb");
  }
  UnixVolID Disk(uint32_t major, uint32_t minor, const std::string& name) {
    UnixVolID disk(major, minor);
    disk.device = dir / ("dev/" + name);
    mknod(disk.device.c_str(), S_IFBLK | 0600, makedev(major, minor));
    return disk;
  }
  // The tool table points the GRUB tools at a missing path: never run.
  LinuxEx::DiskSupport& Support() {
    LinuxEx::DiskSupportSetup setup = MakeSetup();
    setup.tools = LinuxEx::ToolTable(std::map<std::string, std::string>{
        {"grub-mkdevicemap", "/nonexistent/grub-mkdevicemap"},
        {"grub2-mkdevicemap", "/nonexistent/grub2-mkdevicemap"}});
    // Each call destroys the support made before, so a reference from an earlier call must not be
    // used afterwards.
    support = std::make_unique<LinuxEx::DiskSupport>(setup);
    return *support;
  }
  // Lists the numbers by map index, hda, sda, sdb; 0 means that none was assigned.
  std::vector<uint32_t> Numbers() {
    std::vector<uint32_t> out;
    for (const auto& [index, disk] : disks) out.push_back(disk.bn);
    return out;
  }
  LinuxEx::DisksMap disks;
  std::unique_ptr<LinuxEx::DiskSupport> support;
};

TEST_F(CompletionStepsTest, DeviceMapAloneWhenPresent) {
  // Numbers may be hexadecimal or decimal: 129 is 0x81, for hda. The line without a number and the
  // one without a path are passed over.
  WriteFile(dir / "etc/Quandor/device.map",
            "junk\n0x80 " + disks[3].device + "\n129 " + disks[1].device + "\n0x82\n");
  // Would give sda 0x85. That sda stays 0 shows that lilo is not consulted once this device map
  // exists, and neither is the rule for a single fixed disk, which would have given 0x80.
  WriteFile(dir / "etc/lilo.conf", "disk=" + disks[2].device + "\n bios=0x85\n");
  LinuxEx::AssignBiosNumbers(Support(), disks, 1, 2);
  EXPECT_EQ(Numbers(), (std::vector<uint32_t>{0x81, 0, 0x80}));
}

TEST_F(CompletionStepsTest, SingleFixedDiskGrubAndLilo) {
  // One fixed disk and nothing else: 0x80.
  LinuxEx::AssignBiosNumbers(Support(), disks, 1, 3);
  // The last argument is the index of the disk that gets the number: 3 is sdb.
  EXPECT_EQ(Numbers(), (std::vector<uint32_t>{0, 0, 0x80}));
  // Two fixed disks: no number by that rule; GRUB's map then lilo's pairs.
  for (auto& [index, disk] : disks) disk.bn = 0;
  // hd0 becomes 0x80 and hd1 0x81, so the order in the map decides and not the index; the floppy
  // line gives no number.
  WriteFile(dir / "boot/grub/device.map",
            "(fd0) /dev/fd0\n(hd0) " + disks[2].device + "\n(hd1) " + disks[1].device + "\n");
  // Only a disk= followed by a readable bios= counts: sdb gets 0x82, while hda, whose value is
  // junk, keeps the 0x81 from GRUB's map.
  WriteFile(dir / "etc/lilo.conf", "boot=/dev/sda\ndisk=" + disks[3].device +
                                       "\n  bios=0x82\ndisk=" + disks[1].device +
                                       "\n  sectors=63\nbios=junk\n");
  LinuxEx::AssignBiosNumbers(Support(), disks, 2, 2);
  EXPECT_EQ(Numbers(), (std::vector<uint32_t>{0x81, 0x80, 0x82}));
}

TEST_F(CompletionStepsTest, GrubMapWithoutFirstDriveSetsNothing) {
  // With hd0 present, hd1 would have meant 0x81 for sda.
  WriteFile(dir / "boot/grub/device.map", "(hd1) " + disks[2].device + "\njunk\n");
  LinuxEx::AssignBiosNumbers(Support(), disks, 3, 1);
  EXPECT_EQ(Numbers(), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(CompletionStepsTest, MountTypesLastEntryWins) {
  LinuxEx::VolsMap volumes;
  volumes[1] = Disk(8, 1, "sda1");
  volumes[1].aliases = {"old"};
  volumes[2] = Disk(8, 2, "sda2");
  volumes[3] = Disk(8, 3, "sda3");
  volumes[3].fstype = "guessed";
  std::filesystem::create_directories(dir / "proc");
  auto& support = Support();
  // The proc directory exists but has no mounts file yet: the step reports false and leaves the
  // volumes alone, the alias included.
  EXPECT_FALSE(LinuxEx::ApplyMountTypes(support, volumes));
  EXPECT_EQ(volumes[1].aliases.size(), 1u);
  // sda1 is listed twice and takes the later type, xfs. The last line has no newline and must
  // still be read.
  WriteFile(dir / "proc/mounts", volumes[1].device + " /a ext4 rw 0 0\nproc /proc proc rw 0 0\n" +
                                     volumes[1].device + " /b xfs rw 0 0\n" + volumes[2].device +
                                     " /c vfat rw 0 0");
  EXPECT_TRUE(LinuxEx::ApplyMountTypes(support, volumes));
  EXPECT_EQ(volumes[1].fstype, "xfs");
  // A volume found in the mount list also loses the aliases it had.
  EXPECT_TRUE(volumes[1].aliases.empty());
  EXPECT_EQ(volumes[2].fstype, "vfat");
  // Not mounted, so the type found earlier stays.
  EXPECT_EQ(volumes[3].fstype, "guessed");
}

}  // namespace
