// Damaged FAT volumes: a small FAT12 volume with one-sector clusters made by
// mkfs.fat and mcopy is damaged one way per case, and the read gives the
// verdict the checks promise: a warning bit, or an error that names the
// damage. Every damage ends in an answer, never in a hang or a wild read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/byte_order.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/framework/fs_errors.h"

namespace {

// The FAT12 volume as bytes with the test's own view of its layout.
class Volume {
 public:
  explicit Volume(fstest::MemoryDisk* disk) : b_(disk->bytes) {
    reserved_ = Common::LoadLe16(&b_[14]);
    fats_ = b_[16];
    fatSectors_ = Common::LoadLe16(&b_[22]);
    rootEntries_ = Common::LoadLe16(&b_[17]);
    root_ = (reserved_ + fats_ * fatSectors_) * 512;
    data_ = root_ + rootEntries_ * 32;
  }
  uint32_t Fat(uint32_t n, int copy = 0) const {
    const uint16_t w = Common::LoadLe16(&b_[FatByte(copy) + n * 3 / 2]);
    return n & 1 ? w >> 4 : w & 0xFFF;
  }
  void SetFat(uint32_t n, uint32_t v, int copy = -1) {
    for (int c = 0; c < static_cast<int>(fats_); ++c) {
      if (copy >= 0 && c != copy) continue;
      uint8_t* p = &b_[FatByte(c) + n * 3 / 2];
      uint16_t w = Common::LoadLe16(p);
      w = n & 1 ? static_cast<uint16_t>((w & 0x000F) | (v << 4))
                : static_cast<uint16_t>((w & 0xF000) | v);
      Common::StoreLe16(p, w);
    }
  }
  // The root entry with this 8.3 name (blank-padded, 11 bytes).
  uint8_t* Root(const char* name11) {
    for (uint32_t i = 0; i < rootEntries_; ++i)
      if (std::memcmp(&b_[root_ + i * 32], name11, 11) == 0) return &b_[root_ + i * 32];
    ADD_FAILURE() << "no root entry " << name11;
    return &b_[root_];
  }
  uint8_t* Cluster(uint32_t n) { return &b_[data_ + (n - 2) * 512]; }
  static uint32_t First(const uint8_t* entry) { return Common::LoadLe16(entry + 26); }
  // The last cluster of a chain.
  uint32_t Last(uint32_t n) const {
    while (Fat(n) < 0xFF8) n = Fat(n);
    return n;
  }
  // A cluster no chain uses, well after the used ones.
  uint32_t FreeCluster() const { return 1000; }

