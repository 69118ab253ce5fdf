// The byte layout of the zip records the reader uses, from the published
// ZIP file format: the end of central directory record, the central
// directory file header and the local file header. All integers are
// little-endian. Each decoder looks only at the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace ZipFormat {

inline constexpr uint32_t kEndSignature = 0x06054B50;
inline constexpr uint32_t kCentralSignature = 0x02014B50;
inline constexpr uint32_t kLocalSignature = 0x04034B50;

inline constexpr size_t kEndSize = 22;
inline constexpr size_t kCentralSize = 46;
inline constexpr size_t kLocalSize = 30;

// A 32-bit size or offset, or a 16-bit count, set to all ones means that the
// real value sits in a ZIP64 record, which this reader does not read.
inline constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;
inline constexpr uint16_t kZip64Marker16 = 0xFFFF;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

// General purpose flag: CRC and sizes follow the data in a data descriptor.
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;

// End of central directory record (22 bytes from its signature).
struct EndRecord {
  uint32_t signature;
  uint16_t disk;              // number of this disk
  uint16_t directory_disk;    // disk where the central directory starts
  uint16_t entries_here;      // central directory records on this disk
  uint16_t entries_total;     // total central directory records
  uint32_t directory_size;    // bytes
  uint32_t directory_offset;  // relative to the archive's start
};

// Local file header: the fixed 30 bytes; name and extra field follow.
struct LocalHeader {
  uint32_t signature;
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  uint16_t name_length;
  uint16_t extra_length;
};

// Central directory file header: the fixed 46 bytes; name, extra field and
// comment follow. It repeats the local header's fields, two bytes further on
// (after the version made by).
struct CentralRecord : LocalHeader {
  uint16_t comment_length;
  uint32_t local_offset;  // of the local header, relative to the archive's start

  // Bytes from this record's start to the next record's.
  size_t TotalSize() const {
    return kCentralSize + static_cast<size_t>(name_length) + extra_length + comment_length;
  }
};

// The fields of a local header after its signature, read from its version
// needed to extract at `p` on; the central record holds them alike.
inline void DecodeMemberFields(const uint8_t* p, LocalHeader& out) {
  out.flags = Common::LoadLe16(p + 2);
  out.method = Common::LoadLe16(p + 4);
  out.crc = Common::LoadLe32(p + 10);
  out.compressed_size = Common::LoadLe32(p + 14);
  out.uncompressed_size = Common::LoadLe32(p + 18);
  out.name_length = Common::LoadLe16(p + 22);
  out.extra_length = Common::LoadLe16(p + 24);
}

// Each decoder reads the record at the start of `bytes` and answers false
// when its fixed part does not fit; the signature is returned, not judged.
inline bool DecodeEndRecord(Common::ByteSpan bytes, EndRecord& out) {
  if (bytes.size() < kEndSize) return false;
  const uint8_t* p = bytes.data();
  out.signature = Common::LoadLe32(p);
  out.disk = Common::LoadLe16(p + 4);
  out.directory_disk = Common::LoadLe16(p + 6);
  out.entries_here = Common::LoadLe16(p + 8);
  out.entries_total = Common::LoadLe16(p + 10);
  out.directory_size = Common::LoadLe32(p + 12);
  out.directory_offset = Common::LoadLe32(p + 16);
  return true;
}

inline bool DecodeCentralRecord(Common::ByteSpan bytes, CentralRecord& out) {
  if (bytes.size() < kCentralSize) return false;
  const uint8_t* p = bytes.data();
  out.signature = Common::LoadLe32(p);
  DecodeMemberFields(p + 6, out);
  out.comment_length = Common::LoadLe16(p + 32);
  out.local_offset = Common::LoadLe32(p + 42);
  return true;
}

inline bool DecodeLocalHeader(Common::ByteSpan bytes, LocalHeader& out) {
  if (bytes.size() < kLocalSize) return false;
  out.signature = Common::LoadLe32(bytes.data());
  DecodeMemberFields(bytes.data() + 4, out);
  return true;
}

}  // namespace ZipFormat
