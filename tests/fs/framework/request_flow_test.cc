// The request entry point's fixed order beyond detection: loading a saved
// description, labels, the fix-up after a restore, missing disks, the flush
// of every disk written before success, and the new-handler around a request.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/request.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

PartitionInformation Describe(fstest::MemoryDisk& disk) {
  PartitionInformation v;
  v.disk = &disk;
  v.size = disk.size;
  v.allowedTypes = kAllTypes;
  EXPECT_FALSE(DetectFileSystem(v));
  return v;
}

// A destination that fills `disk`.
PartitionInformation WholeDisk(fstest::MemoryDisk& disk) {
  PartitionInformation out;
  out.disk = &disk;
  out.sectorSize = 512;
  out.size = disk.size;
  return out;
}

// A FAT-like boot sector: recognised as FAT12/16.
void WriteBootSector(fstest::MemoryDisk& disk) {
  uint8_t* b = disk.bytes.data();
  const uint8_t boot[] = {0xEB, 0x3C, 0x90, 'm',  'k',  'f',  's',  '.',  'f',  'a', 't',
                          0x00, 0x02, 0x04, 0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x20};
  std::memcpy(b, boot, sizeof boot);
  b[21] = 0xF8;  // the media byte, which each FAT's first entry repeats
  b[22] = 8;
  b[510] = 0x55;
  b[511] = 0xAA;
  for (int copy = 0; copy < 2; ++copy) {
    uint8_t* fat = b + (4 + 8 * copy) * 512;
    fat[0] = 0xF8;
    fat[1] = fat[2] = 0xFF;  // FAT12: entries 0 and 1
  }
}

TEST(RequestFlow, LoadingASavedDescription) {
  fstest::MemoryDisk disk(512, 8192);
  WriteBootSector(disk);
  PartitionInformation saved = Describe(disk);
  ASSERT_EQ(saved.type, kFsFAT16);
  // A raw destination loads the source as raw data whatever its type.
  fstest::MemoryDisk dest(512, 8192);
  PartitionInformation out = WholeDisk(dest);
  TargetParameters target;
  target.keepBootGeometry = 1;
  EXPECT_FALSE(RunRequest(kLoadSource | kCreateDestination | kCopyToDestination, &target, &saved,
                          &out, nullptr));
  EXPECT_EQ(dest.bytes, disk.bytes);
  EXPECT_EQ(out.type, kFsFAT16);  // the copy is still described as what it is
  // A description that holds an error cannot be loaded for its own type.
  saved.error = InvalidFileSystem(OV_PLACE("t"));
  target.destinationType = kFsFAT16;
  EXPECT_EQ(RunRequest(kLoadSource | kCreateDestination, &target, &saved, &out, nullptr).Code(),
            kErrResizeImpossible);
}

TEST(RequestFlow, LabelsFixUpAndMissingDisks) {
  fstest::MemoryDisk disk(512, 8192);
  WriteBootSector(disk);
  PartitionInformation v = Describe(disk);
  TargetParameters target;
  bool modified = false;
  PartitionInformation out = v;
  // A label request without a label or dirty flag leaves the FAT volume alone.
  EXPECT_EQ(RunRequest(kDetectSource | kSetLabel, &target, &v, &out, &modified).Code(), 0u);
  EXPECT_FALSE(modified);

  // The raw processor's fix-up gives a restored boot sector its new place:
  // a copy that keeps the boot sector as it is, then the fix-up.
  PartitionInformation fat = Describe(disk);
  PartitionInformation destination;
  fstest::MemoryDisk restored(512, 20000);
  destination.disk = &restored;
  destination.sectorSize = 512;
  destination.start = 100;
  destination.size = 8192;
  target.keepBootGeometry = 1;  // the copy leaves the boot sector alone
  ASSERT_FALSE(RunRequest(kDetectSource | kCreateDestination | kCopyToDestination, &target, &fat,
                          &destination, nullptr));
  EXPECT_EQ(Common::LoadLe32(restored.bytes.data() + 100 * 512 + 28), 0u);
  // Loading that description as raw and fixing it up after the restore.
  target.keepBootGeometry = 0;
  target.destinationType = kFsNone;
  ASSERT_FALSE(
      RunRequest(kLoadSource | kFixSourceAfterRestore, &target, &destination, nullptr, nullptr));
  EXPECT_EQ(Common::LoadLe32(restored.bytes.data() + 100 * 512 + 28), 100u);

  PartitionInformation noDisk;
  noDisk.size = 10;
  EXPECT_EQ(fstest::Text(RunRequest(kDetectSource, nullptr, &noDisk, nullptr, nullptr)),
            "Internal error: source drive not specified");
  out = PartitionInformation{};
  out.size = 10;
  out.sectorSize = 512;
  target.destinationType = kFsNone;
  EXPECT_EQ(fstest::Text(RunRequest(kDetectSource | kCreateDestination | kCopyToDestination,
                                    &target, &v, &out, nullptr)),
            "Internal error: destination drive not specified");
}

