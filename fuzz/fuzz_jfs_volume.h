// A small JFS volume for the JFS harnesses: formatted once by the processor
// into memory, then read per input with the input laid over some regions,
// detected and checked whole. Every failure is an error value; a crash or
// an out-of-range access is the finding.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fs/framework/simple_disk.h"
#include "fs/jfs/jfs_processor.h"
#include "fuzz_writable_volume_disk.h"

namespace fuzzing {

// 16 MiB with 4096-byte blocks: block count 3788, metadata prefix 28 pages.
inline const std::vector<uint8_t>& JfsTemplate() {
  static const std::vector<uint8_t> image = [] {
    WritableVolumeDisk disk(512, std::vector<uint8_t>(16 << 20), NullBuffer::kRefused);
    resizer::JFSProcessor p;
    try {
      p.SetPlacement(&disk, 512, 0, disk.size, nullptr, 0);
      resizer::TargetParameters target;
      p.CalculateParameters(&target, nullptr);
      p.Format();
    } catch (const Common::Error&) {
    }
    return disk.Bytes();
  }();
  return image;
}

constexpr uint64_t kJfsPrefixBytes = 28 * 4096;  // the fileset's first inode extent

struct Region {
  uint64_t offset;
  const uint8_t* data;
  size_t size;
};

// A read-only disk showing the template with each region's bytes laid over
// it, without copying the 16 MiB per input.
class OverlayDisk : public Fdisk::SimpleDisk {
 public:
  OverlayDisk(const std::vector<uint8_t>& base, std::initializer_list<Region> regions)
      : base_(base), regions_(regions) {
    sectorSize = 512;
    size = base.size() / 512;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != kRead || count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    const uint64_t from = first * 512, to = from + count * 512;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memcpy(out, base_.data() + from, to - from);
    for (const Region& r : regions_) {
      const uint64_t a = std::max(from, r.offset), b = std::min(to, r.offset + r.size);
      if (a < b) std::memcpy(out + (a - from), r.data + (a - r.offset), b - a);
    }
    return Common::NoError();
  }

 private:
  const std::vector<uint8_t>& base_;
  std::vector<Region> regions_;
};

// Detects and checks the template with the regions laid over it.
inline void CheckJfsWith(std::initializer_list<Region> regions) {
  OverlayDisk disk(JfsTemplate(), regions);
  resizer::JFSProcessor p;
  try {
    p.SetPlacement(&disk, 0, 0, disk.GetSize(), nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    p.GetBitmap(&used);
  } catch (const Common::Error&) {
  }
}

}  // namespace fuzzing
