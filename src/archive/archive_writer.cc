// The multi-volume archive writer.
#include "archive/archive_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "archive/archive_reader.h"
#include "archive/archive_requests.h"
#include "archive/volume_header.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Spreads one forward-written stream over a set of volume files and ends the set with a trailer
// listing them. Write fills the cache; FlushCache opens a volume through CreateVolume if none is
// open, writes whole blocks, and EndFlush counts them and closes a finished volume. Flush adds
// padding and trailer, repeating until a volume takes them whole. cache_.End() and
// flushedPosition_ count stream bytes, volumeBytes_ also the volume's header, so they must advance
// together. FlushCache and CreateVolume return false to stop; true may leave an error, which
// becomes the reason given to the next attempt.
constexpr int64_t kHeaderSize = static_cast<int64_t>(kVolumeHeaderSize);
constexpr uint32_t kMinimumVolumeSize = 4096;

int64_t AlignDown(int64_t value, uint32_t block) {
  return value - value % block;
}
// Steps just short of the next block, then rounds down: 4097 with block 512 gives 4608, and 4608
// stays 4608. The block must not be zero, hence the floor of 1 wherever blockSize_ is set.
int64_t AlignUp(int64_t value, uint32_t block) {
  return AlignDown(value + block - 1, block);
}

}  // namespace

MultiFileArchiveWriter::MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space,
                                               const char16_t* name,
                                               std::unique_ptr<VolumeRequestCallback> callback,
                                               bool firstVolumeInPlace, int64_t chunkSize,
                                               std::unique_ptr<rio_dir> cacheDirectory)
    : ArchiveBase(std::move(callback)),
      ArchiveNameGenerator(name),
      space_(std::move(space)),
      cache_(static_cast<uint64_t>(std::max<int64_t>(chunkSize, 0)) + ArchiveCache::kWindowSlack,
             std::move(cacheDirectory)),
      chunkSize_(chunkSize),
      cacheLimit_(chunkSize) {
  // With the first volume in place, the first CreateVolume does not eject the medium.
  skipEject_ = firstVolumeInPlace;
  archiveSetId = NewArchiveSetId();
  // A chunk must exceed the header, because the first chunk of a volume carries the header in
  // front of its data.
  if (space_ == nullptr || chunkSize <= kHeaderSize) {
    SetFileError(kFileInvalidUsage, OV_PLACE("MultiFileArchiveWriter"));
    return;
  }
  // A space that reports no block size works byte by byte.
  blockSize_ = std::max<uint32_t>(space_->GetBlockSize(), 1);
  // Name falls back to an empty string when MakeName gives null, so a name that cannot be built is
  // reported here, before a volume is created.
  if (MakeName(0) == nullptr) SetFileError(kFileNoMemory, OV_PLACE("MultiFileArchiveWriter"));
}

MultiFileArchiveWriter::MultiFileArchiveWriter(ArchiveWriterParams& params,
                                               std::unique_ptr<VolumeRequestCallback> callback)
    : MultiFileArchiveWriter(std::move(params.space), params.name, std::move(callback),
                             params.firstVolumeInPlace, params.chunkSize,
                             std::move(params.cacheDirectory)) {}

// Deletes the volumes of a set that was not completed. A successful Flush empties volumesWritten_,
// so the loop below then has nothing to remove.
MultiFileArchiveWriter::~MultiFileArchiveWriter() {
  if (space_ == nullptr) return;
  if (volume_ != nullptr) {
    // The set was not completed.
    space_->CloseFile(std::move(volume_));
    space_->Remove(Name(nameNumber_));
  }
  // Whatever the open volume's removal left must not keep the others.
  space_->TakeError();
  for (const WString& path : volumesWritten_) {
    // The first directory or removal failure ends the clean-up, leaving the remaining volumes in
    // place.
    if (space_->InError()) break;
    const char16_t* last = path.c_str();
    space_->OpenDirOfFile(last);
    if (space_->InError()) break;
    space_->Remove(last);
    if (callback != nullptr) {
      VolumeRequest& r = callback->request;
      r.Reset();
      r.direction = kVolumeRequestWriting;
      r.requestCode = kVolumeRequestDeleted;
      r.directory = space_->GetDirectoryPrefix();
      r.currentName = last;
      callback->Invoke();
    }
  }
  if (mediaOpened_) space_->Dismount();
  if (ejectAtEnd_) space_->Eject();
  space_.reset();
}

const char16_t* MultiFileArchiveWriter::Name(uint32_t number) {
  const char16_t* name = MakeName(number);
  static const char16_t kNone[1] = {0};
  return name != nullptr ? name : kNone;
}

WString MultiFileArchiveWriter::CurrentVolumePath() {
  return space_->GetDirectoryPrefix() + Name(nameNumber_);
}

