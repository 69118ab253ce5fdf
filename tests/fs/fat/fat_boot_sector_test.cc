// Boot-sector checks of both variants: which fields make a volume invalid,
// unsupported or cut, on volumes made by mkfs.fat with one field changed.
#include <gtest/gtest.h>

#include <functional>

#include "common/byte_order.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/framework/fs_errors.h"

namespace {

struct BootCase {
  const char* name;
  int fatBits;
  int sectorSize;
  std::function<void(uint8_t*)> patch;
  Common::ErrorCode code;  // 0: accepted
};

std::string Fixture(int fatBits, int sectorSize) {
  const std::string name =
      "boot-" + std::to_string(fatBits) + "-" + std::to_string(sectorSize) + ".img";
  const std::string path = fattest::FixtureDir() + "/" + name;
  if (fattest::Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const char* size = fatBits == 32 ? "40M" : "4M";
  fstest::Run("truncate -s " + std::string(size) + " '" + tmp + "' && mkfs.fat -F " +
              std::to_string(fatBits) + " -S " + std::to_string(sectorSize) + " '" + tmp +
              "' >/dev/null && mv '" + tmp + "' '" + path + "'");
  return path;
}

const Common::ErrorCode kInvalid = resizer::kErrInvalidFileSystem;

const BootCase kCases[] = {
    {"Fat12Plain", 12, 512, [](uint8_t*) {}, 0},
    {"JumpE9", 12, 512, [](uint8_t* s) { s[0] = 0xE9; }, 0},
    // The kernel and fsck.fat read the fields, not the jump: any first byte
    // where the sector names itself FAT, a jump where it does not.
    {"JumpE8", 12, 512, [](uint8_t* s) { s[0] = 0xE8; }, 0},
    {"Nop90", 12, 512, [](uint8_t* s) { s[0] = 0x90; }, 0},
    {"Fat32FirstByteB6", 32, 512, [](uint8_t* s) { s[0] = 0xB6; }, 0},
    {"JumpEANorMarks", 12, 512,
     [](uint8_t* s) {
       s[0] = 0xEA;
       s[38] = 0;
     },
     kInvalid},
    {"JumpE9NorMarks", 12, 512,
     [](uint8_t* s) {
       s[0] = 0xE9;
       s[38] = 0;
     },
     0},
    // The kernel mounts a volume without the 0xAA55 signature: taken where
    // the sector names itself FAT, and nothing else claims chance bytes.
    {"NoSignature", 12, 512, [](uint8_t* s) { s[510] = 0; }, 0},
    {"NoSignatureNorMarks", 12, 512,
     [](uint8_t* s) {
       s[510] = 0;
       s[38] = 0;
     },
     kInvalid},
    // Not read as 512: the kernel mounts no volume of 0-byte sectors.
    {"BytesPerSectorZeroOn512", 12, 512, [](uint8_t* s) { Common::StoreLe16(s + 11, 0); },
     kInvalid},
    {"BytesPerSectorZeroOn4096", 12, 4096, [](uint8_t* s) { Common::StoreLe16(s + 11, 0); },
     kInvalid},
    {"BytesPerSectorOtherThanDisk", 12, 512, [](uint8_t* s) { Common::StoreLe16(s + 11, 1024); },
     kInvalid},
    {"ClusterOf128Sectors", 12, 512, [](uint8_t* s) { s[13] = 128; }, 0},
    {"ClusterOf0Sectors", 12, 512, [](uint8_t* s) { s[13] = 0; }, kInvalid},
    {"ClusterOf3Sectors", 12, 512, [](uint8_t* s) { s[13] = 3; }, kInvalid},
    {"NoReservedSectors", 12, 512, [](uint8_t* s) { Common::StoreLe16(s + 14, 0); }, kInvalid},
    {"FatCount0x80", 12, 512, [](uint8_t* s) { s[16] = 0x80; }, kInvalid},
    {"RootEntries500", 12, 512, [](uint8_t* s) { Common::StoreLe16(s + 17, 500); }, kInvalid},
    {"RootEntriesZero", 12, 512, [](uint8_t* s) { Common::StoreLe16(s + 17, 0); }, kInvalid},
    // The kernel mounts no root area short of whole sectors ("bogus number
    // of directory entries"), though fsck.fat counts only in 512-byte steps
    // and mkfs.fat -S 1024 -r 16 makes one: refused like the kernel.
    {"RootEntries16On1024", 12, 1024, [](uint8_t* s) { Common::StoreLe16(s + 17, 16); }, kInvalid},
    {"RootEntries32On2048", 12, 2048, [](uint8_t* s) { Common::StoreLe16(s + 17, 32); }, kInvalid},
    {"RootEntries64On4096", 12, 4096, [](uint8_t* s) { Common::StoreLe16(s + 17, 64); }, kInvalid},
    {"RootEntries32On1024", 12, 1024, [](uint8_t* s) { Common::StoreLe16(s + 17, 32); }, 0},
    {"RootEntries128On4096", 12, 4096, [](uint8_t* s) { Common::StoreLe16(s + 17, 128); }, 0},
    {"NoFatSectors", 12, 512, [](uint8_t* s) { Common::StoreLe16(s + 22, 0); }, kInvalid},
    {"LargerThanThePartition", 12, 512,
     [](uint8_t* s) {
       Common::StoreLe16(s + 19, 0);
       Common::StoreLe32(s + 32, 9000);
     },
     resizer::kErrInvalidPartitionSize},
    {"Fat32Plain", 32, 512, [](uint8_t*) {}, 0},
    {"Fat32Plain4096", 32, 4096, [](uint8_t*) {}, 0},
    {"Fat32RootCluster0", 32, 512, [](uint8_t* s) { Common::StoreLe32(s + 44, 0); }, kInvalid},
    {"Fat32RootCluster1", 32, 512, [](uint8_t* s) { Common::StoreLe32(s + 44, 1); }, kInvalid},
    {"Fat32RootBeyondTheLast", 32, 512, [](uint8_t* s) { Common::StoreLe32(s + 44, 0x0FFFFFF0); },
     kInvalid},
    {"Fat32Version", 32, 512, [](uint8_t* s) { Common::StoreLe16(s + 42, 1); },
     resizer::kErrUnsupportedFSVersion},
    {"Fat32ActiveFatBeyondCount", 32, 512, [](uint8_t* s) { Common::StoreLe16(s + 40, 2); },
     kInvalid},
    {"Fat32With16BitFatSize", 32, 512, [](uint8_t* s) { Common::StoreLe16(s + 22, 1); }, kInvalid},
    {"Fat32NoFatSize", 32, 512, [](uint8_t* s) { Common::StoreLe32(s + 36, 0); }, kInvalid},
};

class FatBootSectorTest : public testing::TestWithParam<BootCase> {};

TEST_P(FatBootSectorTest, Verdict) {
  const BootCase& c = GetParam();
  auto disk = fattest::LoadImage(Fixture(c.fatBits, c.sectorSize), c.sectorSize);
  c.patch(disk->bytes.data());
  auto p = fattest::Place(disk.get(), c.fatBits);
  const Common::Error e = fstest::Catch([&] { p->ReadSuperblock(); });
  EXPECT_EQ(e.Code(), c.code) << fstest::Text(e);
}

INSTANTIATE_TEST_SUITE_P(Fields, FatBootSectorTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The FAT width follows the count of clusters alone, as the kernel and
// fsck.fat count them: FAT12 up to 4084, FAT16 from 4085. Volumes made with
// 16-bit FATs and one-sector clusters, their totals set to a given count.
struct WidthCase {
  const char* name;
  int sectorSize;
  uint32_t clusters;
  Common::ErrorCode code;  // 0: taken
  uint32_t bits;           // the entry width when taken
};

std::string Fat16Fixture(int sectorSize) {
  const std::string path =
      fattest::FixtureDir() + "/width-16-" + std::to_string(sectorSize) + ".img";
  if (fattest::Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  fstest::Run("truncate -s " + std::to_string(4400 * sectorSize) + " '" + tmp +
              "' && mkfs.fat -F 16 -s 1 -S " + std::to_string(sectorSize) + " -r " +
              std::to_string(sectorSize / 32) + " '" + tmp + "' >/dev/null 2>&1 && mv '" + tmp +
              "' '" + path + "'");
  return path;
}

const WidthCase kWidthCases[] = {
    // 16-bit entries read 12 bits at a time are no FAT: fsck.fat names it too.
    {"Clusters4084On512", 512, 4084, resizer::kErrCorruptFAT, 12},
    {"Clusters4085On512", 512, 4085, 0, 16},
    {"Clusters4086On512", 512, 4086, 0, 16},
    {"Clusters4084On4096", 4096, 4084, resizer::kErrCorruptFAT, 12},
    {"Clusters4085On4096", 4096, 4085, 0, 16},
};

class FatWidthTest : public testing::TestWithParam<WidthCase> {};

TEST_P(FatWidthTest, ClusterCountDecides) {
  const WidthCase& c = GetParam();
  auto disk = fattest::LoadImage(Fat16Fixture(c.sectorSize), c.sectorSize);
  uint8_t* s = disk->bytes.data();
  ASSERT_EQ(s[13], 1);
  const uint32_t first = Common::LoadLe16(s + 14) + s[16] * Common::LoadLe16(s + 22) +
                         Common::LoadLe16(s + 17) * 32 / c.sectorSize;
  const uint32_t total = first + c.clusters;
  ASSERT_LE(total, disk->bytes.size() / c.sectorSize);
  Common::StoreLe16(s + 19, total < 0x10000 ? total : 0);
  Common::StoreLe32(s + 32, total < 0x10000 ? 0 : total);
  auto p = fattest::Place(disk.get(), 16);
  const Common::Error e = fstest::Catch([&] {
    p->ReadSuperblock();
    p->ReadControlStructures(0, nullptr);
  });
  EXPECT_EQ(e.Code(), c.code) << fstest::Text(e);
  EXPECT_EQ(p->blockCount, c.clusters);
  if (c.code == 0) {
    EXPECT_EQ(p->FATEntryBits(), c.bits);
  }
}

INSTANTIATE_TEST_SUITE_P(Boundary, FatWidthTest, testing::ValuesIn(kWidthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Mirroring switched off names the copy that is read; the copies are still
// compared, since the kernel reads the first whatever the flag says and
// fsck.fat names any difference.
TEST(FatBootSector, MirroringOffReadsTheActiveFatAndStillComparesTheCopies) {
  auto disk = fattest::LoadImage(Fixture(32, 512), 512);
  // In the boot sector and in its backup alike.
  Common::StoreLe16(disk->bytes.data() + 40, 0x81);
  Common::StoreLe16(disk->bytes.data() + 6 * 512 + 40, 0x81);
  auto p = fattest::Place(disk.get(), 32);
  p->ReadSuperblock();
  EXPECT_EQ(p->activeFAT, 1);
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(p->usedCount, 1u);
  // The first copy, the one not read, claims a free cluster.
  const uint32_t reserved = Common::LoadLe16(disk->bytes.data() + 14);
  Common::StoreLe32(disk->bytes.data() + reserved * 512 + 4 * 100, 0x0FFFFFFF);
  auto q = fattest::Place(disk.get(), 32);
  q->ReadSuperblock();
  const Common::Error e = fstest::Catch([&] { q->ReadControlStructures(0, nullptr); });
  EXPECT_EQ(e.Code(), resizer::kErrCorruptFAT) << fstest::Text(e);
}

TEST(FatBootSector, FatTooSmallCutsTheClusters) {
  auto disk = fattest::LoadImage(Fixture(12, 512), 512);
  auto whole = fattest::Place(disk.get(), 12);
  whole->ReadSuperblock();
  const uint16_t fatSectors = Common::LoadLe16(disk->bytes.data() + 22);
  // One FAT sector fewer, data area where it was: two more root sectors.
  Common::StoreLe16(disk->bytes.data() + 22, fatSectors - 1);
  Common::StoreLe16(disk->bytes.data() + 17, Common::LoadLe16(disk->bytes.data() + 17) + 32);
  auto p = fattest::Place(disk.get(), 12);
  p->ReadSuperblock();
  EXPECT_EQ(p->warnings & resizer::kFatWarnFatTooSmall, resizer::kFatWarnFatTooSmall);
  EXPECT_EQ(p->blockCount, (fatSectors - 1u) * 512u * 2 / 3 - 2);
  EXPECT_LT(p->blockCount, whole->blockCount);
}

TEST(FatBootSector, LoaderKindIsFoundInTheBootCode) {
  auto disk = fattest::LoadImage(Fixture(12, 512), 512);
  std::memcpy(disk->bytes.data() + 300, "NTLDR      ", 11);
  auto p = fattest::Place(disk.get(), 12);
  p->ReadSuperblock();
  EXPECT_EQ(p->bootLoaderKind, 2u);
}

}  // namespace
