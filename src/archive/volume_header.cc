// Volume headers: building, checksumming, reading and checking.
#include "archive/volume_header.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/checksum.h"
#include "common/clock.h"
#include "common/random.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Ids only tell volumes and sets apart; when the kernel's random bytes are
// not to be had, a mixed clock and counter value still makes them differ
// (and keeps the drawing loops finite).
uint64_t FallbackRandom() {
  // Shared by all threads. Each call adds an odd constant, so calls within the same millisecond
  // still start from different values; relaxed order is enough because only the atomic addition
  // matters.
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(Common::CurrentTimeMs()) ^
               static_cast<uint64_t>(Common::MonotonicMs()) << 21 ^
               static_cast<uint64_t>(getpid()) << 42 ^
               counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
  // The shifts and odd multipliers map different 64-bit inputs to different outputs and spread
  // high bits downwards, which matters when RandomBits keeps only the low four bytes.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t RandomBits(size_t bytes) {
  uint64_t value = 0;
  if (!Common::GetRandomBytes(&value, bytes, false)) value = FallbackRandom();
  // Four bytes give the mask 0xFFFFFFFF. Eight bytes skip the mask, since shifting a 64-bit value
  // by 64 is undefined.
  return bytes >= 8 ? value : value & ((uint64_t{1} << (8 * bytes)) - 1);
}

// Reads exactly `size` bytes; false with the file's error (or 0x40002 (kFileEndOfFile) for a
// short read, stored in the file) in `result`. `consumed` counts the bytes
// that did arrive.
bool ReadExact(ri_file& file, uint8_t* buffer, uint64_t size, uint64_t& consumed,
               Common::Error& result) {
  uint64_t count = 0;
  file.Read(buffer, size, count);
  // Added before the checks, so the bytes of a failed read count too: ReadVolumeHeader seeks back
  // by this sum before its second try.
  consumed += count;
  if (!file.InError() && count != size)
    file.SetFileError(kFileEndOfFile, OV_PLACE("ReadVolumeHeader"));
  if (file.InError()) {
    result = file.error;
    return false;
  }
  return true;
}

// Steps 1 to 5 of reading a header: into the zeroed 36-byte buffer, in
// current layout, then checked.
Common::Error ReadHeaderOnce(ri_file& file, uint8_t (&buffer)[kMaxHeaderLength],
                             uint64_t& consumed) {
  std::memset(buffer, 0, sizeof buffer);
  Common::Error result;
  // The magic is read alone because it decides how many bytes follow: 8 for a legacy header,
  // otherwise a length field first.
  if (!ReadExact(file, buffer, 4, consumed, result)) return result;
  const uint32_t magic = Common::LoadLe32(buffer + header_field::kMagic);
  if (magic == kLegacyVolumeMagic || magic == kLegacyLastBaseMagic) {
    uint8_t legacy[8];
    if (!ReadExact(file, legacy, sizeof legacy, consumed, result)) return result;
    // `legacy` starts at byte 4 of the file, hence the 4 taken off each offset: the archive id is
    // at 0 and the volume number at 4. The 32-bit id is widened to fill the 64-bit set id.
    Common::StoreLe64(buffer + header_field::kSetId,
                      Common::LoadLe32(legacy + legacy_field::kArchiveId - 4));
    Common::StoreLe32(buffer + header_field::kVolumeNumber,
                      Common::LoadLe32(legacy + legacy_field::kVolumeNumber - 4));
    Common::StoreLe32(buffer + header_field::kDataOffset, kLegacyHeaderSize);
  } else if (magic == kVolumeMagic) {
    if (!ReadExact(file, buffer + header_field::kHeaderLength, 2, consumed, result)) return result;
    const uint16_t length = Common::LoadLe16(buffer + header_field::kHeaderLength);
    // This bound protects the buffer as well as the format: a length of 40 would make the next
    // read run past its 36 bytes.
    if (length < kMinHeaderLength || length > kMaxHeaderLength)
      return MakeCorruptedError(OV_PLACE("FromTapeBackupVolumeHeader"),
                                "header length outside 24 to 36");
    // Six bytes are already in the buffer, so a 32-byte header needs 26 more.
    if (!ReadExact(file, buffer + header_field::kFlags, length - header_field::kFlags, consumed,
                   result))
      return result;
  }
  // An unknown magic also arrives here, with only four bytes read, and is refused by the check.
  // Bytes not read are zero.
  return CheckVolumeHeader(buffer, sizeof buffer);
}

}  // namespace

