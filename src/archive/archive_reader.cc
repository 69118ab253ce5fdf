// The multi-volume archive reader.
#include "archive/archive_reader.h"

#include <algorithm>
#include <limits>
#include <new>

#include "archive/archive_requests.h"
#include "archive/speed_limiter.h"
#include "archive/volume_header.h"
#include "archive/volume_trailer.h"
#include "file/dir_iterator.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Presents the volumes of an archive as one seekable stream. OpenMultiFileArchive sets up the
// directory and the reader, and InitArchive opens a first volume and looks for the trailer whose
// entries give the id and data length of the volumes. CalculateVolumesPositions turns these
// lengths into start positions, which Read uses to split a request by volume, opening volumes when
// needed and asking the callback for those it cannot get. The methods share the inherited error,
// the map of open volumes keyed by volume number minus one, and the base name, which may change
// while the set is being searched or after an answer from the callback.
constexpr uint64_t kArchiveIdTag = 0x44686EB400000000ull;
// Reads of the parts of a request that lie on volumes at hand look this
// many volumes ahead.
constexpr uint32_t kReadAheadVolumes = 32;
// The reading limiter moves whole multiples of this.
constexpr uint32_t kReaderSpeedAlignment = 4096;

// Volumes of the other kinds are closed before the callback asks for one, so that their medium can
// be changed.
bool IsRemovable(MediaKind kind) {
  return kind != kMediaLocalDirectory && kind != kMediaOnlineStorage;
}

}  // namespace

MultiFileArchiveReader::MultiFileArchiveReader(std::unique_ptr<ReaderFileSpace> space,
                                               const char16_t* name,
                                               std::unique_ptr<VolumeRequestCallback> callback)
    : ArchiveBase(std::move(callback)), ArchiveNameGenerator(name), space_(std::move(space)) {
  try {
    // The leading zero is the start of the first volume and makes volumeStarts_[knownVolumes_]
    // valid while no volume is known.
    volumeStarts_.push_back(0);
  } catch (const std::bad_alloc&) {
  }
  if (MakeName(0) == nullptr || volumeStarts_.empty())
    SetFileError(kFileNoMemory, OV_PLACE("MultiFileArchiveReader"));
}

MultiFileArchiveReader::~MultiFileArchiveReader() {
  // The volume files go before the space whose directory opened them.
  ReleaseAllVolumes();
  space_.reset();
}

// Leaves `error` clear on success and set on failure. Callers go by its code: not-found makes them
// try another name or ask for the volume.
std::unique_ptr<ri_file> MultiFileArchiveReader::OpenVolumeFile(const char16_t* name) {
  if (space_ == nullptr || space_->volumesDir == nullptr) {
    SetFileError(kFileNotFound, OV_PLACE("OpenVolumeFile"));
    return nullptr;
  }
  i_dir& dir = *space_->volumesDir;
  i_file* opened = dir.OpenI(name, false);
  std::unique_ptr<ri_file> file(dynamic_cast<ri_file*>(opened));
  if (file == nullptr) {
    if (opened != nullptr) {
      // The failed cast left the smart pointer empty, so the opened object has to be deleted here.
      delete opened;
      SetFileError(kFileNotSupported, OV_PLACE("OpenVolumeFile"));
    } else {
      error = dir.TakeError();
      if (!InError()) SetFileError(kFileNotFound, OV_PLACE("OpenVolumeFile"));
    }
    return nullptr;
  }
  error = Common::NoError();
  return file;
}

// Whichever volume is opened first fixes the set id and the magic that later volumes are compared
// with. Its place in the map comes from the number in its header, not from its name.
bool MultiFileArchiveReader::OpenInitialVolume(const char16_t* name) {
  std::unique_ptr<ri_file> file = OpenVolumeFile(name);
  if (file == nullptr) return false;
  TapeBackupVolumeHeader header;
  error = ReadVolumeHeader(*file, header, false);
  if (InError()) return false;
  archiveSetId = header.setId;
  archiveMagic_ = header.magic;
  try {
    openVolumes[header.volumeNumber - 1] =
        VolumeInfo{header, std::move(file), IsRemovable(space_->mediaKind)};
  } catch (const std::bad_alloc&) {
    SetFileError(kFileNoMemory, OV_PLACE("OpenInitialVolume"));
    return false;
  }
  return true;
}

