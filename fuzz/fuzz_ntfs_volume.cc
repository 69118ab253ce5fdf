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

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t ss = (data[0] & 1) ? 4096 : 512;
  std::vector<uint8_t> volume(2 << 20);
  Common::ByteCursor patches(data + 1, size - 1);
  for (;;) {
    const uint32_t offset = patches.Le32();
    const uint16_t length = patches.Le16();
    Common::ByteSpan bytes = patches.Take(length);
    if (!patches.ok()) break;
    if (offset < volume.size())
      std::memcpy(volume.data() + offset, bytes.data(),
                  std::min<size_t>(bytes.size(), volume.size() - offset));
  }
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
