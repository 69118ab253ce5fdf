// A read-only disk over a volume built in memory by a fuzz harness: reads
// outside the volume fail like a short device would, writes are refused.
// ApplyPatches builds such a volume from the harness input: a list of
// patches (32-bit little-endian offset, 16-bit length, bytes) written over
// zeroes, so a short input places structures anywhere.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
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

// Writes the patches of `input` over `volume`; patches past its end are cut.
inline void ApplyPatches(const uint8_t* input, size_t size, std::vector<uint8_t>& volume) {
  Common::ByteCursor patches(input, size);
  for (;;) {
    const uint32_t offset = patches.Le32();
    const uint16_t length = patches.Le16();
    Common::ByteSpan bytes = patches.Take(length);
    if (!patches.ok()) break;
    if (offset < volume.size())
      std::memcpy(volume.data() + offset, bytes.data(),
                  std::min<size_t>(bytes.size(), volume.size() - offset));
  }
}

}  // namespace fuzzing