void MultiFileArchiveReader::FindInitialVolume() {
  // Only a missing file leads to the second try; any other error is final. With "backup.ybk"
  // missing, "backup1.ybk" is tried.
  if (OpenInitialVolume(MakeName(0)) || error.Code() != kFileNotFound) return;
  const Common::Error missing = error;
  // The numbered file counts only if its header also says volume 1. Otherwise it is dropped and
  // the error of the name as given is reported.
  if (OpenInitialVolume(MakeName(1)) && openVolumes.begin()->first == 0) return;
  openVolumes.clear();
  error = missing;
}

void MultiFileArchiveReader::InitArchive(bool searchLast) {
  if (InError()) return;
  FindInitialVolume();
  if (InError()) return;
  const uint32_t first = openVolumes.begin()->second.header.volumeNumber;
  if (archiveMagic_ == kLegacyLastBaseMagic) {
    InitLegacyArchive(first);
    return;
  }
  // A name that does not end with the number stays the base name.
  if (first != 1) StripNumber(first, space_->volumesDir.get());
  // Without the search, the volume just opened must carry the trailer itself, or opening fails
  // with the error of that check.
  if (searchLast) {
    FindLastVolume();
  } else {
    OpenAndCheckLastVolume(first - 1, &entries);
    if (!entries.empty()) error = Common::NoError();
  }
  if (!InError()) CheckVolumeIDs();
}

// A legacy set whose last volume carries the base name.
void MultiFileArchiveReader::InitLegacyArchive(uint32_t firstNumber) {
  // The given volume is first taken for the last one. If that fails, its number is stripped and
  // the file under the base name must be the last volume.
  VolumeInfo& first = openVolumes.begin()->second;
  error = CheckLastVolume(*first.file, archiveSetId, first.header.volumeId, firstNumber, entries);
  if (InError()) {
    // If the name does not carry the number, no other file can be derived from it and the error of
    // the trailer check stands.
    if (!StripNumber(firstNumber, space_->volumesDir.get())) return;
    error = Common::NoError();
    std::unique_ptr<ri_file> file = OpenVolumeFile(MakeName(0));
    if (file == nullptr) {
      if (error.Code() == kFileNotFound) {
        // The set lacks its last volume; the missing file's causes stay.
        Common::Error replaced = MakeFileError(kFileNotLastVolume, OV_PLACE("InitArchive"));
        replaced.SetCause(error.Cause());
        error = replaced;
      }
      return;
    }
    TapeBackupVolumeHeader header;
    error = ReadVolumeHeader(*file, header, false);
    if (InError()) return;
    // The file under the base name must belong to the same set and come after the volume given, or
    // it cannot be that set's end.
    if (header.magic != kLegacyLastBaseMagic || header.setId != archiveSetId ||
        header.volumeNumber <= firstNumber) {
      SetFileError(kFileCorrupted, OV_PLACE("InitArchive"));
      return;
    }
    // The reference stays valid after the move below, because only ownership of the file object
    // passes to the map.
    ri_file& last = *file;
    try {
      openVolumes[header.volumeNumber - 1] =
          VolumeInfo{header, std::move(file), IsRemovable(space_->mediaKind)};
    } catch (const std::bad_alloc&) {
      SetFileError(kFileNoMemory, OV_PLACE("InitArchive"));
      return;
    }
    error = CheckLastVolume(last, archiveSetId, header.volumeId, header.volumeNumber, entries);
    if (InError()) return;
  }
  // The time is optional: an error of the lookup is discarded and the stored time stays as it was.
  std::unique_ptr<i_dir::iterator> entry(space_->volumesDir->GetIterator(MakeName(0)));
  space_->volumesDir->TakeError();
  if (entry != nullptr && !entry->InError())
    baseModificationTime_ = static_cast<uint64_t>(entry->GetModificationTime());
  CheckVolumeIDs();
}

