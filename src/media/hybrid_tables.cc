// MBR and GPT encoders of hybrid images.
#include "media/hybrid_tables.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace {

using Common::StoreLe16;
using Common::StoreLe32;
using Common::StoreLe64;

// Real-mode loader (mbr_boot.S, assembled with "as --32" and "objcopy -O binary"): relocates itself
// to 0x600, reads the LBA of the parameter block at 426 with the BIOS disk extensions into 0x7C00
// and jumps there; INT 18h when that fails.
constexpr uint8_t kBootCode[] = {
    0xfa, 0x31, 0xc0, 0x8e, 0xd0, 0xbc, 0x00, 0x7c, 0x8e, 0xd8, 0x8e, 0xc0, 0xfb, 0xfc, 0xbe, 0x00,
    0x7c, 0xbf, 0x00, 0x06, 0xb9, 0x00, 0x01, 0xf3, 0xa5, 0xea, 0x1e, 0x06, 0x00, 0x00, 0xbe, 0x00,
    0x05, 0xc7, 0x04, 0x10, 0x00, 0xc7, 0x44, 0x02, 0x01, 0x00, 0xc7, 0x44, 0x04, 0x00, 0x7c, 0xc7,
    0x44, 0x06, 0x00, 0x00, 0x66, 0xa1, 0xaa, 0x07, 0x66, 0x89, 0x44, 0x08, 0x66, 0x31, 0xc0, 0x66,
    0x89, 0x44, 0x0c, 0xb4, 0x42, 0xcd, 0x13, 0x72, 0x10, 0x81, 0x3e, 0xfe, 0x7d, 0x55, 0xaa, 0x75,
    0x08, 0xbe, 0xbe, 0x07, 0xea, 0x00, 0x7c, 0x00, 0x00, 0xcd, 0x18, 0xf4};

// 16065 sectors, the divisor EncodeMbrEntry uses to turn an LBA into a cylinder.
constexpr uint32_t kLbasPerCylinder = 255 * 63;
constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntryBytes = 128;
// 16384 bytes, or 32 sectors of 512 bytes. With the one-sector header this gives the 33 and 34
// used as LBA offsets below.
constexpr uint32_t kGptTableBytes = kGptEntries * kGptEntryBytes;

// The first three fields are stored little-endian and the last eight bytes in their given order,
// as GPT lays out a GUID.
void StoreGuid(uint8_t* p, const Common::Guid& g) {
  StoreLe32(p, g.data1);
  StoreLe16(p + 4, g.data2);
  StoreLe16(p + 6, g.data3);
  std::memcpy(p + 8, g.data4, 8);
}

