// The volume-manager caches against the volume-tool stand-in: what each
// tool's output puts in which cache, what reaches each tool, the order of a
// refresh, and a refresh with every tool missing.
#include <gtest/gtest.h>

#include "voltools_fixture.h"

namespace linux_test {
namespace {

using LinuxEx::DeviceNumber;

// Feeds canned tool output and hand-made /dev, /proc and /sys files to the volume-manager caches
// and compares what they then hold with exact sets and maps. A test first puts nodes, files and
// rules into the machine, then takes a support object from it, runs a cache method and reads
// Caches() or asks the support object about a record. The machine also logs the tool runs, so that
// arguments, order and number of runs can be checked, and the log is cleared where earlier runs
// would blur the count. Where a test changes what a cache is built from, it runs the cache method
// again before looking.
class VolumeCachesTest : public ::testing::Test {
 protected:
  FakeMachine machine_;
};

// A mapped device with a node under /dev/mapper takes its number from that node. The two without
// one, "nonode x" and "long", are asked for with dmsetup info, so the refresh makes three runs:
// the table and two questions.
TEST_F(VolumeCachesTest, DeviceMapperTableTargets) {
  machine_.BlockNode("/dev/mapper/vg-lv", 253, 0);
  machine_.BlockNode("/dev/mapper/two", 253, 1);
  machine_.BlockNode("/dev/mapper/stripe", 253, 2);
  machine_.BlockNode("/dev/mapper/mirror", 253, 3);
  machine_.BlockNode("/dev/mapper/badlog", 253, 4);
  machine_.BlockNode("/dev/mapper/secret", 253, 5);
  machine_.BlockNode("/dev/mapper/snap", 253, 6);
  machine_.BlockNode("/dev/mapper/mpatha", 253, 7);
  machine_.BlockNode("/dev/mapper/thin", 253, 8);
  machine_.Put("/dev/mapper/control", "");
  // Well over 1100 characters, with the excess after the name. The name is still read and asked
  // for, but no rule gives "long" a number, so 8:96 must not turn up among the segments.
  const std::string long_line = "long: 0 8 linear 8:96 " + std::string(1100, '9') + "\n";
  // Each target keeps its backing devices at another place: linear has one pair, striped has them
  // after the stripe count and chunk size, mirror after its log arguments and device count, crypt
  // after cipher, key and offset. A wrong step through the words would pick up a wrong pair or
  // none. The userspace log, whose argument is no number, is there to give no segments.
  machine_.SetRules({
      {"dmsetup",
       {"table", "--noheadings"},
       {"vg-lv: 0 2048 linear 8:1 384\n"
        "two: 0 100 linear 8:16 0\ntwo: 100 100 linear 8:32 0\n"
        "stripe: 0 512 striped 2 128 8:48 0 8:64 0\n"
        "mirror: 0 512 mirror core 1 1024 2 8:80 0 8:81 0 1 handle_errors\n"
        "badlog: 0 512 mirror userspace 1 x 2 8:82 0 8:83 0\n"
        "secret: 0 512 crypt aes-xts-plain64 - 0 8:84 4096\n"
        "snap: 0 512 snapshot 8:85 8:86 P 8\n"
        "mpatha: 0 512 multipath 0 0 1 1 round-robin 0 2 1 8:87 1 8:88 1\n"
        "thin: 0 512 thin 253:9 1\n"
        "nonode x: 0 512 linear 8:89 0\n" +
        long_line}},
      {"dmsetup", {"info", "-C", "--nohead", "-omajor,minor", "nonode x"}, {"253:10\n"}},
  });
  auto support = machine_.MakeSupport();
  support->CacheDeviceMapper();
  const auto& caches = support->Caches();

  EXPECT_EQ(caches.dev_mapper_nodes.size(), 9u);  // "control" is no block node
  EXPECT_EQ(caches.dev_mapper_nodes.at(Dev(253, 0)), machine_.RootFile("/dev/mapper/vg-lv"));
  EXPECT_EQ(caches.dev_mapper_names.at(Dev(253, 0)), "vg-lv");
  // This number can come only from the dmsetup info answer, 253:10, as no node carries the name.
  EXPECT_EQ(caches.dev_mapper_names.at(Dev(253, 10)), "nonode x");
  // A multimap, since one mapped device may stand on several others: "two" has two table lines and
  // yields 8:16 and 8:32. Equal keys compare in the order of insertion, so the order within a
  // device is checked as well. Snapshot, multipath and thin targets add no segment.
  const std::multimap<DeviceNumber, DeviceNumber> segments{
      {Dev(253, 0), Dev(8, 1)},  {Dev(253, 1), Dev(8, 16)}, {Dev(253, 1), Dev(8, 32)},
      {Dev(253, 2), Dev(8, 48)}, {Dev(253, 2), Dev(8, 64)}, {Dev(253, 3), Dev(8, 80)},
      {Dev(253, 3), Dev(8, 81)}, {Dev(253, 5), Dev(8, 84)}, {Dev(253, 10), Dev(8, 89)}};
  EXPECT_EQ(caches.dev_mapper_segments, segments);
  // The crypt device is recorded here in addition to its segment on 8:84, while the multipath
  // device below has an entry in its own set only.
  EXPECT_EQ(caches.crypt_devices, std::set<DeviceNumber>{Dev(253, 5)});
  EXPECT_EQ(caches.multipath_devices, std::set<DeviceNumber>{Dev(253, 7)});
  // Here it is the backing devices that are kept, 8:85 and 8:86, and not the snapshot's own number
  // 253:6.
  EXPECT_EQ(caches.snapshot_components, (std::set<DeviceNumber>{Dev(8, 85), Dev(8, 86)}));
  // The mapped device without a node was asked for by its name, whole.
  const auto runs = machine_.RunWords();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].back(), "nonode x");
  EXPECT_EQ(runs[2].back(), "long");