// Returns the open volume or opens it, trying the numbered name and then, except in legacy sets,
// the base name. It does nothing while an error is pending; otherwise a null result comes with
// `error` set.
MultiFileArchiveReader::VolumeInfo* MultiFileArchiveReader::OpenVolume(uint32_t index) {
  if (InError()) return nullptr;
  auto found = openVolumes.find(index);
  if (found != openVolumes.end()) return &found->second;
  // With three known volumes, index 2 is looked up under the base name and indexes 0 and 1 under
  // numbers 1 and 2. Until the positions are calculated knownVolumes_ is 0 and the numbered name
  // is used.
  const bool legacy = archiveMagic_ == kLegacyLastBaseMagic;
  // The last volume of such a set carries the base name.
  uint32_t number = legacy && knownVolumes_ != 0 && index + 1 == knownVolumes_ ? 0 : index + 1;
  for (;;) {
    std::unique_ptr<ri_file> file = OpenVolumeFile(MakeName(number));
    if (file != nullptr) {
      TapeBackupVolumeHeader header;
      error = ReadVolumeHeader(*file, header, false);
      if (!InError()) {
        // A name alone proves nothing, so number and set id must match the header. A wrong volume
        // counts as missing, which lets the callers go on as if no file were there.
        if (header.volumeNumber == index + 1 && header.setId == archiveSetId) {
          try {
            auto placed = openVolumes.emplace(
                index, VolumeInfo{header, std::move(file), IsRemovable(space_->mediaKind)});
            return &placed.first->second;
          } catch (const std::bad_alloc&) {
            SetFileError(kFileNoMemory, OV_PLACE("OpenVolume"));
            return nullptr;
          }
        }
        SetFileError(kFileNotFound, OV_PLACE("OpenVolume"));
      }
    }
    // Number 0 marks the second round, so the loop makes at most two tries.
    if (number == 0 || legacy) return nullptr;
    // Any volume may lie under the base name.
    error = Common::NoError();
    number = 0;
  }
}

// Clears any earlier error, so the search can call it again after a failure. It returns true only
// if the volume opens and its trailer is accepted; otherwise `error` tells a missing volume from
// one that is not the last.
bool MultiFileArchiveReader::OpenAndCheckLastVolume(uint32_t index,
                                                    std::vector<VolumeTrailerEntry>* found) {
  error = Common::NoError();
  VolumeInfo* volume = OpenVolume(index);
  // For "backup1.ybk" the first try looks for volume 2 as "backup12.ybk". Stripping the 1 turns
  // the base into "backup.ybk", and the second try finds "backup2.ybk".
  if (volume == nullptr && index == 1 && StripNumber(1, space_->volumesDir.get())) {
    // The name given was volume 1's own numbered name.
    error = Common::NoError();
    volume = OpenVolume(index);
  }
  if (volume == nullptr) return false;
  std::vector<VolumeTrailerEntry> list;
  error = CheckLastVolume(*volume->file, archiveSetId, volume->header.volumeId,
                          volume->header.volumeNumber, list);
  if (InError()) return false;
  if (found != nullptr) {
    try {
      *found = std::move(list);
    } catch (const std::bad_alloc&) {
      SetFileError(kFileNoMemory, OV_PLACE("OpenAndCheckLastVolume"));
      return false;
    }
  }
  return true;
}

