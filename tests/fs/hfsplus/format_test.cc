// Formatting: volumes from 512 KiB to a sparse 150 GiB are called clean by
// fsck.hfsplus and read by sleuthkit and 7z (none of them ours) as planned;
// HFSX volumes are case-sensitive; the plan's journal, clump and zone sizes
// follow the volume's size.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/hfsplus/hfsplus_btree.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "fs/hfsplus/hfsx_processor.h"
#include "hfsplus_test_support.h"

namespace resizer {
namespace {

// fsck.hfsplus -fn, the native checker, calls the volume clean.
void ExpectFsckClean(const std::string& image) {
  const fstest::RunResult fsck = fstest::Run("fsck.hfsplus -fn '" + image + "' 2>&1");
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
  EXPECT_NE(fsck.out.find("appears to be OK"), std::string::npos) << fsck.out;
}

struct FormatCase {
  const char* name;
  uint64_t bytes;
  uint64_t blocks;
  bool journaled;
  uint64_t journalBytes;
};

TEST(HFSPlusFormat, PeersReadOurVolumes) {
  const FormatCase cases[] = {
      {"512KiB", 512 * 1024, 128, false, 0},
      {"8.5MiB", 0x880000, 0x880, true, 8 << 20},
      {"8.5MiB-512", 0x880000 - 512, 0x87F, false, 0},
      {"8.5MiB+512", 0x880000 + 512, 0x880, true, 8 << 20},
      {"150GiB", 150ull << 30, (150ull << 30) / 4096, true, 16 << 20},
  };
  fstest::ScratchDir dir;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.File(std::string(c.name) + ".img");
    fstest::RunResult f = fstest::FsProc("format '" + image + "' --type hfsplus --size " +
                                         std::to_string(c.bytes) + " --label 'Our Volume'");
    ASSERT_EQ(f.exitCode, 0) << f.out;
    // On the journaled volumes near 8.5 MiB the journal leaves the catalog
    // no room to grow before the volume's end.
    ExpectFsckClean(image);

    const std::string stat = fstest::Run("fsstat '" + image + "'").out;
    EXPECT_EQ(hfstest::Field(stat, "File System Type"), "HFS+");
    EXPECT_EQ(hfstest::Field(stat, "Volume Name"), "Our Volume");
    EXPECT_EQ(hfstest::Field(stat, "Allocation Block Size"), "4096");
    EXPECT_EQ(hfstest::Field(stat, "Block Range"), "0 - " + std::to_string(c.blocks - 1));
    EXPECT_EQ(hfstest::Field(stat, "Number of files"), c.journaled ? "2" : "0");
    EXPECT_EQ(stat.find("Journal Info Block") != std::string::npos, c.journaled);

    hfstest::VolumeRead ours = hfstest::ReadVolume(image);
    ASSERT_FALSE(ours.error) << fstest::Text(ours.error);
    EXPECT_EQ(ours.label, "Our Volume");
    EXPECT_EQ(ours.info.blockCount, c.blocks);
    EXPECT_EQ(std::to_string(ours.info.freeBlocks), hfstest::Field(stat, "Number of Free Blocks"));
    EXPECT_EQ(ours.info.processorWords2[0] * 4096, c.journalBytes);

    const std::string files = fstest::Run("fls -r '" + image + "'").out;
    EXPECT_EQ(files.find(".journal_info_block") != std::string::npos, c.journaled) << files;
    fstest::RunResult seven = fstest::Run("7z l '" + image + "'");
    EXPECT_NE(seven.out.find("Our Volume"), std::string::npos) << seven.out;
    EXPECT_EQ(seven.out.find("Our Volume/.journal\n") != std::string::npos, c.journaled)
        << seven.out;
    if (c.journaled) {
      // The journal info block as sleuthkit's icat reads it: journal inside
      // the volume, uninitialised, just after the info block.
      const std::string jib =
          fstest::Run("icat '" + image + "' 17 | head -c 52 | od -An -tx1 -v | tr -d ' \\n'").out;
      EXPECT_EQ(jib.substr(0, 8), "00000005");
      const uint64_t infoBlock = std::stoull(hfstest::Field(stat, "Journal Info Block"));
      EXPECT_EQ(std::stoull(jib.substr(72, 16), nullptr, 16), (infoBlock + 1) * 4096);
      EXPECT_EQ(std::stoull(jib.substr(88, 16), nullptr, 16), c.journalBytes);
    }
  }
}

// Block sizes other than the default and 4096-byte sectors: with 8192-byte
// blocks the catalog's root leaf lies in the second half of its first block.
TEST(HFSPlusFormat, Geometries) {
  struct Case {
    const char* options;
    int32_t sectorSize;
    const char* blockSize;
  } cases[] = {
      {"--cluster 8192", 512, "8192"},
      {"--cluster 512", 512, "512"},
      {"--sector-size 4096", 4096, "4096"},
      {"--sector-size 4096 --cluster 65536", 4096, "65536"},
  };
  fstest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string image = dir.File("g.img");
    fstest::Run("rm -f '" + image + "'");
    ASSERT_EQ(fstest::FsProc("format '" + image + "' --type hfsplus --size 20971520 " + c.options)
                  .exitCode,
              0);
    ExpectFsckClean(image);
    const std::string stat = fstest::Run("fsstat '" + image + "'").out;
    EXPECT_EQ(hfstest::Field(stat, "Allocation Block Size"), c.blockSize);
    EXPECT_NE(fstest::Run("fls '" + image + "'").out.find(".journal_info_block"),
              std::string::npos);
    hfstest::VolumeRead ours = hfstest::ReadVolume(image, 0, c.sectorSize);
    ASSERT_FALSE(ours.error) << fstest::Text(ours.error);
    EXPECT_EQ(ours.label, "untitled");
    EXPECT_EQ(std::to_string(ours.info.freeBlocks), hfstest::Field(stat, "Number of Free Blocks"));
  }
}