void MultiFileArchiveWriter::PrepareVolumeCreation() {}

// Tells EndFlush how many of the bytes just flushed may leave the cache. Here it is the full
// amount, which makes room for the next append.
uint64_t MultiFileArchiveWriter::ReleasableCacheSize(uint64_t flushed) {
  return flushed;
}

// Asked by EndFlush about an error in a volume that already counts bytes: true closes that volume
// and carries the unwritten bytes to the next one, false ends the flush with the error.
bool MultiFileArchiveWriter::OnVolumeWriteError() {
  return !space_->IsWriteErrorFinal();
}

bool MultiFileArchiveWriter::KeepsFlushedBytes() const {
  return false;
}

void MultiFileArchiveWriter::Read(void*, uint64_t, uint64_t& count) {
  count = 0;
  SetFileError(kFileNotSupported, OV_PLACE("Read"));
}

// Bytes are counted once they are cached, so a volume's failure may show up only in a later Write
// or in Flush.
void MultiFileArchiveWriter::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  if (sealedSize_ != kNoSizeLimit) {
    // A failed Flush left the set sealed.
    SetFileError(kFileNotSupported, OV_PLACE("Write"));
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  Common::Error saved;
  while (size > 0) {
    // A chunk followed by more bytes would be cached and flushed at once:
    // it goes to the volume straight from the caller's bytes instead.
    if (size > static_cast<uint64_t>(chunkSize_) && CanWriteAround(bytes)) {
      const bool goOn = WriteAround(bytes);
      bytes += chunkSize_;
      size -= static_cast<uint64_t>(chunkSize_);
      count += static_cast<uint64_t>(chunkSize_);
      if (!goOn) return;
      saved = TakeError();
      continue;
    }
    const uint64_t n = CacheRoom(size);
    if (n > 0) {
      if (!cache_.Append(bytes, n)) {
        SetFileError(kFileNoMemory, OV_PLACE("Write"));
        return;
      }
      bytes += n;
      size -= n;
      count += n;
      continue;
    }
    if (!FlushCache(false, saved)) return;
    // The flush may have left an error without ending the write. It is cleared here and passed to
    // the next flush as the reason for needing another volume.
    saved = TakeError();
  }
}

// The header is made once per volume and kept until CompleteVolume drops it, so a retried volume
// keeps its id. AppendTrailer also calls this, since it needs the id even when no volume is open
// yet.
bool MultiFileArchiveWriter::MakeHeader() {
  if (header_ != nullptr) return true;
  header_.reset(new (std::nothrow) HeaderBytes);
  if (header_ == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("CreateVolume"));
    return false;
  }
  InitVolumeHeader(headerRecord_, archiveSetId, completedVolumes_ + 1, 0);
  SetVolumeHeaderChecksum(headerRecord_);
  *header_ = VolumeHeaderToDisk(headerRecord_);
  return true;
}

// Needs a callback, and a header made beforehand, as the volume id comes from headerRecord_. Reset
// clears the shared request first, so no answer to an earlier question lingers.
VolumeRequest& MultiFileArchiveWriter::Ask(uint32_t code, const Common::Error& reason) {
  VolumeRequest& r = callback->request;
  r.Reset();
  r.direction = kVolumeRequestWriting;
  r.requestCode = code;
  r.reason = reason;
  r.volumeOrdinal = static_cast<uint64_t>(completedVolumes_) + 1;
  r.writeCount = static_cast<uint32_t>(writeCount_);
  r.volumeId = headerRecord_.volumeId;
  r.archiveSetId = archiveSetId;
  r.directory = space_->GetDirectoryPrefix();
  return r;
}

// Acts only if the chain contains a quota violation. It then sets the free-space reserve to 0 and
// clears the error, so that writing can go on; otherwise the error stays.
void MultiFileArchiveWriter::LiftQuota(const Common::Error& chain) {
  if (!chain.HasCode(kFileQuotaViolated)) return;
  FreeSpaceReserveRequest free;
  free.code = IoctlCode::FREE;
  free.reserve = 0;
  space_->IOCTL(&free);
  error = Common::NoError();
}

// Ask put the original error into the request's reason, so a cancel after a write failure reports
// that failure unless the callback changed it. kFileCanceled stands in when there is no reason.
void MultiFileArchiveWriter::Canceled(const VolumeRequest& answer,
                                      const Common::ErrorPlace& place) {
  if (answer.reason)
    error = answer.reason;
  else
    SetFileError(kFileCanceled, place);
}

// Returns how much may be appended before a flush is due: with a limit of 1000, 700 bytes held and
// 500 wanted, 300. PlanVolumeSize can raise the limit above one chunk, and a single append still
// stays within chunkSize_.
uint64_t MultiFileArchiveWriter::CacheRoom(uint64_t wanted) const {
  const int64_t room = cacheLimit_ - static_cast<int64_t>(cache_.BytesHeld());
  if (room <= 0) return 0;
  return std::min<uint64_t>(
      {static_cast<uint64_t>(room), static_cast<uint64_t>(chunkSize_), wanted});
}