// Walks up from the highest volume open and keeps the latest trailer found. If there is none it
// walks down, which covers a start on a volume that lies after the set's end.
void MultiFileArchiveReader::FindLastVolume() {
  const uint32_t k0 = openVolumes.rbegin()->first;
  std::vector<VolumeTrailerEntry> found;
  // Forward: the last trailer found is the one of the set's end.
  Common::Error notLast;
  for (uint32_t k = k0; k != std::numeric_limits<uint32_t>::max(); ++k) {
    if (OpenAndCheckLastVolume(k, &found)) {
      entries = std::move(found);
      notLast = Common::Error();
      continue;
    }
    // A volume without a trailer does not end the walk, as a later one may have it. The error is
    // kept because it says more than the not-found error that ends the walk.
    if (error.Code() == kFileNotLastVolume) {
      notLast = error;
      continue;
    }
    if (error.Code() == kFileCanceled) return;
    break;
  }
  if (notLast) error = notLast;
  // A trailer found on the way is enough, even if volumes without one followed it.
  if (!entries.empty()) {
    error = Common::NoError();
    return;
  }
  // Backward from the volume before the first one found.
  Common::Error before = error;
  for (uint32_t k = k0; k-- > 0;) {
    before = error;
    if (OpenAndCheckLastVolume(k, &found)) {
      entries = std::move(found);
      error = Common::NoError();
      return;
    }
    if (error.Code() != kFileNotLastVolume) break;
  }
  // When the walk down breaks off at a missing or unreadable volume, the caller still learns that
  // the last volume is lacking, not what ended the search.
  if (before.Code() == kFileNotLastVolume) error = before;
}

void MultiFileArchiveReader::CheckVolumeIDs() {
  if (entries.empty()) {
    SetFileError(kFileCorrupted, OV_PLACE("CheckVolumeIDs"));
    return;
  }
  // Volumes beyond the set's count are strays and never read.
  openVolumes.erase(openVolumes.lower_bound(static_cast<uint32_t>(
                        std::min<size_t>(entries.size(), std::numeric_limits<uint32_t>::max()))),
                    openVolumes.end());
  // Every index left is below entries.size() after the erase above, so the lookup stays in range.
  for (const auto& [index, volume] : openVolumes) {
    if (volume.header.volumeId != entries[index].volumeId) {
      SetFileError(kFileCorrupted, OV_PLACE("CheckVolumeIDs"));
      return;
    }
  }
}

// Extends the table of start positions to all entries and returns at once when that is done.
// Lengths 100, 0 and 50 give the starts 0, 100, 100 and 150, the last being the total size.
bool MultiFileArchiveReader::CalculateVolumesPositions() {
  if (knownVolumes_ == entries.size()) return true;
  if (entries.size() >= std::numeric_limits<uint32_t>::max()) {
    SetFileError(kFileCorrupted, OV_PLACE("CalculateVolumesPositions"));
    return false;
  }
  try {
    // Reserving first means that the resize and push_back calls below cannot run out of memory
    // halfway.
    volumeStarts_.reserve(entries.size() + 1);
  } catch (const std::exception&) {
    SetFileError(kFileNoMemory, OV_PLACE("CalculateVolumesPositions"));
    return false;
  }
  // Positions are signed: the joined stream must stay below 2^63 bytes.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  volumeStarts_.resize(knownVolumes_ + 1);
  for (size_t k = knownVolumes_; k < entries.size(); ++k) {
    const uint64_t start = volumeStarts_[k];
    // Written as a subtraction because the sum itself could overflow.
    if (entries[k].dataLength > kLimit - start) {
      SetFileError(kFileCorrupted, OV_PLACE("CalculateVolumesPositions"));
      return false;
    }
    volumeStarts_.push_back(start + entries[k].dataLength);
    // Counted volume by volume, so that the table and the count still agree when a later length is
    // rejected.
    knownVolumes_ = static_cast<uint32_t>(k + 1);
  }
  return true;
}

// Finds the first volume whose end lies beyond the position, which skips empty volumes. With the
// starts 0, 100, 100 and 150, position 99 gives 0, position 100 gives 2, and position 150 gives 3,
// one past the last volume.
uint32_t MultiFileArchiveReader::FindVolumeIndex(uint64_t position) const {
  auto first = volumeStarts_.begin() + 1;
  auto last = volumeStarts_.begin() + knownVolumes_ + 1;
  return static_cast<uint32_t>(std::upper_bound(first, last, position) - first);
}

