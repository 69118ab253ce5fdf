// The file-backed disk: bounds, identity for "same disk", and the
// fault-injecting disk the copy tests rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/framework/file_disk.h"
#include "fs_test_support.h"
#include "fsproc/fault_disk.h"

namespace {

using Fdisk::FileDisk;

// An open that reports an error fails the test through EXPECT but does not end it, so a caller may
// still get a null disk back.
std::unique_ptr<FileDisk> OpenDisk(const std::string& path, int32_t ss, bool writable = true) {
  Common::Error error;
  auto disk = FileDisk::Open(path, ss, writable, &error);
  EXPECT_FALSE(error);
  return disk;
}

TEST(FileDisk, SizeInWholeSectorsAndTransfersOutsideAreRefusedWithNothingWritten) {
  fstest::ScratchDir dir;
  const std::string img = dir.File("d.img");
  // The 100 bytes past the tenth sector make no whole sector: 41060 / 4096 gives 10, and sectors 0
  // to 9 can be addressed.
  fstest::WriteRandomFile(img, 10 * 4096 + 100, 1);
  const std::string before = fstest::Sha256(img, 0, 10 * 4096 + 100);
  auto disk = OpenDisk(img, 4096);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->GetSize(), 10u);
  EXPECT_EQ(disk->GetSectorSize(), 4096);
  std::vector<uint8_t> buf(3 * 4096, 0xAB);
  // Sectors 8 and 9 exist but 10 does not. The transfer is refused as a whole, and the hash taken
  // below shows that not even the two that fit were written.
  EXPECT_EQ(disk->IoOp(Fdisk::SimpleDisk::kWrite, 8, buf.data(), 3).Code(), kFileDiskFull);
  // A start past the end is refused even when no sectors are asked for.
  EXPECT_EQ(disk->IoOp(Fdisk::SimpleDisk::kRead, 11, buf.data(), 0).Code(), kFileEndOfFile);
  // The end of this range wraps: 2^64 - 1 plus 2 is 1, so a bounds check that adds first and count
  // would let it through.
  EXPECT_EQ(disk->IoOp(Fdisk::SimpleDisk::kRead, ~uint64_t{0}, buf.data(), 2).Code(),
            kFileEndOfFile);
  EXPECT_EQ(fstest::Sha256(img, 0, 10 * 4096 + 100), before);
  // 7 + 3 is exactly 10, the last place where three sectors fit.
  EXPECT_FALSE(disk->IoOp(Fdisk::SimpleDisk::kWrite, 7, buf.data(), 3));
  std::vector<uint8_t> back(3 * 4096);
  EXPECT_FALSE(disk->IoOp(Fdisk::SimpleDisk::kRead, 7, back.data(), 3));
  EXPECT_EQ(back, buf);

  auto readOnly = OpenDisk(img, 512, false);
  EXPECT_EQ(readOnly->IoOp(Fdisk::SimpleDisk::kWrite, 0, buf.data(), 1).Code(), kFileReadOnly);
  Common::Error error;
  EXPECT_FALSE(FileDisk::Open(img, 1000, false, &error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(FileDisk::Open(dir.File("missing"), 512, false, &error));
}

TEST(FileDisk, TwoOpensOfOneImageAreOneDiskAndOtherFilesAreNot) {
  fstest::ScratchDir dir;
  fstest::WriteRandomFile(dir.File("a"), 8192, 1);
  fstest::WriteRandomFile(dir.File("b"), 8192, 2);
  auto a1 = OpenDisk(dir.File("a"), 512);
  // Sector size and write access differ from the first open on purpose: neither may affect
  // identity.
  auto a2 = OpenDisk(dir.File("a"), 4096, false);
  auto b = OpenDisk(dir.File("b"), 512);
  EXPECT_TRUE(Fdisk::SameDisk(a1.get(), a2.get()));
  EXPECT_FALSE(Fdisk::SameDisk(a1.get(), b.get()));
  fsproc::FaultDisk wrapped(a1.get(), {});
  // A wrapper has to answer for the disk beneath it, or a copy through it would not be seen as in
  // place.
  EXPECT_TRUE(Fdisk::SameDisk(&wrapped, a2.get()));
  // Disks without an identity of their own are only themselves.
  fstest::MemoryDisk m1(512, 4), m2(512, 4);
  EXPECT_TRUE(Fdisk::SameDisk(&m1, &m1));
  EXPECT_FALSE(Fdisk::SameDisk(&m1, &m2));
  EXPECT_FALSE(Fdisk::SameDisk(&m1, nullptr));
  EXPECT_EQ(m1.GetGeometry()->highestHead + 1, 16);
  EXPECT_EQ(m1.GetGeometry()->sectorsPerTrack, 63);
}

TEST(FaultDisk, FailsAtTheSectorAfterWritingWhatPrecedesItAndRaisesCancel) {
  fstest::MemoryDisk inner(512, 64);
  bool cancel = false;
  fsproc::Faults faults;
  faults.failWriteAt = 10;
  faults.shortWriteAt = 40;
  faults.failReadAt = 60;
  faults.cancelAfterWrites = 3;
  faults.cancelFlag = &cancel;
  fsproc::FaultDisk disk(&inner, faults);
  std::vector<uint8_t> buf(16 * 512, 0x11);
  // The write covers sectors 4 to 11 and fails at 10, so 4 to 9 reach the inner disk and 10 keeps
  // its initial zero.
  EXPECT_EQ(disk.IoOp(Fdisk::SimpleDisk::kWrite, 4, buf.data(), 8).Code(), kFileWriteError);
  EXPECT_EQ(inner.bytes[9 * 512], 0x11);
  EXPECT_EQ(inner.bytes[10 * 512], 0x00);
  EXPECT_EQ(disk.IoOp(Fdisk::SimpleDisk::kWrite, 36, buf.data(), 8).Code(), kFileDiskFull);
  EXPECT_EQ(disk.IoOp(Fdisk::SimpleDisk::kRead, 56, buf.data(), 8).Code(), kFileReadError);
  // Two writes and one read have run by now, so reads do not count towards the three. The next
  // write raises the flag, which means the two failed writes did count.
  EXPECT_FALSE(cancel);
  EXPECT_FALSE(disk.IoOp(Fdisk::SimpleDisk::kWrite, 20, buf.data(), 1));
  EXPECT_TRUE(cancel);
}

}  // namespace