// A true result does not promise a volume: volume_ may still be null, with an error to retry on,
// or with none when the cache has to be filled further or the block size changed. Callers must
// test both.
bool MultiFileArchiveWriter::CreateVolume(bool final, Common::Error reason) {
  if (!MakeHeader()) return false;
  // The flag serves one attempt and is cleared at once. An attempt that ejects restores the reason
  // as the pending error, so without a callback a failed volume ends the writing, while a merely
  // full one goes on.
  const bool skipped = skipEject_;
  skipEject_ = false;
  if (!skipped) {
    space_->Eject();
    mediaOpened_ = false;
    error = reason;
  }
  if (callback != nullptr) {
    const uint32_t block = blockSize_;
    if (!AskForVolume(!skipped, reason)) return false;
    // A new directory with another block size changes what the cache holds.
    if (InError() || blockSize_ != block) return true;
  } else if (InError()) {
    return false;
  }
  PrepareVolumeCreation();
  if (InError()) return true;
  mediaOpened_ = true;
  space_->OpenSession();
  error = space_->TakeError();
  if (InError()) return true;
  int64_t minimum;
  int64_t maximum;
  // A plan that asks for more cached bytes also ends up here without an error; the caller then
  // appends more and comes back.
  if (!PlanVolumeSize(final, minimum, maximum)) return true;
  if (completedVolumes_ == 0 && !RemoveStaleFirstVolume()) return true;
  volume_ = space_->Create(Name(nameNumber_), minimum, maximum);
  if (volume_ == nullptr) {
    error = space_->TakeError();
    // A failed creation must carry an error, or the next request would have no reason to show.
    if (!InError()) SetFileError(kFileCreateError, OV_PLACE("CreateVolume"));
  }
  return true;
}

// Offers the following volume's name in volumeName, which ApplyVolumeAnswer later compares to see
// whether the callback chose another place. Returns false only for a cancel.
bool MultiFileArchiveWriter::AskForVolume(bool newMedia, const Common::Error& reason) {
  VolumeRequest& r = Ask(kVolumeRequestNeeded, reason);
  r.newMedia = newMedia ? 1 : 0;
  r.currentName = Name(nameNumber_);
  r.volumeName = Name(nameNumber_ + 1);
  callback->Invoke();
  switch (r.answer) {
    case kVolumeAnswerCancel:
      Canceled(r, OV_PLACE("CreateVolume"));
      return false;
    case kVolumeAnswerContinue:
      error = Common::NoError();
      break;
    case kVolumeAnswerFormat:
      mediaOpened_ = true;
      space_->FormatDisk();
      error = space_->TakeError();
      break;
    case kVolumeAnswerLiftQuota:
      LiftQuota(r.reason);
      break;
    // Other answers leave the pending error alone, so CreateVolume returns early and the caller
    // tries again with it.
    default:
      break;
  }
  ApplyVolumeAnswer();
  return true;
}

// Without a limit the volume may grow up to sealedSize_. With a limit the size is fixed in
// advance, and the volume is not made until the cache can fill it or the set is being finished.
bool MultiFileArchiveWriter::PlanVolumeSize(bool final, int64_t& minimum, int64_t& maximum) {
  const int64_t limit = space_->MaxFileSize(Name(nameNumber_), final);
  error = space_->TakeError();
  if (InError()) return false;
  if (limit == kNoSizeLimit) {
    minimum = minimumVolumeSize_;
    maximum = sealedSize_;
    return true;
  }
  const int64_t size = std::min(limit, sealedSize_);
  if (size < static_cast<int64_t>(minimumVolumeSize_)) {
    SetFileError(kFileDiskFull, OV_PLACE("CreateVolume"));
    return false;
  }
  // One block beyond the volume's data is wanted, so the flush offers more than the planned size
  // and a short write can mark the volume full. For size 1048576 and block 512, header and cached
  // data together come to 1049088.
  const int64_t wanted = size - kHeaderSize + blockSize_;
  if (!final && static_cast<int64_t>(cache_.BytesHeld()) < wanted) {
    // The volume is made once the cache holds its whole content.
    cacheLimit_ = wanted;
    // The same medium serves the next attempt, so it must not be ejected.
    skipEject_ = true;
    return false;
  }
  // A set that ends in its first volume can take the base name from the start, with no rename
  // afterwards.
  if (final && completedVolumes_ == 0) nameNumber_ = 0;
  minimum = maximum = size;
  return true;
}

