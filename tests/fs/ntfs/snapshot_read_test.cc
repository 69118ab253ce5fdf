// Reading a volume through a snapshot-capable disk: whatever the disk
// reports first, every record, MFT-bitmap cluster and $Bitmap cluster is
// processed once and the statistics equal those of the whole check.
#include <gtest/gtest.h>

#include <deque>

#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

// A snapshot disk over an image file that reports a scripted list of
// sectors, then none.
class ScriptedSnapshotDisk : public Fdisk::SnapshotDisk {
 public:
  explicit ScriptedSnapshotDisk(Fdisk::FileDisk* file) : file_(file) {
    sectorSize = file->GetSectorSize();
    size = file->GetSize();
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    return file_->IoOp(op, first, buffer, count);
  }
  Common::Error PrepareSnapshot(int32_t, int32_t, uint64_t, const uint8_t*) override {
    ++prepared;
    return Common::NoError();
  }
  Common::Error SetSnapshotBitmap(int32_t, int32_t sectorsPerBit_, uint64_t bitCount,
                                  const uint8_t* bits) override {
    sectorsPerBit = sectorsPerBit_;
    watched.assign(bits, bits + (bitCount + 7) / 8);
    watchedBits = bitCount;
    return Common::NoError();
  }
  Common::Error GetNextChangedSector(Fdisk::SimpleDisk** disk, uint64_t* sector) override {
    if (script.empty()) {
      *disk = nullptr;
      return Common::NoError();
    }
    *disk = this;
    *sector = script.front();
    script.pop_front();
    return Common::NoError();
  }
  Common::Error GetOpenFiles(uint64_t** list, uint64_t* count) override {
    *list = nullptr;
    *count = 0;
    return Common::NoError();
  }
  bool Watched(uint64_t sector) const {
    const uint64_t bit = sector / static_cast<uint64_t>(sectorsPerBit);
    return bit < watchedBits && (watched[bit / 8] >> (bit % 8)) & 1;
  }

  std::deque<uint64_t> script;
  std::vector<uint8_t> watched;
  uint64_t watchedBits = 0;
  int32_t sectorsPerBit = 1;
  int prepared = 0;

 private:
  Fdisk::FileDisk* file_;
};

struct Facts {
  uint64_t files, directories, bytes, surplus, freeClusters, freeRecords, logFile;
  uint64_t req[8];
  bool operator==(const Facts&) const = default;
};

Facts FactsOf(resizer::NTFSProcessor& p) {
  Facts f{p.fileCount,  p.directoryCount,   p.totalFileBytes,    p.HardLinkSurplus(),
          p.freeBlocks, p.FreeMftRecords(), p.LogFileClusters(), {}};
  for (uint32_t i = 0; i < 8; ++i) f.req[i] = p.ReqBlocks(i);
  return f;
}

class NtfsSnapshotRead : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    image_ = dir_ / "snap.img";
    ASSERT_TRUE(MakeVolume(image_, 32 << 20, GetParam()));
    // /d is record 64, /d/x 65, and its names spill into 66 and on.
    ASSERT_TRUE(Populate(image_, {"mkdir", "/d", "file", "/d/x", "90000", "links", "/d/x", "20",
                                  "many", "/d", "150"}));
    PlacedProcessor full;
    ASSERT_FALSE(full.Open(image_, false));
    full.processor->ReadControlStructures(0, nullptr);
    expected_ = FactsOf(*full.processor);
    Common::Error error;
    file_ = Fdisk::FileDisk::Open(image_, 512, false, &error);
    ASSERT_TRUE(file_);
    disk_ = std::make_unique<ScriptedSnapshotDisk>(file_.get());
  }

  // A snapshot read of the volume with the disk's current script.
  std::unique_ptr<resizer::NTFSProcessor> Read(uint32_t* code) {
    auto p = std::make_unique<resizer::NTFSProcessor>();
    *code = CodeOf([&] {
      p->SetPlacement(disk_.get(), 512, 0, disk_->GetSize(), nullptr, 0);
      p->ReadSuperblock();
      p->ReadControlStructuresSnapshot();
    });
    return p;
  }

  // The first sector of every watched cluster outside the MFT (the MFT
  // bitmap and $Bitmap), after a first read handed the disk its bitmap.
  std::vector<uint64_t> BitmapSectors() {
    uint32_t code = 0;
    auto probe = Read(&code);
    EXPECT_EQ(code, 0u);
    std::vector<uint64_t> out;
    const uint64_t spc = probe->sectorsPerBlock;
    for (uint64_t s = 0; s < disk_->size; s += spc)
      if (disk_->Watched(s) && probe->MftRunlist().FindLCN(s / spc) < 0) out.push_back(s);
    return out;
  }

  TestSupport::TempDir dir_{"ov_ntfs_snapshot"};
  std::string image_;
  Facts expected_{};
  std::unique_ptr<Fdisk::FileDisk> file_;
  std::unique_ptr<ScriptedSnapshotDisk> disk_;
};

TEST_P(NtfsSnapshotRead, NothingReportedReadsInVolumeOrder) {
  uint32_t code = 0;
  auto p = Read(&code);
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(disk_->prepared, 1);
  EXPECT_EQ(FactsOf(*p), expected_);
  EXPECT_EQ(p->warnings & 8, 0u);
}

TEST_P(NtfsSnapshotRead, ReportedPartsFirstGiveTheSameFacts) {
  std::vector<uint64_t> bitmaps = BitmapSectors();
  ASSERT_GE(bitmaps.size(), 2u);
  // An extension record before its base, then the bitmaps from the end of
  // the volume backwards, then the record of /d.
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image_, false));
  placed.processor->MinimalReadControlStructures();
  uint64_t left = 0;
  const uint32_t spr = placed.processor->SectorsPerRecord();
  auto recordSector = [&](uint64_t n) {
    return placed.processor->GetContinuousArea(placed.processor->MftRunlist(), n * spr, &left);
  };
  disk_->script.push_back(recordSector(66));
  disk_->script.insert(disk_->script.end(), bitmaps.rbegin(), bitmaps.rend());
  disk_->script.push_back(recordSector(64));
  uint32_t code = 0;
  auto p = Read(&code);
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(FactsOf(*p), expected_);
}

TEST_P(NtfsSnapshotRead, SameBitmapClusterReportedTwiceIsRefused) {
  std::vector<uint64_t> bitmaps = BitmapSectors();
  ASSERT_FALSE(bitmaps.empty());
  disk_->script = {bitmaps.front(), bitmaps.front()};
  uint32_t code = 0;
  Read(&code);
  EXPECT_EQ(code, resizer::kErrInternal);
}

// 512-byte clusters hold half a record, 2 KiB clusters two, 4 KiB four.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsSnapshotRead, ::testing::Values(512, 2048, 4096), ::testing::PrintToStringParamName());

}  // namespace
