// The enumeration over a test root: indexes sorted by node path on the first
// run and kept across added and removed devices, refused names, volume
// geometry from the snapshot module, mount types and aliases, pseudo LUNs,
// removable media, the single fixed disk's BIOS number, unpartitioned disks
// with a file system, extra SCSI nodes, the ESX skip list, PowerPath
// filtering, the drive scans and the one slowness trace.
#include <gtest/gtest.h>
#include <linux/cdrom.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "common/trace.h"
#include "enumeration_fixture.h"
#include "linux/drive_scan.h"
#include "linux/volume_io.h"

namespace {

using enumeration_test::EnumerationFixture;
using linux_test::ReadFile;
using linux_test::WriteFile;
using IndexNames = std::map<uint32_t, std::string>;

class LoadMapsTest : public EnumerationFixture {
 protected:
  // Loop devices for the tests that read or open their disks.
  bool MakeLoops(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      loops.push_back(
          std::make_unique<device_test::LoopDevice>(dir / ("loop" + std::to_string(i)), 1 << 20));
      if (!loops.back()->Ok()) {
        why_not = loops.back()->WhyNot();
        return false;
      }
    }
    return true;
  }
  std::string Line(const device_test::LoopDevice& loop, const std::string& name) {
    return std::to_string(loop.Major()) + " " + std::to_string(loop.Minor()) + " 1024 " + name +
           "\n";
  }
  // Descriptors of this process open on nodes of the device directory (the
  // control device aside): none may outlive an enumeration.
  int OpenNodes() {
    int count = 0;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(link.path(), error).string();
      count += target.rfind(Node(""), 0) == 0 && target != Node("hookctl");
    }
    return count;
  }
  dev_t LoopNumber(size_t loop) const {
    return makedev(loops[loop]->Major(), loops[loop]->Minor());
  }
  std::vector<std::unique_ptr<device_test::LoopDevice>> loops;
  std::string why_not;
};

TEST_F(LoadMapsTest, FirstRunSortedByPathThenIndexesKept) {
  if (!MakeLoops(1)) GTEST_SKIP() << why_not;
  BlockNode("sr0", loops[0]->Major(), loops[0]->Minor());
  canned.On(CDROM_DRIVE_STATUS, [](int, void*) { return CDS_NO_DISC; });
  auto& support = Support();
  OpenControl();
  // Junk and names that would leave the device directory are passed over.
  Partitions(
      "   8       16   1000 sdb\njunk line\n   8        0   2000 sda\n   8       48  100 ../sdq\n"
      "   8       64  100 /sdr\n   3        0   3000 hda\n");
  ASSERT_TRUE(Enumerate(1));
  EXPECT_EQ(Names(1), (IndexNames{{1, "hda"}, {2, "sda"}, {3, "sdb"}, {4, "sr0"}}));
  EXPECT_TRUE(support.GetDisksMap()[4].cdrom);
  EXPECT_EQ(support.GetDisksMap()[2].hname, "sda");
  EXPECT_EQ(support.GetDisksMap()[2].size, 4000u);  // 1-KiB blocks in sectors
  EXPECT_FALSE(std::filesystem::exists(dir / "sdq"));
  EXPECT_FALSE(std::filesystem::exists("/sdr"));
  // sdb removed and sdc added: the others keep their indexes, sdc goes above.
  Partitions("3 0 3000 hda\n8 32 500 sdc\n8 0 2000 sda\n");
  ASSERT_TRUE(Enumerate(1));
  EXPECT_EQ(Names(1), (IndexNames{{1, "hda"}, {2, "sda"}, {4, "sr0"}, {5, "sdc"}}));
  Partitions("3 0 3000 hda\n8 32 500 sdc\n8 0 2000 sda\n8 16 1000 sdb\n");
  ASSERT_TRUE(Enumerate(1));
  EXPECT_EQ(Names(1), (IndexNames{{1, "hda"}, {2, "sda"}, {4, "sr0"}, {5, "sdc"}, {6, "sdb"}}));
  // Without a partition list nothing changes.
  std::filesystem::remove(dir / "proc/partitions");
  EXPECT_FALSE(Enumerate(1));
  EXPECT_EQ(support.GetDisksMap().size(), 5u);
}

