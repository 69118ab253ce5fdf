// Encoders of the ISO 9660, Joliet and El Torito structures.
#include "media/iso_structures.h"

#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/clock.h"

namespace {

// Zone value of a stamp without an offset; EncodeRecordingDate then takes the machine's own.
constexpr int kUnspecifiedZone = -2047;

void FillSpaces(uint8_t* p, size_t n) {
  std::memset(p, ' ', n);
}

// Writes UCS-2 big-endian blanks, two bytes per pair.
void FillWideSpaces(uint8_t* p, size_t pairs) {
  for (size_t i = 0; i < pairs; ++i) {
    p[2 * i] = 0;
    p[2 * i + 1] = ' ';
  }
}

void StartDescriptor(uint8_t* sector, uint8_t type) {
  sector[0] = type;
  std::memcpy(sector + 1, "CD001", 5);
  sector[6] = 1;
}

// The 17-byte date text of the volume descriptors from a recording date.
void EncodeVolumeDate(uint8_t* out, const uint8_t* date) {
  // The remainders keep each field at two digits, so the text is always 16 characters: 124, 3, 5,
  // 14, 7, 9 gives 2024030514070900, the last two digits being hundredths.
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", date[0] + 1900, date[1] % 100,
                date[2] % 100, date[3] % 100, date[4] % 100, date[5] % 100);
  std::memcpy(out, text, 16);
  // The offset is copied unchanged, since both date forms count it in 15-minute units.
  out[16] = date[6];
}

// Fields shared by the primary and the Joliet descriptor.
void EncodeCommonFields(uint8_t* s, const IsoVolumeInfo& info) {
  StoreBoth32(s + 80, info.volumeSectors);
  // Volume set size and sequence number: a set of one disc.
  StoreBoth16(s + 120, 1);
  StoreBoth16(s + 124, 1);
  StoreBoth16(s + 128, kSectorBytes);
  StoreBoth32(s + 132, info.pathTableBytes);
  Common::StoreLe32(s + 140, info.lTableSector);
  Common::StoreBe32(s + 148, info.mTableSector);
  // The root's name is a single zero byte, which makes its record 34 bytes and fills offsets 156
  // to 189 exactly.
  const uint8_t rootName = 0;
  EncodeDirectoryRecord(s + 156, info.rootExtent, info.rootSize, info.rootStamp, kIsoFlagDirectory,
                        &rootName, 1);
  uint8_t date[7];
  EncodeRecordingDate(date, info.rootStamp);
  EncodeVolumeDate(s + 813, date);
  EncodeVolumeDate(s + 830, date);
  // Sixteen '0' digits and a zero offset mean that no expiration date is given.
  std::memset(s + 847, '0', 16);
  s[847 + 16] = 0;
  EncodeVolumeDate(s + 864, date);
  s[881] = 1;
  FillSpaces(s + 883, 512);
}

}  // namespace

void StoreBoth16(uint8_t* p, uint16_t v) {
  Common::StoreLe16(p, v);
  Common::StoreBe16(p + 2, v);
}

void StoreBoth32(uint8_t* p, uint32_t v) {
  Common::StoreLe32(p, v);
  Common::StoreBe32(p + 4, v);
}

void EncodeRecordingDate(uint8_t* out, const CDImageTimestamp& stamp) {
  int zone = stamp.ZoneMinutes();
  // The bias counts in the opposite direction to the stored offset, so it is negated, then turned
  // from milliseconds into minutes.
  if (zone == kUnspecifiedZone) zone = static_cast<int>(-Common::LocalTimeZoneBiasMs() / 60000);
  // A year before 1900 is stored as 1900, because the byte counts years from there.
  out[0] = static_cast<uint8_t>(stamp.year >= 1900 ? stamp.year - 1900 : 0);
  out[1] = stamp.month;
  out[2] = stamp.day;
  out[3] = stamp.hour;
  out[4] = stamp.minute;
  out[5] = stamp.second;
  // A signed count of quarter hours: 330 minutes becomes 22 and -300 becomes -20. A remainder
  // below 15 minutes is dropped.
  out[6] = static_cast<uint8_t>(static_cast<int8_t>(zone / 15));
}

CDImageTimestamp DecodeRecordingDate(const uint8_t* date) {
  CDImageTimestamp s;
  const int zone = static_cast<int8_t>(date[6]) * 15;
  // The zone goes into the low 12 bits in two's complement, below type 1 in the top four: -300
  // minutes gives 0x1ED4.
  s.typeAndZone = static_cast<uint16_t>(0x1000 | (zone & 0xFFF));
  s.year = static_cast<uint16_t>(date[0] + 1900);
  s.month = date[1];
  s.day = date[2];
  s.hour = date[3];
  s.minute = date[4];
  s.second = date[5];
  return s;
}

size_t EncodeDirectoryRecord(uint8_t* out, uint32_t extent, uint32_t length,
                             const CDImageTimestamp& stamp, uint8_t flags, const uint8_t* name,
                             size_t nameLength) {
  const size_t total = IsoRecordLength(nameLength);
  // Tested before anything is written. The longest name that passes has 221 bytes, for a record of
  // 254.
  if (total > kIsoMaxRecordBytes) return 0;
  // Also supplies the zero pad byte that follows a name of even length.
  std::memset(out, 0, total);
  out[0] = static_cast<uint8_t>(total);
  StoreBoth32(out + 2, extent);
  StoreBoth32(out + 10, length);
  EncodeRecordingDate(out + 18, stamp);
  out[25] = flags;
  StoreBoth16(out + 28, 1);
  out[32] = static_cast<uint8_t>(nameLength);
  std::memcpy(out + 33, name, nameLength);
  return total;
}

