// The remap table's merge rules and the remap disk: reads served from the
// journal (escaped blocks included), writes refused, and commits bounded by
// the volume.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/framework/block_remap_disk.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

std::vector<std::pair<uint64_t, uint64_t>> Entries(const RemapTable& t) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint32_t i = 0; i < t.CommittedCount(); ++i) out.emplace_back(t.Get(i), t.GetWhere(i));
  return out;
}

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t kRemove = RemapTable::kRemoved;

TEST(RemapTable, MergeRules) {
  RemapTable t;
  t.Add(7, 100, false);
  t.Add(7, 200, false);
  t.Add(3, 50, false);
  t.Merge();
  EXPECT_EQ(Entries(t), (Pairs{{3, 50}, {7, 200}}));
  EXPECT_EQ(t.PendingCount(), 0u);
  // A removal in a batch beats the additions of that batch, in either order.
  t.Add(9, 300, false);
  t.Add(9, kRemove, false);
  t.Add(kRemove + 0, kRemove, false);
  t.Add(3, kRemove, false);
  t.Add(3, 60, false);
  t.Merge();
  EXPECT_EQ(Entries(t), (Pairs{{7, 200}}));
  // A removal merged alone deletes a committed entry.
  t.Add(7, kRemove, false);
  t.Merge();
  EXPECT_TRUE(Entries(t).empty());
  uint64_t block, where;
  bool escaped;
  EXPECT_FALSE(t.Find(0, &block, &where, &escaped));
  EXPECT_EQ(block, kRemove);
  try {
    t.Get(0);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrInternal);
  }
}

// Escaped blocks of this test journal are stored with every byte inverted.
class InvertingRemapDisk : public BlockRemapDisk {
 public:
  using BlockRemapDisk::BlockRemapDisk;
  void Unescape(void* block) override {
    auto* p = static_cast<uint8_t*>(block);
    for (int32_t i = 0; i < sectorSize * 2; ++i) p[i] = static_cast<uint8_t>(~p[i]);
  }
};

// Disk of 64 sectors; the volume starts at sector 8; blocks of 2 sectors.
// Sector s holds the byte s everywhere; journal copies live at blocks 20+.
struct Fixture {
  Fixture() : disk(512, 64) {
    for (uint64_t s = 0; s < 64; ++s)
      std::memset(disk.bytes.data() + s * 512, static_cast<int>(s), 512);
  }
  fstest::MemoryDisk disk;
};

TEST(BlockRemapDisk, ReadsComeFromTheJournalAndEscapedBlocksAreRestored) {
  Fixture f;
  RemapTable t;
  t.Add(2, 20, false);  // home block 2 (volume sectors 4-5) -> journal block 20
  t.Add(3, 21, true);   // escaped
  t.Merge();
  // Journal block 21 holds the inverted form of the bytes 0xA0.
  std::memset(f.disk.bytes.data() + (8 + 42) * 512, 0x5F, 1024);
  InvertingRemapDisk d(&f.disk, 8, 2, t, 48);
  EXPECT_EQ(t.CommittedCount(), 0u);  // taken over
  RawBuffer buf;
  buf.Allocate(10 * 512, 512);
  ASSERT_FALSE(d.IoOp(Fdisk::SimpleDisk::kRead, 8 + 3, buf.Data(), 5));  // volume sectors 3..7
  EXPECT_EQ(buf.Data()[0], 8 + 3);                                       // not remapped
  EXPECT_EQ(buf.Data()[512], 8 + 40);                                    // block 2 from 20
  EXPECT_EQ(buf.Data()[1024], 8 + 41);
  EXPECT_EQ(buf.Data()[1536], 0xA0);  // block 3, unescaped
  EXPECT_EQ(buf.Data()[2048], 0xA0);
  // Starting in the middle of the escaped block gives its second half only.
  ASSERT_FALSE(d.IoOp(Fdisk::SimpleDisk::kRead, 8 + 7, buf.Data(), 2));
  EXPECT_EQ(buf.Data()[0], 0xA0);
  EXPECT_EQ(buf.Data()[512], 8 + 8);
  // Writes and reads outside the volume are refused with nothing done.
  const std::vector<uint8_t> before = f.disk.bytes;
  EXPECT_EQ(d.IoOp(Fdisk::SimpleDisk::kWrite, 8, buf.Data(), 1).Code(), kErrInternal);
  EXPECT_EQ(d.IoOp(Fdisk::SimpleDisk::kRead, 7, buf.Data(), 1).Code(), kErrInternal);
  EXPECT_EQ(d.IoOp(Fdisk::SimpleDisk::kRead, 8 + 47, buf.Data(), 2).Code(), kErrInternal);
  EXPECT_EQ(f.disk.bytes, before);
}

TEST(BlockRemapDisk, CommitWritesHomeInMergedRunsAndEmptiesTheTable) {
  Fixture f;
  RemapTable t;
  for (uint64_t b = 0; b < 4; ++b) t.Add(5 + b, 20 + b, false);
  t.Merge();
  BlockRemapDisk d(&f.disk, 8, 2, t, 48);
  f.disk.transfers.clear();
  ASSERT_FALSE(d.Commit());
  ASSERT_EQ(f.disk.transfers.size(), 2u);  // one read, one write
  EXPECT_EQ(f.disk.transfers[1].first, 8u + 10);
  EXPECT_EQ(f.disk.transfers[1].count, 8u);
  EXPECT_EQ(f.disk.bytes[(8 + 10) * 512], 8 + 40);
  EXPECT_EQ(d.Table().CommittedCount(), 0u);
}

TEST(BlockRemapDisk, JournalBlocksOutsideTheVolumeAreRefusedBeforeAnyWrite) {
  for (auto [home, where] :
       {std::pair<uint64_t, uint64_t>{3, 24}, {24, 3}, {3, ~uint64_t{0} / 2}}) {
    Fixture f;
    RemapTable t;
    t.Add(1, 20, false);
    t.Add(home, where, false);
    t.Merge();
    BlockRemapDisk d(&f.disk, 8, 2, t, 48);  // 24 blocks: 0..23
    const std::vector<uint8_t> before = f.disk.bytes;
    EXPECT_EQ(d.Commit().Code(), kErrInvalidBlockList);
    EXPECT_EQ(f.disk.bytes, before);
    EXPECT_EQ(d.Table().CommittedCount(), 2u);
  }
}

TEST(BlockRemapDisk, EscapedBlocksNeedASubclass) {
  Fixture f;
  RemapTable t;
  t.Add(1, 20, true);
  t.Merge();
  BlockRemapDisk d(&f.disk, 8, 2, t);
  RawBuffer buf;
  buf.Allocate(1024, 512);
  Common::Error e = d.IoOp(Fdisk::SimpleDisk::kRead, 10, buf.Data(), 2);
  EXPECT_EQ(e.Code(), kErrInternal);
}

}  // namespace
}  // namespace resizer
