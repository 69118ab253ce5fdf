// The in-memory pieces of the block maps: extent lists, the indirect-block
// count of a file, the classic block-map builder, and the sparse counters.
#include <map>

#include "ext_test_support.h"
#include "fs/ext/count_map.h"
#include "fs/ext/ext_checksums.h"
#include "fs/framework/fs_errors.h"

namespace {

using resizer::Extent;
using resizer::ExtentList;

// An Extent lists its logical start, physical start, length and uninitialised mark, in that order.
TEST(ExtentList, MergesInsertsAndRefusesOverlaps) {
  ExtentList list;
  list.AppendBlock(0, 100);
  list.AppendBlock(1, 101);
  list.AppendBlock(3, 200);  // a hole at 2
  // Blocks 0 and 1 are neighbours both logically and physically, so they share one extent; block 3
  // opens the second.
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list[1], 101u);
  // A hole reads as physical 0 without an error, while block 4, past the last extent, throws
  // below.
  EXPECT_EQ(list[2], 0u);
  EXPECT_EQ(list[3], 200u);
  EXPECT_FALSE(list.Dense());
  list.Append(Extent{2, 500, 1, false});  // fills the hole in order
  EXPECT_TRUE(list.Dense());
  // Get takes an extent's position, not a logical block. Physical 500 adjoins neither 101 nor 200,
  // so the filler stays an extent of its own between them.
  EXPECT_EQ(list.Get(1).physical, 500u);
  // The first two overlap mapped logical blocks; the third overlaps nothing and is refused for its
  // zero length.
  for (Extent e : {Extent{1, 9, 1, false}, Extent{0, 9, 5, false}, Extent{5, 9, 0, false}})
    EXPECT_EQ(fstest::Catch([&] { list.Append(e); }).Code(), resizer::kErrCorruptInode);
  EXPECT_EQ(fstest::Catch([&] { (void)list[4]; }).Code(), resizer::kErrCorruptInode);
  // Physical duplicates are not looked for.
  list.Append(Extent{10, 100, 1, false});
  // Three extents plus the one at logical 10, which also shows that the refused appends left
  // nothing behind.
  EXPECT_EQ(list.Count(), 4u);
}

// The geometry is set by hand because no superblock is read: 1024 / 4 bytes per address gives 256.
struct Processor1k : resizer::Ext2fsProcessor {
  Processor1k() {
    blockSize = 1024;
    addressesPerBlock = 256;
  }
};

TEST(ExtBlockMap, IndirectBlocksOfAFile) {
  Processor1k p;
  const uint64_t apb = 256;
  // Twelve blocks are mapped directly and the single indirect covers the next 256. Block 269 (13 +
  // 256) adds the double and its first child, so 3. A full double needs 1 + 1 + 256 = 258 blocks,
  // and one data block more adds a triple, a double and a single, giving 261.
  struct {
    uint64_t data, indirects;
  } cases[] = {{12, 0},
               {13, 1},
               {12 + apb, 1},
               {13 + apb, 3},
               {12 + apb + apb * apb, apb + 2},
               {13 + apb + apb * apb, apb + 5}};
  for (auto c : cases) EXPECT_EQ(p.BlocksWithIndirects(c.data), c.data + c.indirects) << c.data;
}

