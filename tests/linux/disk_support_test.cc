// The disk support's kernel version test, records and maps, and the kernel
// lists (/proc/devices, /proc/partitions and its override, /proc/mounts).
#include <gtest/gtest.h>

#include "linux/kernel_release.h"
#include "voltools_fixture.h"

namespace linux_test {
namespace {

// Checks the release test on plain strings, and the disk support's records and cached kernel lists
// on a FakeMachine, whose root holds the /proc files a test writes. The list tests put a file
// there, call the matching Cache method and then read Caches() or a lookup. After changing a file
// or the override they call the Cache method again before looking.
TEST(KernelReleaseTest, ComparesReleaseNumbers) {
  // The parts compare as numbers: 10.2.1 is later although as text it sorts before 2.6. Major and
  // minor must both be there, so "6" is refused, and so is text before the first number.
  const struct {
    const char* release;
    bool later;
  } cases[] = {{"2.4.37", false}, {"2.6.32-5-amd64", true}, {"2.6", true},    {"3.10.0", true},
               {"4.19.0", true},  {"6.1.0-13-amd64", true}, {"10.2.1", true}, {"1.99", false},
               {"", false},       {"linux-6.1", false},     {"6", false}};
  for (const auto& c : cases)
    EXPECT_EQ(LinuxEx::IsKernel26OrLater(c.release), c.later) << c.release;
}

TEST(DiskSupportTest, RecordsAndMapLookups) {
  FakeMachine machine;
  auto support = machine.MakeSupport();
  UnixVolID record = support->NewRecord(8, 17);
  EXPECT_EQ(record.sectorSize, 0xFFFFFFFEu);
  EXPECT_EQ(record.valid, 1u);
  // The OR is 0 only if all four flags are 0.
  EXPECT_EQ(record.in_raid | record.removable | record.cdrom | record.bad_dmraid_meta, 0u);
  EXPECT_EQ(record.Device(), Dev(8, 17));
  record.aliases = {"/dev/disk/by-id/x"};
  {
    MutexHold hold(support->DiskSupportMutex());
    support->GetDisksMap()[1] = record;
  }
  UnixVolID out;
  // The index comes first and the map second, 1 for disks and 0 for volumes: this asks the disks
  // map for index 0, which was not stored.
  EXPECT_FALSE(support->GetEntry(0, 1, out));
  EXPECT_FALSE(support->GetEntry(1, 0, out));  // the volumes map is empty
  ASSERT_TRUE(support->GetEntry(1, 1, out));
  EXPECT_EQ(out.aliases, record.aliases);
  EXPECT_EQ(support->DevDir(), machine.Root() + "/dev/");
  EXPECT_EQ(support->ControlFd(), -1);
}

TEST(KernelListsTest, BlockMajorsOnlyAfterTheirHeading) {
  FakeMachine machine;
  auto support = machine.MakeSupport();
  // mem and misc stand above the block heading and must not appear. sd and sdx share major 8 and
  // both stay, since the map is keyed by name.
  machine.Put("/proc/devices",
              "Character devices:\n  1 mem\n 10 misc\n\nBlock devices:\n  8 sd\n  9 md\n"
              "147 drbd\n253 device-mapper\n254 mdp\n  8 sdx\n");
  support->CacheBlockDeviceMajors();
  const std::map<std::string, uint32_t> expected{
      {"sd", 8}, {"md", 9}, {"drbd", 147}, {"device-mapper", 253}, {"mdp", 254}, {"sdx", 8}};
  EXPECT_EQ(support->Caches().block_device_majors, expected);
  EXPECT_EQ(support->GetMdpMajor(), 254u);

  machine.Put("/proc/devices", "Character devices:\n  1 mem\n");
  support->CacheBlockDeviceMajors();
  // Caching replaces the earlier majors instead of adding to them.
  EXPECT_TRUE(support->Caches().block_device_majors.empty());
  EXPECT_EQ(support->GetMdpMajor(), 60u);  // none named
}

TEST(KernelListsTest, PartitionListCutsLongNamesAndHonoursTheOverride) {
  FakeMachine machine;
  auto support = machine.MakeSupport();
  const std::string long_name(70, 'a');
  // The 70-character name is cut to 63; the seven characters left over do not parse as a line, so
  // sdy1 after them is not listed.
  machine.Put("/proc/partitions",
              "major minor  #blocks  name\n\n   8        0  100 sdz\n   8        1   50 sdz1\n"
              "   8       16   10 " +
                  long_name + "\n   8       17   10 sdy1\n");
  support->CachePartitionList();
  const std::map<std::string, LinuxEx::DeviceNumber> expected{
      {"sdz", Dev(8, 0)}, {"sdz1", Dev(8, 1)}, {std::string(63, 'a'), Dev(8, 16)}};
  EXPECT_EQ(support->Caches().partition_list, expected);  // the cut's rest ends the list
  EXPECT_EQ(support->GetPartitionNameByDevice(8, 1), "sdz1");
  EXPECT_EQ(support->GetPartitionNameByDevice(8, 99), "");

  {
    // An override naming a missing file gives an empty list, with no return to the
    // /proc/partitions written above.
    ScopedEnv missing("QUANDOR_PROC_PARTITIONS_LOCATION", (machine.Root() + "/nothing").c_str());
    EXPECT_TRUE(LinuxEx::DiskSupport::IsPartitionListOverridden());
    support->CachePartitionList();
    EXPECT_TRUE(support->Caches().partition_list.empty());
  }
  // hda and aaa are both 3:0 and both stay in the list, so the lookup by device has two
  // candidates.
  machine.Put("/other", "h\n\n 3 0 9 hda\n 3 1 9 hda1\n 3 0 9 aaa\n");
  ScopedEnv other("QUANDOR_PROC_PARTITIONS_LOCATION", machine.RootFile("/other").c_str());
  support->CachePartitionList();
  EXPECT_EQ(support->Caches().partition_list.size(), 3u);
  EXPECT_EQ(support->GetPartitionNameByDevice(3, 0), "aaa");  // the name sorting first
}

TEST(KernelListsTest, MountTableKeepsDeviceMountsOnce) {
  FakeMachine machine;
  auto support = machine.MakeSupport();
  TempDir mounted;
  struct stat st;
  ASSERT_EQ(stat(mounted.path().c_str(), &st), 0);
  // The expected device is that of the mount directory as stat gives it, not one taken from the
  // name /dev/sdz1. The repeated mount adds nothing to the set, and a directory that does not
  // exist has no device to add.
  machine.Put("/proc/mounts", "/dev/sdz1 " + mounted.path() + " ext4 rw 0 0\n" + "/dev/sdz1 " +
                                  mounted.path() + " ext4 rw,bind 0 0\n" +
                                  "proc /proc proc rw 0 0\n//host/share /tmp cifs rw 0 0\n" +
                                  "/dev/sdz2 /no/such/dir ext4 rw 0 0\n");
  support->CacheMountTable();
  EXPECT_EQ(support->Caches().mount_table, std::set<LinuxEx::DeviceNumber>{st.st_dev});
}

}  // namespace
}  // namespace linux_test
