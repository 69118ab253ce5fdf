// What a check saves of a volume and takes back: the sizes with the backup
// boot sector, the processor's own values, the restored mode of a later
// check, and the boot-sector repair after a restore.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

// Opens and checks `image` with `placed` (a whole check, or one in restored
// mode from `saved`); returns what the check saves, marked as checked.
resizer::PartitionInformation Check(const std::string& image, PlacedProcessor& placed,
                                    const resizer::PartitionInformation* saved = nullptr) {
  resizer::PartitionInformation info;
  const Common::Error error = placed.Open(image, false);
  EXPECT_FALSE(error) << std::hex << error.Code();
  if (error) return info;
  placed.processor->ReadControlStructures(0, saved);
  placed.processor->SaveInformation(&info);
  info.checked = true;
  return info;
}

class NtfsSavedInformation : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "info.img";
    ASSERT_TRUE(MakeVolume(image_, 32 << 20, 4096, "Saved"));
    ASSERT_TRUE(Populate(image_, {"mkdir", "/d", "many", "/d", "120", "file", "/d/x", "50000",
                                  "link", "/d/x", "/d/y"}));
  }
  std::vector<uint8_t> Sector(uint64_t n) {
    std::ifstream in(image_, std::ios::binary);
    std::vector<uint8_t> b(512);
    in.seekg(static_cast<std::streamoff>(n * 512));
    in.read(reinterpret_cast<char*>(b.data()), 512);
    return b;
  }

  TestSupport::TempDir dir_{"ov_ntfs_info"};
  std::string image_;
};

TEST_F(NtfsSavedInformation, SavedSizesAndValuesComeBack) {
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image_, false));
  resizer::NTFSProcessor& p = *placed.processor;
  p.ReadControlStructures(0, nullptr);
  resizer::PartitionInformation info;
  p.SaveInformation(&info);
  // mkntfs leaves the last sector for the backup boot sector.
  const uint64_t sectors = (32 << 20) / 512;
  EXPECT_EQ(p.blockCount, (sectors - 1) / 8);
  EXPECT_EQ(info.fsSize, p.blockCount * 8 + 1);
  EXPECT_EQ(info.declaredSize, sectors);
  EXPECT_EQ(info.type, resizer::kFsNTFS);

  resizer::NTFSProcessor loaded;
  loaded.LoadInformation(&info);
  EXPECT_EQ(loaded.RecordSize(), p.RecordSize());
  EXPECT_EQ(loaded.MftRecordCount(), p.MftRecordCount());
  EXPECT_EQ(loaded.FreeMftRecords(), p.FreeMftRecords());
  EXPECT_EQ(loaded.HardLinkSurplus(), 1u);
  EXPECT_EQ(loaded.LogFileClusters(), p.LogFileClusters());
  EXPECT_EQ(loaded.BootClusters(), p.BootClusters());
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(loaded.ReqBlocks(i), i <= 4 ? p.ReqBlocks(i) : 0u) << i;
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(loaded.IndexStatistic(i), p.IndexStatistic(i)) << i;

  resizer::PartitionInformation bad = info;
  bad.sectorSize = 256;
  EXPECT_EQ(CodeOf([&] { resizer::NTFSProcessor().LoadInformation(&bad); }), resizer::kErrInternal);
  bad = info;
  bad.size = info.fsSize - 1;
  EXPECT_EQ(CodeOf([&] { resizer::NTFSProcessor().LoadInformation(&bad); }), resizer::kErrInternal);
}

// A bitmap asked for with nothing read is the layout read's, not an empty
// one a backup would copy nothing from.
TEST_F(NtfsSavedInformation, BitmapWithNothingReadIsTheLayoutReads) {
  const std::string unread = image_ + ".unread", read = image_ + ".read";
  const FsProcRun a = FsProc({"bitmap", image_, "--out", unread});
  const FsProcRun b = FsProc({"bitmap", image_, "--mode", "1", "--out", read});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_GT(std::stoull(a.keys.at("used_blocks")), 100u);
  EXPECT_EQ(a.keys.at("used_blocks"), b.keys.at("used_blocks"));
  EXPECT_EQ(Tool({"cmp", unread, read}).status, 0);
  EXPECT_EQ(Tool({"stat", "-c", "%s", unread}).out, std::to_string((32 << 20) / 4096 / 8) + "\n");
}

