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

#include "common/byte_order.h"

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

// The head of a POSIX entry record.
struct PosixHead {
  uint32_t size = 0;  // 0 = no record seen
  uint32_t type = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
};

inline PosixHead DecodePosixHead(const unsigned char (&p)[kPosixHeadSize]) {
  return PosixHead{Common::LoadLe32(p), Common::LoadLe32(p + 4), Common::LoadLe32(p + 8),
                   Common::LoadLe32(p + 12), Common::LoadLe32(p + 16)};
}

inline void EncodePosixHead(unsigned char* p, const PosixHead& head) {
  Common::StoreLe32(p, head.size);
  Common::StoreLe32(p + 4, head.type);
  Common::StoreLe32(p + 8, head.uid);
  Common::StoreLe32(p + 12, head.gid);
  Common::StoreLe32(p + 16, head.mode);
}

// The major and minor device numbers at the start of the bytes after a
// type-1 or type-2 head: false when the 8 bytes are not all there.
inline bool DecodeDeviceNumbers(Common::ByteSpan extra, uint32_t& major, uint32_t& minor) {
  if (extra.size() < kPosixDeviceSize - kPosixHeadSize) return false;
  major = Common::LoadLe32(extra.data());
  minor = Common::LoadLe32(extra.data() + 4);
  return true;
}

// The link target held in the bytes after a type-5 head: false when its
// length, the text and the zero unit do not all fit in `extra`.
inline bool DecodeLinkTarget(Common::ByteSpan extra, std::u16string& out) {
  uint16_t length = 0;
  if (!Common::GetLe16(extra, 0, &length)) return false;
  if (2 + 2 * (size_t{length} + 1) > extra.size()) return false;
  out.resize(length);
  for (size_t i = 0; i < length; ++i) out[i] = Common::LoadLe16(extra.data() + 2 + 2 * i);
  return true;
}

// The times payload: modification time, then creation time.
struct Times {
  uint64_t modification = 0;
  uint64_t creation = 0;
};
inline bool DecodeTimes(Common::ByteSpan bytes, Times& out) {
  if (bytes.size() < kTimesSize) return false;
  out = Times{Common::LoadLe64(bytes.data()), Common::LoadLe64(bytes.data() + 8)};
  return true;
}
inline void EncodeTimes(unsigned char (&p)[kTimesSize], const Times& times) {
  Common::StoreLe64(p, times.modification);
  Common::StoreLe64(p + 8, times.creation);
}

// The Windows backup-stream record header.
struct StreamHeader {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t name_length = 0;
};
inline bool DecodeStreamHeader(Common::ByteSpan bytes, StreamHeader& out) {
  if (bytes.size() < kStreamHeaderSize) return false;
  const uint8_t* p = bytes.data();
  out = StreamHeader{Common::LoadLe32(p), Common::LoadLe32(p + 4), Common::LoadLe64(p + 8),
                     Common::LoadLe32(p + 16)};
  return true;
}

// The extended-attribute record header.
struct XattrHead {
  uint16_t name_length = 0;  // with the terminating zero
  uint64_t value_length = 0;
};
inline bool DecodeXattrHead(Common::ByteSpan bytes, XattrHead& out) {
  if (bytes.size() < kXattrHeadSize) return false;
  out = XattrHead{Common::LoadLe16(bytes.data()), Common::LoadLe64(bytes.data() + 2)};
  return true;
}
inline void EncodeXattrHead(unsigned char* p, const XattrHead& head) {
  Common::StoreLe16(p, head.name_length);
  Common::StoreLe64(p + 2, head.value_length);
}

}  // namespace BackupFormat