  // Without /dev/mapper nothing is read and dmsetup is not run.
  std::filesystem::remove_all(machine_.RootFile("/dev/mapper"));
  // The three runs of the first refresh have to go, or the check for no runs at the end would
  // count them.
  machine_.ClearRuns();
  support->CacheDeviceMapper();
  // The second refresh empties the segments and the multipath set even though it reads nothing, so
  // no entry outlives the directory.
  EXPECT_TRUE(support->Caches().dev_mapper_segments.empty());
  EXPECT_TRUE(support->Caches().multipath_devices.empty());
  EXPECT_EQ(support->Caches().dev_mapper_names.size(), 10u);  // names are kept
  EXPECT_TRUE(machine_.Runs().empty());
}

// The names hold blanks, quotes and shell characters. Each must reach dmsetup as one unchanged
// argument, which would fail if a command line were put together and split again by a shell.
TEST_F(VolumeCachesTest, NamesReachTheToolsVerbatimAndOptionLikeNamesAreRefused) {
  // Creates the /dev/mapper directory, without which dmsetup would not be run. None of the names
  // has a node there, so they have to be asked for.
  machine_.Put("/dev/mapper/.keep", "");
  const std::vector<std::string> names = {"with blank", "it's \"quoted\"", "a;rm -rf x",
                                          "$(touch y)"};
  // A name past 1023 characters is cut; its line is dropped, the next read.
  std::string table = std::string(1100, 'n') + ": 0 8 linear 8:1 0\n";
  for (const std::string& name : names) table += name + ": 0 8 linear 8:1 0\n";
  // As an argument this name would read as options to dmsetup.
  table += "-rf: 0 8 linear 8:1 0\n";
  // A "*" in a rule stands for whatever word the tool gets at that place, so one rule answers for
  // all the names.
  machine_.SetRules({{"dmsetup", {"table", "--noheadings"}, {table}},
                     {"dmsetup", {"info", "-C", "--nohead", "-omajor,minor", "*"}, {"253:1\n"}}});
  auto support = machine_.MakeSupport();
  support->CacheDeviceMapper();
  std::vector<std::string> asked;
  // A question for a name has six words, the tool's own name included, and the mapped name is the
  // last. The table run has three and is passed over.
  for (const auto& run : machine_.RunWords())
    if (run.size() == 6) asked.push_back(run[5]);
  EXPECT_EQ(asked, names);  // "-rf" was never handed over

  DeviceNumber device = 0;
  // The lookup refuses such a name itself: the wildcard rule above would have answered 253:1, but
  // the caller gets the not-found code.
  EXPECT_EQ(support->GetMappedDeviceId("-j", device).Code(), LinuxEx::kMappedDeviceNotFound);
}