 private:
  size_t FatByte(int copy) const { return (reserved_ + copy * fatSectors_) * 512; }
  std::vector<uint8_t>& b_;
  uint32_t reserved_, fats_, fatSectors_, rootEntries_;
  size_t root_, data_;
};

std::string CorruptFixture() {
  const std::string path = fattest::FixtureDir() + "/damaged-base.img";
  if (fattest::Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  fstest::Run(
      "set -e; d=$(mktemp -d); mkdir $d/SUB; yes a | head -c 600 > $d/A.TXT; "
      "yes b | head -c 1500 > $d/B.TXT; printf 0123456789 > $d/SUB/C.TXT; "
      "truncate -s 1M '" +
      tmp + "'; mkfs.fat -F 12 -S 512 -s 1 '" + tmp +
      "' >/dev/null; MTOOLS_SKIP_CHECK=1 mcopy -s -i '" + tmp +
      "' $d/A.TXT $d/B.TXT $d/SUB ::/; rm -rf $d; mv '" + tmp + "' '" + path + "'");
  return path;
}

struct Damage {
  const char* name;
  std::function<void(Volume&)> apply;
  Common::ErrorCode code;  // 0: the read succeeds
  uint32_t warnings;       // bits expected in `warnings` after a successful read
  int checkMode = 0;
};

const uint32_t kCorruptFAT = resizer::kErrCorruptFAT;
const uint32_t kCorruptDirectory = resizer::kErrCorruptDirectory;
const uint32_t kInvalidFileSize = resizer::kErrInvalidFileSize;

const Damage kDamages[] = {
    {"Clean", [](Volume&) {}, 0, 0},
    // fsck.fat names copies that differ, and the kernel reads the first.
    {"CopiesDiffer", [](Volume& v) { v.SetFat(v.FreeCluster(), 0xFFF, 1); }, kCorruptFAT, 0},
    {"CopiesDifferNotComparedInQuickCheck", [](Volume& v) { v.SetFat(v.FreeCluster(), 0xFFF, 1); },
     0, 0, 1},
    {"SharedCluster",
     [](Volume& v) {
       Common::StoreLe16(v.Root("B       TXT") + 26, Volume::First(v.Root("A       TXT")));
     },
     kCorruptFAT, 0},
    {"ShortChain",
     [](Volume& v) {
       const uint32_t b = Volume::First(v.Root("B       TXT"));
       v.SetFat(v.Fat(b), 0xFFF);
     },
     kInvalidFileSize, 0},
    {"ChainLoop",
     [](Volume& v) {
       const uint32_t b = Volume::First(v.Root("B       TXT"));
       v.SetFat(v.Fat(b), b);  // the second cluster leads back to the first
     },
     kCorruptFAT, 0},
    {"LoopAfterTheFileEnds",
     [](Volume& v) {
       const uint32_t b = Volume::First(v.Root("B       TXT"));
       v.SetFat(v.Last(b), b);  // goes on past the file's end: fsck.fat names it
     },
     kInvalidFileSize, 0},
    {"DirectoryChainLoop",
     [](Volume& v) {
       const uint32_t s = Volume::First(v.Root("SUB        "));
       v.SetFat(s, s);
     },
     kCorruptFAT, 0},
    {"BrokenLink", [](Volume& v) { v.SetFat(Volume::First(v.Root("B       TXT")), 0xFF0); },
     kCorruptFAT, 0},
    {"BadClusterInChain", [](Volume& v) { v.SetFat(Volume::First(v.Root("B       TXT")), 0xFF7); },
     kCorruptFAT, 0},
    {"ChainLongerThanFile",
     [](Volume& v) {
       const uint32_t a = Volume::First(v.Root("A       TXT"));
       v.SetFat(v.Last(a), v.FreeCluster());
       v.SetFat(v.FreeCluster(), 0xFFF);
     },
     kInvalidFileSize, 0},
    {"EmptyFileWithCluster", [](Volume& v) { Common::StoreLe32(v.Root("A       TXT") + 28, 0); },
     kInvalidFileSize, 0},
    {"LostChain", [](Volume& v) { v.SetFat(v.FreeCluster(), 0xFFF); }, kCorruptFAT, 0},
    // Quick mode counts chains no entry reaches as files.
    {"LostChainCountedInQuickCheck", [](Volume& v) { v.SetFat(v.FreeCluster(), 0xFFF); }, 0, 0, 1},
    {"FirstClusterFree", [](Volume& v) { Common::StoreLe16(v.Root("B       TXT") + 26, 1000); },
     kCorruptFAT, 0},
    {"FirstClusterBeyondTheLast",
     [](Volume& v) { Common::StoreLe16(v.Root("B       TXT") + 26, 0xFF0); }, kCorruptDirectory, 0},
    {"DirectoryWithSize", [](Volume& v) { Common::StoreLe32(v.Root("SUB        ") + 28, 512); },
     kCorruptDirectory, 0},
    {"DotEntryMissing", [](Volume& v) { v.Cluster(Volume::First(v.Root("SUB        ")))[0] = 'X'; },
     kCorruptDirectory, 0},
    {"DotDotNamesAnotherDirectory",
     [](Volume& v) {
       uint8_t* dir = v.Cluster(Volume::First(v.Root("SUB        ")));
       Common::StoreLe16(dir + 32 + 26, static_cast<uint16_t>(Volume::First(dir)));
     },
     kCorruptDirectory, 0},
    {"DotNamesAnotherCluster",
     [](Volume& v) {
       uint8_t* dir = v.Cluster(Volume::First(v.Root("SUB        ")));
       Common::StoreLe16(dir + 26, 2);
     },
     kCorruptDirectory, 0},
    {"OrphanLongName",
     [](Volume& v) {
       uint8_t* dir = v.Cluster(Volume::First(v.Root("SUB        ")));
       uint8_t* free = dir + 3 * 32;  // after ".", ".." and C.TXT
       std::memset(free, 0, 32);
       free[0] = 0x41;
       free[11] = 0x0F;
       std::memcpy(free + 32, free, 32);  // a second one before the end marker
       free[32] = 0x42;
     },
     kCorruptDirectory, 0},
};

class FatDamageTest : public testing::TestWithParam<Damage> {};

TEST_P(FatDamageTest, ReadGivesTheVerdict) {
  auto disk = fattest::LoadImage(CorruptFixture(), 512);
  Volume volume(disk.get());
  GetParam().apply(volume);
  auto p = fattest::Place(disk.get(), 12);
  p->ReadSuperblock();
  const Common::Error e =
      fstest::Catch([&] { p->ReadControlStructures(GetParam().checkMode, nullptr); });
  EXPECT_EQ(e.Code(), GetParam().code) << fstest::Text(e);
  if (GetParam().code == 0) {
    EXPECT_EQ(p->warnings, GetParam().warnings);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FatDamageTest, testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The used-block bitmap a copy asks for reads the whole volume: clusters no
// entry reaches are refused there too, not released into a clean answer.
TEST(FatDamage, TheBitmapRefusesLostClusters) {
  auto disk = fattest::LoadImage(CorruptFixture(), 512);
  Volume v(disk.get());
  v.SetFat(v.FreeCluster(), 0xFFF);
  auto q = fattest::Place(disk.get(), 12);
  q->ReadSuperblock();
  resizer::Bitmap used;
  EXPECT_EQ(fstest::Catch([&] { q->GetBitmap(&used); }).Code(), kCorruptFAT);
}

TEST(FatDamage, QuickCheckCountsUnreachedChainsAsFiles) {
  auto disk = fattest::LoadImage(CorruptFixture(), 512);
  auto quick = fattest::Place(disk.get(), 12);
  quick->ReadSuperblock();
  quick->ReadControlStructures(1, nullptr);
  auto full = fattest::Place(disk.get(), 12);
  full->ReadSuperblock();
  full->ReadControlStructures(0, nullptr);
  // The subdirectory is not walked in quick mode, but its clusters are still counted.
  EXPECT_EQ(quick->clustersNeeded[0], full->clustersNeeded[0]);
  EXPECT_EQ(quick->warnings, 0u);
}

}  // namespace
