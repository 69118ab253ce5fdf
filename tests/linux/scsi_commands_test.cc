// SCSI requests and the optical list: records built from canned INQUIRY
// answers, the recorder rule, devfs generic nodes, device presence and the
// READ CAPACITY(16) sense rules.
#include "linux/scsi_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "device_test_support.h"
#include "linux/device_handle.h"
#include "linux_test_support.h"

namespace {

using device_test::CannedIoctl;
using device_test::InquiryData;
using linux_test::WriteFile;

// The link under /proc/self/fd names the file behind an open descriptor. readlink adds no
// terminating NUL, so the string is built from the returned length. A failure gives an empty
// string, which matches no node in inquiries.
std::string PathOfFd(int fd) {
  char target[4096];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

class ScsiTest : public ::testing::Test {
 protected:
  // The handler captures this and looks into inquiries when a request comes, so a test may add or
  // change answers after the fixture is built.
  ScsiTest() {
    // INQUIRY answers by node name; a node without one fails the request.
    canned.OnScsi(0x12, [this](sg_io_hdr_t& io) { return Answer(io); });
    // This request fails as well, so a node without an entry gets no INQUIRY data by this route
    // either.
    canned.Fail(LinuxEx::kScsiIoctlSendCommand, EIO);
  }
  // Relies on last_path having been set for this very request by the wrapper in MakeSetup. Copies
  // 36 bytes, so an entry in inquiries must be at least that long.
  int Answer(sg_io_hdr_t& io) {
    auto it = inquiries.find(last_path);
    if (it == inquiries.end()) return -1;
    memcpy(io.dxferp, it->second.data(), 36);
    return 0;
  }
  LinuxEx::DiskSupportSetup MakeSetup() {
    LinuxEx::DiskSupportSetup setup;
    setup.root = dir.path();
    setup.kernel_release = "6.1.0";
    LinuxEx::IoctlFunction inner = canned.Function();
    // The descriptor is turned into a path before the request is passed on, because Answer reads
    // last_path while inner runs. In the reverse order it would answer for the node of the request
    // before.
    setup.ioctl = [this, inner](int fd, unsigned long request, void* argument) {
      last_path = PathOfFd(fd);
      return inner(fd, request, argument);
    };
    return setup;
  }
  // An empty regular file is enough for a device node here, since it can be opened and its ioctls
  // go to the canned function. The returned path is the key a test uses in inquiries.
  std::string Node(const std::string& name) {
    const std::string path = dir / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, "");
    return path;
  }
  UnixVolID Drive(const std::string& device, const std::string& hname, bool writable) {
    UnixVolID record(11, 0);
    record.device = device;
    record.hname = hname;
    record.cdrom = 1;
    record.writable_media = writable;
    return record;
  }

  linux_test::TempDir dir{"ov_scsi"};
  CannedIoctl canned;
  std::map<std::string, std::vector<unsigned char>> inquiries;
  std::string last_path;
};

TEST_F(ScsiTest, OpticalRecordsFromInquiry) {
  const std::string sr0 = Node("dev/sr0");
  const std::string sr1 = Node("dev/sr1");
  const std::string sr2 = Node("dev/sr2");
  inquiries[sr0] = InquiryData("HL-DT-ST", "DVDRAM GH24NSD1", "LG00");
  inquiries[sr2] = InquiryData("iomega", "RRD2 drive", "1.2");
  LinuxEx::DiskSupport support(MakeSetup());
  support.SetDevfs(false, support.DevDir());
  auto& disks = support.GetDisksMap();
  disks[4] = Drive(sr0, "cd0", false);
  // This record never has cdrom set, so the list below holds three entries for four disks.
  disks[5] = UnixVolID(8, 0);
  disks[7] = Drive(sr1, "cd1", true);
  disks[9] = Drive(sr2, "cd2", false);
  std::vector<backupmedia::MediaDeviceInfo> list(1);  // emptied first
  LinuxEx::DoEnumOpticalDevices(support, list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, 133u);
  EXPECT_EQ(list[0].devicePath, "-dev=" + sr0);
  EXPECT_EQ(list[0].displayName, WString(u"cd0:/"));
  EXPECT_TRUE(list[0].noNameCompare);
  EXPECT_EQ(list[0].vendor, "HL-DT-ST");
  // The product field is 16 bytes wide and this name has 15 characters, so one padding blank stays
  // at the end. The vendor fills its 8 bytes exactly.
  EXPECT_EQ(list[0].product, "DVDRAM GH24NSD1 ");
  EXPECT_EQ(list[0].revision, "LG00");
  // No INQUIRY answer: empty texts, the kind from the media flag.
  EXPECT_EQ(list[1].kind, 134u);
  EXPECT_EQ(list[1].vendor, "");
  // An Iomega RRD drive is a recorder whatever its media flag says.
  EXPECT_EQ(list[2].kind, 134u);
  // Without devfs a path is its own block device, whether or not the disk map knows it.
  EXPECT_EQ(LinuxEx::BlockDeviceOfGeneric(support, sr1), sr1);
  EXPECT_EQ(LinuxEx::BlockDeviceOfGeneric(support, "/dev/other"), "/dev/other");
  // A second call on the filled list must leave it empty, which shows that old entries are dropped
  // even when there is nothing to add.
  disks.clear();
  LinuxEx::DoEnumOpticalDevices(support, list);
  EXPECT_TRUE(list.empty());
}

TEST_F(ScsiTest, DevfsDrivesUseTheirGenericNode) {
  const std::string generic = Node("dev/scsi/host0/bus0/target1/lun0/generic");
  inquiries[generic] = InquiryData("SONY", "CD-ROM", "1.0");
  LinuxEx::DiskSupport support(MakeSetup());
  support.SetDevfs(true, support.DevDir());
  auto& disks = support.GetDisksMap();
  // The block node is not created, only its "generic" neighbour, so the vendor text below can come
  // from no other node than the generic one.
  const std::string block = dir / "dev/scsi/host0/bus0/target1/lun0/cd";
  disks[1] = Drive(block, "cd0", false);
  disks[2] = Drive(dir / "dev/sr9", "cd1", false);  // no "/cd": left out
  std::vector<backupmedia::MediaDeviceInfo> list;
  LinuxEx::DoEnumOpticalDevices(support, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].devicePath, "-dev=" + generic);
  EXPECT_EQ(list[0].vendor, "SONY    ");  // copied as the drive pads it
  EXPECT_EQ(LinuxEx::BlockDeviceOfGeneric(support, generic), block);
}

