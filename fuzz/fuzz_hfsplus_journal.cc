// Fuzzes HFS Plus journal collection and commit. A 12 MiB journaled volume
// is formatted once (its journal info block at block 2, the 8 MiB journal
// from block 3, as the journal fixtures of testing/hfsplus lay them out);
// the input is a list of patches over it, each a 32-bit little-endian
// offset (taken modulo the volume's size), a 16-bit length and that many
// bytes, so short inputs can write an info block, a journal header and
// transactions. The volume is read through the journal overlay, the journal
// is committed and the volume read again: every step must end in a result
// or a clear error, never in a read or write outside the volume.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/request.h"
#include "fs/hfsplus/hfsplus_processor.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kVolumeBytes = 12 * 1024 * 1024;

// A disk over a shared base image whose writes go to an overlay.
class OverlayDisk : public Fdisk::SimpleDisk {
 public:
  explicit OverlayDisk(const std::vector<uint8_t>* base) : base_(base) {
    sectorSize = static_cast<int32_t>(kSector);
    size = base->size() / kSector;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t* at = bytes + i * kSector;
      if (op == kWrite) {
        std::memcpy(Sector(first + i), at, kSector);
      } else {
        auto it = written_.find(first + i);
        std::memcpy(
            at, it != written_.end() ? it->second.data() : base_->data() + (first + i) * kSector,
            kSector);
      }
    }
    return Common::NoError();
  }
  uint8_t* Sector(uint64_t n) {
    auto it = written_.find(n);
    if (it == written_.end()) {
      it = written_.emplace(n, std::vector<uint8_t>(kSector)).first;
      std::memcpy(it->second.data(), base_->data() + n * kSector, kSector);
    }
    return it->second.data();
  }

 private:
  const std::vector<uint8_t>* base_;
  std::map<uint64_t, std::vector<uint8_t>> written_;
};

class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  explicit MemoryDisk(std::vector<uint8_t>* bytes) : bytes_(bytes) {
    sectorSize = static_cast<int32_t>(kSector);
    size = bytes->size() / kSector;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    uint8_t* at = bytes_->data() + first * kSector;
    if (op == kWrite)
      std::memcpy(at, buffer, count * kSector);
    else
      std::memcpy(buffer, at, count * kSector);
    return Common::NoError();
  }

 private:
  std::vector<uint8_t>* bytes_;
};

const std::vector<uint8_t>& Base() {
  static const std::vector<uint8_t> base = [] {
    std::vector<uint8_t> bytes(kVolumeBytes);
    MemoryDisk disk(&bytes);
    resizer::HFSPlusProcessor p;
    resizer::TargetParameters target;
    p.SetPlacement(&disk, 0, 0, disk.size, nullptr, 0);
    p.CalculateParameters(&target, nullptr);
    p.Format();
    return bytes;
  }();
  return base;
}

void ReadThrough(OverlayDisk& disk, uint32_t extraFlags) {
  resizer::PartitionInformation source;
  source.disk = &disk;
  source.size = disk.size;
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  resizer::TargetParameters target;
  resizer::Bitmap bitmap;
  resizer::ExecuteRequest request;
  request.flags = resizer::kDetectSource | resizer::kSaveSourceInfo | extraFlags;
  request.source = &source;
  request.output = &output;
  request.target = &target;
  request.bitmap = &bitmap;
  resizer::RunRequest(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OverlayDisk disk(&Base());
  Common::ByteCursor patches(data, size);
  for (;;) {
    const uint64_t offset = patches.Le32() % kVolumeBytes;
    const uint16_t length = patches.Le16();
    Common::ByteSpan bytes = patches.Take(length);
    if (!patches.ok()) break;
    for (size_t i = 0; i < bytes.size() && offset + i < kVolumeBytes; ++i)
      disk.Sector((offset + i) / kSector)[(offset + i) % kSector] = bytes[i];
  }
  ReadThrough(disk, resizer::kReadSourceStructures | resizer::kGetUsedBitmap);
  ReadThrough(disk, resizer::kFixSourceAfterRestore);
  ReadThrough(disk, resizer::kReadSourceStructures);
  return 0;
}
