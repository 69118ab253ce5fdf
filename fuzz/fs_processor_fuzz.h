// Shared part of the harnesses that fuzz one processor's superblock decoder:
// the input is a volume (its first byte picks the sector size) read through
// a disk in memory, and the processor must end in a description or a clear
// error, never in a read outside the volume or a crash.
#pragma once

#include <stdint.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/number_array.h"
#include "fs/framework/simple_disk.h"
#include "fuzz_volume_disk.h"

namespace fsfuzz {

// Byte 0 of the input: bits 0-1 choose 512, 1024, 2048 or 4096-byte
// sectors. The rest is the volume from byte 0, placed at `at` bytes of a
// zeroed volume of at least `minimum` bytes (so that short inputs reach
// structures deep in the volume).
inline void RunProcessor(int32_t type, const uint8_t* data, size_t size, size_t at,
                         size_t minimum) {
  if (size < 1) return;
  const int32_t ss = 512 << (data[0] & 3);
  std::vector<uint8_t> volume(std::max(minimum, at + size - 1));
  // A one-byte input leaves an empty volume, whose data() may be null.
  if (size > 1) std::memcpy(volume.data() + at, data + 1, size - 1);
  volume.resize(volume.size() / static_cast<size_t>(ss) * static_cast<size_t>(ss));
  fuzzing::VolumeDisk disk(ss, std::move(volume));
  std::unique_ptr<resizer::FSProcessor> p(resizer::DoCreateFSProcessor(type));
  try {
    p->SetPlacement(&disk, ss, 0, disk.GetSize(), nullptr, 0);
    p->ReadSuperblock();
    p->ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(&used);
    resizer::NumberArray metadata;
    p->GetMetadata(&metadata);
  } catch (const Common::Error&) {
  }
}

}  // namespace fsfuzz