// Removes the first volume's other name: the base name when number 1 is being created, number 1
// when the base name is. The reader tries the base name before number 1, so a leftover could be
// taken for part of this set. A file that does not exist is no error.
bool MultiFileArchiveWriter::RemoveStaleFirstVolume() {
  space_->Remove(Name(nameNumber_ == 0 ? 1 : 0));
  Common::Error removal = space_->TakeError();
  if (!removal || removal.Code() == kFileNotFound) return true;
  if (removal.Code() == kFileDeleteError) {
    SetFileError(kFileCreateError, OV_PLACE("CreateVolume"));
    error.SetCause(removal);
  } else {
    error = removal;
  }
  return false;
}

// Records the volume for the trailer and for deletion, then reports it. It runs before
// CompleteVolume advances the counters, because the request and the names still refer to this
// volume.
bool MultiFileArchiveWriter::CloseVolume() {
  skipEject_ = space_->CloseFile(std::move(volume_));
  // Noted before the callback can clear the error; CompleteVolume uses it to leave the session
  // open.
  quotaStop_ = error.Code() == kFileQuotaViolated;
  try {
    // The length excludes the header. For the volume that receives the trailer it still includes
    // padding and trailer bytes, which Flush trims.
    entries.push_back(VolumeTrailerEntry{
        headerRecord_.volumeId,
        static_cast<uint64_t>(std::max<int64_t>(volumeBytes_ - kHeaderSize, 0))});
    volumesWritten_.insert(CurrentVolumePath());
  } catch (const std::bad_alloc&) {
    SetFileError(kFileNoMemory, OV_PLACE("CloseVolume"));
    return false;
  }
  if (callback == nullptr) return true;
  VolumeRequest& r = Ask(kVolumeRequestCompleted, error);
  r.currentName = Name(nameNumber_);
  r.volumeName = Name(nameNumber_ + 1);
  r.volumeBytes = static_cast<uint64_t>(volumeBytes_);
  callback->Invoke();
  ApplyVolumeAnswer();
  switch (r.answer) {
    case kVolumeAnswerCancel:
      Canceled(r, OV_PLACE("CloseVolume"));
      return false;
    case kVolumeAnswerLiftQuota:
      LiftQuota(error);
      break;
    case kVolumeAnswerContinue:
      error = Common::NoError();
      break;
    default:
      break;
  }
  return true;
}

// Gives a one-volume set its base name. Before the close the path is not yet in volumesWritten_,
// so the erase finds nothing and CloseVolume records the new name; after the close the recorded
// path is replaced.
void MultiFileArchiveWriter::RenameSingleVolume() {
  // MakeName's text lives until the next call: the numbered name comes
  // from a copy of the generator.
  ArchiveNameGenerator copy(static_cast<const ArchiveNameGenerator&>(*this));
  const char16_t* numbered = copy.MakeName(1);
  if (numbered == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("RenameSingleVolume"));
    return;
  }
  const WString before = space_->GetDirectoryPrefix() + numbered;
  space_->Rename(numbered, Name(0));
  error = space_->TakeError();
  if (!InError()) {
    nameNumber_ = 0;
    // A set that fails later is deleted under the name it has now.
    if (volumesWritten_.erase(before) != 0) {
      try {
        volumesWritten_.insert(CurrentVolumePath());
      } catch (const std::bad_alloc&) {
        SetFileError(kFileNoMemory, OV_PLACE("RenameSingleVolume"));
      }
    }
    return;
  }
  // The volume keeps its numbered name.
  if (error.Code() == kFileDiskFull || error.Code() == kFileNotSupported) error = Common::NoError();
}

// An empty volumeName changes nothing. Credentials are set before the name comparison, so they
// apply even when the name is unchanged, and before the new directory is opened.
void MultiFileArchiveWriter::ApplyVolumeAnswer() {
  VolumeRequest& r = callback->request;
  if (r.volumeName.empty()) return;
  if (!r.userName.empty() || !r.password.empty()) {
    CredentialsRequest credentials;
    credentials.code = IoctlCode::SPWD;
    credentials.userName = r.userName.empty() ? nullptr : r.userName.c_str();
    credentials.password = r.password.empty() ? nullptr : r.password.c_str();
    credentials.path = r.volumeName.c_str();
    space_->SetCredentials(&credentials);
  }
  if (r.volumeName == Name(nameNumber_ + 1)) return;
  if (volume_ != nullptr) space_->CloseFile(std::move(volume_));
  const WString path = r.volumeName;
  const char16_t* last = path.c_str();
  space_->OpenDirOfFile(last);
  if (space_->InError()) {
    error = space_->TakeError();
    return;
  }
  // The new directory may have another block size; CreateVolume compares it with the old one and
  // starts over if they differ.
  blockSize_ = std::max<uint32_t>(space_->GetBlockSize(), 1);
  SetBaseName(last);
  nameNumber_ = 0;
  if (MakeName(0) == nullptr) SetFileError(kFileNoMemory, OV_PLACE("ApplyVolumeAnswer"));
}