// The used-block bitmap we report equals the allocation file that sleuthkit
// reads (inode 6, most significant bit first).
TEST(HFSPlusFormat, BitmapEqualsTheAllocationFile) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("v.img");
  ASSERT_EQ(fstest::FsProc("format '" + image + "' --type hfsplus --size 12582912").exitCode, 0);
  ASSERT_EQ(fstest::FsProc("bitmap '" + image + "' --out '" + dir.File("ours") + "'").exitCode, 0);
  fstest::Run("icat '" + image + "' 6 > '" + dir.File("theirs") + "'");
  const std::vector<uint8_t> ours = hfstest::FileBytes(dir.File("ours"), 0, 3072 / 8);
  const std::vector<uint8_t> theirs = hfstest::FileBytes(dir.File("theirs"), 0, 3072 / 8);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], ReverseBits(theirs[i])) << i;
}

TEST(HFSPlusFormat, HfsxVolumesAreCaseSensitive) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("x.img");
  ASSERT_EQ(fstest::FsProc("format '" + image + "' --type hfsx --size 16777216").exitCode, 0);
  ExpectFsckClean(image);
  const std::string stat = fstest::Run("fsstat '" + image + "'").out;
  EXPECT_EQ(hfstest::Field(stat, "File System Type"), "HFSX");
  EXPECT_EQ(hfstest::Field(stat, "Case Sensitive"), "yes");
  EXPECT_EQ(hfstest::Field(stat, "Volume Name"), "untitled");
  const std::vector<uint8_t> h = hfstest::FileBytes(image, 1024, 512);
  EXPECT_EQ(Common::LoadBe16(h.data()), hfsplus::kSignatureHfsx);
  EXPECT_EQ(Common::LoadBe16(h.data() + 2), 5);
  const uint32_t catalog = Common::LoadBe32(h.data() + hfsplus::kHdrCatalogFork + 16);
  const std::vector<uint8_t> nodes = hfstest::FileBytes(image, uint64_t{catalog} * 4096, 8192);
  EXPECT_EQ(nodes[14 + hfsplus::kBtKeyCompareType], hfsplus::kCompareBinary);
  // Root leaf record 0: key length 6 + 2 x 8 ("untitled"), then the folder.
  const size_t folder = 4096 + 14 + 2 + 6 + 16;
  EXPECT_EQ(Common::LoadBe16(nodes.data() + folder), hfsplus::kFolderRecord);
  EXPECT_EQ(Common::LoadBe16(nodes.data() + folder + 2), 0x0010);
  hfstest::VolumeRead ours = hfstest::ReadVolume(image);
  EXPECT_FALSE(ours.error);
  EXPECT_EQ(ours.info.type, kFsHFSX);

  // Each processor refuses the other's volume; detection names the right one.
  fstest::RunResult detect = fstest::FsProc("detect '" + image + "'");
  EXPECT_EQ(detect.keys["type"], "hfsx");
  const std::string plus = dir.File("p.img");
  ASSERT_EQ(fstest::FsProc("format '" + plus + "' --type hfsplus --size 1048576").exitCode, 0);
  EXPECT_EQ(fstest::FsProc("detect '" + plus + "'").keys["type"], "hfsplus");
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(plus, 512, false, &error);
  HFSXProcessor x;
  x.SetPlacement(disk.get(), 0, 0, disk->GetSize(), nullptr, 0);
  EXPECT_EQ(fstest::Catch([&] { x.ReadSuperblock(); }).Code(), kErrInvalidFileSystem);
}

