// The volume the ext harnesses run over. An input is a volume size in KiB
// (16-bit little-endian, at most 4 MiB) followed by patches, each a 32-bit
// little-endian offset, a 16-bit length and that many bytes, written over a
// zeroed volume: the seeds are the non-zero parts of real mke2fs images
// (testing/fsproc/make_ext_fuzz_seeds.py), small although the volumes hold
// journals of a megabyte.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/byte_order.h"
#include "fs/ext/ext4fs_processor.h"
#include "fs/framework/simple_disk.h"

namespace extfuzz {

// Writable, unlike fuzzing::VolumeDisk: the journal harness commits its
// replay into the volume.
class VolumeDisk : public Fdisk::SimpleDisk {
 public:
  explicit VolumeDisk(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    sectorSize = 512;
    size = bytes_.size() / 512;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    uint8_t* at = bytes_.data() + first * 512;
    if (op == kRead)
      std::memcpy(buffer, at, count * 512);
    else
      std::memcpy(at, buffer, count * 512);
    return Common::NoError();
  }

 private:
  std::vector<uint8_t> bytes_;
};

inline std::unique_ptr<VolumeDisk> MakeVolume(const uint8_t* data, size_t size) {
  Common::ByteCursor in(data, size);
  const uint32_t kib = std::clamp<uint32_t>(in.Le16(), 4, 4096);
  if (!in.ok()) return nullptr;
  std::vector<uint8_t> volume(size_t{kib} * 1024);
  for (;;) {
    const uint32_t offset = in.Le32();
    const uint16_t length = in.Le16();
    Common::ByteSpan bytes = in.Take(length);
    if (!in.ok()) break;
    if (offset < volume.size())
      std::memcpy(volume.data() + offset, bytes.data(),
                  std::min<size_t>(bytes.size(), volume.size() - offset));
  }
  return std::make_unique<VolumeDisk>(std::move(volume));
}

// A processor of each ext class over the volume, its superblock read; the
// first class that accepts the volume, or null.
inline std::unique_ptr<resizer::Ext2fsProcessor> OpenExt(VolumeDisk* disk) {
  for (int type = 4; type <= 6; ++type) {
    std::unique_ptr<resizer::Ext2fsProcessor> p;
    if (type == 4) p = std::make_unique<resizer::Ext4fsProcessor>();
    if (type == 5) p = std::make_unique<resizer::Ext3fsProcessor>();
    if (type == 6) p = std::make_unique<resizer::Ext2fsProcessor>();
    try {
      p->SetPlacement(disk, 512, 0, disk->size, nullptr, 0);
      p->ReadSuperblock();
      return p;
    } catch (const Common::Error&) {
    }
  }
  return nullptr;
}

// The volume of an input and the ext processor that accepts it (either may
// be null).
struct Opened {
  std::unique_ptr<VolumeDisk> disk;
  std::unique_ptr<resizer::Ext2fsProcessor> processor;
};

inline Opened Open(const uint8_t* data, size_t size) {
  Opened o;
  o.disk = MakeVolume(data, size);
  if (o.disk) o.processor = OpenExt(o.disk.get());
  return o;
}

}  // namespace extfuzz
