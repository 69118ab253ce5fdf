// Encoders and the tag check of the UDF structures.
#include "media/udf_structures.h"

#include <array>
#include <cstring>

namespace {

using Common::StoreLe16;
using Common::StoreLe32;
using Common::StoreLe64;

// Lays out UDF descriptors at fixed offsets in buffers of the caller, little-endian except for the
// 16-bit text of names. An encoder fills in the body and FinishUdfTag then seals it with a CRC and
// a tag checksum, which CheckUdfTag verifies. Apart from EncodeUdfFid, the descriptor encoders do
// not clear the buffer, so it has to arrive zeroed if the fields they skip are to be zero. The
// positions of the descriptor sequences and the integrity descriptor are counted from the file
// set's sector and have to agree between the encoders.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    // Bits above 15 pile up in the wider `crc` but are never tested, and the cast below drops
    // them. Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts and ends as 0x1021.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// Byte 4 is left out because the sum itself is stored there.
uint8_t TagChecksum(const uint8_t* tag) {
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + tag[i]);
  return sum;
}

// Writes 10 bytes; what follows in the descriptor keeps the buffer's content.
void StoreLongAd(uint8_t* p, uint32_t length, uint32_t block) {
  StoreLe32(p, length);
  StoreLe32(p + 4, block);
  StoreLe16(p + 8, 0);
}

void EncodeIcbTag(uint8_t* p, uint8_t fileType) {
  StoreLe16(p + 4, 4);  // strategy type
  StoreLe16(p + 8, 1);  // maximum entries
  p[11] = fileType;
}

}  // namespace