// The virtual-disk check runs dmsetup; only device-mapper devices can be
// virtual disks, so the SCSI disks of the list cause no run at all.
TEST_F(LoadMapsTest, DmsetupRunsOnlyForDeviceMapperDevices) {
  WriteFile(dir / "proc/devices",
            "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n253 device-mapper\n");
  const std::string runs = dir / "dmsetup_runs";
  Tool("dmsetup", "echo \"$*\" >> '" + runs + "'\nexit 0\n");
  Support();
  OpenControl();
  Partitions("8 0 1000 sda\n8 16 1000 sdb\n8 32 1000 sdc\n8 48 1000 sdd\n8 64 1000 sde\n");
  auto count_runs = [&](int disks) {
    MutexHold hold(support->DiskSupportMutex());
    support->CacheMPathStructure();
    std::filesystem::remove(runs);
    LinuxEx::LoadMaps(*support, disks);
    std::ifstream lines(runs);
    int n = 0;
    for (std::string line; std::getline(lines, line);) ++n;
    return n;
  };
  EXPECT_EQ(count_runs(1), 0);
  EXPECT_EQ(count_runs(0), 0);
  Partitions("8 0 1000 sda\n8 16 1000 sdb\n253 0 1000 dm-0\n");
  EXPECT_GT(count_runs(1), 0);
}

TEST_F(LoadMapsTest, VolumesWithGeometryMountTypesAndAliases) {
  auto& support = Support();
  OpenControl();
  Partitions("8 0 2000 sda\n8 1 1000 sda1\n8 2 500 sda2\n");
  geometry[{8, 1}] = {1000, 2048};  // sda2's request fails: the list's numbers stay
  std::filesystem::create_directories(dir / "dev/disk/by-label");
  std::filesystem::create_symlink("../../sda1", dir / "dev/disk/by-label/data");
  WriteFile(dir / "proc/mounts", Node("sda1") + " /a ext4 rw 0 0\nproc /proc proc rw 0 0\n" +
                                     Node("sda1") + " /b xfs rw 0 0");
  ASSERT_TRUE(Enumerate(1));
  ASSERT_TRUE(Enumerate(0));
  EXPECT_EQ(Names(0), (IndexNames{{1, "sda1"}, {2, "sda2"}}));
  const UnixVolID& first = support.GetVolsMap()[1];
  EXPECT_EQ(first.start, 2048u);
  EXPECT_EQ(first.size, 1000u);
  EXPECT_EQ(first.fstype, "xfs");  // the last entry, on a line without its line feed
  EXPECT_EQ(first.aliases, std::vector<std::string>{Node("disk/by-label/data")});
  EXPECT_EQ(support.GetVolsMap()[2].start, 0u);
  EXPECT_EQ(support.GetVolsMap()[2].size, 500u);
  EXPECT_TRUE(support.GetVolsMap()[2].fstype.empty());
  // sda2 gone, sda3 new: sda1 keeps 1, sda3 goes above the highest.
  Partitions("8 0 2000 sda\n8 1 1000 sda1\n8 3 700 sda3\n");
  ASSERT_TRUE(Enumerate(0));
  EXPECT_EQ(Names(0), (IndexNames{{1, "sda1"}, {3, "sda3"}}));
  // A disk whose volumes are all gone: the volumes map is emptied.
  Partitions("8 0 2000 sda\n");
  ASSERT_TRUE(Enumerate(0));
  EXPECT_TRUE(support.GetVolsMap().empty());
}

TEST_F(LoadMapsTest, LoopBackedDisksInquiryBiosNumberAndSkips) {
  if (!MakeLoops(4)) GTEST_SKIP() << why_not;
  // sdz removable, sdy fixed, sdx a pseudo LUN, sdw a node the list lacks
  // (removable too), sdv on the ESX list.
  const dev_t removable = LoopNumber(0), lunz = LoopNumber(2), extra = LoopNumber(3);
  canned.OnScsiFd(0x12, [&](int fd, sg_io_hdr_t& io) {
    const dev_t device = DeviceOf(fd);
    auto data = device == lunz ? device_test::InquiryData("DGC", "LUNZ", "0001", 0)
                               : device_test::InquiryData("QEMU", "DISK", "1.0", 0);
    if (device != removable && device != extra) data[1] = 0;
    memcpy(io.dxferp, data.data(), std::min<size_t>(data.size(), io.dxfer_len));
    return 0;
  });
  // Every readable surface carries ext4: disks without a partition table
  // are offered as volumes of their own.
  detector = [](const LinuxEx::DeviceSectors& device, uint32_t& type) {
    type = device.size > 0 ? 4 : 0;
    return true;
  };
  Tool("esxcfg-vmhbadevs",
       "echo run >> '" + (dir / "esx_runs") + "'\necho 'vmhba0:0:1 " + Node("sdv") + "'\n");
  BlockNode("sdw", loops[3]->Major(), loops[3]->Minor());
  auto& support = Support();
  OpenControl();
  Partitions(Line(*loops[0], "sdz") + Line(*loops[1], "sdy") + Line(*loops[2], "sdx") +
             "8 80 1000 sdv\n");
  ASSERT_TRUE(Enumerate(1));
  EXPECT_EQ(Names(1), (IndexNames{{2, "sdy"}, {3, "sdz"}, {4, "sdw"}}));
  auto& disks = support.GetDisksMap();
  EXPECT_FALSE(disks[2].removable);
  EXPECT_TRUE(disks[3].removable);
  EXPECT_TRUE(disks[4].removable);
  // The one fixed disk is the first BIOS drive.
  EXPECT_EQ(disks[2].bn, 0x80u);
  EXPECT_EQ(disks[3].bn, 0u);
  EXPECT_TRUE(disks[2].whole_disk_fs);
  EXPECT_EQ(disks[2].fstype, "ext4");
  EXPECT_EQ(ReadFile(dir / "esx_runs"), "run\n");
  // The fixed disk with a file system is a volume; the removable one is not.
  ASSERT_TRUE(Enumerate(0));
  EXPECT_EQ(Names(0), (IndexNames{{1, "sdy"}}));
  EXPECT_EQ(OpenNodes(), 0);
}

