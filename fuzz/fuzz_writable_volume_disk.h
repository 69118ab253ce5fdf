// A writable volume in memory for the file-system harnesses: reads and writes
// inside it succeed, transfers past its end fail like a short device.
#pragma once

#include <cstring>
#include <vector>

#include "common/error.h"
#include "fs/framework/simple_disk.h"

namespace fuzzing {

// What a transfer without a buffer does: kAccepted succeeds without moving
// bytes (the FAT reader's counting reads pass none), kRefused fails like a
// transfer outside the volume.
enum class NullBuffer { kAccepted, kRefused };

class WritableVolumeDisk : public Fdisk::SimpleDisk {
 public:
  WritableVolumeDisk(int32_t ss, std::vector<uint8_t> bytes,
                     NullBuffer nullBuffer = NullBuffer::kAccepted)
      : bytes_(std::move(bytes)), nullBuffer_(nullBuffer) {
    sectorSize = ss;
    size = bytes_.size() / static_cast<size_t>(ss);
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (count > size || first > size - count ||
        (buffer == nullptr && nullBuffer_ == NullBuffer::kRefused))
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    const uint64_t ss = static_cast<uint64_t>(sectorSize);
    if (buffer == nullptr) return Common::NoError();
    if (op == kRead)
      std::memcpy(buffer, bytes_.data() + first * ss, count * ss);
    else
      std::memcpy(bytes_.data() + first * ss, buffer, count * ss);
    return Common::NoError();
  }
  // The volume's bytes as the writes left them.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  NullBuffer nullBuffer_;
};

}  // namespace fuzzing
