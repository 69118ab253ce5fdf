// The byte layout of multi-volume archive volumes, in one place.
//
// A volume file is a volume header, the volume's data and, in the last volume
// only, a trailer: one 12-byte entry per volume of the set (volume id, data
// bytes), then the last volume's own header with its bytes in reverse order,
// so that the file ends with the header's magic in big-endian order. Every
// multi-byte field is little-endian. Legacy volumes (12-byte header, a list
// of 64-bit lengths and a tag as trailer) are read, never written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace backupmedia {

// Magics of the first four bytes of a volume.
inline constexpr uint32_t kVolumeMagic = 0xA2B924CE;
// Legacy volumes named like current ones (volume n is the name with n).
inline constexpr uint32_t kLegacyVolumeMagic = 0x44686EB4;
// Legacy volumes whose last volume carries the bare base name.
inline constexpr uint32_t kLegacyLastBaseMagic = 0x8F5C36C6;
// The last four bytes of a volume with a legacy trailer.
inline constexpr uint32_t kLegacyTrailerTag = 0x179631B4;

// The current header: 32 bytes as written; a reader accepts 24 to 36 (a
// header of 24 bytes ends before the checksum; bytes 32 to 35 are covered by
// the checksum and otherwise ignored).
inline constexpr size_t kVolumeHeaderSize = 32;
inline constexpr uint16_t kMinHeaderLength = 24;
inline constexpr uint16_t kMaxHeaderLength = 36;
inline constexpr size_t kLegacyHeaderSize = 12;

// Field offsets of the current header.
namespace header_field {
inline constexpr size_t kMagic = 0;          // 32-bit
inline constexpr size_t kHeaderLength = 4;   // 16-bit
inline constexpr size_t kFlags = 6;          // 16-bit; bit 0 makes readers refuse the volume
inline constexpr size_t kSetId = 8;          // 64-bit, never 0
inline constexpr size_t kVolumeId = 16;      // 32-bit, never 0 in current volumes
inline constexpr size_t kVolumeNumber = 20;  // 32-bit, 1-based, never 0
inline constexpr size_t kChecksum = 24;      // 32-bit Adler-32, present when the length is above 24
inline constexpr size_t kDataOffset = 28;    // 32-bit; 0 stands for the header length
}  // namespace header_field

// Field offsets of the legacy header.
namespace legacy_field {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kArchiveId = 4;
inline constexpr size_t kVolumeNumber = 8;
}  // namespace legacy_field

// A trailer entry: 32-bit volume id, then 64-bit data length, packed.
inline constexpr size_t kTrailerEntrySize = 12;
// A legacy trailer entry: the 64-bit data length only.
inline constexpr size_t kLegacyTrailerEntrySize = 8;
// The most volumes a legacy trailer may list.
inline constexpr uint32_t kMaxLegacyVolumes = 1000000;

// The volume header record in memory: the 32-byte current layout, also for
// a legacy volume (setId = its 32-bit archive id, dataOffset 12, the rest 0).
struct TapeBackupVolumeHeader {
  uint32_t magic = 0;
  uint16_t headerLength = 0;
  uint16_t flags = 0;
  uint64_t setId = 0;
  uint32_t volumeId = 0;
  uint32_t volumeNumber = 0;
  uint32_t checksum = 0;
  uint32_t dataOffset = 0;
};

// One volume of the set as listed by the trailer.
struct VolumeTrailerEntry {
  uint32_t volumeId = 0;
  uint64_t dataLength = 0;
};

// Trailer entries in their 12-byte stored form. The decoder reads the first
// entry of `in`; false when fewer than 12 bytes are there.
inline void EncodeTrailerEntry(const VolumeTrailerEntry& entry, uint8_t* out) {
  Common::StoreLe32(out, entry.volumeId);
  Common::StoreLe64(out + 4, entry.dataLength);
}
inline bool DecodeTrailerEntry(Common::ByteSpan in, VolumeTrailerEntry& out) {
  if (in.size() < kTrailerEntrySize) return false;
  out = VolumeTrailerEntry{Common::LoadLe32(in.data()), Common::LoadLe64(in.data() + 4)};
  return true;
}

}  // namespace backupmedia
