// A disk over an image file that records which sectors are written, and an
// in-place resize through the request entry point over it: for tests that
// judge what a resize writes, not only what it leaves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/framework/file_disk.h"
#include "fs/framework/fs_test_support.h"
#include "fs/framework/request.h"

namespace fstest {

class RecordingDisk : public Fdisk::SimpleDisk {
 public:
  explicit RecordingDisk(std::unique_ptr<Fdisk::FileDisk> inner) : inner_(std::move(inner)) {
    sectorSize = inner_->GetSectorSize();
    size = inner_->GetSize();
  }
  Common::Error IoOp(int32_t operation, uint64_t first, void* buffer, uint64_t count) override {
    if (operation == kWrite) written.emplace_back(first, count);
    return inner_->IoOp(operation, first, buffer, count);
  }
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override {
    written.emplace_back(first, count);
    return inner_->ZeroSectors(first, count);
  }
  Fdisk::DiskIdentity GetIdentity() override { return inner_->GetIdentity(); }
  Common::Error Flush() override { return inner_->Flush(); }

  std::vector<std::pair<uint64_t, uint64_t>> written;  // first sector, sectors

 private:
  std::unique_ptr<Fdisk::FileDisk> inner_;
};

// Resizes the volume that fills `image` (512-byte sectors) to `bytes` where
// it lies, as a volume of its own type, through the request entry point;
// the sector ranges written.
inline std::vector<std::pair<uint64_t, uint64_t>> ResizeInPlaceRecorded(const std::string& image,
                                                                        uint64_t bytes) {
  Common::Error error;
  auto file = Fdisk::FileDisk::Open(image, 512, true, &error);
  EXPECT_TRUE(file) << Text(error);
  if (!file) return {};
  RecordingDisk disk(std::move(file));
  resizer::PartitionInformation source;
  source.disk = &disk;
  source.sectorSize = 512;
  source.size = disk.GetSize();
  source.allowedTypes = resizer::kAllTypes;
  error = resizer::DetectFileSystem(source);
  EXPECT_FALSE(error) << Text(error);
  resizer::PartitionInformation output = source;
  output.size = bytes / 512;
  resizer::TargetParameters target;
  target.destinationType = source.type;
  error = resizer::RunRequest(
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination, &target,
      &source, &output, nullptr);
  EXPECT_FALSE(error) << Text(error);
  return disk.written;
}

// The blocks of `blockBytes` that the sector ranges touch, each once, in
// order.
inline std::vector<uint64_t> BlocksTouched(const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                           uint64_t blockBytes) {
  std::vector<uint64_t> blocks;
  for (auto [first, count] : ranges)
    for (uint64_t b = first * 512 / blockBytes; b * blockBytes < (first + count) * 512; ++b)
      blocks.push_back(b);
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

}  // namespace fstest