// Reads from a volume that is already open. `position` is a position in the joined stream, and the
// caller keeps the range inside the volume. The bytes received are returned even when `error` is
// set, so the caller can continue after them.
uint64_t MultiFileArchiveReader::DoRead(uint32_t index, uint64_t position, uint64_t size,
                                        uint8_t* buffer) {
  auto found = openVolumes.find(index);
  if (found == openVolumes.end()) {
    SetFileError(kFileNotFound, OV_PLACE("DoRead"));
    return 0;
  }
  VolumeInfo& volume = found->second;
  const uint64_t start = volumeStarts_[index];
  // The seek is left out only when reading goes on where the last read ended. At a volume's start
  // it is always needed, because readEnd_ may have the same value from the volume before.
  if (position == start || position != readEnd_) {
    // In a volume that starts at 100 and has a data offset of 64, position 130 is file offset 94.
    const uint64_t offset = position - start + volume.header.dataOffset;
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      SetFileError(kFileCorrupted, OV_PLACE("DoRead"));
      return 0;
    }
    volume.file->Seek(static_cast<int64_t>(offset));
    if (volume.file->InError()) {
      error = volume.file->TakeError();
      return 0;
    }
  }
  uint64_t count = 0;
  volume.file->Read(buffer, size, count);
  readEnd_ = position + count;
  if (count > 0) ++readCount_;
  error = volume.file->TakeError();
  // The volume is shorter than its data length.
  if (!InError() && count < size) SetFileError(kFileCorrupted, OV_PLACE("DoRead"));
  return count;
}

void MultiFileArchiveReader::ReleaseVolume(uint32_t index) {
  openVolumes.erase(index);
  // Zero forces a seek on the next read: position 0 is itself a volume start, and any other
  // position differs from it.
  readEnd_ = 0;
}

void MultiFileArchiveReader::ReleaseRemovableVolumes() {
  for (auto it = openVolumes.begin(); it != openVolumes.end();) {
    if (it->second.removable) {
      it = openVolumes.erase(it);
      // A volume opened again starts at its header, not where reading ended.
      readEnd_ = 0;
    } else {
      ++it;
    }
  }
}

void MultiFileArchiveReader::ResetPositions() {
  // Keeps the leading zero, from which the next calculation rebuilds the table.
  volumeStarts_.resize(1);
  knownVolumes_ = 0;
}

void MultiFileArchiveReader::ReleaseAllVolumes() {
  openVolumes.clear();
  readEnd_ = 0;
}

// Asks for volume `index` with the pending error as the reason. True means that the error is
// cleared and the caller should try again; false ends the operation with `error` set.
bool MultiFileArchiveReader::VolumeOpenErrorCallback(uint32_t index) {
  if (callback == nullptr) return false;
  VolumeRequest& request = callback->request;
  request.Reset();
  request.direction = kVolumeRequestReading;
  request.requestCode = kVolumeRequestNeeded;
  request.newMedia = 1;
  const char16_t* asked = MakeName(index + 1);
  if (asked == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("VolumeOpenErrorCallback"));
    return false;
  }
  WString askedName;
  try {
    askedName = asked;
    request.volumeName = askedName;
  } catch (const std::bad_alloc&) {
    SetFileError(kFileNoMemory, OV_PLACE("VolumeOpenErrorCallback"));
    return false;
  }
  request.reason = error;
  request.volumeOrdinal = static_cast<uint64_t>(index) + 1;
  request.archiveSetId = archiveSetId;
  request.volumeId = index < entries.size() ? entries[index].volumeId : 0;
  request.readCount = readCount_;
  callback->Invoke();
  // The callback may have replaced the reason, and what it left there becomes the error. The plain
  // cancel error is used only if it left none.
  if (request.answer == kVolumeAnswerCancel) {
    if (request.reason)
      error = request.reason;
    else
      SetFileError(kFileCanceled, OV_PLACE("VolumeOpenErrorCallback"));
    return false;
  }
  error = Common::NoError();
  // An empty or unchanged name means the same place again, for example after a medium was changed.
  if (request.volumeName.empty() || request.volumeName == askedName) return true;
  // A new path: credentials first, then its directory becomes the volume
  // directory and its last component the base name.
  WString path = request.volumeName;
  // The credentials go to the base directory before MoveTo, which has to reach the new path with
  // them.
  if ((!request.userName.empty() || !request.password.empty()) && space_->baseDir != nullptr) {
    CredentialsRequest credentials;
    credentials.code = IoctlCode::SPWD;
    credentials.userName = request.userName.empty() ? nullptr : request.userName.c_str();
    credentials.password = request.password.empty() ? nullptr : request.password.c_str();
    credentials.path = path.c_str();
    space_->baseDir->IOCTL(&credentials);
  }
  const char16_t* last = path.c_str();
  space_->MoveTo(last);
  if (space_->InError()) {
    error = space_->TakeError();
    return false;
  }
  // Later names come from the new base: if the answer to "backup3.ybk" ends in "copy.ybk", a set
  // that is not legacy looks for volume 3 as "copy3.ybk" and then as "copy.ybk".
  SetBaseName(last);
  if (MakeName(0) == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("VolumeOpenErrorCallback"));
    return false;
  }
  return true;
}