TEST(ExtBlockMap, LegacyBuilderLaysOutSingleAndDoubleIndirects) {
  Processor1k p;
  ExtentList list;
  const uint64_t n = 12 + 256 + 3;  // needs single, double and one first-level block
  list.Append(Extent{0, 1000, static_cast<uint32_t>(n), false});
  std::vector<uint8_t> inode(256, 0);
  const uint64_t blocks[] = {50, 51, 52};
  resizer::Ext2fsProcessor::LegacyIndirectsBuilder builder(&p, inode.data(), &list, true);
  ASSERT_EQ(builder.RequiredIndirects(), 3u);
  builder.Build(blocks, 3);
  // The block map starts at byte 40 of the inode, four bytes an entry. Entry 11, the last direct
  // one, is at 40 + 44 and maps 1000 + 11; entry 14, the triple indirect, stays 0 because 271
  // blocks end within the double.
  EXPECT_EQ(Common::LoadLe32(&inode[40]), 1000u);
  EXPECT_EQ(Common::LoadLe32(&inode[40 + 44]), 1011u);
  EXPECT_EQ(Common::LoadLe32(&inode[40 + 48]), 50u);  // single
  EXPECT_EQ(Common::LoadLe32(&inode[40 + 52]), 52u);  // double lists 51
  EXPECT_EQ(Common::LoadLe32(&inode[40 + 56]), 0u);
  // Two blocks for a file that needs three must throw.
  EXPECT_EQ(fstest::Catch([&] { builder.Build(blocks, 2); }).Code(), resizer::kErrInternal);
  // Logical block 0 is a hole here, and the constructor itself refuses the list before any Build.
  ExtentList sparse;
  sparse.Append(Extent{1, 7, 1, false});
  EXPECT_EQ(fstest::Catch([&] {
              resizer::Ext2fsProcessor::LegacyIndirectsBuilder b(&p, inode.data(), &sparse, true);
            }).Code(),
            resizer::kErrInternal);
}

TEST(CountMap, CountsOneAsABitAndWrapsSigned) {
  resizer::CountMap m;
  // Valid indexes are 0 to 9. Past them Get answers 0, but Add throws.
  m.Init(10);
  m.Add(3, 1);
  EXPECT_EQ(m.Get(3), 1);
  m.Add(3, -1);
  EXPECT_EQ(m.Get(3), 0);
  // Returning to 0 must also clear the index in the non-zero bitmap.
  EXPECT_FALSE(m.NonZero().Get(3));
  m.Add(4, 1);
  m.Add(4, 1);
  EXPECT_EQ(m.Get(4), 2);
  m.Add(5, -1);
  EXPECT_EQ(m.Get(5), -1);
  // Sums keep their 32-bit pattern: 0x80000000 plus 5 reads back as the negative number
  // 0x80000005, not clamped.
  m.Add(6, static_cast<int32_t>(0x80000000u));
  m.Add(6, 5);
  EXPECT_EQ(m.Get(6), static_cast<int32_t>(0x80000005u));
  EXPECT_EQ(m.Get(99), 0);
  EXPECT_EQ(fstest::Catch([&] { m.Add(10, 1); }).Code(), resizer::kErrInternal);
}

TEST(ExtChecksums, KnownValues) {
  // The length of 9 passed below leaves out the terminating zero.
  const char text[] = "123456789";
  // CRC-16/ARC's check value is 0xBB3D with initial value 0; ext starts at 0xFFFF (CRC-16/MODBUS:
  // 0x4B37).
  EXPECT_EQ(resizer::Crc16Update(0, text, 9), 0xBB3D);
  EXPECT_EQ(resizer::Crc16Update(0xFFFF, text, 9), 0x4B37);
  // CRC-32/MPEG-2: polynomial 0x04C11DB7, initial all ones, no final inversion.
  EXPECT_EQ(resizer::Crc32BeUpdate(0xFFFFFFFFu, text, 9), 0x0376E6E7u);
}

}  // namespace