// Parsed on the first call and kept from then on; a failed parse leaves an all-zero GUID.
const Common::Guid& EfiSystemPartitionType() {
  static const Common::Guid type = [] {
    Common::Guid g{};
    if (!Common::StringToGuid(g, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B")) g = Common::Guid{};
    return g;
  }();
  return type;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// Writes one GPT header: `self` is the LBA of this copy and `other` that of its twin. Bytes it
// does not store, including the CRC field at 16, must already be zero.
void EncodeGptHeader(uint8_t* h, uint64_t self, uint64_t other, uint64_t lastLba,
                     uint64_t entriesLba, const Common::Guid& disk, uint32_t entriesCrc) {
  std::memcpy(h, "EFI PART", 8);
  StoreLe32(h + 8, 0x00010000);
  StoreLe32(h + 12, 92);
  StoreLe64(h + 24, self);
  StoreLe64(h + 32, other);
  // First usable LBA: 0 holds the MBR, 1 the header and 2 to 33 the entry table.
  StoreLe64(h + 40, 34);
  // The backup table fills lastLba - 32 to lastLba - 1, so usable space ends one sector earlier.
  StoreLe64(h + 48, lastLba - 33);
  StoreGuid(h + 56, disk);
  StoreLe64(h + 72, entriesLba);
  StoreLe32(h + 80, kGptEntries);
  StoreLe32(h + 84, kGptEntryBytes);
  StoreLe32(h + 88, entriesCrc);
  // Must come last: the CRC covers all 92 header bytes, with its own field still zero.
  StoreLe32(h + 16, Crc32(h, 92));
}

// Rounds up, so 513 bytes take 2 sectors.
uint32_t LbaCount(int64_t bytes) {
  return static_cast<uint32_t>((bytes + 511) / 512);
}

}  // namespace

// Only the cylinder is clamped, to the 1023 that ten bits can hold; bytes 8 to 15 carry the exact
// LBA and count. LBA 16129, for example, becomes cylinder 1, head 1, sector 2. The end address is
// always the last head and sector of its cylinder.
void EncodeMbrEntry(uint8_t* e, uint8_t status, uint8_t type, uint32_t first, uint32_t count) {
  const uint32_t c0 = std::min<uint32_t>(first / kLbasPerCylinder, 1023);
  // Computed in 64 bits so that first + count cannot wrap.
  const uint64_t last = uint64_t{first} + count - 1;
  const uint32_t c1 = static_cast<uint32_t>(std::min<uint64_t>(last / kLbasPerCylinder, 1023));
  e[0] = status;
  e[1] = static_cast<uint8_t>((first / 63) % 255);
  // Cylinder bits 8 and 9 go into the top two bits of the sector byte; sectors count from 1.
  e[2] = static_cast<uint8_t>(((c0 >> 2) & 0xC0) | (first % 63 + 1));
  e[3] = static_cast<uint8_t>(c0);
  e[4] = type;
  e[5] = 254;
  e[6] = static_cast<uint8_t>(((c1 >> 2) & 0xC0) | 63);
  e[7] = static_cast<uint8_t>(c1);
  StoreLe32(e + 8, first);
  StoreLe32(e + 12, count);
}

void BuildHybridMbr(uint8_t* area, uint32_t diskExtent, int64_t diskBytes, uint32_t bootFlags) {
  std::memset(area, 0, 512);
  std::memcpy(area, kBootCode, sizeof kBootCode);
  area[510] = 0x55;
  area[511] = 0xAA;
  // The extent counts 2048-byte sectors, the MBR 512-byte ones: extent 100 is LBA 400.
  const uint32_t s = diskExtent * 4;
  StoreLe32(area + 426, s);
  area[434] = 0x80;
  area[435] = 0x41;
  StoreLe16(area + 438, 14);
  // Byte 437 is still zero while the sum is taken; subtracting the sum there makes bytes 426 to
  // 439 add up to 0 modulo 256.
  uint8_t sum = 0;
  for (int i = 426; i < 440; ++i) sum = static_cast<uint8_t>(sum + area[i]);
  area[437] = static_cast<uint8_t>(area[437] - sum);
  EncodeMbrEntry(area + 446, 0x80, (bootFlags & 0x20) ? 0xEF : 0x06, s, LbaCount(diskBytes));
}

void BuildProtectiveGptArea(uint8_t* area, uint32_t diskExtent, int64_t diskBytes, uint64_t lastLba,
                            std::vector<uint8_t>* backup) {
  area[510] = 0x55;
  area[511] = 0xAA;
  // The protective partition starts at LBA 1, so lastLba sectors reach exactly to lastLba, unless
  // capped at 32 bits.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(lastLba, 0xFFFFFFFF));
  EncodeMbrEntry(area + 446, 0, 0xEE, 1, count);

  Common::Guid disk{}, unique{};
  Common::CreateGuid(disk);
  Common::CreateGuid(unique);
  std::vector<uint8_t> entries(kGptTableBytes, 0);
  const uint64_t s = uint64_t{diskExtent} * 4;
  StoreGuid(entries.data(), EfiSystemPartitionType());
  StoreGuid(entries.data() + 16, unique);
  StoreLe64(entries.data() + 32, s);
  // GPT stores the last LBA inclusively, hence the - 1.
  StoreLe64(entries.data() + 40, s + LbaCount(diskBytes) - 1);
  const char16_t kName[] = u"EFI System Partition";
  // Stops before the terminator; the zeroed table already ends the name.
  for (size_t i = 0; i + 1 < sizeof kName / sizeof kName[0]; ++i)
    StoreLe16(entries.data() + 56 + 2 * i, kName[i]);
  const uint32_t entriesCrc = Crc32(entries.data(), entries.size());

  EncodeGptHeader(area + 512, 1, lastLba, lastLba, 2, disk, entriesCrc);
  std::memcpy(area + 1024, entries.data(), entries.size());

  // The 36 backup sectors are 3 of padding (1536 bytes), 32 of table and the header. The buffer
  // must therefore end the image: its last sector is lastLba and its table starts at lastLba - 32.
  backup->assign(kGptBackupBytes, 0);
  std::memcpy(backup->data() + 1536, entries.data(), entries.size());
  EncodeGptHeader(backup->data() + 1536 + kGptTableBytes, lastLba, 1, lastLba, lastLba - 32, disk,
                  entriesCrc);
}
