// Fuzzes the HFS Plus volume header decoder and fork checks, and the
// processor's header read over a small volume whose sector holding byte
// 1024 is the input. The first input byte chooses the sector size (bit 0:
// 4096, else 512); the rest is the volume's bytes from 1024 on.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_processor.h"
#include "fs/hfsplus/hfsplus_volume_header.h"
#include "fs/hfsplus/hfsx_processor.h"
#include "fuzz_volume_disk.h"

namespace {

template <typename P>
void ReadHeader(int32_t ss, const std::vector<uint8_t>& volume) {
  fuzzing::VolumeDisk disk(ss, volume);
  P p;
  try {
    p.SetPlacement(&disk, 0, 0, disk.GetSize(), nullptr, 0);
    p.ReadSuperblock();
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t ss = (data[0] & 1) ? 4096 : 512;
  const Common::ByteSpan header(data + 1, size - 1);
  resizer::hfsplus::VolumeHeader h;
  if (resizer::hfsplus::DecodeVolumeHeader(header, &h) && h.blockSize != 0) {
    const resizer::hfsplus::VolumeBounds bounds{resizer::hfsplus::FirstUsableBlock(h.blockSize),
                                                h.totalBlocks};
    for (const uint8_t* fork :
         {h.allocationFork, h.extentsFork, h.catalogFork, h.attributesFork, h.startupFork})
      for (uint32_t id : {3u, 4u, 6u}) resizer::hfsplus::CheckFork(fork, id, bounds);
  }
  std::vector<uint8_t> volume(64 * 1024);
  std::memcpy(volume.data() + 1024, header.data(), std::min<size_t>(header.size(), 63 * 1024));
  ReadHeader<resizer::HFSPlusProcessor>(ss, volume);
  ReadHeader<resizer::HFSXProcessor>(ss, volume);
  return 0;
}