// A disk in memory that counts its flushes, notes how many transfers came
// before the last one, and can refuse them.
class FlushingDisk : public fstest::MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  Common::Error Flush() override {
    ++flushes;
    transfersAtFlush = transfers.size();
    if (refuse) return MakeFileError(kFileWriteError, OV_PLACE("FlushingDisk::Flush"));
    return Common::NoError();
  }
  int flushes = 0;
  size_t transfersAtFlush = 0;
  bool refuse = false;
};

// A request reports success only once what it wrote is flushed to the disk
// (native tools flush before they exit; without it a success could come
// before the volume reaches the medium): after the last write, once, and a
// disk it only read is not flushed. A refused flush fails the request.
TEST(RequestFlow, WrittenDisksAreFlushedBeforeSuccess) {
  FlushingDisk source(512, 8192);
  WriteBootSector(source);
  PartitionInformation saved = Describe(source);
  FlushingDisk dest(512, 8192);
  PartitionInformation out = WholeDisk(dest);
  TargetParameters target;
  target.keepBootGeometry = 1;
  const uint32_t copy = kLoadSource | kCreateDestination | kCopyToDestination;
  ASSERT_FALSE(RunRequest(copy, &target, &saved, &out, nullptr));
  EXPECT_EQ(dest.bytes, source.bytes);
  EXPECT_EQ(dest.flushes, 1);
  EXPECT_EQ(dest.transfersAtFlush, dest.transfers.size());
  EXPECT_EQ(source.flushes, 0);

  dest.refuse = true;
  const Common::Error refused = RunRequest(copy, &target, &saved, &out, nullptr);
  EXPECT_EQ(refused.Code(), kErrWrite);
  EXPECT_EQ(dest.flushes, 2);

  // A move on one disk into a range that overlaps its own has changed the
  // source once its flush is refused: the request says so.
  FlushingDisk one(512, 8192 + 100);
  WriteBootSector(one);
  PartitionInformation here;
  here.disk = &one;
  here.size = 8192;
  here.allowedTypes = kAllTypes;
  ASSERT_FALSE(DetectFileSystem(here));
  PartitionInformation moved = WholeDisk(one);
  moved.start = 100;
  moved.size = 8192;
  one.refuse = true;
  bool modified = false;
  EXPECT_EQ(RunRequest(copy, &target, &here, &moved, &modified).Code(), kErrWrite);
  EXPECT_TRUE(modified);
}

TEST(RequestFlow, TheNewHandlerIsRestoredAfterAFailedRequest) {
  const std::new_handler before = std::get_new_handler();
  PartitionInformation empty;
  fstest::MemoryDisk disk(512, 4);
  empty.disk = &disk;
  EXPECT_EQ(DetectFileSystem(empty).Code(), kErrInvalidPartitionSize);
  EXPECT_EQ(std::get_new_handler(), before);
}

}  // namespace
}  // namespace resizer
