// A sparse volume for the file-system processor harnesses: large enough for
// real geometries (up to 2 GiB) while holding only the sectors the input
// writes. Input: byte 0 bit 0 chooses 4096-byte sectors (else 512); a
// 32-bit little-endian volume size in 64 KiB units (1 to 32768); then
// patches, each a 32-bit little-endian byte offset, a 16-bit length and that
// many bytes, laid over zeroes. Writes by the processor land in the same
// sparse store, so write paths (labels, journal replay) run too.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/request.h"
#include "fs/framework/simple_disk.h"

namespace fuzzing {

class SparseDisk : public Fdisk::SimpleDisk {
 public:
  SparseDisk(int32_t ss, uint64_t sectors) {
    sectorSize = ss;
    size = sectors;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    const size_t ss = static_cast<size_t>(sectorSize);
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i, bytes += ss) {
      if (op == kRead) {
        auto it = sectors_.find(first + i);
        if (it == sectors_.end())
          std::memset(bytes, 0, ss);
        else
          std::memcpy(bytes, it->second.data(), ss);
      } else {
        sectors_[first + i].assign(bytes, bytes + ss);
      }
    }
    return Common::NoError();
  }
  // Lays `length` bytes at byte `offset`, inside the volume only.
  void Patch(uint64_t offset, const uint8_t* data, size_t length) {
    const uint64_t ss = static_cast<uint64_t>(sectorSize);
    for (size_t done = 0; done < length;) {
      const uint64_t at = offset + done, sector = at / ss;
      if (sector >= size) return;
      std::vector<uint8_t>& s = sectors_[sector];
      s.resize(ss);
      const size_t n = std::min<size_t>(length - done, ss - at % ss);
      std::memcpy(s.data() + at % ss, data + done, n);
      done += n;
    }
  }

 private:
  std::map<uint64_t, std::vector<uint8_t>> sectors_;
};

// The volume the input describes; null when the input is too short.
inline std::unique_ptr<SparseDisk> MakeVolume(const uint8_t* data, size_t size) {
  Common::ByteCursor in(data, size);
  const uint8_t flags = in.U8();
  const uint32_t units = std::clamp<uint32_t>(in.Le32(), 1, 32768);
  if (!in.ok()) return nullptr;
  const int32_t ss = (flags & 1) ? 4096 : 512;
  auto disk = std::make_unique<SparseDisk>(ss, uint64_t{units} * 65536 / static_cast<uint64_t>(ss));
  for (;;) {
    const uint32_t offset = in.Le32();
    const uint16_t length = in.Le16();
    Common::ByteSpan bytes = in.Take(length);
    if (!in.ok()) break;
    disk->Patch(offset, bytes.data(), bytes.size());
  }
  return disk;
}

// Detection, the metadata read, the used bitmap and the saved description
// of `source` in one request (which may update `source`); its error.
inline Common::Error RunReadRequest(resizer::PartitionInformation* source) {
  resizer::PartitionInformation output = *source;
  resizer::Bitmap bitmap;
  resizer::ExecuteRequest request;
  request.flags = resizer::kDetectSource | resizer::kReadSourceStructures |
                  resizer::kGetUsedBitmap | resizer::kSaveSourceInfo;
  request.source = source;
  request.output = &output;
  request.bitmap = &bitmap;
  return resizer::RunRequest(request);
}

// Runs the read requests of `type` on the volume, then the writing ones
// (label and the fix-up after a restore); every outcome must be a type or a
// clear error.
inline void RunProcessor(SparseDisk* disk, int32_t type) {
  resizer::PartitionInformation source;
  source.disk = disk;
  source.size = disk->GetSize();
  source.type = type;
  if (RunReadRequest(&source)) return;

  resizer::TargetParameters target;
  const char16_t kLabel[] = u"fuzzed label \u00e9\u00e9";
  std::copy(std::begin(kLabel), std::end(kLabel), target.label);
  target.labelGiven = 1;
  resizer::PartitionInformation again = source;
  resizer::PartitionInformation output2 = source;
  resizer::ExecuteRequest writing;
  writing.flags = resizer::kDetectSource | resizer::kSetLabel | resizer::kFixSourceAfterRestore;
  writing.source = &again;
  writing.output = &output2;
  writing.target = &target;
  resizer::RunRequest(writing);
}

}  // namespace fuzzing
