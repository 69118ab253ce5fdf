// The byte layouts of the UDF file system (ECMA-167 with the UDF 1.02
// conventions) as this system writes them: descriptor tags with their
// CRC-16, text fields, file entries, file identifiers and the volume
// structures. Encoders fill a caller's zeroed 2048-byte sector. The partition
// starts at absolute sector 16, so a logical block is the sector minus 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/byte_order.h"
#include "common/wstring.h"
#include "media/cd_image_file.h"

inline constexpr uint32_t kUdfPartitionStart = 16;
inline constexpr uint32_t kUdfExtentBytes = 0x3FFFF800;  // one short allocation descriptor
inline constexpr uint32_t kUdfExtentSectors = 0x7FFFF;
// Short allocation descriptors that fit after a file entry's 176 fixed bytes
// in its 2048-byte sector, and so the largest file one entry describes.
inline constexpr uint32_t kUdfMaxShortAds = (2048 - 176) / 8;
inline constexpr int64_t kUdfMaxFileBytes = int64_t{kUdfMaxShortAds} * kUdfExtentBytes;
inline constexpr uint16_t kUdfRevision = 0x0102;
inline constexpr int64_t kUdfParentFidBytes = 40;

// Tag identifiers.
enum UdfTagId : uint16_t {
  kUdfTagPrimary = 1,
  kUdfTagAnchor = 2,
  kUdfTagImplementationUse = 4,
  kUdfTagPartition = 5,
  kUdfTagLogicalVolume = 6,
  kUdfTagUnallocated = 7,
  kUdfTagTerminating = 8,
  kUdfTagIntegrity = 9,
  kUdfTagFileSet = 256,
  kUdfTagFileIdentifier = 257,
  kUdfTagFileEntry = 261,
};

// CRC-16 of ECMA-167: polynomial 0x1021, initial value 0, MSB first.
uint16_t UdfCrc16(Common::ByteSpan bytes);

// Fills the 16-byte tag at `d` for a descriptor whose CRC covers
// `crcLength` bytes after the tag; call after the body is complete.
void FinishUdfTag(uint8_t* d, uint16_t id, uint16_t crcLength, uint32_t location);
// Checks a tag read from outside: checksum, CRC over its CRC length (which
// must fit in `bytes`), version 2 or 3, and the expected id and location.
bool CheckUdfTag(Common::ByteSpan bytes, uint16_t id, uint32_t location);

// Length of a file identifier for a name of `units` code units.
inline constexpr int64_t UdfFidLength(size_t units) {
  return static_cast<int64_t>((2 * units + 42) & ~size_t{3});
}

void EncodeUdfTimestamp(uint8_t* out, const CDImageTimestamp& stamp);
CDImageTimestamp DecodeUdfTimestamp(const uint8_t* in);
// A dstring of `length` bytes in 16-bit compressed Unicode.
void EncodeDstring(uint8_t* out, size_t length, const WString& text);
void EncodeCharspec(uint8_t* out);
// A regid: identifier text and an optional suffix.
void EncodeRegid(uint8_t* out, const char* id, const uint8_t* suffix = nullptr,
                 size_t suffixLength = 0);
void EncodeDomainRegid(uint8_t* out);
// True when the 32-byte regid carries `id` (compared as 23 bytes).
bool RegidIs(const uint8_t* regid, const char* id);

inline constexpr const char* kUdfImplementationId = "*Quandor";
inline constexpr const char* kUdfDomainId = "*OSTA UDF Compliant";

// A file entry: directory (file type 4) or regular file (5) with short
// allocation descriptors covering `length` bytes from logical block `block`.
struct UdfFileEntryInfo {
  bool directory = false;
  uint16_t linkCount = 1;
  uint64_t length = 0;
  uint32_t block = 0;  // first logical block of the data
  uint64_t uniqueId = 0;
  uint32_t location = 0;  // logical block of the entry
  CDImageTimestamp stamp;
};
// False, with the sector untouched, for a file longer than kUdfMaxFileBytes
// (its descriptors would not fit in the sector) or a directory longer than
// one descriptor.
bool EncodeUdfFileEntry(uint8_t* sector, const UdfFileEntryInfo& info);

// A file identifier at `out`; `tagBlock` is the logical block in which it
// starts. Returns its length. An empty name with `parent` makes the parent
// identifier.
size_t EncodeUdfFid(uint8_t* out, const WString& name, bool directory, bool parent,
                    uint32_t icbBlock, uint32_t tagBlock);

// The volume structures of the tail, F being the file set descriptor's sector.
struct UdfTailInfo {
  uint32_t fileSetSector = 0;
  uint32_t rootBlock = 0;
  uint32_t files = 0;
  uint32_t directories = 0;
  WString volumeName;
  std::string volumeSetId;  // 16 characters
  CDImageTimestamp stamp;
};
void EncodeUdfFileSet(uint8_t* sector, const UdfTailInfo& info);
// Descriptor `index` (0 to 5) of a volume descriptor sequence at `first`.
void EncodeUdfSequenceDescriptor(uint8_t* sector, int index, uint32_t first,
                                 const UdfTailInfo& info);
void EncodeUdfIntegrity(uint8_t* sector, const UdfTailInfo& info);
void EncodeUdfAnchor(uint8_t* sector, uint32_t location, uint32_t fileSetSector);
// Volume recognition sector: "BEA01", "NSR02" or "TEA01".
void EncodeUdfRecognition(uint8_t* sector, const char* id);
