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
#include "fuzz_volume_disk.h"
#include "fuzz_writable_volume_disk.h"

namespace extfuzz {

// Writable, unlike fuzzing::VolumeDisk: the journal harness commits its
// replay into the volume.
using VolumeDisk = fuzzing::WritableVolumeDisk;

inline std::unique_ptr<VolumeDisk> MakeVolume(const uint8_t* data, size_t size) {
  Common::ByteCursor in(data, size);
  const uint32_t kib = std::clamp<uint32_t>(in.Le16(), 4, 4096);
  if (!in.ok()) return nullptr;
  std::vector<uint8_t> volume(size_t{kib} * 1024);
  fuzzing::ApplyPatches(data + 2, size - 2, volume);
  return std::make_unique<VolumeDisk>(512, std::move(volume), fuzzing::NullBuffer::kRefused);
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