// Starts from 0 and takes the high bit first: the bytes 01 00 give 0x1021 and then 0x2100 ^ 0x1231
// = 0x3331.
uint16_t UdfCrc16(Common::ByteSpan bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

// Has to come last, when the `crcLength` bytes behind the 16-byte tag are final. Within the tag
// the checksum follows everything else, since it also covers the CRC and its length.
void FinishUdfTag(uint8_t* d, uint16_t id, uint16_t crcLength, uint32_t location) {
  StoreLe16(d, id);
  StoreLe16(d + 2, 2);
  d[5] = 0;
  StoreLe16(d + 6, 1);
  StoreLe16(d + 8, UdfCrc16(Common::Bytes(d + 16, crcLength)));
  StoreLe16(d + 10, crcLength);
  StoreLe32(d + 12, location);
  d[4] = TagChecksum(d);
}

bool CheckUdfTag(Common::ByteSpan bytes, uint16_t id, uint32_t location) {
  if (bytes.size() < 16) return false;
  const uint8_t* d = bytes.data();
  const uint16_t crcLength = Common::LoadLe16(d + 10);
  const uint16_t version = Common::LoadLe16(d + 2);
  // The length comes from the data being checked, so it is bounded before the CRC reads that far;
  // 2032 is a 2048-byte sector without its tag.
  if (crcLength > 2032 || !Common::FitsIn(bytes.size(), 16, crcLength)) return false;
  if (d[4] != TagChecksum(d)) return false;
  if (UdfCrc16(bytes.subspan(16, crcLength)) != Common::LoadLe16(d + 8)) return false;
  return Common::LoadLe16(d) == id && (version == 2 || version == 3) &&
         Common::LoadLe32(d + 12) == location;
}

void EncodeUdfTimestamp(uint8_t* out, const CDImageTimestamp& s) {
  StoreLe16(out, s.typeAndZone);
  StoreLe16(out + 2, s.year);
  out[4] = s.month;
  out[5] = s.day;
  out[6] = s.hour;
  out[7] = s.minute;
  out[8] = s.second;
  out[9] = s.centiseconds;
  out[10] = s.hundredsOfMicroseconds;
  out[11] = s.microseconds;
}

CDImageTimestamp DecodeUdfTimestamp(const uint8_t* in) {
  CDImageTimestamp s;
  s.typeAndZone = Common::LoadLe16(in);
  s.year = Common::LoadLe16(in + 2);
  s.month = in[4];
  s.day = in[5];
  s.hour = in[6];
  s.minute = in[7];
  s.second = in[8];
  s.centiseconds = in[9];
  s.hundredsOfMicroseconds = in[10];
  s.microseconds = in[11];
  return s;
}

void EncodeDstring(uint8_t* out, size_t length, const WString& text) {
  std::memset(out, 0, length);
  if (text.empty()) return;
  out[0] = 16;
  // One byte goes to the character width in front and one to the used length at the end. A 32-byte
  // field holds 15 units, and its last byte is then 31; "ABC" gives 7. `length` must be at least
  // 2, or the subtraction wraps.
  const size_t units = std::min(text.size(), length / 2 - 1);
  for (size_t i = 0; i < units; ++i) Common::StoreBe16(out + 1 + 2 * i, text[i]);
  out[length - 1] = static_cast<uint8_t>(1 + 2 * units);
}

void EncodeCharspec(uint8_t* out) {
  static const char kSet[] = "OSTA Compressed Unicode";
  out[0] = 0;
  std::memcpy(out + 1, kSet, sizeof kSet - 1);
}

// Identifiers are cut at 23 bytes and suffixes at 8. A shorter identifier is not padded here.
void EncodeRegid(uint8_t* out, const char* id, const uint8_t* suffix, size_t suffixLength) {
  out[0] = 0;
  std::memcpy(out + 1, id, std::min<size_t>(std::strlen(id), 23));
  if (suffix) std::memcpy(out + 24, suffix, std::min<size_t>(suffixLength, 8));
}

void EncodeDomainRegid(uint8_t* out) {
  const uint8_t suffix[3] = {kUdfRevision & 0xFF, kUdfRevision >> 8, 1};
  EncodeRegid(out, kUdfDomainId, suffix, sizeof suffix);
}

// The wanted name is padded with zeros to the full 23 bytes, so a longer identifier that merely
// starts with it does not match. Flags and suffix are ignored.
bool RegidIs(const uint8_t* regid, const char* id) {
  uint8_t want[23] = {};
  std::memcpy(want, id, std::min<size_t>(std::strlen(id), 23));
  return std::memcmp(regid + 1, want, 23) == 0;
}

bool EncodeUdfFileEntry(uint8_t* d, const UdfFileEntryInfo& info) {
  // Both limits are checked before the first store, so a refusal leaves the buffer untouched.
  if (!info.directory && info.length > static_cast<uint64_t>(kUdfMaxFileBytes)) return false;
  if (info.directory && info.length > kUdfExtentBytes) return false;
  EncodeIcbTag(d + 16, info.directory ? 4 : 5);
  StoreLe32(d + 36, 0xFFFFFFFF);
  StoreLe32(d + 40, 0xFFFFFFFF);
  StoreLe16(d + 48, info.linkCount);
  StoreLe64(d + 56, info.length);
  StoreLe64(d + 64, (info.length + 2047) / 2048);
  for (int i = 0; i < 3; ++i) EncodeUdfTimestamp(d + 72 + 12 * i, info.stamp);
  EncodeRegid(d + 128, kUdfImplementationId);
  StoreLe64(d + 160, info.uniqueId);
  uint32_t count = 0;
  if (info.directory) {
    StoreLe32(d + 176, static_cast<uint32_t>(info.length));
    StoreLe32(d + 180, info.block);
    count = 1;
  } else if (info.length > 0) {
    // Subtracting 1 first avoids an empty extent at an exact multiple: twice kUdfExtentBytes gives
    // 2 extents, and one byte more gives 3, the last of length 1. The extents follow each other on
    // the disc.
    count = static_cast<uint32_t>((info.length - 1) / kUdfExtentBytes + 1);
    for (uint32_t i = 0; i < count; ++i) {
      const bool last = i == count - 1;
      const uint64_t length = last ? info.length - uint64_t{i} * kUdfExtentBytes : kUdfExtentBytes;
      StoreLe32(d + 176 + 8 * i, static_cast<uint32_t>(length));
      StoreLe32(d + 180 + 8 * i, info.block + i * kUdfExtentSectors);
    }
  }
  StoreLe32(d + 172, 8 * count);
  // The entry ends at 176 + 8 * count, and the CRC leaves out the 16 tag bytes.
  FinishUdfTag(d, kUdfTagFileEntry, static_cast<uint16_t>(160 + 8 * count), info.location);
  return true;
}

size_t EncodeUdfFid(uint8_t* out, const WString& name, bool directory, bool parent,
                    uint32_t icbBlock, uint32_t tagBlock) {
  // One byte for the character width and two per unit; the record is then rounded up to a multiple
  // of 4. A name of 3 units takes 7 bytes, and 38 + 7 = 45 becomes 48. The length has a single
  // byte in the record, so a name may have at most 127 units.
  const size_t nameBytes = name.empty() ? 0 : 2 * name.size() + 1;
  const size_t length = (38 + nameBytes + 3) & ~size_t{3};
  std::memset(out, 0, length);
  StoreLe16(out + 16, 1);
  out[18] = static_cast<uint8_t>((directory ? 0x02 : 0) | (parent ? 0x08 : 0));
  out[19] = static_cast<uint8_t>(nameBytes);
  StoreLongAd(out + 20, 2048, icbBlock);
  if (!name.empty()) {
    out[38] = 16;
    for (size_t i = 0; i < name.size(); ++i) Common::StoreBe16(out + 39 + 2 * i, name[i]);
  }
  FinishUdfTag(out, kUdfTagFileIdentifier, static_cast<uint16_t>(length - 16), tagBlock);
  return length;
}

void EncodeUdfFileSet(uint8_t* d, const UdfTailInfo& info) {
  EncodeUdfTimestamp(d + 16, info.stamp);
  StoreLe16(d + 28, 3);
  StoreLe16(d + 30, 3);
  StoreLe32(d + 32, 1);
  StoreLe32(d + 36, 1);
  EncodeCharspec(d + 48);
  EncodeDstring(d + 112, 128, info.volumeName);
  EncodeCharspec(d + 240);
  EncodeDstring(d + 304, 32, info.volumeName);
  StoreLongAd(d + 400, 2048, info.rootBlock);
  EncodeDomainRegid(d + 416);
  // Counted from the start of the partition, unlike the tags of the volume descriptors, which
  // carry the sector number itself.
  FinishUdfTag(d, kUdfTagFileSet, 496, info.fileSetSector - kUdfPartitionStart);
}

namespace {

void EncodePrimary(uint8_t* d, const UdfTailInfo& info) {
  StoreLe32(d + 16, 1);
  EncodeDstring(d + 24, 32, info.volumeName);
  StoreLe16(d + 56, 1);
  StoreLe16(d + 58, 1);
  StoreLe16(d + 60, 2);
  StoreLe16(d + 62, 2);
  StoreLe32(d + 64, 1);
  StoreLe32(d + 68, 1);
  // The set id is stored with 8-bit characters, so EncodeDstring does not fit. The fixed length 17
  // at the field's end stands for the width byte and 16 characters, which `volumeSetId` is
  // expected to supply.
  d[72] = 8;
  std::memcpy(d + 73, info.volumeSetId.data(), std::min<size_t>(info.volumeSetId.size(), 16));
  d[72 + 127] = 17;
  EncodeCharspec(d + 200);
  EncodeCharspec(d + 264);
  EncodeUdfTimestamp(d + 376, info.stamp);
  EncodeRegid(d + 388, kUdfImplementationId);
}

void EncodeImplementationUse(uint8_t* d, const UdfTailInfo& info) {
  StoreLe32(d + 16, 2);
  const uint8_t suffix[2] = {kUdfRevision & 0xFF, kUdfRevision >> 8};
  EncodeRegid(d + 20, "*UDF LV Info", suffix, sizeof suffix);
  EncodeCharspec(d + 52);
  EncodeDstring(d + 116, 128, info.volumeName);
  EncodeRegid(d + 352, kUdfImplementationId);
}

void EncodePartition(uint8_t* d, const UdfTailInfo& info) {
  StoreLe32(d + 16, 3);
  StoreLe16(d + 20, 1);
  StoreLe16(d + 22, 0);
  EncodeRegid(d + 24, "+NSR02");
  StoreLe32(d + 184, 1);
  StoreLe32(d + 188, kUdfPartitionStart);
  // EncodeUdfIntegrity states the same partition size; the two have to change together.
  StoreLe32(d + 192, info.fileSetSector - 15);
  EncodeRegid(d + 196, kUdfImplementationId);
}

void EncodeLogicalVolume(uint8_t* d, const UdfTailInfo& info) {
  StoreLe32(d + 16, 4);
  EncodeCharspec(d + 20);
  EncodeDstring(d + 84, 128, info.volumeName);
  StoreLe32(d + 212, 2048);
  EncodeDomainRegid(d + 216);
  StoreLongAd(d + 248, 2048, info.fileSetSector - kUdfPartitionStart);
  StoreLe32(d + 264, 6);
  StoreLe32(d + 268, 1);
  EncodeRegid(d + 272, kUdfImplementationId);
  StoreLe32(d + 432, 2048);
  // The sector where EncodeUdfIntegrity places its descriptor, right behind the two sequences.
  StoreLe32(d + 436, info.fileSetSector + 33);
  // The single partition map: its 6 bytes are the table length stored at 264, and they end at 446,
  // hence a CRC length of 430.
  d[440] = 1;
  d[441] = 6;
  StoreLe16(d + 442, 1);
  StoreLe16(d + 444, 0);
}

}  // namespace

// Serves both copies of the sequence: only `first`, and with it the location in the tag, differs.
// An index above 4 gives the terminating descriptor.
void EncodeUdfSequenceDescriptor(uint8_t* d, int index, uint32_t first, const UdfTailInfo& info) {
  const uint32_t location = first + static_cast<uint32_t>(index);
  switch (index) {
    case 0:
      EncodePrimary(d, info);
      return FinishUdfTag(d, kUdfTagPrimary, 496, location);
    case 1:
      EncodeImplementationUse(d, info);
      return FinishUdfTag(d, kUdfTagImplementationUse, 496, location);
    case 2:
      EncodePartition(d, info);
      return FinishUdfTag(d, kUdfTagPartition, 496, location);
    case 3:
      EncodeLogicalVolume(d, info);
      return FinishUdfTag(d, kUdfTagLogicalVolume, 430, location);
    case 4:
      StoreLe32(d + 16, 5);
      return FinishUdfTag(d, kUdfTagUnallocated, 8, location);
    default:
      return FinishUdfTag(d, kUdfTagTerminating, 496, location);
  }
}

void EncodeUdfIntegrity(uint8_t* d, const UdfTailInfo& info) {
  EncodeUdfTimestamp(d + 16, info.stamp);
  StoreLe32(d + 28, 1);
  StoreLe64(d + 40, uint64_t{info.fileSetSector} + 1);
  StoreLe32(d + 72, 1);
  // Length of the implementation use from offset 88: a 32-byte identifier, two 4-byte counts and
  // three 2-byte revisions. It ends at 134, and 118 is that without the tag.
  StoreLe32(d + 76, 46);
  StoreLe32(d + 80, 0);
  StoreLe32(d + 84, info.fileSetSector - 15);
  EncodeRegid(d + 88, kUdfImplementationId);
  StoreLe32(d + 120, info.files);
  StoreLe32(d + 124, info.directories);
  StoreLe16(d + 128, kUdfRevision);
  StoreLe16(d + 130, kUdfRevision);
  StoreLe16(d + 132, kUdfRevision);
  FinishUdfTag(d, kUdfTagIntegrity, 118, info.fileSetSector + 33);
}

void EncodeUdfAnchor(uint8_t* d, uint32_t location, uint32_t fileSetSector) {
  // Each sequence has 0x8000 bytes, 16 sectors of 2048. The first begins one sector behind the
  // file set, the second at 1 + 16 = 17, and the integrity descriptor follows at 33.
  StoreLe32(d + 16, 0x8000);
  StoreLe32(d + 20, fileSetSector + 1);
  StoreLe32(d + 24, 0x8000);
  StoreLe32(d + 28, fileSetSector + 17);
  FinishUdfTag(d, kUdfTagAnchor, 496, location);
}

// Carries no tag, so there is neither CRC nor location; `id` has to supply 5 bytes.
void EncodeUdfRecognition(uint8_t* d, const char* id) {
  d[0] = 0;
  std::memcpy(d + 1, id, 5);
  d[6] = 1;
}