// The volumes on a disk are found in two steps: dmsetup info lists the devices that use it, then
// dmsetup table gives the extent of each one. The three users of 8:0 cover a logical volume to
// skip, a plain linear volume and a table without a backing device.
TEST_F(VolumeCachesTest, StackedVolumesOfADisk) {
  machine_.SetRules({
      {"dmsetup",
       {"info", "--noheadings", "-o", "devnos_using_dev", "--columns", "-j", "8", "-m", "0"},
       {"253:0,253:1,253:2\n"}},
      {"dmsetup", {"table", "-j", "253", "-m", "1"}, {"0 204800 linear 8:0 2048\n"}},
      {"dmsetup", {"table", "-j", "253", "-m", "2"}, {"0 512 zero\n"}},
      {"dmsetup",
       {"info", "--noheadings", "-o", "devnos_using_dev", "--columns", "-j", "8", "-m", "16"},
       {"\n"}},
      {"lvm", {"lvs", "--noheadings", "-o", "*"}, {"  253 0 lv vWZ3-ab vg gA-1\n"}},
      {"lvm", {"vgs", "--noheadings", "-o", "pv_name"}, {"  /dev/sdz1\n"}},
  });
  auto support = machine_.MakeSupport();
  // Has to come before the listing, as the LVM cache is what marks 253:0 as a logical volume to be
  // left out.
  support->CacheLVMStructure();
  std::vector<LinuxEx::MappedVolumeExtent> list;
  EXPECT_TRUE(support->EnumVolumesOfDevMapperDisk(Dev(8, 0), list));
  // 253:0 is a logical volume, 253:2's first line has no backing pair.
  EXPECT_EQ(list, (std::vector<LinuxEx::MappedVolumeExtent>{{Dev(253, 1), 204800, 2048}}));
  list.clear();
  // The tool's answer for 8:16 is a bare line end. That counts as success with no volumes, unlike
  // the missing tool further down, which makes the call return false.
  EXPECT_TRUE(support->EnumVolumesOfDevMapperDisk(Dev(8, 16), list));
  EXPECT_TRUE(list.empty());
  machine_.RemoveTool("dmsetup");
  EXPECT_FALSE(machine_.MakeSupport()->EnumVolumesOfDevMapperDisk(Dev(8, 0), list));
}

