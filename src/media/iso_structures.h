// The byte layouts of ISO 9660 (ECMA-119) with the Joliet extension and the
// El Torito boot record and catalog, as this system writes them. Every
// encoder fills a caller's zeroed buffer; offsets are within a 2048-byte
// sector. Both-endian fields are the little-endian value followed by the
// big-endian one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/wstring.h"
#include "media/cd_image_file.h"

inline constexpr uint32_t kSectorBytes = 2048;
inline constexpr uint32_t kIsoExtentStep = 0xFFFFF;  // sectors of one 0x7FFFF800-byte extent

// Directory record flags.
inline constexpr uint8_t kIsoFlagHidden = 0x01;
inline constexpr uint8_t kIsoFlagDirectory = 0x02;
inline constexpr uint8_t kIsoFlagMultiExtent = 0x80;

void StoreBoth16(uint8_t* p, uint16_t v);
void StoreBoth32(uint8_t* p, uint32_t v);

// The 7-byte recording date of a time stamp.
void EncodeRecordingDate(uint8_t* out, const CDImageTimestamp& stamp);
// The time stamp of a 7-byte recording date (offset in 15-minute units).
CDImageTimestamp DecodeRecordingDate(const uint8_t* date);

// Length of a directory record with an n-byte name: 33 + n rounded up to even.
inline constexpr size_t IsoRecordLength(size_t n) {
  return (33 + n + 1) & ~size_t{1};
}
// A record's length is one byte.
inline constexpr size_t kIsoMaxRecordBytes = 255;
// Writes one directory record at `out`; returns its length, or 0 (nothing
// written) for a name too long for the one-byte record length.
size_t EncodeDirectoryRecord(uint8_t* out, uint32_t extent, uint32_t length,
                             const CDImageTimestamp& stamp, uint8_t flags, const uint8_t* name,
                             size_t nameLength);

// A name as UCS-2 big-endian bytes.
std::string JolietNameBytes(const WString& name);

// Places records in whole sectors: a record that does not fit in what is
// left of the current sector starts the next one.
class IsoRecordPacker {
 public:
  // Offset at which a record of `length` bytes goes.
  uint64_t Place(size_t length);
  // Bytes of whole sectors the records occupy.
  uint64_t Size() const { return (pos_ + kSectorBytes - 1) / kSectorBytes * kSectorBytes; }

 private:
  uint64_t pos_ = 0;
};

// What the volume descriptors carry besides their fixed text.
struct IsoVolumeInfo {
  uint32_t volumeSectors = 0;
  uint32_t pathTableBytes = 0;
  uint32_t lTableSector = 0;
  uint32_t mTableSector = 0;
  uint32_t rootExtent = 0;
  uint32_t rootSize = 0;
  CDImageTimestamp rootStamp;
};

// The primary volume descriptor (ISO names) or the Joliet supplementary one.
void EncodePrimaryDescriptor(uint8_t* sector, const IsoVolumeInfo& info, const WString& volume);
void EncodeJolietDescriptor(uint8_t* sector, const IsoVolumeInfo& info, const WString& volume);
void EncodeTerminator(uint8_t* sector);
void EncodeBootRecord(uint8_t* sector, uint32_t catalogSector);

// The El Torito boot catalog: a validation entry, the default entry for a
// no-emulation image when `bootLoadSectors` is not 0, an EFI section for the
// disk image when `efi`.
void EncodeBootCatalog(uint8_t* sector, uint32_t bootLoadSectors, uint32_t bootExtent, bool efi,
                       uint32_t diskExtent);

// One path table record; returns its length (8 + n rounded up to even).
size_t EncodePathTableRecord(uint8_t* out, bool bigEndian, uint32_t extent, uint16_t parent,
                             const uint8_t* name, size_t nameLength);

// The escape sequences that mark a Joliet descriptor (UCS-2 levels 1 to 3).
bool IsJolietEscape(const uint8_t* escape);
