// The byte layouts inside backup stream chunks: the kind byte of a chunk,
// the times payload, the POSIX entry record, the Windows backup-stream
// record header and the extended-attribute record header. All integers are
// little-endian and packed without padding. Readers take the bytes they
// may read and check every length against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace BackupFormat {

// The kind byte of a chunk. Kinds not listed are ignored on restore.
enum ChunkKind : uint8_t {
  kChunkAttributes = 1,          // 32-bit attributes (0x10 directory)
  kChunkWindowsStreams = 2,      // Windows backup-stream records
  kChunkSecurity = 3,            // never read
  kChunkData = 4,                // the entry's data, byte for byte
  kChunkTimes = 5,               // 64-bit modification time, 64-bit creation time
  kChunkPosixEntry = 6,          // the POSIX entry record
  kChunkExtendedAttributes = 7,  // extended-attribute records
  kChunkInodeFlags = 8,          // 32-bit inode flags
};

inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr size_t kTimesSize = 16;

// The POSIX entry record: a 20-byte head of five 32-bit words (size of the
// whole record, type, uid, gid, mode), then for types 1 and 2 the major and
// minor device numbers (32-bit each), for type 5 the link target's length in
// UTF-16 units (16-bit) and the target with one zero unit after it.
inline constexpr size_t kPosixHeadSize = 20;
inline constexpr size_t kPosixDeviceSize = 28;
// The largest record a link target can make: 24 + 2 x 0xFFFF bytes.
inline constexpr size_t kPosixMaxSize = 24 + 2 * 0xFFFF;

// The Windows backup-stream record header (the published WIN32_STREAM_ID):
// stream id, stream attributes, 64-bit content size, name length in bytes;
// the name and the content follow.
inline constexpr size_t kStreamHeaderSize = 20;
inline constexpr uint32_t kStreamData = 1;
inline constexpr uint32_t kStreamSparseBlock = 9;

// The extended-attribute record header: the name's length in bytes with its
// terminating zero (16-bit), the value's length (64-bit); name and value follow.
inline constexpr size_t kXattrHeadSize = 10;
// The largest value the Linux kernel keeps for one attribute.
inline constexpr uint64_t kXattrMaxValue = 65536;

inline uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Get64(const unsigned char* p) {
  return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}
inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The head of a POSIX entry record.
struct PosixHead {
  uint32_t size = 0;  // 0 = no record seen
  uint32_t type = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
};

inline PosixHead DecodePosixHead(const unsigned char (&p)[kPosixHeadSize]) {
  return PosixHead{Get32(p), Get32(p + 4), Get32(p + 8), Get32(p + 12), Get32(p + 16)};
}

inline void EncodePosixHead(unsigned char* p, const PosixHead& head) {
  Put32(p, head.size);
  Put32(p + 4, head.type);
  Put32(p + 8, head.uid);
  Put32(p + 12, head.gid);
  Put32(p + 16, head.mode);
}

// The link target held in the bytes after a type-5 head: false when its
// length, the text and the zero unit do not all fit in [p, p + size).
inline bool DecodeLinkTarget(const unsigned char* p, size_t size, std::u16string& out) {
  if (size < 2) return false;
  const size_t length = Get16(p);
  if (2 + 2 * (length + 1) > size) return false;
  out.resize(length);
  for (size_t i = 0; i < length; ++i) out[i] = Get16(p + 2 + 2 * i);
  return true;
}

}  // namespace BackupFormat