// An lvs record is six fields parted by blanks: major, minor, volume name, volume UUID, group name
// and group UUID.
TEST_F(VolumeCachesTest, LvmRecords) {
  // An inactive volume is printed with -1 for both numbers, which become 4294967295 as unsigned
  // 32-bit values and stay in the set. In the third case the second line has only five fields, so
  // the list ends with 253:1.
  const struct {
    const char* name;
    std::string lvs;
    // Holds device numbers only, so the two records for 253:5 appear here as one; which of them
    // won is checked after the loop.
    std::set<DeviceNumber> volumes;
  } cases[] = {
      {"uuids lose their dashes",
       "  253 3 root Ab12Cd-34Ef-56Gh-78Ij-90Kl-12Mn-345678 vg0 "
       "Zy98Xw-76Vu-54Ts-32Rq-10Po-98Nm-7654\n",
       {Dev(253, 3)}},
      {"inactive volume numbers",
       "  -1 -1 off uuid-1 vg0 guid-2\n",
       {Dev(4294967295u, 4294967295u)}},
      {"five fields end the list", "  253 1 a u1 vg0 g1\n  253 2 b u2 vg0\n", {Dev(253, 1)}},
      {"the later of two records",
       "  253 5 a first vgA gA\n  253 5 b second vgB gB\n",
       {Dev(253, 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.SetRules({{"lvm", {"lvs", "--noheadings", "-o", "*"}, {c.lvs}},
                       {"lvm", {"vgs", "--noheadings", "-o", "pv_name"}, {""}}});
    auto support = machine_.MakeSupport();
    support->CacheLVMStructure();
    EXPECT_EQ(support->Caches().lvm_logical_volumes, c.volumes);
  }
  // The rules of the last case still hold, so this object reads both records for 253:5. The second
  // one replaces the first, and its UUID and group are what the record is filled with.
  auto support = machine_.MakeSupport();
  support->CacheLVMStructure();  // the last case
  UnixVolID record(253, 5);
  support->FillLVMVolumeInfo(record);
  EXPECT_EQ(record.volume_uuid, "second");
  EXPECT_EQ(record.group_name, "vgB");
  machine_.SetRules({{"lvm",
                      {"lvs", "--noheadings", "-o", "*"},
                      {"  253 3 root Ab12Cd-34Ef-56Gh-78Ij-90Kl-12Mn-345678 vg0 "
                       "Zy98Xw-76Vu-54Ts-32Rq-10Po-98Nm-7654\n"}}});
  // The same object is refreshed with new rules, so the record for 253:3 has to come from this
  // run.
  support->CacheLVMStructure();
  UnixVolID root(253, 3);
  EXPECT_TRUE(support->IsLVMLogicalVolume(root));
  support->FillLVMVolumeInfo(root);
  // Only the dashes go; the case of the letters stays. The length is not held to 32 characters:
  // the group UUID below has 30 and is kept.
  EXPECT_EQ(root.volume_uuid, "Ab12Cd34Ef56Gh78Ij90Kl12Mn345678");
  EXPECT_EQ(root.group_uuid, "Zy98Xw76Vu54Ts32Rq10Po98Nm7654");
}

// An array is partitionable here if sysfs and the partition list agree on a partition of it, or,
// like md_d0, without any partition listed.
TEST_F(VolumeCachesTest, MdArraysFromMdstat) {
  machine_.BlockNode("/dev/md0", 9, 0);
  machine_.BlockNode("/dev/md1", 9, 1);
  machine_.BlockNode("/dev/md2", 9, 2);
  machine_.BlockNode("/dev/md3", 9, 3);
  machine_.BlockNode("/dev/md_d0", 254, 0);
  // Both files must name the same number for a partition to count. For md2p1 both say 259:0, so
  // md2 is partitionable; md3p1 is 259:1 here but 259:7 in sysfs, so md3 stays a plain array.
  machine_.Put("/proc/partitions",
               "h\n\n 9 2 10 md2\n 259 0 5 md2p1\n 9 3 10 md3\n 259 1 5 md3p1\n");
  machine_.Put("/sys/block/md2/md2p1/dev", "259:0\n");
  machine_.Put("/sys/block/md3/md3p1/dev", "259:7\n");
  // The lines that must leave no trace are md1, which is inactive, and md9, which has no node to
  // give a number. The "(auto-read-only)" mark must not be taken for the level of md2, and in md3
  // "faulty" stands between two members.
  machine_.Put("/proc/mdstat",
               "Personalities : [raid1] [raid5]\n"
               "md0 : active raid1 sdb1[1] sda1[0]\n      1000 blocks [2/2] [UU]\n\n"
               "md1 : inactive sdc1[0](S)\n"
               "md2 : active (auto-read-only) raid5 sdd[0] sde[1] sdf[2]\n"
               "md3 : active sdg[0] faulty sdh[1]\n"
               "md_d0 : active raid1 sdb[1] sda[0]\n"
               "md9 : active raid1 sdx[0]\nunused devices: <none>\n");
  // The UUID of md0 has four groups of eight digits and follows other lines. That of md2 has only
  // two groups, too few for a GUID.
  machine_.SetRules(
      {{"mdadm",
        {"--detail", machine_.RootFile("/dev/md0")},
        {"/dev/md0:\n  Version : 1.2\n           UUID : 0123abcd:4567ef01:89abcdef:01234567\n"}},
       {"mdadm",
        {"--detail", machine_.RootFile("/dev/md2")},
        {"           UUID : 0123abcd:4567ef01\n"}}});
  auto support = machine_.MakeSupport();
  // The partition list comes first because the array cache needs it to tell md2 from md3.
  support->CachePartitionList();
  support->CacheMDStructure();
  const auto& caches = support->Caches();
  EXPECT_EQ(caches.md_raid_arrays, (std::set<DeviceNumber>{Dev(9, 0), Dev(9, 3)}));
  EXPECT_EQ(caches.md_partitionable_arrays,
            (std::map<DeviceNumber, std::string>{{Dev(9, 2), machine_.RootFile("/dev/md2")},
                                                 {Dev(254, 0), machine_.RootFile("/dev/md_d0")}}));
  // The stored level is a code and not the number in the raid name: raid1 is kept as 4 and raid5
  // as 6.
  EXPECT_EQ(caches.md_raid_levels,
            (std::map<DeviceNumber, uint32_t>{
                {Dev(9, 0), 4}, {Dev(9, 2), 6}, {Dev(9, 3), 1}, {Dev(254, 0), 4}}));
  UnixVolID md0(9, 0);
  support->DetectMDRaidParams(md0);
  EXPECT_EQ(md0.raid_level, 4u);
  Common::Guid expected;
  // The same 32 digits as in the mdadm answer, regrouped from four groups of eight into the usual
  // GUID form.
  ASSERT_TRUE(Common::StringToGuid(expected, "0123abcd-4567-ef01-89ab-cdef01234567"));
  EXPECT_EQ(memcmp(md0.raid_guid, &expected, 16), 0);
  UnixVolID md2(9, 2);
  // Preset to a wrong value to show that detection overwrites it. The same goes for 8:0 below,
  // which is no array and has its level set back to 0.
  md2.raid_level = 9;
  support->DetectMDRaidParams(md2);  // a short UUID gives no GUID
  EXPECT_EQ(md2.raid_level, 6u);
  EXPECT_EQ(std::count(md2.raid_guid, md2.raid_guid + 16, 0), 16);
  UnixVolID other(8, 0);
  other.raid_level = 3;
  support->DetectMDRaidParams(other);
  EXPECT_EQ(other.raid_level, 0u);

  machine_.Put("/proc/devices", "Character devices:\n  1 mem\n\nBlock devices:\n254 mdp\n");
  // Both questions use the number 254:1, so the device name alone decides: md_d0p1 is a partition,
  // md_d0 is the array.
  UnixVolID partition(254, 1);
  partition.device = support->DevDir() + "md_d0p1";
  EXPECT_TRUE(support->IsPartitionOfPartitionableMDRaid(partition));
  partition.device = support->DevDir() + "md_d0";
  EXPECT_FALSE(support->IsPartitionOfPartitionableMDRaid(partition));
}

// The set isw_raid10 has two subsets. The top set is kept under its name without the underscore,
// the volume on it goes to the volumes, and everything below it counts as internal.
TEST_F(VolumeCachesTest, DmraidSetsMembersAndBadMetadata) {
  machine_.BlockNode("/dev/mapper/isw_raid10", 253, 0);
  machine_.BlockNode("/dev/mapper/isw_raid10-0", 253, 1);
  machine_.BlockNode("/dev/mapper/isw_raid10-1", 253, 2);
  machine_.BlockNode("/dev/sdz", 8, 0);
  machine_.BlockNode("/dev/sdy", 8, 16);
  const std::string sdz = machine_.RootFile("/dev/sdz");
  const std::string sdy = machine_.RootFile("/dev/sdy");
  // Builds the rule that answers which devices use major:minor, with the numbers as text just as
  // the tool gets them.
  auto users = [](const char* major, const char* minor, const char* out) {
    return ToolRule{
        "dmsetup",
        {"info", "--noheadings", "-o", "devnos_using_dev", "--columns", "-j", major, "-m", minor},
        {out}};
  };
  // The first field is the number of subsets, and isw_raid10-0 and -1 follow their set as
  // announced. "gone" has no node and "dropped" has the type bad, so neither becomes a set.
  machine_.SetRules({
      {"dmraid",
       {"-sa", "-s", "-csu,f,t,r"},
       {"2,isw,raid10,isw_raid10\n0,isw,stripe,isw_raid10-0\n0,isw,stripe,isw_raid10-1\n"
        "1,isw,mirror,gone\n3,isw,bad,dropped\n"}},
      users("253", "0", "253:5\n"),
      {"dmsetup", {"table", "-j", "253", "-m", "5"}, {"0 204800 linear 253:0 2048\n"}},
      users("253", "1", "253:0,253:6\n"),
      {"dmsetup", {"table", "-j", "253", "-m", "0"}, {"0 400 mirror core 1 8 2 253:1 0 253:2 0\n"}},
      {"dmsetup", {"table", "-j", "253", "-m", "6"}, {"0 400 linear 253:1 0\n"}},
      {"dmraid", {"-r", "-cde,r"}, {sdz + ",isw_raid10\n" + sdy + ",-notaset\n"}},
      {"dmraid", {"-s", "isw_raid10"}, {""}},
      {"dmraid",
       {"-u", "print"},
       {": P : " + sdz + " : ok : Bad :\n: P : /no/such : ok : Bad :\n"}},
  });
  auto support = machine_.MakeSupport();
  support->CacheDMStructure();
  const auto& caches = support->Caches();
  EXPECT_EQ(caches.dmraid_sets, (std::map<DeviceNumber, std::string>{{Dev(253, 0), "iswraid10"}}));
  // The extent holds the size before the start, as in the table line "0 204800 linear 253:0 2048".
  EXPECT_EQ(caches.dmraid_volumes,
            (std::map<DeviceNumber, LinuxEx::VolumeExtent>{{Dev(253, 5), {204800, 2048}}}));
  // The subsets are 253:1 and 253:2, 253:6 sits on a subset, and 8:0 is a member disk of the set.
  // The set 253:0 also uses a subset but must not be listed, and neither must sdy, whose set name
  // was refused.
  EXPECT_EQ(caches.dmraid_internal_devices,
            (std::set<DeviceNumber>{Dev(253, 1), Dev(253, 2), Dev(253, 6), Dev(8, 0)}));
  // The second line of the print answer names a path that leads to no device, so it adds nothing.
  EXPECT_EQ(caches.dmraid_bad_metainfo, std::set<DeviceNumber>{Dev(8, 0)});
  for (const auto& run : machine_.RunWords())
    EXPECT_NE(run.back(), "-notaset");  // an option-like set name is not handed over
  UnixVolID volume(253, 5);
  EXPECT_TRUE(support->DetectDMRaidVolumeParams(volume));
  EXPECT_EQ(volume.start, 2048u);
  EXPECT_EQ(volume.size, 204800u);
  UnixVolID set(253, 0);
  support->FillDMRaidSetInfo(set);
  EXPECT_EQ(set.interface, kInterfaceRaid);
  EXPECT_EQ(set.model, "iswraid10");
}

// Erasing is repeated as long as the state reported for the disk changes. It ends with success,
// with the same state twice in a row, or when the output has no line for the disk.
TEST_F(VolumeCachesTest, DmraidEraseOfBadMetadata) {
  machine_.BlockNode("/dev/sdz", 8, 0);
  const std::string sdz = machine_.RootFile("/dev/sdz");
  UnixVolID disk(8, 0);
  disk.device = sdz;
  // The outputs answer successive runs, and the last one answers further runs too: the single
  // "busy" line is read twice. In the third case the line for /dev/other comes first with the old
  // state b; taken for the disk's own, it would end the loop early.
  const struct {
    const char* name;
    std::vector<std::string> outs;
    bool erased;
    size_t runs;
  } cases[] = {
      {"success at once", {"noise\n: E : " + sdz + " : ok : Success :\n"}, true, 1},
      {"same state twice", {": E : " + sdz + " : busy : Failed :\n"}, false, 2},
      {"states change, then success",
       {": E : " + sdz + " : a : Failed :\n", ": E : " + sdz + " : b : Failed :\n",
        ": E : /dev/other : b : x :\n: E : " + sdz + " : c : Success :\n"},
       true,
       3},
      {"no verdict", {"nothing useful\n"}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.ClearRuns();
    // The print answer is what puts the disk into the set of bad ones, from which the erase
    // starts.
    machine_.SetRules({{"dmraid", {"-u", "print"}, {": P : " + sdz + " : x : Bad :\n"}},
                       {"dmraid", {"-u", "erase", sdz}, c.outs}});
    auto support = machine_.MakeSupport();
    support->CacheDMStructure();
    // Drops the runs of the refresh, so that only the erase runs are counted against the case.
    machine_.ClearRuns();
    EXPECT_EQ(support->EraseBadDMRaidMetainfo(disk), c.erased);
    EXPECT_EQ(machine_.Runs().size(), c.runs);
    // Success takes the disk out of the cache; after a failure it stays there and can be tried
    // again.
    EXPECT_EQ(support->HasBadDMRaidMetainfo(disk), !c.erased);
    machine_.ClearRuns();
    if (c.erased) {  // a second erase has nothing left to do
      EXPECT_FALSE(support->EraseBadDMRaidMetainfo(disk));
      EXPECT_TRUE(machine_.Runs().empty());
    }
  }
  // This record has no device path, so there is nothing to hand to dmraid. The call goes straight
  // to the inner method and must return false without a run.
  UnixVolID nameless(8, 0);
  auto support = machine_.MakeSupport();
  machine_.ClearRuns();
  EXPECT_FALSE(support->DoEraseBadDMRaidMetainfo(nameless));
  EXPECT_TRUE(machine_.Runs().empty());
}

TEST_F(VolumeCachesTest, DrbdPowerPathAndEvms) {
  // The DRBD major is read from this list, and the partitions with major 147 then decide which
  // minors drbdadm is asked about.
  machine_.Put("/proc/devices", "Character devices:\n\nBlock devices:\n147 drbd\n  8 sd\n");
  machine_.Put("/proc/partitions", "h\n\n 147 0 10 drbd0\n 147 1 10 drbd1\n 8 0 10 sdz\n");
  machine_.BlockNode("/dev/sdz1", 8, 1);
  machine_.BlockNode("/dev/sdy1", 8, 17);
  machine_.BlockNode("/dev/sdc", 8, 32);
  machine_.BlockNode("/dev/sdd", 8, 48);
  machine_.BlockNode("/dev/evms/vol", 253, 20);
  machine_.BlockNode("/dev/evms/cciss/c0d0", 104, 0);
  machine_.BlockNode("/dev/evms/lvm2/vg/lv", 253, 21);
  // One directory deeper than lvm2/vg/lv, so it is not taken: three of the four nodes under
  // /dev/evms become volumes.
  machine_.BlockNode("/dev/evms/lvm2/vg/deeper/no", 253, 22);
  machine_.BlockNode("/dev/mapper/vg-lv", 253, 21);
  machine_.SetRules({
      {"drbdadm", {"sh-udev", "minor-0"}, {"DEVICE=drbd0\nDISK=sdz1\ndisk=sdy1\n"}},
      {"drbdadm", {"sh-udev", "minor-1"}, {"RESOURCE=r1\n"}},
      {"powermt",
       {"display", "dev=all"},
       {"Pseudo name=emcpowera\n  2 qla2xxx  sdc  SP A0 active alive\n"
        "\t3 qla2xxx sdd SP B0 active alive\n"}},
      {"dmsetup", {"table", "--noheadings"}, {"vg-lv: 0 8 linear 8:1 0\n"}},
  });
  auto support = machine_.MakeSupport();
  support->CacheMPathStructure();
  const auto& caches = support->Caches();
  EXPECT_EQ(caches.drbd_major, 147u);
  EXPECT_EQ(caches.drbd_backing_disks, std::set<DeviceNumber>{Dev(8, 1)});  // DISK counts, once
  EXPECT_EQ(caches.powerpath_native_devices,
            std::set<DeviceNumber>{Dev(8, 32)});  // not the tab line
  EXPECT_EQ(caches.evms_volumes.size(), 3u);
  // The number 253:21 has a node in /dev/mapper and one in /dev/evms. The shown name comes from
  // the first, the device path from the second; 253:20 has no mapper node and is shown as
  // "evms/vol".
  UnixVolID lv(253, 21);
  support->FillEVMSVolumeNames(lv);
  EXPECT_EQ(lv.hname, "vg-lv");
  EXPECT_EQ(lv.device, machine_.RootFile("/dev/evms/lvm2/vg/lv"));
  UnixVolID vol(253, 20);
  support->FillEVMSVolumeNames(vol);
  EXPECT_EQ(vol.hname, "evms/vol");
  EXPECT_TRUE(support->IsDRBDDevice(UnixVolID(147, 0)));
  EXPECT_TRUE(support->IsUsedByVolumeManager(UnixVolID(8, 1)));   // DRBD backing, segment too
  EXPECT_TRUE(support->IsUsedByVolumeManager(UnixVolID(8, 32)));  // PowerPath native path

  // A refresh without the driver keeps the major of the one before.
  machine_.Put("/proc/devices", "Character devices:\n\nBlock devices:\n  8 sd\n");
  support->CacheMPathStructure();
  EXPECT_TRUE(support->IsDRBDDevice(UnixVolID(147, 0)));
  // Unlike the major, the backing disks are cleared, so 8:1 is no longer listed as one.
  EXPECT_TRUE(support->Caches().drbd_backing_disks.empty());
}

// One call refreshes all the caches. The device-mapper table is read first because the questions
// about 253:1 near the end need to know that it is a multipath device.
TEST_F(VolumeCachesTest, RefreshOrderAndWhatVolumeManagersUse) {
  machine_.BlockNode("/dev/mapper/vg-lv", 253, 0);
  machine_.BlockNode("/dev/mapper/mpatha", 253, 1);
  machine_.BlockNode("/dev/mapper/mpatha1", 253, 2);
  machine_.BlockNode("/dev/md0", 9, 0);
  machine_.Put("/proc/devices", "Character devices:\n\nBlock devices:\n147 drbd\n");
  machine_.Put("/proc/partitions", "h\n\n 147 0 10 drbd0\n");
  machine_.Put("/proc/mdstat", "md0 : active raid1 sda1[0]\n");
  machine_.SetRules({
      {"dmsetup",
       {"table", "--noheadings"},
       {"vg-lv: 0 8 linear 8:2 0\nmpatha: 0 8 multipath 0 0 1 1 rr 0 1 1 8:16 1\n"
        "mpatha1: 0 4 linear 253:1 2\n"}},
      {"dmsetup",
       {"info", "--noheadings", "-o", "devnos_using_dev", "--columns", "-j", "253", "-m", "1"},
       {"253:2\n"}},
      {"dmsetup", {"table", "-j", "253", "-m", "2"}, {"0 4 linear 253:1 2\n"}},
  });
  auto support = machine_.MakeSupport();
  support->CacheMPathStructure();
  const std::string md0 = machine_.RootFile("/dev/md0");
  // Tools without a rule are run all the same. As dmraid names no set, no questions about users of
  // a set appear between its three runs.
  const std::vector<std::string> order = {
      "dmsetup table --noheadings",
      "drbdadm sh-udev minor-0",
      "lvm lvs --noheadings -o lv_kernel_major,lv_kernel_minor,lv_name,lv_uuid,vg_name,vg_uuid",
      "lvm vgs --noheadings -o pv_name",
      "mdadm --detail " + md0,
      "dmraid -sa -s -csu,f,t,r",
      "dmraid -r -cde,r",
      "dmraid -u print",
      "dmsetup info --noheadings -o devnos_using_dev --columns -j 253 -m 1",
      "dmsetup table -j 253 -m 2",
      "powermt display dev=all",
  };
  EXPECT_EQ(machine_.Runs(), order);
  UnixVolID multipath_volume(253, 2);
  EXPECT_TRUE(support->DetectVolumeParams(multipath_volume));
  // From the table line "0 4 linear 253:1 2", whose last word is the start on the multipath
  // device.
  EXPECT_EQ(multipath_volume.start, 2u);
  EXPECT_TRUE(support->IsUsedByVolumeManager(UnixVolID(8, 2)));     // backs an LVM segment
  // 253:1 does back a segment, that of mpatha1, but being a multipath device it must stay usable.
  EXPECT_FALSE(support->IsUsedByVolumeManager(UnixVolID(253, 1)));  // a multipath device
  EXPECT_FALSE(support->IsUsedByVolumeManager(UnixVolID(8, 16)));   // its path disk
  EXPECT_TRUE(support->IsMDRaidArray(UnixVolID(9, 0)));
}

// What comes from /proc and /dev has to be cached even so, and what needs a tool has to end up
// empty without an error.
TEST_F(VolumeCachesTest, EveryToolMissing) {
  for (const char* name : kVolToolNames) machine_.RemoveTool(name);
  machine_.BlockNode("/dev/mapper/vg-lv", 253, 0);
  machine_.Put("/proc/devices", "Character devices:\n\nBlock devices:\n  8 sd\n147 drbd\n");
  machine_.Put("/proc/partitions", "h\n\n 8 0 10 sdz\n 147 0 10 drbd0\n");
  machine_.Put("/proc/mdstat", "md0 : active raid1 sda1[0]\n");
  machine_.BlockNode("/dev/md0", 9, 0);
  auto support = machine_.MakeSupport();
  support->CacheMPathStructure();
  const auto& caches = support->Caches();
  EXPECT_EQ(caches.block_device_majors.size(), 2u);
  EXPECT_EQ(caches.partition_list.size(), 2u);
  EXPECT_EQ(caches.dev_mapper_nodes.size(), 1u);
  EXPECT_TRUE(caches.dev_mapper_segments.empty());
  EXPECT_TRUE(caches.lvm_logical_volumes.empty());
  EXPECT_TRUE(caches.dmraid_sets.empty());
  EXPECT_TRUE(caches.multipath_volumes.empty());
  EXPECT_TRUE(caches.powerpath_native_devices.empty());
  EXPECT_TRUE(caches.md_raid_guids.empty());
  EXPECT_EQ(caches.md_raid_arrays.size(), 1u);  // read from /proc/mdstat alone
  EXPECT_TRUE(machine_.Runs().empty());
  // None of the three may count as used, not even 9:0, which is a known array.
  for (const UnixVolID& record : {UnixVolID(8, 0), UnixVolID(253, 0), UnixVolID(9, 0)})
    EXPECT_FALSE(support->IsUsedByVolumeManager(record));
}

}  // namespace
}  // namespace linux_test
