// Clearing a range of a disk: the image file's hole, the default that
// writes zeros, and the fault-injecting disk that keeps its faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/framework/file_disk.h"
#include "fs_test_support.h"
#include "fsproc/fault_disk.h"

namespace {

using Fdisk::SimpleDisk;

// Every sector of `disk` read back: true where it is all zeros.
std::vector<bool> ZeroSectorsOf(SimpleDisk& disk) {
  std::vector<bool> zero;
  std::vector<uint8_t> sector(512);
  for (uint64_t s = 0; s < disk.GetSize(); ++s) {
    EXPECT_FALSE(disk.IoOp(SimpleDisk::kRead, s, sector.data(), 1));
    zero.push_back(std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; }));
  }
  return zero;
}

void FillDisk(SimpleDisk& disk) {
  std::vector<uint8_t> bytes(disk.GetSize() * 512, 0x5A);
  ASSERT_FALSE(disk.IoOp(SimpleDisk::kWrite, 0, bytes.data(), disk.GetSize()));
}

void ExpectZeroedExactly(SimpleDisk& disk, uint64_t first, uint64_t count) {
  const std::vector<bool> zero = ZeroSectorsOf(disk);
  for (uint64_t s = 0; s < zero.size(); ++s)
    EXPECT_EQ(zero[s], s >= first && s < first + count) << s;
}

TEST(ZeroSectors, ImageFileAndDefaultClearOnlyTheRange) {
  fstest::ScratchDir dir;
  const std::string path = dir.File("disk.img");
  fstest::Run("truncate -s 32K '" + path + "'");
  Common::Error error;
  auto file = Fdisk::FileDisk::Open(path, 512, true, &error);
  ASSERT_TRUE(file);
  fstest::MemoryDisk memory(512, 64);
  for (SimpleDisk* disk :
       {static_cast<SimpleDisk*>(file.get()), static_cast<SimpleDisk*>(&memory)}) {
    FillDisk(*disk);
    ASSERT_FALSE(disk->ZeroSectors(8, 17));
    ExpectZeroedExactly(*disk, 8, 17);
    // Past the end: refused, nothing cleared.
    EXPECT_TRUE(disk->ZeroSectors(60, 8));
    ExpectZeroedExactly(*disk, 8, 17);
  }
  EXPECT_EQ(fstest::Run("stat -c %s '" + path + "'").out, "32768\n");
  auto readOnly = Fdisk::FileDisk::Open(path, 512, false, &error);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->ZeroSectors(0, 1).Code(), kFileReadOnly);
}

TEST(ZeroSectors, FaultDiskFailsWhereItsWriteFaultLies) {
  fstest::MemoryDisk inner(512, 64);
  FillDisk(inner);
  fsproc::Faults faults;
  faults.failWriteAt = 20;
  fsproc::FaultDisk disk(&inner, faults);
  EXPECT_EQ(disk.ZeroSectors(16, 8).Code(), kFileWriteError);
  ExpectZeroedExactly(inner, 16, 4);  // the sectors before the fault
  EXPECT_FALSE(disk.ZeroSectors(30, 4));
  EXPECT_EQ(disk.SectorsWritten(), 8u);
}

}  // namespace
