// Fuzzes file-system detection. The input builds a volume: its first byte
// chooses the sector size (bit 0: 4096, else 512), the volume size (bits
// 1-3: 1 to 8 times 32 KiB, or 256 KiB) and a type hint (the second byte);
// the rest is a list of patches, each a 32-bit little-endian offset, a
// 16-bit length and that many bytes, written over a zeroed volume, so short
// inputs can place signatures anywhere (64 KiB deep included). Detection,
// the metadata read and the bitmap request must end in a type or a clear
// error, never in a read outside the volume or a crash. The cheap signature
// probe of every type must agree with its processor: a volume whose
// superblock the processor accepts is never turned away by the probe.
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/request.h"
#include "fs/framework/signatures.h"
#include "fs/framework/simple_disk.h"
#include "fs_volume_fuzz_support.h"
#include "fuzz_volume_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t ss = (data[0] & 1) ? 4096 : 512;
  const uint32_t units = (data[0] >> 1) & 7;
  const size_t volumeBytes = units == 7 ? 256 * 1024 : (units + 1) * 32 * 1024;
  const int32_t hint = data[1] % 22;
  std::vector<uint8_t> volume(volumeBytes);
  fuzzing::ApplyPatches(data + 2, size - 2, volume);
  for (int32_t type = 0; type < 22; ++type) {
    resizer::TestSignature(type, Common::Bytes(data, size), ss);
    resizer::SignatureBlockBytes(type, Common::Bytes(data, size));
  }
  resizer::FatVariant(Common::Bytes(data, size));

  fuzzing::VolumeDisk disk(ss, volume);
  resizer::PartitionInformation info;
  info.disk = &disk;
  info.size = disk.GetSize();
  info.type = hint;
  info.allowedTypes = resizer::kAllTypes;
  resizer::DetectFileSystem(info);

  // The window detection reads for the probes: the volume's first bytes.
  // The ext probes hand a volume to the ext type whose feature set fits it
  // (ext4 is tried before ext3 and ext2), so for them the family agrees:
  // one of the three probes takes what any of the three processors takes.
  const size_t windowBytes = std::min<size_t>(volume.size(), resizer::kProbeWindowBytes);
  const auto Probes = [&](int32_t type) {
    const resizer::CreatorEntry* entry = resizer::FindCreator(type);
    return entry == nullptr || entry->probe == nullptr ||
           entry->probe(Common::Bytes(volume.data(), windowBytes), ss);
  };
  const auto IsExt = [](int32_t type) {
    return type == resizer::kFsExt4 || type == resizer::kFsExt3 || type == resizer::kFsExt2;
  };
  for (int32_t type = 1; type < 22; ++type) {
    if (resizer::FindCreator(type) == nullptr) continue;
    resizer::PartitionInformation one;
    one.disk = &disk;
    one.sectorSize = ss;
    one.size = disk.GetSize();
    bool accepted = true;
    try {
      resizer::InitSourceFSProcessor(one, type);
    } catch (const Common::Error&) {
      accepted = false;  // a superblock error too: the processor takes nothing
    }
    const bool probed = IsExt(type) ? Probes(resizer::kFsExt4) || Probes(resizer::kFsExt3) ||
                                          Probes(resizer::kFsExt2)
                                    : Probes(type);
    if (accepted && !probed) {
      std::fprintf(stderr, "the probe of type %d turns away a volume its processor accepts\n",
                   static_cast<int>(type));
      __builtin_trap();
    }
  }

  resizer::PartitionInformation source;
  source.disk = &disk;
  source.size = disk.GetSize();
  source.allowedTypes = resizer::kAllTypes;
  fuzzing::RunReadRequest(&source);
  return 0;
}
