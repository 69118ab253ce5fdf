// The processor base: placement checks, bounded and cancellable sector I/O,
// block-list runs, and the generic save and load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

// The smallest concrete processor: the base's behaviour and nothing else.
class PlainProcessor : public FSProcessor {
 public:
  // SaveInformation has to pass this value on: the round-trip test expects it back as the saved
  // type.
  int32_t GetType() override { return kFsXFS; }
  void ReadSuperblock() override {}
  void ReadControlStructures(int32_t, const PartitionInformation*) override {}
  void CalculateParameters(TargetParameters*, FSProcessor*) override {}
  void Resize(FSProcessor*) override {}
  void Format() override {}
  void GetBitmap(Bitmap*) override {}
};

// Each row gives the arguments of one SetPlacement call and the result it must have. With a disk,
// sector size 0 is accepted; without one, the size must be given. A range may end exactly at the
// disk's end (90 + 10 = 100) but not past it (90 + 11 = 101), and a start of 101 is refused even
// for an empty range.
TEST(ProcessorPlacement, SectorSizeAndDiskBounds) {
  fstest::MemoryDisk disk(512, 100);
  PlainProcessor p;
  const struct {
    Fdisk::SimpleDisk* disk;
    int32_t sectorSize;
    uint64_t start, size;
    Common::ErrorCode code;
    const char* text;
  } cases[] = {
      {&disk, 4096, 0, 10, kErrInternal,
       "Internal error: sector size does not match in SetPlacement"},
      {nullptr, 0, 0, 10, kErrInternal, "Internal error: sector size not specified"},
      {nullptr, 4096, 0, 10, 0, ""},
      {&disk, 0, 90, 10, 0, ""},
      {&disk, 512, 90, 11, kErrInvalidPartitionSize, "Invalid partition size."},
      {&disk, 512, 101, 0, kErrInvalidPartitionSize, "Invalid partition size."},
  };
  // One processor serves all rows, so a row's result must not depend on what the rows before it
  // left behind.
  for (const auto& c : cases) {
    Common::Error e =
        fstest::Catch([&] { p.SetPlacement(c.disk, c.sectorSize, c.start, c.size, nullptr, 0); });
    EXPECT_EQ(e.Code(), c.code) << c.start << "+" << c.size;
    if (c.code) {
      EXPECT_EQ(fstest::Text(e), c.text);
    }
  }
  // Accepted and refused placements alike must do no disk I/O.
  EXPECT_TRUE(disk.transfers.empty());
}

TEST(ProcessorIo, BoundsAlignmentAndNullBuffers) {
  fstest::MemoryDisk disk(512, 100);
  PlainProcessor p;
  p.SetPlacement(&disk, 0, 10, 50, nullptr, 0);
  RawBuffer buf;
  buf.Allocate(4 * 512, 512);
  // The partition has 50 sectors, so a start of 51 is outside even with a count of zero; a start
  // of 50 with count zero is accepted further down.
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { p.Read(51, 0, buf.Data()); })),
            "Internal error: attempt to read outside partition");
  // 48 + 3 = 51, one sector past the end.
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { p.Write(48, 3, buf.Data()); })),
            "Internal error: attempt to write outside partition");
  // In 64 bits this start plus 2 wraps round to 1, so a check of the sum alone would let the write
  // through.
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { p.Write(~uint64_t{0}, 2, buf.Data()); })),
            "Internal error: attempt to write outside partition");
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { p.Read(0, 1, buf.Data() + 1); })),
            "Internal error: unaligned read");
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { p.Write(0, 1, buf.Data() + 256); })),
            "Internal error: unaligned write");
  // The five refusals above must come before the disk is reached.
  EXPECT_TRUE(disk.transfers.empty());
  EXPECT_FALSE(fstest::Catch([&] { p.Read(0, 1, nullptr); }));
  EXPECT_FALSE(fstest::Catch([&] { p.Read(50, 0, buf.Data()); }));
  // Both accepted calls reach the disk, the one with the null buffer and the one with no sectors.
  ASSERT_EQ(disk.transfers.size(), 2u);
  // Sector 0 of the partition is sector 10 of the disk, where the placement starts.
  EXPECT_EQ(disk.transfers[0].first, 10u);
}

TEST(ProcessorIo, DiskFailuresCarryTheDiskErrorAndCancelComesAfterCounting) {
  fstest::MemoryDisk disk(512, 20);
  PlainProcessor p;
  bool cancel = false;
  p.SetPlacement(&disk, 512, 0, 30 > 20 ? 20 : 30, &cancel, 0);
  // Set directly, since SetPlacement refuses a range larger than its disk. Sector 25 now passes
  // the processor's own bounds check (25 + 1 <= 30) and fails in the 20-sector disk instead.
  p.size = 30;  // a file system claiming more than the disk has
  RawBuffer buf;
  buf.Allocate(512, 512);
  Common::Error e = fstest::Catch([&] { p.Read(25, 1, buf.Data()); });
  EXPECT_EQ(e.Code(), kErrRead);
  // The processor's read error wraps the disk's error, which stays available as the cause.
  EXPECT_EQ(e.Cause().Code(), kFileEndOfFile);
  EXPECT_EQ(fstest::Catch([&] { p.Write(25, 1, buf.Data()); }).Code(), kErrWrite);
  cancel = true;
  e = fstest::Catch([&] { p.Write(3, 1, buf.Data()); });
  EXPECT_TRUE(IsCanceled(e));
  // The cancelled write is counted, while the failed one at sector 25 is not.
  EXPECT_EQ(p.writtenSectors, 1u);
  p.ResetCancelFlag();
  EXPECT_FALSE(fstest::Catch([&] { p.Write(4, 1, buf.Data()); }));
}

