// SAN grouping with a fake scsi_id answering from files: paths of one unit
// marked but the first, the first marked too when a multipath device has its
// size and sector, the syntax kept once one answered, and the disks never
// asked (SATA, skipped PCI vendors).
#include "linux/san_grouping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "device_test_support.h"
#include "linux_test_support.h"

namespace {

using linux_test::ReadFile;
using linux_test::WriteFile;

using MarkList = std::vector<std::pair<bool, bool>>;

class SanGroupingTest : public device_test::DeviceFixture {
 protected:
  void SetUp() override {
    for (const char* sub : {"dev", "bin", "ids/-gus", "ids/-gu"})
      std::filesystem::create_directories(dir / sub);
    const std::string tool = dir / "bin/scsi_id";
    WriteFile(tool, "#!/bin/sh\necho \"$@\" >> '" + (dir / "calls") + "'\nf='" + (dir / "ids") +
                        "'/$1/$(basename \"$2\")\n[ -f \"$f\" ] && cat \"$f\"\nexit 0\n");
    chmod(tool.c_str(), 0755);
    LinuxEx::DiskSupportSetup setup = MakeSetup();
    setup.tools = LinuxEx::ToolTable(std::map<std::string, std::string>{{"scsi_id", tool}});
    support = std::make_unique<LinuxEx::DiskSupport>(setup);
  }
  // A disk whose node is a file starting with `fill` bytes.
  UnixVolID Disk(const std::string& name, uint64_t size, char fill,
                 uint32_t interface = kInterfaceScsi) {
    UnixVolID disk(8, 0);
    disk.device = dir / ("dev/" + name);
    disk.size = size;
    disk.interface = interface;
    WriteFile(disk.device, std::string(1024, fill));
    return disk;
  }
  void Id(const char* syntax, const std::string& name, const std::string& answer) {
    WriteFile(dir / (std::string("ids/") + syntax + "/" + name), answer);
  }
  std::vector<std::pair<bool, bool>> Marks() {
    std::vector<std::pair<bool, bool>> marks;
    for (const auto& [index, disk] : disks) marks.emplace_back(disk.in_raid, disk.san);
    return marks;
  }
  std::unique_ptr<LinuxEx::DiskSupport> support;
  LinuxEx::DisksMap disks;
};

TEST_F(SanGroupingTest, PathsOfOneUnitMarkedButTheFirst) {
  disks[1] = Disk("sda", 1000, 'a');
  disks[2] = Disk("sdb", 1000, 'a');
  disks[3] = Disk("sdc", 1000, 'c');
  disks[4] = Disk("sdd", 2000, 'd', kInterfaceSata);
  Id("-gu", "sda", "3600a0b80\n");
  Id("-gu", "sdb", "3600a0b80\n");
  Id("-gu", "sdd", "3600a0b80\n");
  LinuxEx::MarkSAN(*support, disks);
  EXPECT_EQ(Marks(), (MarkList{{false, false}, {true, true}, {false, false}, {false, false}}));
  EXPECT_EQ(support->ScsiIdMode(), 1);
  // The old syntax was tried before the new one answered; SATA never asked.
  const std::string calls = ReadFile(dir / "calls");
  EXPECT_NE(calls.find("-gus /block/sda\n-gu " + disks[1].device + "\n"), std::string::npos);
  EXPECT_EQ(calls.find("sdd"), std::string::npos);
  EXPECT_EQ(calls.find("-gus /block/sdb"), std::string::npos);
}

TEST_F(SanGroupingTest, FirstMarkedWhenAMultipathDeviceMatches) {
  disks[1] = Disk("sda", 1000, 'a');
  disks[2] = Disk("sdb", 1000, 'a');
  disks[3] = Disk("dm-0", 1000, 'a');
  Id("-gus", "sda", "3600a0b80\n");
  Id("-gus", "sdb", "3600a0b80\n");
  LinuxEx::MarkSAN(*support, disks);
  EXPECT_EQ(Marks(), (MarkList{{true, true}, {true, true}, {false, false}}));
  // Once the old syntax answered, the new one is never run.
  EXPECT_EQ(support->ScsiIdMode(), 0);
  EXPECT_EQ(ReadFile(dir / "calls").find("-gu "), std::string::npos);
}

TEST_F(SanGroupingTest, DifferentSectorsOrBlankIdentifiersMarkNothing) {
  disks[1] = Disk("sda", 1000, 'a');
  disks[2] = Disk("sdb", 1000, 'b');
  disks[3] = Disk("sdc", 1000, 'c');
  disks[4] = Disk("sdd", 1000, 'c');
  Id("-gu", "sda", "one\n");
  Id("-gu", "sdb", "one\n");
  Id("-gu", "sdc", "two words\n");
  Id("-gu", "sdd", "two words\n");
  LinuxEx::MarkSAN(*support, disks);
  EXPECT_EQ(Marks(), (MarkList{{false, false}, {false, false}, {false, false}, {false, false}}));
  // A node outside the device directory is never asked.
  UnixVolID outside(8, 0);
  outside.device = "/elsewhere/sda";
  EXPECT_EQ(LinuxEx::GetScsiId(*support, outside), "");
}

TEST_F(SanGroupingTest, SysfsVendorsSkipOrSplitGroups) {
  // sda sits behind a PCI function of vendor 0x13c1: never asked. sdb and
  // sdc are a "Msft" pair of different sizes: not one unit.
  const std::string pci = dir / "sys/devices/pci0000:00/0000:00:01.0";
  for (const char* name : {"sda", "sdb", "sdc"}) {
    const std::string function = std::string(name) == "sda" ? "0000:00:01.0" : "0000:00:02.0";
    const std::string target = dir / ("sys/devices/pci0000:00/" + function + "/host0/" + name);
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(dir / ("sys/block/" + std::string(name)));
    // Relative, as the kernel makes them.
    std::filesystem::create_symlink(
        "../../devices/pci0000:00/" + function + "/host0/" + std::string(name),
        dir / ("sys/block/" + std::string(name) + "/device"));
    if (std::string(name) != "sda") WriteFile(target + "/vendor", "Msft    \n");
  }
  WriteFile(pci + "/vendor", "0x13c1\n");
  WriteFile(pci + "/device", "0x1004\n");
  WriteFile(pci + "/class", "0x010400\n");
  disks[1] = Disk("sda", 1000, 'a');
  EXPECT_TRUE(LinuxEx::SkipScsiId(*support, disks[1]));
  disks[2] = Disk("sdb", 1000, 'b');
  disks[3] = Disk("sdc", 1001, 'b');
  Id("-gu", "sdb", "u\n");
  Id("-gu", "sdc", "u\n");
  LinuxEx::MarkSAN(*support, disks);
  EXPECT_EQ(Marks(), (MarkList{{false, false}, {false, false}, {false, false}}));
  EXPECT_EQ(ReadFile(dir / "calls").find("sda"), std::string::npos);
  // The same pair of equal sizes is one unit.
  disks[3].size = 1000;
  LinuxEx::MarkSAN(*support, disks);
  EXPECT_EQ(Marks(), (MarkList{{false, false}, {false, false}, {true, true}}));
}

}  // namespace
