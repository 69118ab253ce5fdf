// The write queue, the used-block copy of processors that cannot resize,
// the recognise-only base, page-file names and label conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/no_resize_fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/write_queue.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

// A file system of 4-sector blocks whose blocks b with b % 3 == 1 are free.
class PatternFs : public NoResizeFSProcessor {
 public:
  explicit PatternFs(int32_t type = kFsXFS) : type_(type) {}
  int32_t GetType() override { return type_; }
  void ReadSuperblock() override {
    // A block is 2048 bytes whatever the sector size: 4 sectors of 512 bytes, 2 of 1024. Sectors
    // must not be larger than a block, as the next line divides by the result.
    sectorsPerBlock = static_cast<uint32_t>(4 * 512 / sectorSize);
    blockCount = size / sectorsPerBlock;
  }
  // Nothing is read from the disk: the used blocks follow from their numbers alone in GetBitmap.
  void ReadControlStructures(int32_t, const PartitionInformation*) override {}
  // A set bit means a used block. Of 100 blocks, 1, 4, ... 97 are free, which leaves 67 to copy.
  void GetBitmap(Bitmap* used) override {
    used->Init(blockCount);
    for (uint64_t b = 0; b < blockCount; ++b) used->Set(b, b % 3 != 1);
  }

 private:
  int32_t type_;
};

// Each sector holds one repeated byte, 7 more than the sector before it, modulo 256, so a value
// returns only after 256 sectors and a block copied from a nearby wrong place shows. The salt
// tells two disks apart at the same sector.
void Fill(fstest::MemoryDisk& d, uint8_t salt) {
  for (size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<uint8_t>(i / 512 * 7 + salt);
}

TEST(WriteQueue, SlotsSplitTheBufferAndOneDiskWritesAtOnce) {
  fstest::MemoryDisk a(512, 100), b(512, 100);
  PatternFs dest;
  dest.SetPlacement(&a, 0, 0, 100, nullptr, 0);
  RawBuffer data;
  data.Allocate(10 * 512, 512);
  uint64_t list[10];
  {
    // The scope ends this queue before the next one takes over the same list and buffer.
    WriteQueue q(list, 10, data.Data(), &dest, &b, 1);
    ASSERT_TRUE(q.Queued());
    // Ten sectors over four slots give 2 each, and the 2 left over go to the last slots. The slots
    // start at 0, 2, 4 and 7, hence the offset 7 checked for slot 3.
    const uint64_t want[] = {2, 2, 3, 3};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(q.SlotAt(i).capacity, want[i]);
    EXPECT_EQ(q.SlotAt(3).list, list + 7);
    EXPECT_EQ(q.SlotAt(3).data, data.Data() + 7 * 512);
  }
  // Source and target are now both disk a, so there is no queue and a single buffer is enough.
  WriteQueue same(list, 10, data.Data(), &dest, &a, 1);
  EXPECT_FALSE(same.Queued());
  EXPECT_EQ(WriteQueue::BuffersCount(&dest, &a), 1u);
  WriteQueue::Slot& slot = same.Current();
  slot.list[0] = 42;
  same.Write(1);
  ASSERT_EQ(a.transfers.size(), 1u);  // written before Write returned
  EXPECT_EQ(a.transfers[0].first, 42u);
}

TEST(NoResizeCopy, UsedBlocksKeepTheirNumbers) {
  // The last two cases overlap on one disk. 400->200 moves down; 200->208 moves up by two blocks,
  // so block 0 lands on source block 2, which is used and must be read before it is overwritten.
  struct Case {
    bool sameDisk;
    uint64_t sourceStart, destStart;
  } cases[] = {{false, 0, 0}, {false, 16, 400}, {true, 0, 600}, {true, 400, 200}, {true, 200, 208}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sameDisk) + " " + std::to_string(c.sourceStart) + "->" +
                 std::to_string(c.destStart));
    fstest::MemoryDisk one(512, 1200), other(512, 1200);
    Fill(one, 1);
    Fill(other, 2);
    // Taken before the copy, because a move on one disk may overwrite its own source.
    const std::vector<uint8_t> original = one.bytes;
    fstest::MemoryDisk& destDisk = c.sameDisk ? one : other;
    const std::vector<uint8_t> destBefore = destDisk.bytes;
    PatternFs source;
    source.SetPlacement(&one, 0, c.sourceStart, 400, nullptr, 0);
    source.ReadSuperblock();
    PatternFs dest;
    dest.SetPlacement(&destDisk, 0, c.destStart, 400, nullptr, 0);
    TargetParameters target;
    ASSERT_FALSE(fstest::Catch([&] {
      dest.CalculateParameters(&target, &source);
      dest.Resize(&source);
    }));
    EXPECT_EQ(dest.writtenSectors, 67u * 4);  // blocks 0..99 minus the 33 free ones
    for (uint64_t b = 0; b < 100; ++b) {
      const size_t at = (c.destStart + b * 4) * 512;
      if (b % 3 != 1) {
        ASSERT_EQ(std::memcmp(&destDisk.bytes[at], &original[(c.sourceStart + b * 4) * 512], 2048),
                  0)
            << b;
      } else if (!c.sameDisk) {
        // A free block keeps the target's old bytes; the differing salts would reveal one copied
        // by mistake.
        ASSERT_EQ(std::memcmp(&destDisk.bytes[at], &destBefore[at], 2048), 0) << b;
      }
    }
  }
}