TEST_F(ScsiTest, RecorderRuleAndPresence) {
  // Letter case does not matter, but the names must be long enough: "Iomeg" lacks one letter and
  // "RD" is not "RRD".
  EXPECT_TRUE(LinuxEx::IsRecorderByInquiry("IOMEGA", "rrd"));
  EXPECT_FALSE(LinuxEx::IsRecorderByInquiry("Iomeg", "RRD"));
  EXPECT_FALSE(LinuxEx::IsRecorderByInquiry("Iomega", "RD"));
  const std::string absent = Node("dev/sdq");
  const std::string present = Node("dev/sdr");
  std::vector<unsigned char> gone = InquiryData("X", "Y", "Z", 0x20);  // qualifier 001
  inquiries[absent] = gone;
  inquiries[present] = InquiryData("X", "Y", "Z", 0);
  LinuxEx::DiskSupport support(MakeSetup());
  EXPECT_FALSE(LinuxEx::IsDevicePresent(support, absent));
  EXPECT_TRUE(LinuxEx::IsDevicePresent(support, present));
  // There is no such file, so no INQUIRY can be made; a device that cannot be asked counts as
  // present.
  EXPECT_TRUE(LinuxEx::IsDevicePresent(support, dir / "dev/none"));
  // The removable bit is in byte 1. With it cleared, the same qualifier 001 no longer makes the
  // device absent. The map holds a copy, so the changed answer has to be stored again.
  gone[1] = 0;  // not removable
  inquiries[absent] = gone;
  EXPECT_TRUE(LinuxEx::IsDevicePresent(support, absent));
}

TEST_F(ScsiTest, ReadCapacitySenseRules) {
  const std::string node = Node("dev/sdx");
  struct Case {
    unsigned char status;
    unsigned char sense0, sense1, sense2;
    bool ok;
  } cases[] = {
      {0, 0, 0, 0, true},     {2, 0x70, 0, 0, true},   // CHECK CONDITION, NO SENSE (fixed)
      {2, 0x72, 0, 5, true},                           // descriptor format: the key is in byte 1
      {2, 0x70, 0, 5, false},                          // ILLEGAL REQUEST
      {2, 0x72, 5, 0, false}, {2, 0x00, 0, 0, false},  // no valid sense
  };
  for (const Case& c : cases) {
    canned.OnScsi(0x9E, [c](sg_io_hdr_t& io) {
      io.status = c.status;
      // Of the 32 bytes asked for, 4 are reported as not transferred, so 32 - 4 = 28 are valid.
      // The handler still fills all 32 with 0xAB, so byte 27 must keep it and byte 28 must become
      // 0, also in the cases where the request counts as failed.
      io.resid = 4;
      auto* sense = static_cast<unsigned char*>(io.sbp);
      sense[0] = c.sense0;
      sense[1] = c.sense1;
      sense[2] = c.sense2;
      memset(io.dxferp, 0xAB, 32);
      return 0;
    });
    LinuxEx::DiskSupport support(MakeSetup());
    unsigned char answer[32] = {};
    EXPECT_EQ(LinuxEx::ReadCapacity16(support, node, answer), c.ok);
    EXPECT_EQ(answer[27], 0xAB);
    EXPECT_EQ(answer[28], 0);  // the residual bytes are cleared
  }
}

}  // namespace
