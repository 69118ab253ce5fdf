// The geometry of new and copied ext volumes.
#include "ext_test_support.h"
#include "fs/framework/fs_errors.h"

namespace {

// A disk of a given size that is never read or written.
class SizedDisk : public Fdisk::SimpleDisk {
 public:
  SizedDisk(int32_t ss, uint64_t bytes) {
    sectorSize = ss;
    // A size in bytes becomes a count of whole sectors; a remainder smaller than one sector is
    // dropped.
    size = bytes / static_cast<uint64_t>(ss);
  }
  // Each transfer returns an error, so planning has to work from the disk's size alone and can't
  // depend on sector contents.
  Common::Error IoOp(int32_t, uint64_t, void*, uint64_t) override {
    return Common::Error(0x40001, u"unexpected transfer", OV_PLACE("IoOp"));
  }
};

// Places a new processor of type P over the whole disk and plans it with no source volume. The
// outcome goes to `error`, and the processor is returned even when planning failed, so callers
// check `error` before they trust its fields.
template <typename P>
std::unique_ptr<P> Planned(SizedDisk* disk, resizer::TargetParameters* target,
                           Common::Error* error) {
  auto p = std::make_unique<P>();
  p->SetPlacement(disk, disk->sectorSize, 0, disk->size, nullptr, 0);
  *error = fstest::Catch([&] { p->CalculateParameters(target, nullptr); });
  return p;
}

TEST(ExtParameters, NewVolumeGeometry) {
  struct Case {
    uint64_t bytes;
    // 0 leaves the block size to the processor, which picks 1024 for 300 MiB and 4096 for 1 GiB;
    // 16 sectors of 512 bytes ask for 8192.
    int32_t sectorsPerBlock;
    // One bitmap block has 8 bits per byte, hence 8 * 1024 = 8192 and 8 * 4096 = 32768 blocks per
    // group. 8 * 8192 = 65536 would overflow 16 bits, so the last case expects 0xFFF8, the largest
    // multiple of 8 that fits.
    uint32_t blockSize, firstDataBlock, blocksPerGroup;
  } cases[] = {
      {300ull << 20, 0, 1024, 1, 8192},
      {1ull << 30, 0, 4096, 0, 32768},
      {1ull << 30, 16, 8192, 0, 0xFFF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    SizedDisk disk(512, c.bytes);
    resizer::TargetParameters t;
    t.sectorsPerBlock = c.sectorsPerBlock;
    Common::Error e;
    auto p = Planned<resizer::Ext3fsProcessor>(&disk, &t, &e);
    ASSERT_FALSE(e) << fstest::Text(e);
    EXPECT_EQ(p->blockSize, c.blockSize);
    EXPECT_EQ(p->firstDataBlock, c.firstDataBlock);
    EXPECT_EQ(p->blocksPerGroup, c.blocksPerGroup);
    EXPECT_LE(p->size, disk.size);
    EXPECT_EQ(p->inodeCount, p->groupCount * p->inodesPerGroup);
    // Inodes 1 to 10 are reserved by the ext format; a new volume has one more in use.
    EXPECT_EQ(p->freeInodes, p->inodeCount - 11);
    EXPECT_EQ(p->inodeSize, 256u);
  }
}

TEST(ExtParameters, RefusedBlockSizes) {
  // With 512-byte sectors these ask for blocks of 512 and 16384 bytes, on either side of the 1024
  // to 8192 that the geometry test accepts.
  for (int32_t spb : {1, 32}) {
    SizedDisk disk(512, 64 << 20);
    resizer::TargetParameters t;
    t.sectorsPerBlock = spb;
    Common::Error e;
    Planned<resizer::Ext2fsProcessor>(&disk, &t, &e);
    EXPECT_EQ(fstest::Text(e), "Formatting is unavailable.");
  }
}

TEST(ExtParameters, JournalGrowsWithTheVolume) {
  struct Case {
    uint64_t bytes;
    // Counted in file system blocks, not bytes.
    uint32_t journal;
  } cases[] = {{16ull << 20, 1024}, {200ull << 20, 4096}, {2ull << 30, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    SizedDisk disk(512, c.bytes);
    resizer::TargetParameters t;
    Common::Error e;
    auto p = Planned<resizer::Ext3fsProcessor>(&disk, &t, &e);
    ASSERT_FALSE(e) << fstest::Text(e);
    EXPECT_EQ(p->journalDataBlocks, c.journal);
    // The index counts from zero: the ext journal is inode 8.
    EXPECT_EQ(p->journalInodeIndex, 7u);
  }
  SizedDisk disk(512, 16 << 20);
  resizer::TargetParameters t;
  Common::Error e;
  EXPECT_EQ(Planned<resizer::Ext2fsProcessor>(&disk, &t, &e)->journalDataBlocks, 0u);
}

TEST(ExtParameters, MinimalVolumeHasNoFreeBlocks) {
  SizedDisk disk(512, 64 << 20);
  resizer::TargetParameters t;
  t.minimalSize = 1;
  Common::Error e;
  auto p = Planned<resizer::Ext3fsProcessor>(&disk, &t, &e);
  ASSERT_FALSE(e) << fstest::Text(e);
  EXPECT_EQ(p->freeBlocks, 0u);
  EXPECT_EQ(p->groupCount, 1u);
  // Less than one full group of 1 KiB blocks, although the disk has 64 MiB: the size follows from
  // the contents, not from the disk.
  EXPECT_LT(p->blockCount, 8192u);
}

TEST(ExtParameters, CopyOfACheckedVolumeKeepsItsContents) {
  fstest::ScratchDir dir;
  exttest::MakeTree(dir.File("tree"));
  ASSERT_TRUE(exttest::MakeImage(dir.File("s.img"), "-t ext3 -b 1024", dir.File("tree"), "16M"));
  exttest::Opened source = exttest::Open(dir.File("s.img"));
  ASSERT_FALSE(source.error);
  source.processor->ReadControlStructures(0, nullptr);
  resizer::Ext2fsProcessor* S = source.Ext();
  // The 16 MiB ext3 source is planned once larger as ext2 (6) and once smaller as ext3 (5).
  for (auto [type, bytes] : {std::pair{6, 32ull << 20}, std::pair{5, 12ull << 20}}) {
    SCOPED_TRACE(type);
    SizedDisk disk(512, bytes);
    std::unique_ptr<resizer::Ext2fsProcessor> d;
    if (type == 6) d = std::make_unique<resizer::Ext2fsProcessor>();
    if (type == 5) d = std::make_unique<resizer::Ext3fsProcessor>();
    d->SetPlacement(&disk, 512, 0, disk.size, nullptr, 0);
    resizer::TargetParameters t;
    Common::Error e = fstest::Catch([&] { d->CalculateParameters(&t, S); });
    ASSERT_FALSE(e) << fstest::Text(e);
    EXPECT_EQ(d->blockSize, S->blockSize);
    EXPECT_EQ(d->fileCount, S->fileCount);
    EXPECT_EQ(std::memcmp(d->volumeId, S->volumeId, 16), 0);
    // The number of inodes in use must carry over while the total may change: with 100 in use, a
    // target of 4096 inodes has 3996 free.
    EXPECT_EQ(d->freeInodes, d->inodeCount - (S->inodeCount - S->freeInodes));
    // An ext2 copy of an ext3 volume leaves the journal's blocks out.
    if (type == 6) {
      EXPECT_EQ(d->usedDataBlocks, S->usedDataBlocks - S->journalTotalBlocks);
    }
  }
  // Too small for the data.
  SizedDisk tiny(512, 1 << 20);
  resizer::Ext3fsProcessor d;
  d.SetPlacement(&tiny, 512, 0, tiny.size, nullptr, 0);
  resizer::TargetParameters t;
  EXPECT_EQ(fstest::Catch([&] { d.CalculateParameters(&t, S); }).Code(),
            resizer::kErrResizeImpossible);
}

}  // namespace