// Converts each UTF-16 unit by itself, so a surrogate pair takes four bytes.
std::string JolietNameBytes(const WString& name) {
  std::string out(name.size() * 2, '\0');
  for (size_t i = 0; i < name.size(); ++i)
    Common::StoreBe16(out.data() + 2 * i, static_cast<uint16_t>(name[i]));
  return out;
}

// At offset 2000 a 60-byte record does not fit in the 48 bytes left, so it goes to 2048 and the
// next one starts at 2108. On a sector boundary a whole sector is left and nothing is skipped.
uint64_t IsoRecordPacker::Place(size_t length) {
  const uint64_t left = kSectorBytes - pos_ % kSectorBytes;
  if (length > left) pos_ += left;
  const uint64_t at = pos_;
  pos_ += length;
  return at;
}

void EncodePrimaryDescriptor(uint8_t* s, const IsoVolumeInfo& info, const WString& volume) {
  StartDescriptor(s, 1);
  FillSpaces(s + 8, 32);
  FillSpaces(s + 40, 32);
  // Cuts the name at 32 characters, upper-cases ASCII letters and turns everything but letters and
  // digits into '_': "Backup 1" becomes BACKUP_1.
  for (size_t i = 0; i < volume.size() && i < 32; ++i) {
    const char16_t c = volume[i];
    char v = '_';
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) v = static_cast<char>(c);
    if (c >= u'a' && c <= u'z') v = static_cast<char>(c - u'a' + u'A');
    s[40 + i] = static_cast<uint8_t>(v);
  }
  EncodeCommonFields(s, info);
  // Blanks four 128-byte identifiers and three 37-byte file names, 623 bytes in all, up to the
  // dates at 813.
  FillSpaces(s + 190, 623);
}

void EncodeJolietDescriptor(uint8_t* s, const IsoVolumeInfo& info, const WString& volume) {
  StartDescriptor(s, 2);
  FillWideSpaces(s + 8, 16);
  FillWideSpaces(s + 40, 16);
  // The field's 32 bytes hold 16 characters; the rest of a longer name is dropped.
  for (size_t i = 0; i < volume.size() && i < 16; ++i)
    Common::StoreBe16(s + 40 + 2 * i, static_cast<uint16_t>(volume[i]));
  // The escape sequence for UCS-2 level 3, one of those IsJolietEscape accepts.
  s[88] = 0x25;
  s[89] = 0x2F;
  s[90] = 0x45;
  EncodeCommonFields(s, info);
  FillWideSpaces(s + 190, 4 * 64);
  // Each 37-byte field takes 18 pairs; its odd last byte stays zero.
  for (int i = 0; i < 3; ++i) FillWideSpaces(s + 702 + 37 * i, 18);
}

void EncodeTerminator(uint8_t* s) {
  StartDescriptor(s, 255);
}

void EncodeBootRecord(uint8_t* s, uint32_t catalogSector) {
  StartDescriptor(s, 0);
  static const char kId[] = "EL TORITO SPECIFICATION";
  // Copied without its terminator; the zeroed sector pads the field.
  std::memcpy(s + 7, kId, sizeof kId - 1);
  Common::StoreLe32(s + 71, catalogSector);
}

void EncodeBootCatalog(uint8_t* s, uint32_t bootLoadSectors, uint32_t bootExtent, bool efi,
                       uint32_t diskExtent) {
  s[0] = 1;
  s[1] = 0;
  std::memcpy(s + 4, "Quandor", 7);
  s[30] = 0x55;
  s[31] = 0xAA;
  // The 16-bit words of the validation entry must add up to 0. The checksum word at 28 is still
  // zero here, so it gets the negated sum: 0xAB12 gives 0x54EE. Any change to the first 32 bytes
  // has to come before this.
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Common::LoadLe16(s + i));
  Common::StoreLe16(s + 28, static_cast<uint16_t>(0x10000 - sum));
  // 0x88 marks the entry bootable, and the media type byte left at zero means no emulation.
  // Without a loader the whole entry stays zero, but the EFI section keeps its place at 64.
  if (bootLoadSectors != 0) {
    s[32] = 0x88;
    Common::StoreLe16(s + 38, static_cast<uint16_t>(bootLoadSectors));
    Common::StoreLe32(s + 40, bootExtent);
  }
  if (efi) {
    // 0x91 marks the last section header, 0xEF the EFI platform; its single entry follows at 96.
    s[64] = 0x91;
    s[65] = 0xEF;
    Common::StoreLe16(s + 66, 1);
    s[96] = 0x88;
    Common::StoreLe32(s + 104, diskExtent);
  }
}

// Serves both path tables, which differ only in the byte order of extent and parent.
size_t EncodePathTableRecord(uint8_t* out, bool bigEndian, uint32_t extent, uint16_t parent,
                             const uint8_t* name, size_t nameLength) {
  out[0] = static_cast<uint8_t>(nameLength);
  out[1] = 0;
  if (bigEndian) {
    Common::StoreBe32(out + 2, extent);
    Common::StoreBe16(out + 6, parent);
  } else {
    Common::StoreLe32(out + 2, extent);
    Common::StoreLe16(out + 6, parent);
  }
  std::memcpy(out + 8, name, nameLength);
  // A one-byte name gives 9 bytes, padded to 10; a four-byte name gives 12 and needs no pad.
  const size_t total = (8 + nameLength + 1) & ~size_t{1};
  if (total > 8 + nameLength) out[8 + nameLength] = 0;
  return total;
}

bool IsJolietEscape(const uint8_t* e) {
  return e[0] == 0x25 && e[1] == 0x2F && (e[2] == 0x40 || e[2] == 0x43 || e[2] == 0x45);
}