// Fills the buffer in up to two passes: first from volumes that are open, then in order, opening
// or asking for the rest. The caller must have cut `size` to the end of the known volumes.
uint64_t MultiFileArchiveReader::ReadRange(uint8_t* buffer, uint64_t size) {
  uint64_t count = 0;
  uint64_t rest = size;
  uint32_t i = FindVolumeIndex(static_cast<uint64_t>(position_));
  auto advance = [&](uint64_t n) {
    count += n;
    buffer += n;
    position_ += static_cast<int64_t>(n);
    rest -= n;
  };
  uint32_t marks = 0;  // bit b: volume i + b was read by the look-ahead pass
  const uint64_t begin = static_cast<uint64_t>(position_);
  // The common case, a range inside one open volume, needs a single read. If it fails, the main
  // pass goes on with the bytes still missing.
  if (IsOpen(i) && begin + rest <= volumeStarts_[i + 1]) {
    advance(DoRead(i, begin, rest, buffer));
    if (!InError()) return count;
  } else if (!InError()) {
    // Parts on volumes already at hand first, so that removable media are
    // not asked for twice.
    const uint64_t end = begin + rest;
    for (uint32_t j = i; j < knownVolumes_ && j - i < kReadAheadVolumes; ++j) {
      const uint64_t at = std::max<uint64_t>(volumeStarts_[j], begin);
      if (at >= end) break;
      if (!IsOpen(j)) continue;
      const uint64_t part = std::min(volumeStarts_[j + 1] - at, end - at);
      // `buffer` always belongs to position_, so a part further on is stored at its distance from
      // there, leaving a gap for the volumes between.
      const uint64_t got = DoRead(j, at, part, buffer + (at - static_cast<uint64_t>(position_)));
      if (at == static_cast<uint64_t>(position_)) {
        advance(got);  // the first volume not done yet
      } else if (!InError()) {
        // The mark is set only after a complete read, since DoRead reports a short one as an
        // error. The limit of 32 volumes keeps the shift within the 32 bits.
        marks |= 1u << (j - i);
      }
      if (InError()) break;
    }
  }
  // Main pass, volume by volume, asking for volumes that are not at hand.
  // It starts at the first volume not done; marks are relative to it.
  const uint32_t shift = FindVolumeIndex(static_cast<uint64_t>(position_)) - i;
  i += shift;
  // Take three volumes of 100 bytes with the middle one closed. The first pass finishes volume 0
  // and marks volume 2 as bit 2; the shift by 1 makes that bit 1, which is reached after volume 1.
  // A shift by 32 or more would be undefined, hence the test.
  marks = shift >= 32 ? 0 : marks >> shift;
  while (rest > 0) {
    // Empty volumes give a part of 0 and are passed over without being opened.
    const uint64_t part = std::min(volumeStarts_[i + 1] - static_cast<uint64_t>(position_), rest);
    if ((marks & 1) != 0 && !InError()) {
      advance(part);
    } else if (part > 0 || InError()) {
      for (;;) {
        if (!InError() && OpenVolume(i) != nullptr) break;
        if (InError()) {
          // The failing volume is closed even if it is not removable, so that the next try opens
          // it anew and checks its header again.
          ReleaseVolume(i);
          ReleaseRemovableVolumes();
          // The bytes already delivered still count, and the error stays for the caller.
          if (!VolumeOpenErrorCallback(i)) return count;
        }
      }
      advance(DoRead(i, static_cast<uint64_t>(position_), part, buffer));
    }
    // After an error the same volume is tried again for its remaining bytes, because position_ has
    // already moved past those received.
    if (!InError()) {
      ++i;
      marks >>= 1;
    }
  }
  return count;
}