// A processor planned for a volume of `bytes` without writing anything.
template <typename P>
void Plan(P* p, uint64_t bytes, TargetParameters* target = nullptr) {
  p->SetPlacement(nullptr, 512, 0, bytes / 512, nullptr, 0);
  TargetParameters none;
  p->CalculateParameters(target != nullptr ? target : &none, nullptr);
}

TEST(HFSPlusFormat, PlanFollowsTheVolumeSize) {
  struct Case {
    uint64_t bytes;
    uint64_t journalBytes;
    uint32_t catalogBlocks;
  } cases[] = {
      {512 * 1024, 0, 8},               // clump max(4 x 1024 sectors, 8 x 4096) = 32 KiB
      {0x880000, 8 << 20, 17},          // 4 x 17408 sectors, rounded to blocks
      {150ull << 30, 16 << 20, 8704},   // row 7 of the clump table: 34 MiB
      {10ull << 40, 512 << 20, 49152},  // row 13: 192 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    HFSPlusProcessor p;
    Plan(&p, c.bytes);
    EXPECT_EQ(uint64_t{p.journalBlocks} * 4096, c.journalBytes);
    uint32_t a = 0, x = 0, cat = 0;
    p.CalculateMetadataSizes(&a, &x, &cat);
    EXPECT_EQ(cat, c.catalogBlocks);
    EXPECT_EQ(p.reservedBlocks, 1u);
  }
  HFSPlusProcessor small;
  small.SetPlacement(nullptr, 512, 0, 1023, nullptr, 0);
  TargetParameters t;
  EXPECT_EQ(fstest::Catch([&] { small.CalculateParameters(&t, nullptr); }).Code(),
            kErrResizeImpossible);
  HFSPlusProcessor odd;
  t.sectorsPerBlock = 3;
  odd.SetPlacement(nullptr, 512, 0, 4096, nullptr, 0);
  EXPECT_EQ(fstest::Catch([&] { odd.CalculateParameters(&t, nullptr); }).Code(),
            kErrFormatImpossible);
}

TEST(HFSPlusFormat, MinimalSizeAndLabels) {
  TargetParameters t;
  t.minimalSize = 1;
  HFSPlusProcessor journaled;
  Plan(&journaled, 1ull << 30, &t);
  EXPECT_EQ(journaled.blockCount, 0x880000u / 4096);  // the journal decision's minimum
  EXPECT_EQ(journaled.size, journaled.blockCount * 8);

  TargetParameters longLabel;
  longLabel.labelGiven = 1;
  for (char16_t& u : longLabel.label) u = u'x';
  fstest::ScratchDir dir;
  const std::string image = dir.File("l.img");
  fstest::Run("truncate -s 2M '" + image + "'");
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
  HFSPlusProcessor p;
  p.SetPlacement(disk.get(), 0, 0, disk->GetSize(), nullptr, 0);
  p.CalculateParameters(&longLabel, nullptr);
  p.Format();
  disk.reset();
  hfstest::VolumeRead read = hfstest::ReadVolume(image);
  ASSERT_FALSE(read.error) << fstest::Text(read.error);
  EXPECT_EQ(read.label, std::string(255, 'x'));
}

TEST(HFSXFormat, MetadataZone) {
  HFSXProcessor under;
  Plan(&under, (10ull << 30) - 512);
  EXPECT_EQ(under.zoneLastBlock, 0u);
  EXPECT_EQ(under.AdjustNextAllocation(0, 0, 0), 1u);  // a hint of 0 with no zone
  EXPECT_EQ(under.AdjustNextAllocation(500, 0, 0), 500u);

  HFSXProcessor zoned;
  Plan(&zoned, 10ull << 30);
  EXPECT_EQ(zoned.zoneFirstBlock, 1u);
  EXPECT_GT(zoned.zoneLastBlock, zoned.zoneFirstBlock);
  EXPECT_EQ((zoned.zoneLastBlock - zoned.zoneFirstBlock + 1) % 8, 0u);
  EXPECT_EQ(zoned.AdjustNextAllocation(zoned.zoneFirstBlock + 5, 0, 0), zoned.zoneLastBlock + 1);
  EXPECT_EQ(zoned.AdjustNextAllocation(zoned.zoneLastBlock + 9, 0, 0), zoned.zoneLastBlock + 9);
  // The enlarged metadata leaves fewer free blocks than HFS+ plans.
  HFSPlusProcessor plus;
  Plan(&plus, 10ull << 30);
  EXPECT_LT(zoned.freeBlocks, plus.freeBlocks);
}

}  // namespace
}  // namespace resizer