TEST_F(NtfsSavedInformation, CheckedInformationSkipsTheScan) {
  PlacedProcessor first, second;
  const resizer::PartitionInformation info = Check(image_, first);
  ASSERT_TRUE(info.checked);
  Check(image_, second, &info);
  ASSERT_TRUE(second.processor);
  resizer::NTFSProcessor& a = *first.processor;
  resizer::NTFSProcessor& b = *second.processor;
  EXPECT_EQ(b.fileCount, a.fileCount);
  EXPECT_EQ(b.directoryCount, a.directoryCount);
  EXPECT_EQ(b.totalFileBytes, a.totalFileBytes);
  EXPECT_EQ(b.HardLinkSurplus(), a.HardLinkSurplus());
  EXPECT_EQ(b.FreeMftRecords(), a.FreeMftRecords());
  EXPECT_EQ(b.freeBlocks, a.freeBlocks);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(b.ReqBlocks(i), a.ReqBlocks(i)) << i;
  resizer::Bitmap x, y;
  a.GetBitmap(&x);
  b.GetBitmap(&y);
  ASSERT_EQ(x.Count(), y.Count());
  EXPECT_EQ(std::memcmp(x.Bytes(), y.Bytes(), (x.Count() + 7) / 8), 0);
}

// A copy into another cluster size stores compressed units plain and needs
// room for them: the minimal size calculated from a description taken back
// (loaded, or by a later check in restored mode) is the one calculated from
// the check itself, into smaller clusters and into larger ones.
TEST(NtfsSavedCompressedInformation, PlainUnitCostsComeBack) {
  TestSupport::TempDir dir{"ov_ntfs_info"};
  const std::string image = dir / "compressed.img";
  ASSERT_TRUE(MakeVolume(image, 32 << 20, 4096, "Saved"));
  ASSERT_TRUE(
      Populate(image, {"cmkdir", "/c", "file", "/c/a", "3000000", "file", "/c/b", "700000"}));
  PlacedProcessor checked, restored;
  const resizer::PartitionInformation info = Check(image, checked);
  ASSERT_TRUE(info.checked);
  resizer::NTFSProcessor loaded;
  loaded.LoadInformation(&info);
  Check(image, restored, &info);
  ASSERT_TRUE(restored.processor);

  const auto minimalBytes = [](resizer::NTFSProcessor& source, uint32_t clusterBytes) {
    resizer::NTFSProcessor destination;
    destination.SetPlacement(nullptr, 512, 0, uint64_t{1} << 40, nullptr, 0);
    resizer::TargetParameters target;
    target.destinationType = resizer::kFsNTFS;
    target.sectorsPerBlock = static_cast<int32_t>(clusterBytes / 512);
    target.minimalSize = 1;
    destination.CalculateParameters(&target, &source);
    return destination.blockCount * clusterBytes;
  };
  const uint64_t sameSize = minimalBytes(*checked.processor, 4096);
  for (uint32_t cluster : {1024u, 16384u, 65536u}) {
    SCOPED_TRACE(cluster);
    const uint64_t expected = minimalBytes(*checked.processor, cluster);
    // The units stored plain take room beyond the compressed copy's.
    EXPECT_GT(expected, sameSize + 200 * 1024);
    EXPECT_EQ(minimalBytes(loaded, cluster), expected);
    EXPECT_EQ(minimalBytes(*restored.processor, cluster), expected);
  }
}

TEST_F(NtfsSavedInformation, FixAfterRestoreRewritesBothBootSectors) {
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image_, true));
  resizer::NTFSProcessor& p = *placed.processor;
  p.ReadControlStructures(1, nullptr);
  resizer::TargetParameters target;
  target.markDirty = 1;
  p.FixAfterRestore(&target);
  const uint32_t geometry = p.GetDiskGeometry();
  placed.disk.reset();
  const std::vector<uint8_t> boot = Sector(0);
  EXPECT_EQ(boot, Sector((32 << 20) / 512 - 1));
  auto le = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | boot[at + i];
    return v;
  };
  EXPECT_EQ(le(0x28, 8), p.blockCount * 8);
  EXPECT_EQ(le(0x18, 2), geometry & 0xFFFF);  // sectors per track
  EXPECT_EQ(le(0x1A, 2), geometry >> 16);     // heads
  EXPECT_EQ(le(0x1C, 4), 0u);                 // hidden sectors
  EXPECT_EQ(Tool({"ntfsfix", "-n", image_}).status, 0);
  EXPECT_NE(Tool({"ntfsinfo", "-f", "-m", image_}).out.find("DIRTY"), std::string::npos);
}

}  // namespace