void MultiFileArchiveReader::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError() || size == 0 || position_ < 0) return;
  if (!CalculateVolumesPositions()) return;
  const uint64_t total = volumeStarts_[knownVolumes_];
  const auto position = static_cast<uint64_t>(position_);
  // Reading at or beyond the end gives a count of 0 and no error.
  if (position >= total) return;
  count = ReadRange(static_cast<uint8_t*>(buffer), std::min(size, total - position));
}

// If the lengths are rejected, this is the size of the volumes placed so far, and `error` is set.
int64_t MultiFileArchiveReader::Size() {
  CalculateVolumesPositions();
  return static_cast<int64_t>(volumeStarts_[knownVolumes_]);
}

int64_t MultiFileArchiveReader::Seek(int64_t position) {
  // No range check is made here. Read returns nothing for a negative position or one past the end.
  position_ = position;
  return position_;
}

int64_t MultiFileArchiveReader::SeekRel(int64_t delta) {
  int64_t moved;
  // A sum that overflows is held at the nearest limit instead of wrapping to the other sign.
  if (__builtin_add_overflow(position_, delta, &moved))
    moved = delta < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  position_ = moved;
  return position_;
}

int64_t MultiFileArchiveReader::SeekEnd(int64_t delta) {
  // The end is known only from the positions, so without them the current position stays.
  if (InError() || !CalculateVolumesPositions()) return position_;
  const auto size = static_cast<int64_t>(volumeStarts_[knownVolumes_]);
  int64_t moved;
  if (__builtin_add_overflow(size, delta, &moved))
    moved = delta < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  position_ = moved;
  return position_;
}

void MultiFileArchiveReader::IOCTL(IoctlRequest* request) {
  if (InError()) return;
  // All requests need the positions first, so a rejected length ends even those that do not use
  // them.
  if (!CalculateVolumesPositions()) return;
  const uint64_t size = volumeStarts_[knownVolumes_];
  switch (request->code) {
    case IoctlCode::GFTM: {
      auto* r = static_cast<ArchiveTimeRequest*>(request);
      r->time = baseModificationTime_;
      r->id = archiveSetId | kArchiveIdTag;
      return;
    }
    case IoctlCode::GVCN:
      static_cast<VolumeCountRequest*>(request)->count = knownVolumes_;
      return;
    case IoctlCode::GVIN: {
      auto* r = static_cast<VolumeInfoRequest*>(request);
      int64_t position = r->position;
      // A negative position selects by index instead, where 0xFFFFFFFF stands for the current
      // position.
      if (position < 0) {
        if (r->index == 0xFFFFFFFF) {
          position = position_;
        } else if (r->index >= knownVolumes_) {
          SetFileError(kFileEndOfFile, OV_PLACE("IOCTL"));
          return;
        } else {
          position = static_cast<int64_t>(volumeStarts_[r->index]);
        }
      }
      if (position < 0 || static_cast<uint64_t>(position) >= size) {
        SetFileError(kFileEndOfFile, OV_PLACE("IOCTL"));
        return;
      }
      // The index is worked out again from the position, so an empty volume is answered with the
      // next one that has data. For lengths 100, 0 and 50, index 1 comes back as 2 with start 100
      // and length 50.
      r->index = FindVolumeIndex(static_cast<uint64_t>(position));
      r->start = volumeStarts_[r->index];
      r->length = volumeStarts_[r->index + 1] - r->start;
      return;
    }
    case IoctlCode::GVBN: {
      auto* r = static_cast<OpenVolumeRunRequest*>(request);
      if (position_ < 0 || static_cast<uint64_t>(position_) >= size) {
        SetFileError(kFileEndOfFile, OV_PLACE("IOCTL"));
        return;
      }
      // Reports the run of open volumes around the current position. The volume at the position is
      // included whether it is open or not.
      const uint32_t i = FindVolumeIndex(static_cast<uint64_t>(position_));
      uint32_t s = i;
      while (s > 0 && IsOpen(s - 1)) --s;
      uint32_t e = i + 1;
      while (e < knownVolumes_ && IsOpen(e)) ++e;
      r->start = volumeStarts_[s];
      r->length = volumeStarts_[e] - r->start;
      return;
    }
    case IoctlCode::PRLD: {
      auto* r = static_cast<PreloadRequest*>(request);
      if (r->length < 1) return;
      // The length is compared with what remains after the offset, which avoids an overflowing
      // sum.
      if (r->offset < 0 || static_cast<uint64_t>(r->offset) > size ||
          static_cast<uint64_t>(r->length) > size - static_cast<uint64_t>(r->offset)) {
        SetFileError(kFileEndOfFile, OV_PLACE("IOCTL"));
        return;
      }
      const uint64_t end = static_cast<uint64_t>(r->offset) + static_cast<uint64_t>(r->length);
      for (uint32_t i = FindVolumeIndex(static_cast<uint64_t>(r->offset));
           i < knownVolumes_ && volumeStarts_[i] < end && !InError(); ++i) {
        // Only a missing volume is asked for, and only once. If it still cannot be opened, the
        // error left behind ends the loop.
        if (OpenVolume(i) == nullptr && error.Code() == kFileNotFound && VolumeOpenErrorCallback(i))
          OpenVolume(i);
      }
      return;
    }
    case IoctlCode::DMNT:
      // A later read opens the volumes again by name; positions and entries are kept.
      ReleaseAllVolumes();
      return;
    default:
      file_object::IOCTL(request);
      return;
  }
}

