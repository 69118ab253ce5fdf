// dmsetup queries and the virtual-disk check against the volume-tool
// stand-in.
#include <gtest/gtest.h>

#include "voltools_fixture.h"

namespace linux_test {
namespace {

// Scripts the text dmsetup prints and checks the device numbers, verdicts and error codes the
// support object derives from it. Each rule pairs a tool and its arguments with an output. The
// virtual-disk test must keep several sources in step: the table rows, the info answer that
// numbers each mapped name, and the partition list.
TEST(DeviceMapperQueriesTest, DeviceNumberOfAMappedDevice) {
  FakeMachine machine;
  machine.SetRules({
      {"dmsetup",
       {"info", "vg-lv"},
       {"Name:              vg-lv\nState:             ACTIVE\nMajor, minor:      253, 4\n"}},
      {"dmsetup", {"info", "plain"}, {"Name: plain\nState: ACTIVE\n"}},
  });
  auto support = machine.MakeSupport();
  LinuxEx::DeviceNumber device = 0;
  // A result that tests false means no error, so this expects success.
  EXPECT_FALSE(support->GetMappedDeviceId("vg-lv", device));
  EXPECT_EQ(device, Dev(253, 4));
  // The tool answers here, but its text has no major and minor line, which counts as not found.
  EXPECT_EQ(support->GetMappedDeviceId("plain", device).Code(), LinuxEx::kMappedDeviceNotFound);
  machine.RemoveTool("dmsetup");
  EXPECT_EQ(machine.MakeSupport()->GetMappedDeviceId("vg-lv", device).Code(),
            LinuxEx::kDmsetupNotStarted);
}

TEST(DeviceMapperQueriesTest, VirtualDiskCheck) {
  FakeMachine machine;
  machine.Put("/proc/partitions", "major minor  #blocks  name\n\n 8 16 100 sdb\n 8 17 50 sdb1\n");
  std::vector<ToolRule> rules = {
      {"dmsetup",
       {"table", "--noheadings"},
       {"sdb_qvd1: 0 100 linear 8:17 0\nsdb_qvd2: 0 100 linear 8:17 100\n"
        "sdb_qvd1p1: 0 10 linear 8:17 0\nsdb-data: 0 10 linear 8:17 0\n"
        "sdc_qvd1: 0 10 linear 8:33 0\nvg-lv_qvd7: 0 10 linear 253:9 0\n"
        "snap_qvd1: 0 10 snapshot 8:17 8:18 P 8\n"}},
      {"dmsetup", {"info", "vg-lv"}, {"Major, minor: 253, 9\n"}},
  };
  const char* names[] = {"sdb_qvd1", "sdb_qvd2", "sdb_qvd1p1",
                         "sdb-data", "sdc_qvd1", "vg-lv_qvd7"};
  // The position in `names` becomes the minor, so sdb_qvd1 is 253:0 and vg-lv_qvd7 is 253:5.
  // Reordering the names breaks the minors in `cases`.
  for (unsigned i = 0; i < std::size(names); ++i)
    rules.push_back({"dmsetup",
                     {"info", machine.RootFile("/dev/mapper/") + names[i]},
                     {"Major, minor: 253, " + std::to_string(i) + "\n"}});
  machine.SetRules(rules);
  machine.BlockNode("/dev/mapper/sdb_qvd1", 253, 0);
  auto support = machine.MakeSupport();
  const struct {
    unsigned minor;
    Common::ErrorCode code;
    bool first;
  } cases[] = {
      {0, 0, true},                                // sdb_qvd1 on sdb1
      {1, 0, false},                               // sdb_qvd2
      {2, LinuxEx::kNotVirtualDisk, false},        // a partition of a virtual disk
      {3, LinuxEx::kNotVirtualDisk, false},        // no marker
      {4, LinuxEx::kNotVirtualDisk, false},        // backing device not sdc's
      {5, 0, false},                               // base names the mapped device it maps onto
      {9, LinuxEx::kMappedDeviceNotFound, false},  // no linear device of that number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    // Starting from the opposite value proves that the call writes `first` itself, even when it
    // returns an error.
    bool first = !c.first;
    EXPECT_EQ(support->IsMappedDeviceQvdPrivate(Dev(253, c.minor), first).Code(), c.code);
    EXPECT_EQ(first, c.first);
  }
  EXPECT_FALSE(support->IsMappedDeviceQvd("mapper/sdb_qvd1"));
  EXPECT_FALSE(support->IsMappedDeviceQvd(machine.RootFile("/dev/mapper/sdb_qvd1")));
  EXPECT_EQ(support->IsMappedDeviceQvd("mapper/none").Code(), LinuxEx::kMappedDeviceNotFound);
}

}  // namespace
}  // namespace linux_test
