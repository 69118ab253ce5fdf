// The byte layout of the zip records the reader uses, from the published
// ZIP file format: the end of central directory record, the central
// directory file header and the local file header. All integers are
// little-endian. Each decoder looks only at the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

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

inline uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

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

// Central directory file header: the fixed 46 bytes; name, extra field and
// comment follow.
struct CentralRecord {
  uint32_t signature;
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  uint16_t name_length;
  uint16_t extra_length;
  uint16_t comment_length;
  uint32_t local_offset;  // of the local header, relative to the archive's start

  // Bytes from this record's start to the next record's.
  size_t TotalSize() const {
    return kCentralSize + static_cast<size_t>(name_length) + extra_length + comment_length;
  }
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

// Each decoder reads from [p, limit) and answers false when the fixed part
// does not fit; the signature is returned, not judged.
inline bool DecodeEndRecord(const unsigned char* p, const unsigned char* limit, EndRecord& out) {
  if (limit < p || static_cast<size_t>(limit - p) < kEndSize) return false;
  out.signature = Get32(p);
  out.disk = Get16(p + 4);
  out.directory_disk = Get16(p + 6);
  out.entries_here = Get16(p + 8);
  out.entries_total = Get16(p + 10);
  out.directory_size = Get32(p + 12);
  out.directory_offset = Get32(p + 16);
  return true;
}

inline bool DecodeCentralRecord(const unsigned char* p, const unsigned char* limit,
                                CentralRecord& out) {
  if (limit < p || static_cast<size_t>(limit - p) < kCentralSize) return false;
  out.signature = Get32(p);
  out.flags = Get16(p + 8);
  out.method = Get16(p + 10);
  out.crc = Get32(p + 16);
  out.compressed_size = Get32(p + 20);
  out.uncompressed_size = Get32(p + 24);
  out.name_length = Get16(p + 28);
  out.extra_length = Get16(p + 30);
  out.comment_length = Get16(p + 32);
  out.local_offset = Get32(p + 42);
  return true;
}

inline bool DecodeLocalHeader(const unsigned char* p, const unsigned char* limit,
                              LocalHeader& out) {
  if (limit < p || static_cast<size_t>(limit - p) < kLocalSize) return false;
  out.signature = Get32(p);
  out.flags = Get16(p + 6);
  out.method = Get16(p + 8);
  out.crc = Get32(p + 14);
  out.compressed_size = Get32(p + 18);
  out.uncompressed_size = Get32(p + 22);
  out.name_length = Get16(p + 26);
  out.extra_length = Get16(p + 28);
  return true;
}

}  // namespace ZipFormat