bool MultiFileArchiveWriter::FlushCache(bool final, Common::Error reason) {
  if (volume_ == nullptr) {
    if (!CreateVolume(final, reason)) return false;
    if (InError() || volume_ == nullptr) return true;
  }
  // The first write of a volume reserves space for the header in front of the stream data.
  const int64_t headerRoom = volumeBytes_ == 0 ? kHeaderSize : 0;
  int64_t done = 0;
  bool full = false;
  if (!WriteCachedBytes(headerRoom, done, full)) return false;
  return EndFlush(final, headerRoom, done, full);
}

// Settles a flush in which `done` bytes, including headerRoom, reached the volume. Counters move
// before the cache is released and before the volume closes, since CloseVolume derives the trailer
// entry from volumeBytes_.
bool MultiFileArchiveWriter::EndFlush(bool final, int64_t headerRoom, int64_t done, bool full) {
  const bool finished = final || full;
  if (final && !InError() && nameNumber_ == 1 && space_->RenamesBeforeClose()) RenameSingleVolume();
  if (!InError() && finished) {
    // Errors held back by the file must surface before its bytes leave the cache.
    volume_->Flush();
    error = volume_->TakeError();
  }
  // flushedPosition_ has not moved and the cache still holds the bytes, so the next volume gets
  // the same data and header.
  if (InError() && volumeBytes_ == 0) {
    // Nothing of this volume counts: it goes again.
    space_->CloseFile(std::move(volume_));
    space_->Remove(Name(nameNumber_));
    return true;
  }
  const int64_t data = std::max<int64_t>(done - headerRoom, 0);
  volumeBytes_ += done;
  flushedPosition_ += data;
  if (InError() && !OnVolumeWriteError()) return false;
  if (done > 0) ++writeCount_;
  cache_.Release(ReleasableCacheSize(static_cast<uint64_t>(data)));
  // An error after some data was counted closes the volume as it stands. The rest stays cached and
  // the error becomes the reason for the next volume.
  if (InError() || finished) return CompleteVolume(final);
  return true;
}

// Stream order requires an empty cache, and the header must already be written. A raised
// cacheLimit_ or a chunk that is not a whole number of blocks would break the planned sizes, so
// those cases go through the cache.
bool MultiFileArchiveWriter::CanWriteAround(const uint8_t* bytes) const {
  if (KeepsFlushedBytes() || cache_.BytesHeld() != 0 || volume_ == nullptr || volumeBytes_ == 0)
    return false;
  if (cacheLimit_ != chunkSize_ || chunkSize_ % blockSize_ != 0) return false;
  // The volume's buffers are aligned to the space's write granularity.
  const uint32_t granularity = std::max<uint32_t>(space_->GetWriteGranularity(), 1);
  return reinterpret_cast<uintptr_t>(bytes) % granularity == 0;
}

bool MultiFileArchiveWriter::WriteAround(const uint8_t* bytes) {
  const uint64_t chunk = static_cast<uint64_t>(chunkSize_);
  uint64_t written = 0;
  volume_->Write(bytes, chunk, written);
  error = volume_->TakeError();
  if (!InError() && written == chunk) {
    // What caching the chunk, writing it whole and releasing it comes to.
    cache_.Skip(chunk);
    volumeBytes_ += chunkSize_;
    flushedPosition_ += chunkSize_;
    ++writeCount_;
    return true;
  }
  // The chunk was short on the volume or failed: the flush ends as that of
  // the cached chunk would, with the chunk in the cache.
  const Common::Error failure = TakeError();
  // The cache was empty, so the chunk starts at flushedPosition_ and EndFlush can release just the
  // written part. Of a 65536-byte chunk with 20000 written, 45536 bytes remain for the next
  // volume.
  if (!cache_.Append(bytes, chunk)) {
    SetFileError(kFileNoMemory, OV_PLACE("Write"));
    return false;
  }
  error = failure;
  const bool full = !InError() && written < chunk;
  return EndFlush(false, 0, static_cast<int64_t>(written), full);
}