uint32_t NewVolumeId() {
  for (;;) {
    const auto id = static_cast<uint32_t>(RandomBits(4));
    if (id != 0) return id;
  }
}

uint64_t NewArchiveSetId() {
  for (;;) {
    const uint64_t id = RandomBits(8);
    // Zero is drawn again because CheckVolumeHeader refuses a set id of 0.
    if (id != 0) return id;
  }
}

void InitVolumeHeader(TapeBackupVolumeHeader& header, uint64_t setId, uint32_t volumeNumber,
                      uint32_t extra) {
  // The checksum is left at 0, so SetVolumeHeaderChecksum has to run after the last change to a
  // field; otherwise CheckVolumeHeader compares against a stale value.
  header = TapeBackupVolumeHeader{};
  header.magic = kVolumeMagic;
  header.headerLength = kVolumeHeaderSize;
  header.setId = setId;
  header.volumeNumber = volumeNumber;
  // `extra` is the gap between header and data: 100 extra bytes put the data at offset 132.
  header.dataOffset = static_cast<uint32_t>(kVolumeHeaderSize + extra);
  header.volumeId = NewVolumeId();
}

std::array<uint8_t, kVolumeHeaderSize> VolumeHeaderToDisk(const TapeBackupVolumeHeader& header) {
  std::array<uint8_t, kVolumeHeaderSize> out{};
  uint8_t* p = out.data();
  Common::StoreLe32(p + header_field::kMagic, header.magic);
  Common::StoreLe16(p + header_field::kHeaderLength, header.headerLength);
  Common::StoreLe16(p + header_field::kFlags, header.flags);
  Common::StoreLe64(p + header_field::kSetId, header.setId);
  Common::StoreLe32(p + header_field::kVolumeId, header.volumeId);
  Common::StoreLe32(p + header_field::kVolumeNumber, header.volumeNumber);
  Common::StoreLe32(p + header_field::kChecksum, header.checksum);
  Common::StoreLe32(p + header_field::kDataOffset, header.dataOffset);
  return out;
}

bool VolumeHeaderFromDisk(Common::ByteSpan bytes, TapeBackupVolumeHeader& header) {
  // Too few bytes leave `header` untouched. Nothing else is verified here; that is the work of
  // CheckVolumeHeader.
  if (bytes.size() < kVolumeHeaderSize) return false;
  const uint8_t* p = bytes.data();
  header.magic = Common::LoadLe32(p + header_field::kMagic);
  header.headerLength = Common::LoadLe16(p + header_field::kHeaderLength);
  header.flags = Common::LoadLe16(p + header_field::kFlags);
  header.setId = Common::LoadLe64(p + header_field::kSetId);
  header.volumeId = Common::LoadLe32(p + header_field::kVolumeId);
  header.volumeNumber = Common::LoadLe32(p + header_field::kVolumeNumber);
  header.checksum = Common::LoadLe32(p + header_field::kChecksum);
  header.dataOffset = Common::LoadLe32(p + header_field::kDataOffset);
  return true;
}

void SetVolumeHeaderChecksum(TapeBackupVolumeHeader& header) {
  // The sum covers its own field as zero, and CheckVolumeHeader clears the field in the same way
  // before comparing.
  header.checksum = 0;
  // Only 32 bytes can be encoded from the record, so a header read with length 36 is shortened;
  // Adler32 would otherwise run past the array.
  if (header.headerLength > kVolumeHeaderSize) header.headerLength = kVolumeHeaderSize;
  const auto bytes = VolumeHeaderToDisk(header);
  header.checksum = Common::Adler32(bytes.data(), header.headerLength, 1);
}