std::unique_ptr<ri_file> OpenMultiFileArchive(i_dir* directory, const char16_t* name,
                                              std::unique_ptr<VolumeRequestCallback> callback,
                                              Common::Error& error, bool searchLast,
                                              int64_t speed) {
  if (directory == nullptr || name == nullptr) {
    error = MakeFileError(kFileNotFound, OV_PLACE("OpenMultiFileArchive"));
    return nullptr;
  }
  // The space takes ownership of its directory, so it gets one opened here and the caller's stays
  // untouched.
  std::unique_ptr<i_dir> base(directory->OpenDir(u"."));
  if (base == nullptr) {
    error = directory->TakeError();
    if (!error) error = MakeFileError(kFileNotFound, OV_PLACE("OpenMultiFileArchive"));
    return nullptr;
  }
  std::unique_ptr<ReaderFileSpace> space(new (std::nothrow) ReaderFileSpace(std::move(base)));
  if (space == nullptr) {
    error = MakeFileError(kFileNoMemory, OV_PLACE("OpenMultiFileArchive"));
    return nullptr;
  }
  const char16_t* here = u".";
  space->MoveTo(here);
  if (!space->InError()) space->MoveTo(name);
  // Without the volumes' directory there is nothing to read.
  if (space->InError() || space->volumesDir == nullptr) {
    error = space->TakeError();
    if (!error) error = MakeFileError(kFileNotFound, OV_PLACE("OpenMultiFileArchive"));
    return nullptr;
  }
  std::unique_ptr<MultiFileArchiveReader> reader(
      new (std::nothrow) MultiFileArchiveReader(std::move(space), name, std::move(callback)));
  if (reader == nullptr) {
    error = MakeFileError(kFileNoMemory, OV_PLACE("OpenMultiFileArchive"));
    return nullptr;
  }
  // InitArchive must succeed before the reader is handed out, since reading relies on the entries
  // it loads.
  if (!reader->InError()) reader->InitArchive(searchLast);
  if (reader->InError()) {
    error = reader->TakeError();
    return nullptr;
  }
  std::unique_ptr<ri_file> limited =
      CreateSpeedLimitedReader(std::move(reader), speed, kReaderSpeedAlignment);
  if (limited == nullptr) {
    error = MakeFileError(kFileNoMemory, OV_PLACE("OpenMultiFileArchive"));
    return nullptr;
  }
  error = Common::NoError();
  return limited;
}

}  // namespace backupmedia