// Returns false only when no buffer can be had. Write errors stay in `error` and a short write
// sets `full`, both for EndFlush to settle.
bool MultiFileArchiveWriter::WriteCachedBytes(int64_t headerRoom, int64_t& done, bool& full) {
  // Only whole blocks go out: 2000 unflushed bytes with block 512 give 1536, and 464 stay cached.
  int64_t total =
      AlignDown(static_cast<int64_t>(cache_.End()) - flushedPosition_ + headerRoom, blockSize_);
  const uint32_t granularity = std::max<uint32_t>(space_->GetWriteGranularity(), 1);
  while (total > 0) {
    const int64_t chunk = std::min(total, chunkSize_);
    uint8_t* buffer;
    if (done == 0) {
      buffer = cache_.GetFlushBuffer(static_cast<uint64_t>(flushedPosition_),
                                     static_cast<uint64_t>(chunk - headerRoom),
                                     static_cast<uint32_t>(headerRoom), granularity);
      if (buffer != nullptr && headerRoom != 0) std::memcpy(buffer, header_->data(), kHeaderSize);
    } else {
      // `done` includes the header, which is not part of the stream, so it is subtracted to find
      // the next stream position.
      buffer = cache_.GetFlushBuffer(static_cast<uint64_t>(flushedPosition_ + done - headerRoom),
                                     static_cast<uint64_t>(chunk), 0, granularity);
    }
    if (buffer == nullptr) {
      SetFileError(kFileNoMemory, OV_PLACE("FlushCache"));
      return false;
    }
    uint64_t written = 0;
    volume_->Write(buffer, static_cast<uint64_t>(chunk), written);
    error = volume_->TakeError();
    done += static_cast<int64_t>(written);
    total -= static_cast<int64_t>(written);
    if (InError()) break;
    if (static_cast<int64_t>(written) < chunk) {
      // The medium is full.
      full = true;
      // A first write that ends below the minimum size is treated as a failure, so EndFlush
      // removes the volume instead of keeping a uselessly small one.
      if (volumeBytes_ == 0 && done < static_cast<int64_t>(minimumVolumeSize_))
        SetFileError(kFileDiskFull, OV_PLACE("FlushCache"));
      break;
    }
  }
  return true;
}

// Closes the volume and prepares the counters for the next. The rename and its report come before
// the resets, as they use this volume's name, size and ordinal.
bool MultiFileArchiveWriter::CompleteVolume(bool final) {
  if (!CloseVolume()) return false;
  if (final && !InError() && nameNumber_ == 1 && !space_->KeepsNumberedName()) {
    RenameSingleVolume();
    if (!ReportRenamedVolume()) return false;
  }
  header_.reset();
  volumeBytes_ = 0;
  // Computed before the increment: after the first volume, completedVolumes_ is still 0 and the
  // next name gets number 2.
  nameNumber_ = completedVolumes_ + 2;
  ++completedVolumes_;
  cacheLimit_ = chunkSize_;
  if (!skipEject_ && !final && !quotaStop_) {
    space_->CloseSession();
    // An error already pending is kept, because it is the reason for the next volume.
    if (!InError()) {
      error = space_->TakeError();
      if (InError()) return false;
    }
  }
  return true;
}

bool MultiFileArchiveWriter::ReportRenamedVolume() {
  if (callback == nullptr) return true;
  VolumeRequest& r = Ask(kVolumeRequestCompleted, error);
  r.currentName = Name(nameNumber_);
  r.volumeBytes = static_cast<uint64_t>(volumeBytes_);
  callback->Invoke();
  ApplyVolumeAnswer();
  if (r.answer != kVolumeAnswerCancel) return true;
  Canceled(r, OV_PLACE("FlushCache"));
  return false;
}

// Appends padding or trailer bytes, zeros when data is null. kInterrupted means that a flush left
// an error or no open volume, so the layout Flush computed no longer holds and must be worked out
// again.
MultiFileArchiveWriter::ExtraWrite MultiFileArchiveWriter::WriteExtra(const void* data,
                                                                      uint64_t size,
                                                                      const Common::Error& reason) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const uint64_t n = CacheRoom(size);
    if (n > 0) {
      const bool appended = bytes != nullptr ? cache_.Append(bytes, n) : cache_.AppendZeros(n);
      if (!appended) {
        SetFileError(kFileNoMemory, OV_PLACE("WriteExtra"));
        return ExtraWrite::kFailed;
      }
      if (bytes != nullptr) bytes += n;
      size -= n;
      continue;
    }
    if (!FlushCache(false, reason)) return ExtraWrite::kFailed;
    if (InError() || volume_ == nullptr) return ExtraWrite::kInterrupted;
  }
  return ExtraWrite::kCached;
}