TEST_F(LoadMapsTest, PowerPathNativePathsAndBarePseudoDisksGo) {
  WriteFile(dir / "proc/devices",
            "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n120 power2\n");
  Tool("powermt",
       "[ \"$1 $2\" = 'display dev=emcpowera' ] || exit 1\n"
       "echo 'Pseudo name=emcpowera'\necho '==='\n"
       "echo '   2 lpfc  sda  SP A0  active  alive'\nprintf '   3 lpfc  sdb\\n   \\n'\n");
  auto& support = Support();
  OpenControl();
  Partitions(
      "120 0 1000 emcpowera\n8 0 1000 sda\n8 1 500 sda1\n8 16 1000 sdb\n8 32 1000 sdc\n"
      "8 33 500 sdc1\n");
  ASSERT_TRUE(Enumerate(1));
  // sda is a native path; emcpowera has no file system on a partition; sdb
  // ended its line, and the line feed kept in the reported name spares it.
  EXPECT_EQ(Names(1), (IndexNames{{3, "sdb"}, {4, "sdc"}}));
  ASSERT_TRUE(Enumerate(0));
  EXPECT_EQ(Names(0), (IndexNames{{2, "sdc1"}}));
  EXPECT_EQ(support.PowerPathNativeNames(), (std::vector<std::string>{"sda", "sdb\n"}));
}

TEST_F(LoadMapsTest, DriveScansAndTheClosedControlDevice) {
  if (!MakeLoops(2)) GTEST_SKIP() << why_not;
  const dev_t recorder = LoopNumber(0);
  // scd0 and sr0 are one drive, found once (scd0 sorts first); hda is no
  // block node; fd1's drive type has no name.
  BlockNode("scd0", loops[0]->Major(), loops[0]->Minor());
  BlockNode("sr0", loops[0]->Major(), loops[0]->Minor());
  BlockNode("sr1", loops[1]->Major(), loops[1]->Minor());
  WriteFile(Node("hda"), "");
  BlockNode("fd0", loops[0]->Major(), loops[0]->Minor());
  BlockNode("fd1", loops[1]->Major(), loops[1]->Minor());
  BlockNode("fd2", loops[0]->Major(), loops[0]->Minor());
  canned.On(CDROM_DRIVE_STATUS, [](int, void*) { return CDS_TRAY_OPEN; });
  canned.On(CDROM_GET_CAPABILITY,
            [&](int fd, void*) { return DeviceOf(fd) == recorder ? CDC_CD_RW | 0x100 : 0x100; });
  canned.On(LinuxEx::kFdGetDrvTyp, [&](int fd, void* name) {
    strcpy(static_cast<char*>(name), DeviceOf(fd) == recorder ? "1.44M" : "(null)");
    return 0;
  });
  auto& support = Support();
  support.GetVolsMap()[7] = UnixVolID(8, 1);
  // With the control device closed only the drives are listed, and the
  // volumes map stays as it is.
  ASSERT_TRUE(Enumerate(1));
  ASSERT_TRUE(Enumerate(0));
  auto& disks = support.GetDisksMap();
  std::map<uint32_t, std::string> names;
  for (const auto& [index, disk] : disks) names[index] = disk.hname;
  EXPECT_EQ(names, (IndexNames{{1, "CDRW1"}, {2, "CD2"}, {3, "Floppy1"}, {4, "Floppy2"}}));
  EXPECT_EQ(disks[1].device, Node("scd0"));
  EXPECT_TRUE(disks[1].writable_media);
  EXPECT_FALSE(disks[2].writable_media);
  EXPECT_TRUE(disks[3].floppy && disks[3].removable && disks[3].writable_media);
  EXPECT_EQ(disks[4].device, Node("fd2"));
  EXPECT_EQ(support.GetVolsMap().size(), 1u);
  // Scanned again, the drives keep their indexes and are not added twice.
  ASSERT_TRUE(Enumerate(1));
  EXPECT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[2].hname, "CD2");
  EXPECT_EQ(OpenNodes(), 0);
  // The normal enumeration (control device open) keeps the drives' names.
  OpenControl();
  Partitions("");
  ASSERT_TRUE(Enumerate(1));
  names.clear();
  for (const auto& [index, disk] : disks) names[index] = disk.hname;
  EXPECT_EQ(names, (IndexNames{{1, "CDRW1"}, {2, "CD2"}, {3, "Floppy1"}, {4, "Floppy2"}}));
}

