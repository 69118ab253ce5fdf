// Formatting: every width and sector size gives a volume that fsck.fat
// accepts and mtools writes and reads; labels and the cluster-count limits
// that other readers interpret differently.
#include <gtest/gtest.h>

#include "fs/fat/fat_fixtures.h"

namespace {

// Formats scratch images through the project's own command and judges them with independent tools,
// then checks cluster planning at the limits. The parameterized test runs once per table row:
// format, fsck, write and read with mtools, then compare the used count with fsck's. The limit
// tests either call the processor's arithmetic directly, with no image behind it, or format a
// small image and inspect the bytes and the structures read back.
struct FormatCase {
  const char* type;
  int sectorSize;
  // Whole MiB in each row, because the test name is built from this value shifted right by 20.
  uint64_t bytes;
  const char* fsckWidth;  // what fsck.fat -v calls the FAT
};

class FatFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FatFormatTest, FsckAcceptsAndMtoolsWritesAndReads) {
  const FormatCase& c = GetParam();
  fstest::ScratchDir dir;
  const std::string image = dir.File("new.img");
  const std::string ss = " --sector-size " + std::to_string(c.sectorSize);
  const fstest::RunResult r = fstest::FsProc("format " + image + " --type " + c.type + " --size " +
                                             std::to_string(c.bytes) + " --label Backup" + ss);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const fstest::RunResult fsck = fstest::Run("fsck.fat -n -v " + image);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
  EXPECT_NE(fsck.out.find(c.fsckWidth), std::string::npos) << fsck.out;
  EXPECT_EQ(fattest::Output("fatlabel " + image), "Backup\n");

  const std::string tree = fattest::SourceTree();
  ASSERT_EQ(fstest::Run("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " '" + tree +
                        "/Sub Directory' '" + tree + "/BIG.DAT' ::/")
                .exitCode,
            0);
  // Checked again because mcopy has changed the FAT and directories since the first pass.
  EXPECT_EQ(fstest::Run("fsck.fat -n " + image).exitCode, 0);
  const std::string back = dir.File("back.bin");
  ASSERT_EQ(fstest::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + image +
                        " '::/Sub Directory/A long file name.bin' " + back)
                .exitCode,
            0);
  // Both files go in through stdin, so md5sum prints no path and the two outputs differ only if
  // the contents do.
  EXPECT_EQ(fattest::Output("md5sum < " + back),
            fattest::Output("md5sum < '" + tree + "/Sub Directory/A long file name.bin'"));

  // Our own reading of what mtools wrote.
  const fstest::RunResult bitmap = fstest::FsProc("bitmap " + image + ss);
  // Stops here on failure, since the lookup of used_blocks below throws if the key is absent.
  ASSERT_EQ(bitmap.exitCode, 0) << bitmap.out;
  const std::string used = fattest::Output("fsck.fat -n -v " + image + " | tail -1");
  // The comma and slash pin the whole number: a count of 5 is searched as ", 5/" and cannot match
  // inside ", 15/".
  EXPECT_NE(used.find(", " + bitmap.keys.at("used_blocks") + "/"), std::string::npos) << used;
}

// The 1 MiB row asks for fat16 yet expects 12-bit entries: 2048 sectors cannot hold 4085 clusters
// even at one sector each.
const FormatCase kFormatCases[] = {
    {"fat16", 512, 1u << 20, "12 bit entries"},    {"fat16", 512, 20u << 20, "16 bit entries"},
    {"fat16", 4096, 64u << 20, "16 bit entries"},  {"fat32", 512, 40u << 20, "32 bit entries"},
    {"fat32", 4096, 300u << 20, "32 bit entries"},
};

INSTANTIATE_TEST_SUITE_P(Widths, FatFormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& info) {
                           // Gives names such as fat16_1M_512; gtest needs them unique, so a new
                           // row must differ in type, MiB or sector size.
                           return std::string(info.param.type) + "_" +
                                  std::to_string(info.param.bytes >> 20) + "M_" +
                                  std::to_string(info.param.sectorSize);
                         });

// A processor planned for a volume of `sectors` 512-byte sectors.
std::unique_ptr<resizer::FATProcessor> Planned(int fatBits, uint64_t sectors,
                                               resizer::TargetParameters* target) {
  auto p = fattest::New(fatBits);
  p->SetPlacement(nullptr, 512, 0, sectors, nullptr, 0);
  p->CalculateParameters(target, nullptr);
  return p;
}