// Writes the completed volumes' entries, this volume's own entry, then the header with its bytes
// reversed, so that reading backwards from the end yields the header in order. `completed` is
// passed in because completedVolumes_ can change while these bytes are flushed.
MultiFileArchiveWriter::ExtraWrite MultiFileArchiveWriter::AppendTrailer(
    uint32_t completed, int64_t data, const Common::Error& reason) {
  if (completed > 0) {
    std::unique_ptr<uint8_t[]> listed(new (std::nothrow) uint8_t[kTrailerEntrySize * completed]);
    if (listed == nullptr) {
      SetFileError(kFileNoMemory, OV_PLACE("Flush"));
      return ExtraWrite::kFailed;
    }
    for (uint32_t k = 0; k < completed; ++k)
      EncodeTrailerEntry(entries[k], &listed[kTrailerEntrySize * k]);
    const ExtraWrite step = WriteExtra(listed.get(), kTrailerEntrySize * completed, reason);
    if (step != ExtraWrite::kCached) return step;
  }
  if (!MakeHeader()) return ExtraWrite::kFailed;
  uint8_t own[kTrailerEntrySize];
  EncodeTrailerEntry(VolumeTrailerEntry{headerRecord_.volumeId, static_cast<uint64_t>(data)}, own);
  const ExtraWrite step = WriteExtra(own, sizeof own, reason);
  if (step != ExtraWrite::kCached) return step;
  HeaderBytes reversed;
  std::reverse_copy(header_->begin(), header_->end(), reversed.begin());
  return WriteExtra(reversed.data(), reversed.size(), reason);
}

// Seals the set. A failure leaves sealedSize_ set, after which Write refuses and another Flush
// does nothing.
void MultiFileArchiveWriter::Flush() {
  if (InError() || sealedSize_ != kNoSizeLimit) return;
  for (;;) {
    const Common::Error reason = TakeError();
    const uint32_t n = completedVolumes_;
    int64_t content = volumeBytes_ + static_cast<int64_t>(cache_.End()) - flushedPosition_;
    if (volumeBytes_ == 0) content += kHeaderSize;
    const int64_t trailer = kHeaderSize + static_cast<int64_t>(kTrailerEntrySize) * (n + 1);
    // With content 10000, a trailer of 300 and block 4096, the sealed size is 12288 and 1988 zeros
    // go between data and trailer, before any tail padding.
    sealedSize_ = AlignUp(content + trailer, blockSize_);
    if (volume_ != nullptr)
      sealedSize_ += space_->GetTailPadding(
          static_cast<uint32_t>(std::min<int64_t>(sealedSize_ - volumeBytes_, UINT32_MAX)));
    // A set ending with little content must fit its last volume whole, so the minimum becomes the
    // sealed size.
    minimumVolumeSize_ =
        content < kMinimumVolumeSize ? static_cast<uint32_t>(sealedSize_) : kMinimumVolumeSize;
    const int64_t data = content - kHeaderSize;

    // Padding up to the sealed size, then the trailer.
    ExtraWrite step =
        WriteExtra(nullptr, static_cast<uint64_t>(sealedSize_ - content - trailer), reason);
    if (step == ExtraWrite::kCached) step = AppendTrailer(n, data, reason);
    const bool sealed = step == ExtraWrite::kCached;
    if (step == ExtraWrite::kFailed || (sealed && !FlushCache(true, reason))) return;

    int64_t carry = data;
    if (completedVolumes_ != n && entries.size() > n) {
      // The volume just closed was recorded with the trailer bytes it took.
      VolumeTrailerEntry& closed = entries[n];
      // With 5000 data bytes, a recorded 5600 is cut to 5000 and nothing is carried over; a
      // recorded 3000 leaves 2000 for the next volume.
      if (closed.dataLength > static_cast<uint64_t>(data)) {
        closed.dataLength = static_cast<uint64_t>(data);
        carry = 0;
      } else {
        carry = data - static_cast<int64_t>(closed.dataLength);
      }
    }
    // Only a trailer that reached a volume whole ends the set; otherwise a
    // fresh one goes to the volume that follows.
    const bool complete =
        sealed && !InError() && flushedPosition_ == static_cast<int64_t>(cache_.End());
    // Unflushed bytes beyond the carried data are old padding and trailer. They are cut so that
    // the next pass can build a trailer for the new layout.
    const int64_t stale = static_cast<int64_t>(cache_.End()) - flushedPosition_ - carry;
    if (stale > 0) cache_.CutTail(static_cast<uint64_t>(stale));
    if (complete) break;
  }
  space_->CloseSession();
  error = space_->TakeError();
  if (InError()) return;
  // Emptied only after the session closed without error; until then the destructor would delete
  // the volumes.
  volumesWritten_.clear();
  minimumVolumeSize_ = kMinimumVolumeSize;
  sealedSize_ = kNoSizeLimit;
}

int64_t MultiFileArchiveWriter::Seek(int64_t position) {
  return SeekRel(position - static_cast<int64_t>(cache_.End()));
}