// A read on one thread while another enumerates again and again (as the
// change handler does on every device event): the enumeration drops the
// registry entry the read is using, which must live on until the read ends.
TEST_F(LoadMapsTest, ReadsStayWholeWhileAnotherThreadEnumerates) {
  if (!MakeLoops(1)) GTEST_SKIP() << why_not;
  // An ESX query that reports a disk runs once, not once per enumeration.
  Tool("esxcfg-vmhbadevs", "echo 'vmhba0:0:1 /nonexistent/sdq'\n");
  auto& support = Support();
  OpenControl();
  Partitions(Line(*loops[0], "sdz"));
  ASSERT_TRUE(Enumerate(1));
  ASSERT_EQ(Names(1), (IndexNames{{1, "sdz"}}));
  UnixVolID disk = support.GetDisksMap()[1];
  ASSERT_EQ(disk.sectorSize, 512u);
  const std::string content = ReadFile(dir / "loop0");
  ASSERT_EQ(content.size(), size_t{1} << 20);

  std::atomic<bool> enumerating{true};
  std::thread enumerator([&] {
    for (int round = 0; round < 200; ++round) {
      MutexHold hold(support.DiskSupportMutex());
      LinuxEx::LoadMaps(support, 1);
    }
    enumerating = false;
  });
  // Odd addresses go through the entry's bounce buffer, aligned ones
  // straight to the caller's memory.
  alignas(4096) static unsigned char memory[(1 << 18) + 4096];
  LinuxEx::VolumeIo io(support, disk);
  int reads = 0;
  int failures = 0;
  while (enumerating || reads < 50) {
    const uint64_t first = (reads * 97) % 1536;
    const uint64_t count = 512;
    unsigned char* buffer = memory + (reads % 2);
    if (io.OpInt(LinuxEx::OP_READ, first, buffer, count)) {
      ++failures;
    } else if (memcmp(buffer, content.data() + first * 512, count * 512) != 0) {
      ADD_FAILURE() << "read " << reads << " differs from the backing file";
      break;
    }
    ++reads;
  }
  enumerator.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 50);
  EXPECT_EQ(support.GetDisksMap().size(), 1u);
}

std::vector<uint64_t> g_slow_times;
void IgnoreText(void*, int32_t, uint32_t, uint32_t, const char16_t*) {}
void KeepSlowness(void*, int32_t, const Common::Error& error) {
  if (error.Code() == 0x59000E) g_slow_times.push_back(error.Record()->NumberParam("time"));
}

TEST_F(LoadMapsTest, OneSlownessTraceForAnEnumerationOverAMinute) {
  Common::SetTraceLevel(1);
  Common::RegisterTraceCallbacks(IgnoreText, nullptr, KeepSlowness);
  g_slow_times.clear();
  Support();
  OpenControl();
  Partitions("8 1 1000 sda1\n");
  // The volume's geometry request takes the time the test gives it.
  int64_t step = 60'000;
  on_volume_info = [&step] { enumeration_test::g_clock_ms += step; };
  ASSERT_TRUE(Enumerate(0));
  EXPECT_TRUE(g_slow_times.empty());
  step = 61'000;
  ASSERT_TRUE(Enumerate(0));
  ASSERT_TRUE(Enumerate(0));
  EXPECT_EQ(g_slow_times, std::vector<uint64_t>{61});
  Common::UnregisterTraceCallbacks(IgnoreText);
  Common::SetTraceLevel(2);
}

}  // namespace
