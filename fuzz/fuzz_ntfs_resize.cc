// Fuzzes the NTFS resize on volumes built like the volume harness's: the
// first input byte chooses the sector size (bit 0: 4096, else 512); the rest
// is a list of patches (32-bit little-endian offset, 16-bit length, bytes)
// written over a zeroed 8 MiB volume. A volume that passes the whole check
// is copied, shrunk by a quarter, into a second disk, copied into clusters
// 2 to 16 times larger (bits 1-2 of the first byte) into a third, copied
// into clusters 2 to 16 times smaller (bits 3-4) into a fourth, enlarged
// like the third over itself on a copy of its disk (bit 6: keeping its
// size, else shrunk by a quarter; bit 7: its start moved right by 4 KiB
// plus a sector), and then shrunk in place on its own disk, with clusters 2
// times smaller when bit 5 is set; each must end in a result or a clear
// error, never in a read or write outside the disks or a crash. An input of
// even length also makes a copy that keeps only the files of a filter
// (records whose number has bit k clear, k = bit 0 of its last byte),
// dropping the others on the way. An input whose length is a multiple of
// three makes the copies into larger and smaller clusters at their minimal
// size, which leaves the destination no cluster to spare.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "fs/framework/partition_information.h"
#include "fs/framework/simple_disk.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fuzz_volume_disk.h"

namespace {

// A disk in memory that takes writes.
class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  MemoryDisk(int32_t ss, std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    sectorSize = ss;
    size = bytes_.size() / static_cast<size_t>(ss);
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    uint8_t* at = bytes_.data() + first * static_cast<uint64_t>(sectorSize);
    const size_t n = count * static_cast<uint64_t>(sectorSize);
    if (op == kRead)
      std::memcpy(buffer, at, n);
    else
      std::memcpy(at, buffer, n);
    return Common::NoError();
  }

 private:
  std::vector<uint8_t> bytes_;
};

// `shift`: the destination's clusters are 2^shift times the source's (a
// negative shift: smaller), as far as a cluster keeps one sector. The
// destination starts `start` sectors into its disk and holds `quarters`
// quarters of the source's sectors (less what the start takes).
// `filter`: the files kept, or null for all. `minimal`: the destination
// takes the smallest size that holds the source.
void Resize(MemoryDisk& source, MemoryDisk& destination, int32_t ss, int shift = 0,
            uint64_t start = 0, uint64_t quarters = 3, const resizer::Bitmap* filter = nullptr,
            bool minimal = false) {
  resizer::NTFSProcessor s;
  resizer::NTFSProcessor d;
  try {
    s.SetPlacement(&source, ss, 0, source.size, nullptr, 0);
    if (filter != nullptr) s.SetFileFilterBitmap(filter);
    s.ReadSuperblock();
    s.ReadControlStructures(0, nullptr);
    const uint64_t sectors = std::min(source.size / 4 * quarters, destination.size - start);
    d.SetPlacement(&destination, ss, start, sectors, nullptr, 0);
    resizer::TargetParameters target;
    target.destinationType = resizer::kFsNTFS;
    const int32_t spc = static_cast<int32_t>(s.sectorsPerBlock);
    if (shift > 0) target.sectorsPerBlock = spc << shift;
    if (shift < 0) target.sectorsPerBlock = std::max(1, spc >> -shift);
    target.minimalSize = minimal ? 1 : 0;
    d.CalculateParameters(&target, &s);
    d.Resize(&s);
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t ss = (data[0] & 1) ? 4096 : 512;
  std::vector<uint8_t> volume(8 << 20);
  fuzzing::ApplyPatches(data + 1, size - 1, volume);
  {
    MemoryDisk source(ss, volume);
    MemoryDisk other(ss, std::vector<uint8_t>(volume.size()));
    Resize(source, other, ss);
    MemoryDisk larger(ss, std::vector<uint8_t>(volume.size()));
    const bool minimal = size % 3 == 0;
    Resize(source, larger, ss, 1 + ((data[0] >> 1) & 3), 0, 3, nullptr, minimal);
    MemoryDisk smaller(ss, std::vector<uint8_t>(volume.size()));
    Resize(source, smaller, ss, -1 - ((data[0] >> 3) & 3), 0, 3, nullptr, minimal);
    MemoryDisk over(ss, volume);
    const uint64_t start = (data[0] & 0x80) ? 4096 / static_cast<uint64_t>(ss) + 1 : 0;
    Resize(over, over, ss, 1 + ((data[0] >> 1) & 3), start, (data[0] & 0x40) ? 4 : 3);
    if (size % 2 == 0) {
      resizer::Bitmap kept;
      kept.Init(8192);
      const uint32_t bit = data[size - 1] & 1;
      for (uint64_t i = 0; i < kept.Count(); ++i) kept.Set(i, ((i >> bit) & 1) == 0);
      MemoryDisk filtered(ss, std::vector<uint8_t>(volume.size()));
      Resize(source, filtered, ss, 0, 0, 3, &kept);
    }
  }
  MemoryDisk own(ss, std::move(volume));
  Resize(own, own, ss, (data[0] & 0x20) ? -1 : 0);
  return 0;
}
