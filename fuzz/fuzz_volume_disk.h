// A read-only disk over a volume built in memory by a fuzz harness: reads
// outside the volume fail like a short device would, writes are refused.
#pragma once

#include <cstring>
#include <vector>

#include "fs/framework/simple_disk.h"

namespace fuzzing {

class VolumeDisk : public Fdisk::SimpleDisk {
 public:
  VolumeDisk(int32_t ss, std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    sectorSize = ss;
    size = bytes_.size() / static_cast<size_t>(ss);
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != kRead || count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    std::memcpy(buffer, bytes_.data() + first * static_cast<uint64_t>(sectorSize),
                count * static_cast<uint64_t>(sectorSize));
    return Common::NoError();
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace fuzzing
