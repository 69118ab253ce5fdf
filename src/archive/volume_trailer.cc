// Reading the trailer of an archive's last volume (current and legacy forms).
#include "archive/volume_trailer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "archive/volume_header.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Entries are read in pieces of this many bytes, so memory follows the
// entries actually decoded rather than one large buffer.
constexpr uint64_t kEntryReadPiece = 12 * 4096;

bool Failed(ri_file& file, Common::Error& result) {
  if (!file.InError()) return false;
  result = file.error;
  return true;
}

bool SeekTo(ri_file& file, int64_t position, Common::Error& result) {
  file.Seek(position);
  return !Failed(file, result);
}

bool ReadAll(ri_file& file, uint8_t* buffer, uint64_t size, Common::Error& result) {
  Read(file, buffer, size);
  return !Failed(file, result);
}

// Reads `count` stored entries of `entry_size` bytes from `position` on and
// decodes each with `decode` (given the entry's bytes) into `entries`.
template <class Decode>
Common::Error ReadEntries(ri_file& file, int64_t position, uint64_t count, uint64_t entry_size,
                          std::vector<VolumeTrailerEntry>& entries, Decode decode) {
  Common::Error result;
  try {
    entries.reserve(count);
  } catch (const std::exception&) {
    return MakeFileError(kFileNoMemory, OV_PLACE("CheckLastVolume"));
  }
  if (!SeekTo(file, position, result)) return result;
  uint8_t piece[kEntryReadPiece];
  uint64_t left = count;
  while (left > 0) {
    const uint64_t n = std::min<uint64_t>(left, kEntryReadPiece / entry_size);
    if (!ReadAll(file, piece, n * entry_size, result)) {
      entries.clear();
      return result;
    }
    for (uint64_t i = 0; i < n; ++i) {
      VolumeTrailerEntry entry;
      if (!decode(Common::ByteSpan(piece + i * entry_size, entry_size), entry)) {
        entries.clear();
        return MakeCorruptedError(OV_PLACE("CheckLastVolume"), "trailer entry cut short");
      }
      entries.push_back(entry);
    }
    left -= n;
  }
  return Common::NoError();
}

Common::Error ReadBackupVolumeFooter(ri_file& file, int64_t size, uint32_t volumeNumber,
                                     std::vector<VolumeTrailerEntry>& entries) {
  if (volumeNumber > kMaxLegacyVolumes)
    return MakeCorruptedError(OV_PLACE("ReadBackupVolumeFooter"), "too many legacy volumes");
  const int64_t start = size - 4 - static_cast<int64_t>(kLegacyTrailerEntrySize) * volumeNumber;
  if (start < static_cast<int64_t>(kLegacyHeaderSize))
    return MakeCorruptedError(OV_PLACE("ReadBackupVolumeFooter"),
                              "legacy trailer reaches into the header");
  return ReadEntries(file, start, volumeNumber, kLegacyTrailerEntrySize, entries,
                     [](Common::ByteSpan bytes, VolumeTrailerEntry& entry) {
                       entry.volumeId = 0;
                       return Common::GetLe64(bytes, 0, &entry.dataLength);
                     });
}

Common::Error ReadTapeBackupVolumeFooter(ri_file& file, int64_t size, uint64_t setId,
                                         uint32_t volumeId, uint32_t volumeNumber,
                                         std::vector<VolumeTrailerEntry>& entries) {
  Common::Error result;
  uint8_t length_bytes[2];
  if (!SeekTo(file, size - 6, result) || !ReadAll(file, length_bytes, 2, result)) return result;
  // The header's 16-bit length field, stored reversed: big-endian here.
  uint64_t length = Common::LoadBe16(length_bytes);
  if (length > kMaxHeaderLength) length = kMaxHeaderLength;
  // A shorter stored header would leave fields of the check unread.
  if (length < kMinHeaderLength)
    return MakeCorruptedError(OV_PLACE("ReadTapeBackupVolumeFooter"),
                              "stored header shorter than 24 bytes");
  uint8_t stored[kMaxHeaderLength];
  if (!SeekTo(file, size - static_cast<int64_t>(length), result) ||
      !ReadAll(file, stored, length, result))
    return result;
  uint8_t header[kMaxHeaderLength] = {};
  for (uint64_t i = 0; i < length; ++i) header[i] = stored[length - 1 - i];
  result = CheckVolumeHeader(header, sizeof header);
  if (result) return result;
  TapeBackupVolumeHeader trailer;
  VolumeHeaderFromDisk(header, trailer);  // `header` holds more than the 32 bytes
  if (trailer.setId != setId || trailer.volumeId != volumeId ||
      trailer.volumeNumber != volumeNumber)
    return MakeCorruptedError(OV_PLACE("ReadTapeBackupVolumeFooter"),
                              "stored header names another volume");
  // The entries lie between the volume's own header and the stored header.
  const uint64_t list = kTrailerEntrySize * static_cast<uint64_t>(volumeNumber);
  if (list + length + kMinHeaderLength > static_cast<uint64_t>(size))
    return MakeCorruptedError(OV_PLACE("ReadTapeBackupVolumeFooter"),
                              "trailer entries reach into the header");
  return ReadEntries(file, size - static_cast<int64_t>(list + length), volumeNumber,
                     kTrailerEntrySize, entries, DecodeTrailerEntry);
}

}  // namespace

Common::Error CheckLastVolume(ri_file& file, uint64_t setId, uint32_t volumeId,
                              uint32_t volumeNumber, std::vector<VolumeTrailerEntry>& entries) {
  entries.clear();
  Common::Error result;
  const int64_t size = file.SeekEnd(0);
  if (Failed(file, result)) return result;
  // Not even a legacy header and a tag fit.
  if (size < static_cast<int64_t>(kLegacyHeaderSize + 4))
    return MakeCorruptedError(OV_PLACE("CheckLastVolume"), "volume too short for a trailer");
  uint8_t tag[4];
  if (!SeekTo(file, size - 4, result) || !ReadAll(file, tag, 4, result)) return result;
  if (Common::LoadLe32(tag) == kLegacyTrailerTag) {
    result = ReadBackupVolumeFooter(file, size, volumeNumber, entries);
  } else {
    // The stored header's bytes are reversed: its magic ends the file big-endian.
    if (Common::LoadBe32(tag) != kVolumeMagic)
      return MakeFileError(kFileNotLastVolume, OV_PLACE("CheckLastVolume"));
    result = ReadTapeBackupVolumeFooter(file, size, setId, volumeId, volumeNumber, entries);
  }
  if (result) entries.clear();
  return result;
}

}  // namespace backupmedia