// Moves forward only, leaving a hole in the current volume. Cached blocks are flushed first, and
// the result is the new stream position, or 0 on failure.
int64_t MultiFileArchiveWriter::SeekRel(int64_t offset) {
  if (InError()) return 0;
  if (offset < 0) {
    SetFileError(kFileNotSupported, OV_PLACE("SeekRel"));
    return 0;
  }
  if (!FlushCache(false, Common::Error()) || InError()) return 0;
  if (volume_ == nullptr) {
    CreateVolume(false, Common::Error());
    if (InError()) return 0;
  }
  // A new volume gets its header before the hole.
  if (volume_ != nullptr && volumeBytes_ == 0 && (!FlushCache(false, Common::Error()) || InError()))
    return 0;
  // Bytes still cached (a block's remainder) cannot be skipped over.
  if (volume_ == nullptr || cache_.BytesHeld() != 0) {
    SetFileError(kFileNotSupported, OV_PLACE("SeekRel"));
    return 0;
  }
  space_->SeekFile(volume_.get(), volumeBytes_ + offset);
  error = space_->TakeError();
  if (InError()) return 0;
  // Cache end, flushed position and volume size all advance by the offset, so the hole counts as
  // written data.
  cache_.Skip(static_cast<uint64_t>(offset));
  flushedPosition_ += offset;
  volumeBytes_ += offset;
  return static_cast<int64_t>(cache_.End());
}

int64_t MultiFileArchiveWriter::SeekEnd(int64_t offset) {
  if (offset != 0) SetFileError(kFileNotSupported, OV_PLACE("SeekEnd"));
  return 0;
}

// Converts a stream length into a length of the current volume: with stream end 10000, 4000 bytes
// in the volume and nothing cached, length 12000 gives 6000. The stream position does not move.
void MultiFileArchiveWriter::Truncate(int64_t length) {
  if (InError()) return;
  const int64_t d = length - static_cast<int64_t>(cache_.End());
  if (d < 0) {
    SetFileError(kFileNotSupported, OV_PLACE("Truncate"));
    return;
  }
  space_->TruncateFile(volume_.get(), volumeBytes_ + d);
  error = space_->TakeError();
}

// Sends zeros through the cache to the volume, then takes back those that did not get there. With
// an empty cache, 10000 zeros and block 4096, 8192 are written and 1808 cut.
void MultiFileArchiveWriter::Pad(IoctlRequest* request) {
  if (!space_->CanPad()) {
    SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
    return;
  }
  auto* r = static_cast<PaddingRequest*>(request);
  r->written = 0;
  r->unit = 1;
  r->done = 1;
  if (sealedSize_ != kNoSizeLimit || volume_ == nullptr) return;
  uint64_t pad = space_->GetPaddingSize();
  uint64_t appended = 0;
  while (pad > 0 && !InError() && volume_ != nullptr) {
    const uint64_t n = CacheRoom(pad);
    if (n > 0 && !cache_.AppendZeros(n)) {
      SetFileError(kFileNoMemory, OV_PLACE("IOCTL"));
      break;
    }
    pad -= n;
    appended += n;
    FlushCache(false, Common::Error());
  }
  // The zeros are the newest bytes, and the cap at `appended` keeps the cut from reaching stream
  // data cached before them.
  const uint64_t cached =
      std::min<uint64_t>(appended, cache_.End() - static_cast<uint64_t>(flushedPosition_));
  cache_.CutTail(cached);
  r->written = appended - cached;
}

// The eject and split requests are handled before the error check, so they take effect even after
// a failure.
void MultiFileArchiveWriter::IOCTL(IoctlRequest* request) {
  switch (request->code) {
    case IoctlCode::EJCT:
      ejectAtEnd_ = true;
      return;
    case IoctlCode::SPLT:
      skipEject_ = static_cast<SplitRequest*>(request)->skipEject != 0;
      space_->IOCTL(request);
      return;
    default:
      break;
  }
  if (InError()) return;
  switch (request->code) {
    case IoctlCode::GSYP: {
      space_->IOCTL(request);
      error = space_->TakeError();
      // The cache answers when the space does not support the request.
      if (error.Code() == kFileNotSupported) error = cache_.IOCTL(request);
      return;
    }
    case IoctlCode::WPAD:
      Pad(request);
      return;
    default:
      space_->IOCTL(request);
      error = space_->TakeError();
      return;
  }
}

// Continues the reader's set. `entries` must already list its volumes: with three entries, the
// next volume is the fourth, in both header and name.
void MultiFileArchiveWriter::SetReader(MultiFileArchiveReader& reader) {
  if (InError()) return;
  // A legacy set whose last volume carries the bare name is not continued.
  if (!reader.openVolumes.empty() &&
      reader.openVolumes.begin()->second.header.magic == kLegacyLastBaseMagic) {
    SetFileError(kFileNotSupported, OV_PLACE("SetReader"));
    return;
  }
  static_cast<ArchiveNameGenerator&>(*this) = static_cast<const ArchiveNameGenerator&>(reader);
  if (MakeName(0) == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("SetReader"));
    return;
  }
  completedVolumes_ = static_cast<uint32_t>(entries.size());
  nameNumber_ = completedVolumes_ + 1;
}

}  // namespace backupmedia
