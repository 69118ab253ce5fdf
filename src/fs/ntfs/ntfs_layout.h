// The NTFS on-disk layout this processor reads and writes: boot-sector
// fields, the MFT record header, attribute headers, attribute-list entries,
// $FILE_NAME and index structures, and the accessors of a validated
// attribute.
//
// The accessors load fixed header fields without bounds: they are only used
// on attributes inside a record that FileRecord::Load has checked (every
// header lies wholly inside the bytes in use, and every value, name and
// mapping-pairs area inside its attribute).
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer::ntfs {

// Attribute type codes.
inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrVolumeName = 0x60;
inline constexpr uint32_t kAttrVolumeInformation = 0x70;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrBitmap = 0xB0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// System file record numbers.
inline constexpr uint64_t kRecordMft = 0;
inline constexpr uint64_t kRecordMftMirr = 1;
inline constexpr uint64_t kRecordLogFile = 2;
inline constexpr uint64_t kRecordVolume = 3;
inline constexpr uint64_t kRecordAttrDef = 4;
inline constexpr uint64_t kRecordRoot = 5;
inline constexpr uint64_t kRecordBitmap = 6;
inline constexpr uint64_t kRecordBoot = 7;
inline constexpr uint64_t kRecordBadClus = 8;
inline constexpr uint64_t kRecordUpCase = 10;
inline constexpr uint64_t kRecordExtend = 11;
inline constexpr uint64_t kFirstUserRecord = 16;

// Boot sector.
inline constexpr uint32_t kBootOem = 0x03;
inline constexpr uint32_t kBootBytesPerSector = 0x0B;
inline constexpr uint32_t kBootSectorsPerCluster = 0x0D;
// Fields of the FAT boot sector that NTFS leaves zero: reserved sectors
// (2 bytes), FAT count (1), root entries (2), small sector count (2),
// sectors per FAT (2) and large sector count (4).
inline constexpr uint32_t kBootReservedSectors = 0x0E;
inline constexpr uint32_t kBootFatCount = 0x10;
inline constexpr uint32_t kBootRootEntries = 0x11;
inline constexpr uint32_t kBootSmallSectors = 0x13;
inline constexpr uint32_t kBootSectorsPerFat = 0x16;
inline constexpr uint32_t kBootLargeSectors = 0x20;
inline constexpr uint32_t kBootSectorsPerTrack = 0x18;
inline constexpr uint32_t kBootHiddenSectors = 0x1C;
inline constexpr uint32_t kBootTotalSectors = 0x28;
inline constexpr uint32_t kBootMftLcn = 0x30;
inline constexpr uint32_t kBootMftMirrLcn = 0x38;
inline constexpr uint32_t kBootClustersPerRecord = 0x40;
inline constexpr uint32_t kBootClustersPerIndex = 0x44;
inline constexpr uint32_t kBootSerial = 0x48;
inline constexpr uint32_t kBootSignature = 0x1FE;

// MFT record header.
inline constexpr uint32_t kRecUsaOffset = 0x04;
inline constexpr uint32_t kRecUsaCount = 0x06;
inline constexpr uint32_t kRecSequence = 0x10;
inline constexpr uint32_t kRecFirstAttribute = 0x14;
inline constexpr uint32_t kRecFlags = 0x16;
inline constexpr uint32_t kRecBytesInUse = 0x18;
inline constexpr uint32_t kRecAllocated = 0x1C;
inline constexpr uint32_t kRecBaseReference = 0x20;
inline constexpr uint32_t kRecNextAttributeId = 0x28;
inline constexpr uint32_t kRecNumber = 0x2C;
inline constexpr uint16_t kRecFlagInUse = 0x1;
inline constexpr uint16_t kRecFlagDirectory = 0x2;
// The smallest update-array offset of a file record and of an index buffer.
inline constexpr uint32_t kRecordUsaMinimum = 42;
inline constexpr uint32_t kIndexUsaMinimum = 40;
// The update-sequence stride, whatever the sector size.
inline constexpr uint32_t kUsaStride = 512;

// Attribute header.
inline constexpr uint32_t kAttrHeaderMinimum = 24;
inline constexpr uint32_t kNonResidentHeader = 64;
inline constexpr uint32_t kCompressedHeader = 72;
inline constexpr uint16_t kAttrFlagCompressionMask = 0x00FF;
inline constexpr uint16_t kAttrFlagSparse = 0x8000;
// VCNs of an attribute stay below this: no attribute holds 2^64 bytes, and
// no cluster is smaller than 512 bytes. A VCN counted in clusters up to 128
// times smaller (a copy into another cluster size) then stays below 2^62.
inline constexpr uint64_t kVcnLimit = uint64_t{1} << 55;

// Attribute-list entry.
inline constexpr uint32_t kListEntryMinimum = 26;

// $STANDARD_INFORMATION value: the four times and the file attributes
// every version holds.
inline constexpr uint32_t kStandardInformationMinimum = 48;

// $FILE_NAME value.
inline constexpr uint32_t kFileNameMinimum = 66;
inline constexpr uint8_t kNamespaceDos = 2;

// Index structures.
inline constexpr uint32_t kIndexRootMinimum = 32;
inline constexpr uint32_t kIndexBufferHeader = 0x18;
inline constexpr uint32_t kIndexEntryHeader = 16;
inline constexpr uint32_t kIndexEntrySubNode = 0x1;
inline constexpr uint32_t kIndexEntryLast = 0x2;

// File references: record number in bits 0-47, sequence number above.
inline uint64_t RecordNumber(uint64_t reference) {
  return reference & 0x0000FFFFFFFFFFFFull;
}
inline uint16_t SequenceNumber(uint64_t reference) {
  return static_cast<uint16_t>(reference >> 48);
}
inline uint64_t MakeFileReference(uint64_t record, uint16_t sequence) {
  return RecordNumber(record) | uint64_t{sequence} << 48;
}

// Attribute header fields of a checked attribute.
inline uint32_t AttrType(const uint8_t* a) {
  return Common::LoadLe32(a);
}
inline uint32_t AttrLength(const uint8_t* a) {
  return Common::LoadLe32(a + 4);
}
inline bool AttrNonResident(const uint8_t* a) {
  return a[8] != 0;
}
inline uint8_t AttrNameLength(const uint8_t* a) {
  return a[9];
}
inline const char16_t* AttrName(const uint8_t* a, char16_t* copy) {
  // Names are not aligned in general: callers get a copy of at most 255 units.
  for (uint32_t i = 0; i < a[9]; ++i)
    copy[i] = Common::LoadLe16(a + Common::LoadLe16(a + 10) + 2 * i);
  return copy;
}
inline uint16_t AttrFlags(const uint8_t* a) {
  return Common::LoadLe16(a + 0x0C);
}
inline uint16_t AttrId(const uint8_t* a) {
  return Common::LoadLe16(a + 0x0E);
}
inline uint32_t AttrValueLength(const uint8_t* a) {
  return Common::LoadLe32(a + 0x10);
}
inline uint16_t AttrValueOffset(const uint8_t* a) {
  return Common::LoadLe16(a + 0x14);
}
inline uint8_t* AttrValue(uint8_t* a) {
  return a + AttrValueOffset(a);
}
inline uint64_t AttrFirstVcn(const uint8_t* a) {
  return AttrNonResident(a) ? Common::LoadLe64(a + 0x10) : 0;
}
inline uint64_t AttrLastVcn(const uint8_t* a) {
  return Common::LoadLe64(a + 0x18);
}
inline uint16_t AttrMappingPairsOffset(const uint8_t* a) {
  return Common::LoadLe16(a + 0x20);
}
inline uint8_t AttrCompressionUnit(const uint8_t* a) {
  return a[0x22];
}
inline uint64_t AttrAllocatedSize(const uint8_t* a) {
  return Common::LoadLe64(a + 0x28);
}
inline uint64_t AttrDataSize(const uint8_t* a) {
  return Common::LoadLe64(a + 0x30);
}
inline uint64_t AttrInitializedSize(const uint8_t* a) {
  return Common::LoadLe64(a + 0x38);
}

// True when two UTF-16 names are equal, ASCII letters compared without case.
bool NamesEqual(const char16_t* a, uint32_t lengthA, const char16_t* b, uint32_t lengthB);

// A whole attribute name, copied out of the record (names are not aligned).
struct AttrNameCopy {
  char16_t units[256];
  uint8_t length = 0;
  explicit AttrNameCopy(const uint8_t* attribute) : length(AttrNameLength(attribute)) {
    AttrName(attribute, units);
  }
};

}  // namespace resizer::ntfs

namespace resizer::ntfs {

// Attribute-list entry fields; the entry's length was checked by
// CheckAttributeList before any of these is read.
inline uint32_t EntryType(const uint8_t* e) {
  return Common::LoadLe32(e);
}
inline uint16_t EntryLength(const uint8_t* e) {
  return Common::LoadLe16(e + 4);
}
inline uint8_t EntryNameLength(const uint8_t* e) {
  return e[6];
}
inline uint8_t EntryNameOffset(const uint8_t* e) {
  return e[7];
}
inline uint64_t EntryFirstVcn(const uint8_t* e) {
  return Common::LoadLe64(e + 8);
}
inline uint64_t EntryReference(const uint8_t* e) {
  return Common::LoadLe64(e + 0x10);
}
inline uint16_t EntryAttributeId(const uint8_t* e) {
  return Common::LoadLe16(e + 0x18);
}
// The entry's name copied out (at most 255 units).
inline void EntryName(const uint8_t* e, char16_t* copy) {
  for (uint32_t i = 0; i < e[6]; ++i) copy[i] = Common::LoadLe16(e + e[7] + 2 * i);
}

}  // namespace resizer::ntfs