TEST(NoResizeCopy, RefusalsAndSectorSizeConversion) {
  fstest::MemoryDisk a(512, 400), b(512, 200), big(4096, 100);
  PatternFs source;
  source.SetPlacement(&a, 0, 0, 400, nullptr, 0);
  source.ReadSuperblock();
  // The target has room for 50 blocks, but the source numbers its blocks up to 99 and they cannot
  // be renumbered.
  PatternFs smaller;
  smaller.SetPlacement(&b, 0, 0, 200, nullptr, 0);
  EXPECT_EQ(fstest::Catch([&] { smaller.CalculateParameters(nullptr, &source); }).Code(),
            kErrResizeImpossible);
  // Same disk, place and size as the source, so only the type can cause the refusal.
  PatternFs otherType(kFsReFS);
  otherType.SetPlacement(&a, 0, 0, 400, nullptr, 0);
  EXPECT_EQ(fstest::Catch([&] { otherType.CalculateParameters(nullptr, &source); }).Code(),
            kErrResizeImpossible);
  // Without a source the request is for a new file system, which gets the format error instead of
  // the resize one.
  EXPECT_EQ(fstest::Catch([&] { otherType.CalculateParameters(nullptr, nullptr); }).Code(),
            kErrFormatImpossible);
  EXPECT_EQ(fstest::Catch([&] { otherType.Format(); }).Code(), kErrFormatImpossible);
  // 2048-byte blocks do not fit 4096-byte sectors.
  PatternFs wide;
  // The disk holds 409600 bytes, twice the source's 204800, so room in bytes is not what is
  // lacking.
  wide.SetPlacement(&big, 0, 0, 100, nullptr, 0);
  EXPECT_EQ(fstest::Catch([&] { wide.CalculateParameters(nullptr, &source); }).Code(),
            kErrResizeImpossible);
  // A request for another block size is refused.
  PatternFs same;
  same.SetPlacement(&b, 0, 0, 200, nullptr, 0);
  TargetParameters target;
  target.sectorsPerBlock = 8;
  EXPECT_EQ(fstest::Catch([&] { same.CalculateParameters(&target, &source); }).Code(),
            kErrResizeImpossible);
}

TEST(SharedTables, PagefileNames) {
  EXPECT_TRUE(IsPagefileNameW(u"pagefile.sys", true));
  EXPECT_TRUE(IsPagefileNameW(u"HiberFil.Sys", true));
  // The flag decides whether this name counts; the two names below match without it.
  EXPECT_FALSE(IsPagefileNameW(u"pagefile.sys", false));
  EXPECT_TRUE(IsPagefileNameW(u"win386.swp", false));
  EXPECT_TRUE(IsPagefileNameW(u"VMMHIBER.W9X", false));
  EXPECT_FALSE(IsPagefileNameW(u"PAGEFILE.SYSX", true));  // 13 characters
  // A letter outside ASCII is not folded to its plain form.
  EXPECT_FALSE(IsPagefileNameW(u"p\u00e4gefile.sys", true));
  EXPECT_TRUE(IsPagefileName("DOS DATA.SF", true));
  EXPECT_FALSE(IsPagefileName("", true));
}

TEST(SharedTables, LabelsAreCutAtCharacterBoundaries) {
  char16_t label[kLabelUnits];
  const std::string longText(300, 'x');
  LabelFromUTF8(label, longText.data(), longText.size());
  // The 300 letters are cut to 255 units with a terminator after them, which this string
  // constructor relies on.
  EXPECT_EQ(std::u16string(label).size(), 255u);
  LabelFromUTF8(label, "Dat\xC3\xA4", 5);
  EXPECT_EQ(std::u16string(label), u"Dat\u00e4");
  char field[5];
  LabelToUTF8(field, label, 4);  // "Dat" and half of the two-byte character
  EXPECT_EQ(std::string(field, 4), std::string("Dat\0", 4));
  // Five bytes fit the text exactly and leave no room for a terminator, so the field is compared
  // by length.
  LabelToUTF8(field, label, 5);
  EXPECT_EQ(std::string(field, 5), "Dat\xC3\xA4");
}

}  // namespace
}  // namespace resizer