Common::Error CheckVolumeHeader(const uint8_t* bytes, size_t size) {
  // The fields checked lie in the first 24 bytes of the current layout.
  if (bytes == nullptr || size < kMinHeaderLength)
    return MakeCorruptedError(OV_PLACE("CheckVolumeHeader"), "header shorter than 24 bytes");
  const uint32_t magic = Common::LoadLe32(bytes + header_field::kMagic);
  if (magic != kVolumeMagic && magic != kLegacyVolumeMagic && magic != kLegacyLastBaseMagic)
    return MakeCorruptedError(OV_PLACE("CheckVolumeHeader"), "unknown magic");
  if (Common::LoadLe32(bytes + header_field::kVolumeNumber) == 0)
    return MakeCorruptedError(OV_PLACE("CheckVolumeHeader"), "volume number 0");
  if (Common::LoadLe64(bytes + header_field::kSetId) == 0)
    return MakeCorruptedError(OV_PLACE("CheckVolumeHeader"), "set id 0");
  // Legacy headers carry no checksum, so the magic, volume number and set id are all that is
  // checked for them.
  if (magic != kVolumeMagic) return Common::NoError();
  const uint16_t length = Common::LoadLe16(bytes + header_field::kHeaderLength);
  // A 24-byte header ends exactly where the checksum would begin.
  if (length <= kMinHeaderLength) return Common::NoError();
  if (length > kMaxHeaderLength || length > size)
    return MakeCorruptedError(OV_PLACE("CheckVolumeHeader"),
                              "header length over 36 or past the bytes given");
  // The checksum field must be zero while summing, and the caller's bytes are read-only, so a copy
  // is changed instead. The length test above keeps it within 36 bytes.
  uint8_t copy[kMaxHeaderLength];
  std::memcpy(copy, bytes, length);
  Common::StoreLe32(copy + header_field::kChecksum, 0);
  if (Common::Adler32(copy, length, 1) != Common::LoadLe32(bytes + header_field::kChecksum))
    return MakeCorruptedError(OV_PLACE("CheckVolumeHeader"), "header checksum mismatch");
  return Common::NoError();
}

Common::Error ReadVolumeHeader(ri_file& file, TapeBackupVolumeHeader& header, bool allowFlag0) {
  uint8_t buffer[kMaxHeaderLength];
  uint64_t consumed = 0;
  Common::Error result = ReadHeaderOnce(file, buffer, consumed);
  if (result.Code() == kFileLockFailed) {
    // Another process holds the header's range: wait for a shared lock,
    // then read again from the start of the header.
    file.TakeError();
    file.LockShared(0, kMaxHeaderLength, true);
    Common::Error locking = file.TakeError();
    // A file without lock support is still read a second time, just without a lock; any other
    // locking error ends the attempt.
    if (locking && locking.Code() != kFileNotSupported) return locking;
    // If the magic arrived and the length field was refused, consumed is 4 and the file moves back
    // by 4. The move is relative, so the header need not start at offset 0.
    if (consumed != 0) file.SeekRel(-static_cast<int64_t>(consumed));
    if (file.InError()) {
      result = file.error;
    } else {
      consumed = 0;
      result = ReadHeaderOnce(file, buffer, consumed);
    }
    // Only a lock that was obtained is released. The read's error is taken out first and put back
    // afterwards, so the file ends with the state the read left.
    if (!locking) {
      // The release's own failure does not matter; the file's state does.
      Common::Error before = file.TakeError();
      file.Unlock(0, kMaxHeaderLength);
      file.SetError(before);
    }
  }
  if (result) return result;
  VolumeHeaderFromDisk(buffer, header);  // the buffer holds more than the 32 bytes
  // Legacy headers are left out because ReadHeaderOnce has already given them offset 12.
  if (header.magic == kVolumeMagic && header.dataOffset == 0)
    header.dataOffset = header.headerLength;
  // `header` is already filled when the flag refuses the volume, unlike after the errors above,
  // which leave it unchanged.
  if (!allowFlag0 && (header.flags & 1) != 0)
    return MakeCorruptedError(OV_PLACE("ReadVolumeHeader"), "volume refused by flag bit 0");
  return Common::NoError();
}

}  // namespace backupmedia