TEST(ProcessorIo, BlockListRunsAreSingleTransfers) {
  fstest::MemoryDisk disk(512, 200);
  PlainProcessor p;
  p.SetPlacement(&disk, 0, 0, 200, nullptr, 0);
  p.sectorsPerBlock = 2;
  // Fills each 1024-byte block with its own number; the disk has 100 blocks, so the numbers fit in
  // a byte.
  for (size_t i = 0; i < disk.bytes.size(); ++i) disk.bytes[i] = static_cast<uint8_t>(i / 1024);
  RawBuffer buf;
  buf.Allocate(4 * 1024, 512);
  // Blocks 7 to 9 adjoin and become one transfer of 3 * 2 = 6 sectors from sector 14. Block 11
  // starts a second one at sector 22.
  const uint64_t blocks[] = {7, 8, 9, 11};
  p.ReadBlockList(blocks, 4, buf.Data());
  ASSERT_EQ(disk.transfers.size(), 2u);
  EXPECT_EQ(disk.transfers[0].first, 14u);
  EXPECT_EQ(disk.transfers[0].count, 6u);
  EXPECT_EQ(disk.transfers[1].first, 22u);
  // The buffer is packed in list order, so block 11 comes fourth, with no gap for block 10.
  EXPECT_EQ(buf.Data()[3 * 1024], 11);
  disk.transfers.clear();
  p.WriteBlockList(blocks, 0, buf.Data());
  EXPECT_TRUE(disk.transfers.empty());
}

TEST(ProcessorSaveLoad, RoundTripAndInvalidDescriptions) {
  fstest::MemoryDisk disk(512, 100);
  PlainProcessor p;
  p.SetPlacement(&disk, 0, 5, 60, nullptr, 7);
  // 30 blocks of 2 sectors fill the 60-sector partition, which keeps the description consistent
  // for the load below.
  p.blockCount = 30;
  p.sectorsPerBlock = 2;
  p.freeBlocks = 10;
  p.label[0] = u'X';
  PartitionInformation info;
  // A stale error is put in first to show that a successful save clears it.
  info.error = InvalidFileSystem(OV_PLACE("t"));
  p.SaveInformation(&info);
  EXPECT_FALSE(info.error);
  EXPECT_EQ(info.cancelFlag, nullptr);
  EXPECT_EQ(info.type, kFsXFS);
  EXPECT_EQ(info.fsSize, 60u);
  EXPECT_EQ(info.trackedSector, 7u);
  PlainProcessor q;
  q.LoadInformation(&info);
  EXPECT_EQ(q.size, 60u);
  EXPECT_EQ(q.label[0], u'X');
  EXPECT_EQ(std::memcmp(q.volumeId, p.volumeId, 16), 0);
  // One more free block than the 30 the volume has, which makes the description invalid.
  info.freeBlocks = 31;
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { q.LoadInformation(&info); })),
            "Internal error: invalid generic partition information");
}

TEST(ProcessorDefaults, OptionalOperationsRefuseOrDoNothing) {
  PlainProcessor p;
  EXPECT_EQ(fstest::Catch([&] { p.SetVolumeLabel(nullptr); }).Code(), kErrUnableToSetVolumeLabel);
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { p.TraverseDirectoryTree(nullptr, 0, false); })),
            "Internal error: file filtering not supported");
  EXPECT_EQ(p.CreateJournalReplayDisk(), nullptr);
  NumberArray metadata;
  p.GetMetadata(&metadata);
  // One entry with a maximum of 0 means that the default list holds just the number 0.
  EXPECT_EQ(metadata.Count(), 1u);
  EXPECT_EQ(metadata.Maximum(), 0u);
  // Nothing has been copied, so a count of 3 cannot match.
  p.countedSectors = 3;
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { p.CheckSectorsCopied(); })),
            "Internal error: number of copied sectors differs from counted");
  // With no disk placed yet, the default is 16 heads in the upper half and 63 sectors per track in
  // the lower.
  EXPECT_EQ(p.GetDiskGeometry(), (16u << 16) | 63u);
  // No disk of this program keeps snapshots.
  fstest::MemoryDisk disk(512, 10);
  p.SetPlacement(&disk, 0, 0, 10, nullptr, 0);
  EXPECT_EQ(fstest::Catch([&] { p.ReadControlStructuresSnapshot(); }).Code(), kErrSnapshot);
}

}  // namespace
}  // namespace resizer