namespace {

TEST(ExtExtentTree, BlocksNeededForExtents) {
  // The root holds 4 entries and a node (blockSize - 12) / 12: 340 for 4096 bytes, 84 for 1024. So
  // 1360 extents fill 4 leaves under the root, while 1361 need 5 leaves and an index node, 6
  // blocks at depth 2.
  struct {
    uint64_t extents;
    uint32_t blockSize;
    uint64_t blocks;
    uint32_t depth;
  } cases[] = {{4, 4096, 0, 0},    {5, 4096, 1, 1},     {340, 4096, 1, 1},  {500, 4096, 2, 1},
               {2000, 4096, 7, 2}, {1024, 1024, 14, 2}, {1360, 4096, 4, 1}, {1361, 4096, 6, 2}};
  for (auto c : cases) {
    // Starting at 9 shows that the depth is written even when it is 0.
    uint32_t depth = 9;
    EXPECT_EQ(resizer::ExtentTreeBlocks(c.extents, c.blockSize, &depth), c.blocks) << c.extents;
    EXPECT_EQ(depth, c.depth) << c.extents;
  }
}

// Records the nodes the builder writes instead of writing them.
class RecordingBuilder : public resizer::Ext4fsProcessor::ExtentsIndirectsBuilder {
 public:
  using ExtentsIndirectsBuilder::ExtentsIndirectsBuilder;
  // The copy length is fixed, so this recorder fits only processors with 4096-byte blocks.
  void ProcessBlock(uint64_t block, const uint8_t* data) override {
    nodes[block].assign(data, data + 4096);
  }
  std::map<uint64_t, std::vector<uint8_t>> nodes;
};

// 2000 extents with 4096-byte blocks: one index node in the first given
// block, six leaves after it in logical order, the root naming the index.
TEST(ExtExtentTree, BuildWritesLevelByLevel) {
  resizer::Ext4fsProcessor p;
  p.blockSize = 4096;
  p.features = resizer::kExtExtents;
  resizer::ExtentList list;
  // Gaps in both the logical and the physical numbers keep neighbours from merging, so the list
  // really holds 2000 extents.
  for (uint64_t k = 0; k < 2000; ++k) list.Append(Extent{k * 2, 10000 + k * 3, 1, k == 7});
  std::vector<uint8_t> inode(256, 0);
  Common::StoreLe32(inode.data() + 32, 0x80000);
  RecordingBuilder b(&p, inode.data(), &list, false);
  ASSERT_EQ(b.RequiredIndirects(), 7u);
  const uint64_t blocks[] = {500, 501, 502, 503, 504, 505, 506};
  b.Build(blocks, 7);
  const uint8_t* root = inode.data() + 40;
  EXPECT_EQ(Common::LoadLe16(root), 0xF30A);
  EXPECT_EQ(Common::LoadLe16(root + 2), 1u);  // one entry
  EXPECT_EQ(Common::LoadLe16(root + 6), 2u);  // depth
  // The first entry follows the 12-byte header, and its child block number is 4 bytes into it.
  EXPECT_EQ(Common::LoadLe32(root + 16), 500u);
  const std::vector<uint8_t>& index = b.nodes.at(500);
  EXPECT_EQ(Common::LoadLe16(index.data() + 2), 6u);
  EXPECT_EQ(Common::LoadLe16(index.data() + 6), 1u);
  // Runs on across the leaves, so the final count shows that no extent was lost or written twice.
  uint64_t k = 0;
  for (uint64_t leaf = 0; leaf < 6; ++leaf) {
    EXPECT_EQ(Common::LoadLe32(index.data() + 12 + 12 * leaf + 4), 501 + leaf);
    const std::vector<uint8_t>& node = b.nodes.at(501 + leaf);
    EXPECT_EQ(Common::LoadLe16(node.data() + 6), 0u);
    for (uint32_t e = 0; e < Common::LoadLe16(node.data() + 2); ++e, ++k) {
      const uint8_t* x = node.data() + 12 + 12 * e;
      EXPECT_EQ(Common::LoadLe32(x), k * 2);
      EXPECT_EQ(Common::LoadLe32(x + 8), 10000 + k * 3);
      // An uninitialised extent is stored with 32768 added to its length, so one block becomes
      // 32769.
      EXPECT_EQ(Common::LoadLe16(x + 4), k == 7 ? 32769u : 1u);
    }
  }
  EXPECT_EQ(k, 2000u);
  // An uninitialised extent of 32768 blocks cannot be stored.
  resizer::ExtentList tooLong;
  // With the mark added the length would be 65536, which its 16-bit field cannot hold.
  tooLong.Append(Extent{0, 100, 32768, true});
  // One extent fits the root, so no blocks are needed and the error comes from the extent's
  // length.
  RecordingBuilder c(&p, inode.data(), &tooLong, true);
  EXPECT_EQ(fstest::Catch([&] { c.Build(nullptr, 0); }).Code(), 0x70001u);
}

}  // namespace