// Twelve FAT sectors are 6144 bytes, or 4096 twelve-bit entries, which covers 4085 clusters plus
// the two reserved entries. All 4142 sectors could thus be used, but the plan must stop one
// cluster short.
TEST(FatFormatLimits, NeverCreatesExactly4085Clusters) {
  // 1 reserved + 2 x 12 FAT + 32 root sectors + 4085 one-sector clusters.
  resizer::TargetParameters target;
  target.sectorsPerBlock = 1;
  auto p = Planned(16, 1 + 24 + 32 + 4085, &target);
  EXPECT_EQ(p->blockCount, 4084u);
  // One sector fewer and the count is below the boundary anyway.
  auto q = Planned(16, 1 + 24 + 32 + 4084, &target);
  EXPECT_EQ(q->blockCount, 4084u);
}

// Same 4142-sector layout as the planning test, now written to disk: both fsck.fat and our own
// detection must call it FAT12 although fat16 was requested.
TEST(FatFormatLimits, ClusterAtTheFat12BoundaryIsReadAsFat12ByFsck) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("edge.img");
  const fstest::RunResult r =
      fstest::FsProc("format " + image + " --type fat16 --cluster 512 --size " +
                     std::to_string((1 + 24 + 32 + 4085) * 512));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const fstest::RunResult fsck = fstest::Run("fsck.fat -n -v " + image);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
  EXPECT_NE(fsck.out.find("12 bit entries"), std::string::npos) << fsck.out;
  EXPECT_EQ(fstest::FsProc("detect " + image).keys.at("type"), "fat12");
}

// Fields are set by hand and ComputeClusters is called directly. With one-sector clusters, 70000
// sectors leave over 69000 clusters after the FATs and root, so the call must fail and report the
// cap.
TEST(FatFormatLimits, Fat16NeverPlansMoreThan65518Clusters) {
  resizer::TargetParameters target;
  target.sectorsPerBlock = 1;
  auto p = fattest::New(16);
  p->SetPlacement(nullptr, 512, 0, 70000, nullptr, 0);
  p->sectorsPerBlock = 1;
  p->reservedSectors = 1;
  p->fatCount = 2;
  // rootSectors is reached through the FAT16 type; the unchecked cast relies on New(16) having
  // made that type.
  static_cast<resizer::FAT16Processor*>(p.get())->rootSectors = 32;
  EXPECT_FALSE(p->ComputeClusters(&target));
  EXPECT_EQ(p->blockCount, 65518u);
}

// The volume has 33,554,432 sectors. Clusters of 8 sectors give nearly 4,194,304 of them, twice
// the limit; clusters of 64 give about 524,000, which lies between the minimum and the limit.
TEST(FatFormatLimits, Fat32RefusesSmallClustersOnLargeCounts) {
  resizer::TargetParameters target;
  auto p = fattest::New(32);
  p->SetPlacement(nullptr, 512, 0, uint64_t{1} << 25, nullptr, 0);  // 16 GiB
  p->reservedSectors = 32;
  p->fatCount = 2;
  p->sectorsPerBlock = 4;
  EXPECT_FALSE(p->ComputeClusters(&target));  // below 8 sectors
  p->sectorsPerBlock = 8;
  EXPECT_FALSE(p->ComputeClusters(&target));  // over 2,097,152 clusters
  p->sectorsPerBlock = 64;
  EXPECT_TRUE(p->ComputeClusters(&target));
  EXPECT_EQ(p->minClusters, 65536u);
}

TEST(FatFormatLimits, FormatWritesOneRootClusterAtClusterTwo) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("f32.img");
  ASSERT_EQ(fstest::FsProc("format " + image + " --type fat32 --size " + std::to_string(40 << 20))
                .exitCode,
            0);
  auto disk = fattest::OpenImage(image, 512);
  auto p = fattest::Place(disk.get(), 32);
  p->ReadSuperblock();
  // Blocks are counted from cluster 2, so the root's cluster 2 is block 0.
  EXPECT_EQ(p->rootBlock, 0u);
  p->ReadControlStructures(0, nullptr);
  // The root directory's own cluster is the single one in use on an empty volume.
  EXPECT_EQ(p->usedCount, 1u);
  EXPECT_EQ(p->warnings, 0u);
  // 32 reserved sectors: FSInfo in 1, backup boot sector announced at 6.
  EXPECT_EQ(fattest::Output("od -An -tx1 -j 50 -N 2 " + image), " 06 00\n");
  EXPECT_EQ(fattest::Output("od -An -tx1 -j 512 -N 4 " + image), " 52 52 61 41\n");
  // Compares sector 0 with the backup at byte 3072, which is 6 x 512; cmp -s is silent, so the
  // echo carries the result.
  EXPECT_EQ(fattest::Output("cmp -s -n 512 -i 0:3072 " + image + " " + image + " && echo same"),
            "same\n");
}

}  // namespace
