// Fuzzes the NTFS boot sector and everything read from it. The first input
// byte chooses the sector size (bit 0: 4096, else 512); the rest is a list
// of patches, each a 32-bit little-endian offset, a 16-bit length and that
// many bytes, written over a zeroed 2 MiB volume, so a short input can place
// a boot sector, MFT records, bitmaps and index buffers anywhere. The
// boot-sector checks, the minimal MFT read and the whole check (quick and
// full) must end in a result or a clear error, never in a read outside the
// volume or a crash.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "common/error.h"
#include "fs/framework/simple_disk.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fuzz_volume_disk.h"

using fuzzing::VolumeDisk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t ss = (data[0] & 1) ? 4096 : 512;
  std::vector<uint8_t> volume(2 << 20);
  fuzzing::ApplyPatches(data + 1, size - 1, volume);
  VolumeDisk disk(ss, std::move(volume));
  for (int mode = 0; mode < 2; ++mode) {
    resizer::NTFSProcessor p;
    try {
      p.SetPlacement(&disk, ss, 0, disk.size, nullptr, 0);
      p.ReadSuperblock();
      p.ReadControlStructures(mode, nullptr);
      resizer::Bitmap used;
      p.GetBitmap(&used);
    } catch (const Common::Error&) {
    }
  }
  return 0;
}
