// The tape archive writer.
#include "media/tape_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "archive/archive_requests.h"
#include "archive/volume_header.h"
#include "file/memory_file.h"

namespace backupmedia {

namespace {

// Turns a stream of writes into volumes on tape. Write fills a cache, and FlushCache sends whole
// blocks from it to the drive, mounting a tape when `blockSize_` is 0 and closing the volume when
// the tape is full. Flush adds padding and trailer, and repeats the pass on another tape if this
// one ends too early. One error slot steers it all: drive calls do nothing while it is filled, and
// requests to the callback show it and may change it. `written_` is 0 until a volume's first block
// is on tape, and `abort_` stops further attempts.
constexpr uint32_t kLargestCache = 0x100000;
constexpr uint32_t kSmallestBlock = 32;
constexpr uint32_t kHeaderSize = kVolumeHeaderSize;

// Zero passes too. SetupBlockLimits rules it out before the call, and ReadTapeVolumeHeader leaves
// an empty block to the header reader.
bool IsPowerOfTwo(uint32_t n) {
  return (n & (n - 1)) == 0;
}

// True when the first operating-system record of the chain is EIO.
bool IsIoError(const Common::Error& e) {
  for (const Common::ErrorRecord* r = e.Record(); r != nullptr; r = r->cause)
    if (r->code == Common::kErrPosix) return r->NumberParam("code") == EIO;
  return false;
}

// The identity a volume header on an inserted tape carries.
struct TapeIdentity {
  uint64_t setId = 0;
  uint32_t volumeId = 0;
  uint32_t volumeNumber = 0;
};

// The callback may be null. Then nobody can agree to an overwrite or supply another tape, so an
// error still held at the next mount ends the writing.
class TapeArchiveWriter final : public rio_file, private CallbackHolder {
 public:
  TapeArchiveWriter(std::shared_ptr<TapeDrive> drive,
                    std::unique_ptr<VolumeRequestCallback> callback, bool firstVolumeInPlace,
                    const TapeWriterLimits* limits);
  ~TapeArchiveWriter() override { drive_.Close(); }

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("Read"));
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  void Flush() override;
  void IOCTL(IoctlRequest* request) override;
  int64_t Seek(int64_t position) override { return NoMove(position, OV_PLACE("Seek")); }
  int64_t SeekRel(int64_t distance) override { return NoMove(distance, OV_PLACE("SeekRel")); }
  int64_t SeekEnd(int64_t distance) override { return NoMove(distance, OV_PLACE("SeekEnd")); }
  void Truncate(int64_t) override {
    if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("Truncate"));
  }

 private:
  // A tape stays where it is: only a move by 0 is allowed.
  int64_t NoMove(int64_t amount, const Common::ErrorPlace& place) {
    if (!InError() && amount != 0) SetFileError(kFileNotSupported, place);
    return 0;
  }

  // The drive's operations, done only while the writer holds no error; the
  // drive's error lands in the writer's slot.
  template <class Result, class Call>
  Result OnDrive(Result failed, Call&& call) {
    // A held error has to be taken before the next drive call, or that call is silently skipped
    // and `failed` comes back. The retries in WriteBlocks and SetAcceptedBlockSize depend on this.
    if (InError()) return failed;
    Result result = call(drive_);
    error = drive_.TakeError();
    return result;
  }
  void DriveOpen() {
    OnDrive(0, [](TapeDrive& d) { return d.Open(), 0; });
  }
  void DriveCall(void (TapeDrive::*op)(uint32_t), uint32_t value) {
    OnDrive(0, [&](TapeDrive& d) { return (d.*op)(value), 0; });
  }
  void DriveRewind() {
    OnDrive(0, [](TapeDrive& d) { return d.Rewind(), 0; });
  }
  uint32_t DriveGetPosition() {
    return OnDrive(0xFFFFFFFFu, [](TapeDrive& d) { return d.GetPosition(); });
  }
  uint32_t DriveWrite(const uint8_t* data, uint32_t size) {
    return OnDrive(0u, [&](TapeDrive& d) { return d.Write(data, size); });
  }

  void MakeHeader(uint32_t volumeNumber);
  void SetupBlockLimits();
  bool EnsureCacheCapacity(uint32_t size);
  void FlushCache(const Common::Error& pending);
  uint32_t FlushFirstBlock();
  uint32_t WriteBlocks(const uint8_t* bytes, uint32_t length);
  void FinishVolume();
  bool AppendToCache(const uint8_t* bytes, uint64_t length, const Common::Error& pending);
  bool FlushPass(uint64_t& total);
  void MountTape();
  bool SetAcceptedBlockSize();
  void CheckInsertedTape();
  // Classifies a first block read from a tape; stores the error that keeps
  // the tape from being used and fills `found` with what it holds.
  void JudgeFirstBlock(const uint8_t* block, uint32_t size, TapeIdentity& found);
  void ReportTapeAccepted(const TapeIdentity& identity);
  bool InvokeInteraction();
  // Sends one request; the request's error becomes the writer's. Returns
  // the answer.
  uint32_t Ask(uint32_t type, bool operatorFlag, const TapeIdentity& volume);
  // Sends a notice (no error, operator flag clear); nothing but the answer
  // is read back.
  uint32_t Notify(uint32_t type, const TapeIdentity& volume);
  TapeIdentity CurrentVolume() const {
    return {header_.setId, header_.volumeId, header_.volumeNumber};
  }

  TapeDriveDelegate drive_;
  uint32_t blockSize_ = 0;  // B: the block size the mounted tape is written with; 0 none
  // Entry n - 1 belongs to volume n, since FinishVolume appends one per volume in order. FlushPass
  // and JudgeFirstBlock index it that way.
  std::vector<VolumeTrailerEntry> finished_;
  TapeBackupVolumeHeader header_;
  // The encoded form of `header_`; MakeHeader renews both together. The same bytes open the volume
  // and, reversed, close its trailer.
  std::array<uint8_t, kHeaderSize> headerDisk_{};
  std::unique_ptr<uint8_t[]> cache_;
  // Bytes allocated in `cache_`. It never shrinks, so it can exceed `cacheSize_` when a later tape
  // has a smaller limit.
  uint32_t capacity_ = 0;
  uint32_t cached_ = 0;
  uint64_t written_ = 0;  // data bytes of this volume on tape behind its header
  // Block behind the file mark of the last archive end; 0 means that the next write needs no move.
  uint32_t savedPosition_ = 0;
  // Clears the operator flag of the next tape request only, since MountTape resets it right after
  // asking.
  bool firstInPlace_ = false;
  bool abort_ = false;
  uint32_t overhead_ = 0;  // what the last Flush added behind the data, until "WPAD"
  bool sameArchiveCheckOff_ = false;
  uint32_t preferred_ = 0;
  uint32_t cacheSize_ = 0;
  uint32_t smallest_ = 0;
  uint32_t requestedCache_ = 0;
  uint32_t requestedBlock_ = 0;
  uint64_t setId_ = 0;
  // The first block of a tape the operator agreed to overwrite, until it
  // is read again unchanged.
  bool remembered_ = false;
  std::vector<uint8_t> rememberedBlock_;
  TapeIdentity rememberedIdentity_;
};

TapeArchiveWriter::TapeArchiveWriter(std::shared_ptr<TapeDrive> drive,
                                     std::unique_ptr<VolumeRequestCallback> callback,
                                     bool firstVolumeInPlace, const TapeWriterLimits* limits)
    : CallbackHolder(std::move(callback)), drive_(std::move(drive)) {
  // With a drive error held, the drive calls in SetupBlockLimits are skipped, and
  // CreateTapeArchiveWriter then returns null.
  error = drive_.TakeError();
  firstInPlace_ = firstVolumeInPlace;
  // The set id has to exist before MakeHeader uses it; every later volume gets the same one.
  setId_ = NewArchiveSetId();
  MakeHeader(1);
  if (limits != nullptr) {
    requestedCache_ = limits->cacheSize;
    requestedBlock_ = limits->blockSize;
  }
  SetupBlockLimits();
}

void TapeArchiveWriter::MakeHeader(uint32_t volumeNumber) {
  InitVolumeHeader(header_, setId_, volumeNumber, 0);
  SetVolumeHeaderChecksum(header_);
  headerDisk_ = VolumeHeaderToDisk(header_);
}

void TapeArchiveWriter::SetupBlockLimits() {
  // Either request counts only when both are given. With a cache of 0x100000 and a block of
  // 0x10000 on a drive whose largest block is 0x40000, `cacheSize_` becomes 0x40000 and
  // `preferred_` stays 0x10000.
  if (requestedCache_ != 0 && requestedBlock_ != 0) {
    if (!IsPowerOfTwo(requestedCache_) || requestedCache_ > kLargestCache) {
      error = MakeCorruptedError(OV_PLACE("SetupBlockLimits"), "cache size");
    } else if (!IsPowerOfTwo(requestedBlock_) || requestedBlock_ < kSmallestBlock) {
      error = MakeCorruptedError(OV_PLACE("SetupBlockLimits"), "block size");
    } else if (requestedCache_ < requestedBlock_) {
      error = MakeCorruptedError(OV_PLACE("SetupBlockLimits"), "cache below block size");
    }
    if (InError()) return;
    preferred_ = requestedBlock_;
    cacheSize_ = requestedCache_;
  } else {
    // This runs again for each tape, so the sizes of the previous one are still here and would
    // otherwise win over what the drive reports now.
    preferred_ = cacheSize_ = smallest_ = 0;
  }
  DriveOpen();
  uint32_t smallest = 0, largest = 0, drivePreferred = 0;
  OnDrive(0, [&](TapeDrive& d) { return d.GetBlockLimits(smallest, largest, drivePreferred), 0; });
  if (InError()) return;
  cacheSize_ = cacheSize_ != 0 ? std::min(cacheSize_, largest) : largest;
  preferred_ = std::min(preferred_ != 0 ? preferred_ : drivePreferred, cacheSize_);
  smallest_ = std::min(smallest, preferred_);
  EnsureCacheCapacity(cacheSize_);
}

bool TapeArchiveWriter::EnsureCacheCapacity(uint32_t size) {
  if (capacity_ >= size) return true;
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[size]);
  if (bigger == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("EnsureCacheCapacity"));
    return false;
  }
  // The cache can grow at a tape change while it holds data that is not on tape yet, so that data
  // moves along. A failed allocation leaves the old cache as it was.
  if (cached_ != 0) std::memcpy(bigger.get(), cache_.get(), cached_);
  cache_ = std::move(bigger);
  capacity_ = size;
  return true;
}

// The error travels both ways: the callback sees it as `reason`, and what it leaves there becomes
// the writer's error, so it can clear a failure or raise one. The callback must not be null here;
// the callers check that.
uint32_t TapeArchiveWriter::Ask(uint32_t type, bool operatorFlag, const TapeIdentity& volume) {
  VolumeRequest& request = callback->request;
  request.Reset();
  request.direction = kVolumeRequestWriting;
  request.requestCode = type;
  request.reason = error;
  request.newMedia = operatorFlag ? 1 : 0;
  request.volumeOrdinal = volume.volumeNumber;
  request.volumeId = volume.volumeId;
  request.archiveSetId = volume.setId;
  callback->Invoke();
  error = request.reason;
  return request.answer;
}

// Flushes only when the cache is full, so `count` tells the bytes taken over, not those on tape.
// With a capacity of 65536, 60000 bytes cached and 10000 to write, 5536 go in, the cache is
// flushed, and the other 4464 follow.
void TapeArchiveWriter::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  if (cache_ == nullptr) {
    error = MakeCorruptedError(OV_PLACE("Write"), "no cache");
    return;
  }
  // An archive end was written and its overhead has not been fetched yet: "WPAD" has to come
  // before more data is accepted.
  if (overhead_ != 0) {
    SetFileError(kFileNotSupported, OV_PLACE("Write"));
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  Common::Error pending;
  for (;;) {
    while (cached_ < capacity_) {
      if (size == 0) return;
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(size, capacity_ - cached_));
      std::memcpy(cache_.get() + cached_, bytes, take);
      cached_ += take;
      bytes += take;
      size -= take;
      count += take;
      if (cached_ < capacity_) return;
    }
    FlushCache(pending);
    if (abort_) return;
    // Carried into the next flush, which shows it when it asks for a tape.
    pending = TakeError();
  }
}

// Builds block 0 from the header and the first data bytes. It returns data bytes only, 65504 for a
// full block of 65536, because FlushCache removes that many from the cache, which never held the
// header.
uint32_t TapeArchiveWriter::FlushFirstBlock() {
  const uint32_t b = blockSize_;
  std::vector<uint8_t> block(b);
  std::memcpy(block.data(), headerDisk_.data(), kHeaderSize);
  std::memcpy(block.data() + kHeaderSize, cache_.get(), b - kHeaderSize);
  const uint32_t n = WriteBlocks(block.data(), b);
  if (n <= kHeaderSize) {
    if (InError()) {
      blockSize_ = 0;  // the tape counts as not mounted
      return 0;
    }
    SetFileError(kFileWriteError, OV_PLACE("FlushCache"));
    return 0;
  }
  if (!InError() && callback != nullptr) {
    // The volume number 0xFFFFFFFF sets this request apart from the one InvokeInteraction sends
    // after a failed write, which names the current volume.
    const uint32_t answer = Ask(kTapeRequestInteraction, true, {0, 0, 0xFFFFFFFF});
    if (answer == kVolumeAnswerCancel && !InError())
      SetFileError(kFileCanceled, OV_PLACE("FlushCache"));
  }
  return n - kHeaderSize;
}

// Writes the whole blocks the cache holds and moves the rest to its front: in a begun volume,
// 150000 cached bytes and a block size of 65536 send 131072 and keep 18928. Bytes leave the cache
// only after the drive took them, so a failed mount or first block can be repeated on another tape
// without losing data.
void TapeArchiveWriter::FlushCache(const Common::Error& pending) {
  const bool begun = written_ != 0;
  uint32_t flushed = 0;
  if (!begun) {
    error = pending;
    if (blockSize_ == 0) MountTape();
    if (blockSize_ == 0 || cached_ < blockSize_ - kHeaderSize) return;
    flushed = FlushFirstBlock();
    if (blockSize_ == 0) return;
  } else {
    if (cached_ < blockSize_) return;
    // More data follows an archive end, so the tape first has to stand behind its file mark. The
    // position is cleared after the move, or each later flush would go back there and overwrite
    // what was just written.
    if (savedPosition_ != 0) {
      DriveCall(&TapeDrive::SetPosition, savedPosition_);
      if (InError()) {
        // Like any drive failure inside a volume: the writing ends, instead
        // of every later write trying the same position again.
        abort_ = true;
        return;
      }
      savedPosition_ = 0;
      Notify(kTapeRequestResumed, CurrentVolume());
    }
    flushed = WriteBlocks(cache_.get(), cached_ / blockSize_ * blockSize_);
    if (!InError() && flushed == 0) SetFileError(kFileWriteError, OV_PLACE("FlushCache"));
  }
  // A full tape is not a failure: the blocks it still took are added to `written_` below, before
  // FinishVolume records the volume's length. Other errors end the writing once a volume has
  // begun; before that, the caller may try another tape.
  if (InError() && error.Code() != kFileDiskFull) {
    if (begun) abort_ = true;
    return;
  }
  written_ += flushed;
  std::memmove(cache_.get(), cache_.get() + flushed, cached_ - flushed);
  cached_ -= flushed;
  if (error.Code() == kFileDiskFull) {
    FinishVolume();
    TakeError();
  }
}

uint32_t TapeArchiveWriter::WriteBlocks(const uint8_t* bytes, uint32_t length) {
  if (InError()) return 0;
  uint32_t done = 0;
  for (;;) {
    done += DriveWrite(bytes + done, length - done);
    // Only an EIO that the operator wants to retry repeats the loop. A full tape and other errors
    // go back to FlushCache together with the bytes done so far.
    if (!InError() || !IsIoError(error) || !InvokeInteraction()) return done;
    // The operator asked to retry: go back to where the rest belongs.
    const uint32_t position = DriveGetPosition();
    if (InError()) return done;
    // The block where the rest belongs. In a begun volume `written_` leaves out the 32 header
    // bytes, while for block 0 `done` already includes them. With blocks of 65536, 65504 written
    // and 131072 done give block 3.
    const uint64_t target =
        written_ != 0 ? (written_ + kHeaderSize + done) / blockSize_ : done / blockSize_;
    if (position != target) {
      DriveCall(&TapeDrive::SetPosition, static_cast<uint32_t>(target));
      if (InError()) return done;
    }
  }
}

// True means retry, and the error is cleared for it because the next drive call would otherwise be
// skipped. Cancel leaves an error even if the callback removed the one it was shown.
bool TapeArchiveWriter::InvokeInteraction() {
  if (callback == nullptr) return false;
  const uint32_t answer = Ask(kTapeRequestInteraction, true, CurrentVolume());
  if (answer == kVolumeAnswerContinue) {
    TakeError();
    return true;
  }
  if (answer == kVolumeAnswerCancel && !InError())
    SetFileError(kFileCanceled, OV_PLACE("InvokeInteraction"));
  return false;
}

// The order matters: the length is recorded before `written_` is reset, and the notice names the
// finished volume because the header moves on only afterwards. A `blockSize_` of 0 makes the next
// flush mount a tape.
void TapeArchiveWriter::FinishVolume() {
  finished_.push_back({header_.volumeId, written_});
  const TapeIdentity volume = CurrentVolume();
  written_ = 0;
  blockSize_ = 0;
  // A position behind an archive end belongs to the tape just finished.
  savedPosition_ = 0;
  if (Notify(kTapeRequestFinished, volume) == kVolumeAnswerCancel) abort_ = true;
  MakeHeader(volume.volumeNumber + 1);
}

// Success shows only in a nonzero `blockSize_`. An error still held after the request ends the
// writing, so the callback has to clear the reason it was shown. Failures further down that do not
// set `abort_` stay in the error slot, and the next call asks for a tape with them as the reason.
void TapeArchiveWriter::MountTape() {
  if (callback != nullptr) {
    // Closed while the tape may be changed; SetupBlockLimits opens the drive again.
    drive_.Close();
    if (Ask(kTapeRequestNeedTape, !firstInPlace_, CurrentVolume()) == kVolumeAnswerCancel &&
        !InError())
      SetFileError(kFileCanceled, OV_PLACE("MountTape"));
  }
  firstInPlace_ = false;
  if (InError()) {
    abort_ = true;
    return;
  }
  SetupBlockLimits();
  CheckInsertedTape();
  if (InError() || !SetAcceptedBlockSize()) return;
}

bool TapeArchiveWriter::SetAcceptedBlockSize() {
  uint32_t accepted = preferred_;
  DriveCall(&TapeDrive::SetBlockSize, accepted);
  if (InError()) {
    // Sizes the drive may take instead: halves down to the smallest block,
    // then doubles up to the cache.
    accepted = 0;
    // With a preferred size of 65536 and a cache of 262144, the tries are 65536 again, 32768 and
    // so on down to 32, then 131072 and 262144. The error is taken before each try, since
    // DriveCall does nothing while one is held.
    for (uint32_t size = preferred_; size >= kSmallestBlock && accepted == 0; size /= 2) {
      TakeError();
      DriveCall(&TapeDrive::SetBlockSize, size);
      if (!InError()) accepted = size;
    }
    for (uint32_t size = preferred_ * 2; size <= cacheSize_ && accepted == 0; size *= 2) {
      TakeError();
      DriveCall(&TapeDrive::SetBlockSize, size);
      if (!InError()) accepted = size;
    }
    if (accepted == 0) return false;
  }
  // Reading the first block moved the tape, so it goes back to the start of partition 0, where the
  // header belongs. `blockSize_` is set last because a nonzero value means that the tape is
  // mounted.
  DriveCall(&TapeDrive::SetPartition, 0);
  DriveRewind();
  if (InError()) return false;
  blockSize_ = accepted;
  return true;
}

// Consent to overwrite holds only for the tape that was looked at. The drive was closed while the
// operator was asked, so the first block is read again and has to match in size and content;
// otherwise the tape found now is judged anew.
void TapeArchiveWriter::CheckInsertedTape() {
  remembered_ = false;
  for (;;) {
    DriveOpen();
    SetupBlockLimits();
    if (InError()) return;
    std::vector<uint8_t> block(cacheSize_);
    bool fileMark = false;
    const uint32_t n = OnDrive(
        0u, [&](TapeDrive& d) { return d.ReadFirstBlock(block.data(), cacheSize_, fileMark); });
    if (InError()) {
      // Only the end of the data right at the start is a blank tape; a
      // tape that could not be read or positioned may hold anything.
      if (error.Code() != kFileEndOfFile) return;
      TakeError();
      ReportTapeAccepted({});
      return;
    }
    if (remembered_) {
      if (n == rememberedBlock_.size() &&
          std::equal(block.begin(), block.begin() + n, rememberedBlock_.begin())) {
        ReportTapeAccepted(rememberedIdentity_);
        return;
      }
      remembered_ = false;
    }
    TapeIdentity found;
    JudgeFirstBlock(block.data(), n, found);
    // JudgeFirstBlock ends with an error for each tape it sees. kFileDiskFull marks a finished
    // volume of this archive: no consent is asked for, and the error stays as the reason of the
    // next tape request.
    if (!InError() || error.Code() == kFileDiskFull) return;
    // Foreign or unknown data: only the operator may let it be overwritten.
    if (callback == nullptr) return;
    drive_.Close();
    const uint32_t answer = Ask(kTapeRequestNeedTape, true, CurrentVolume());
    if (answer == kVolumeAnswerCancel) {
      if (!InError()) SetFileError(kFileCanceled, OV_PLACE("CheckInsertedTape"));
      abort_ = true;
      return;
    }
    TakeError();
    // Continue only has the drive looked at again, as after a change of tape. Answers other than
    // Continue and Cancel count as consent to overwrite.
    if (answer != kVolumeAnswerContinue) {
      remembered_ = true;
      rememberedBlock_.assign(block.begin(), block.begin() + n);
      rememberedIdentity_ = found;
    }
  }
}

// While volume 3 is being written, a tape with volume 1 of this set is refused if its id equals
// that of `finished_[0]`. Other readable headers fill `found` and give kFileAlreadyExists; an
// unreadable one leaves `found` at zeros.
void TapeArchiveWriter::JudgeFirstBlock(const uint8_t* block, uint32_t size, TapeIdentity& found) {
  TapeBackupVolumeHeader header;
  error = ReadTapeVolumeHeader(block, size, header);
  if (InError()) return;
  const uint32_t number = header.volumeNumber;
  if (!sameArchiveCheckOff_ && header.setId == setId_ && number >= 1 &&
      number < header_.volumeNumber && finished_.size() >= number &&
      finished_[number - 1].volumeId == header.volumeId) {
    SetFileError(kFileDiskFull, OV_PLACE("CheckInsertedTape"));
    return;
  }
  found = {header.setId, header.volumeId, number};
  SetFileError(kFileAlreadyExists, OV_PLACE("CheckInsertedTape"));
}

void TapeArchiveWriter::ReportTapeAccepted(const TapeIdentity& identity) {
  Notify(kTapeRequestAccepted, identity);
}

// FinishVolume calls this while kFileDiskFull is still held, and Ask would show that error and
// overwrite it. It is put back afterwards, so an error set by the callback during a notice is
// dropped.
uint32_t TapeArchiveWriter::Notify(uint32_t type, const TapeIdentity& volume) {
  if (callback == nullptr) return kVolumeAnswerContinue;
  const Common::Error held = TakeError();
  const uint32_t answer = Ask(type, false, volume);
  error = held;
  return answer;
}

// Null `bytes` stand for zeros. A piece that just fills the cache stays there until a later call
// or the final loop of FlushPass flushes it.
bool TapeArchiveWriter::AppendToCache(const uint8_t* bytes, uint64_t length,
                                      const Common::Error& pending) {
  for (;;) {
    if (InError()) return false;
    if (cached_ < capacity_) {
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(length, capacity_ - cached_));
      if (bytes != nullptr) {
        std::memcpy(cache_.get() + cached_, bytes, take);
        bytes += take;
      } else {
        std::memset(cache_.get() + cached_, 0, take);
      }
      cached_ += take;
      length -= take;
      if (length == 0 || cached_ < capacity_) return true;
    }
    FlushCache(pending);
    // Zero means that the tape ended in this flush or that no volume has begun. Either way the
    // trailer under way has no open volume, and FlushPass has to start over.
    if (written_ == 0) return false;
  }
}

// One try at writing the trailer behind the data; true when the archive
// end reached the tape. `total` gets the volume's data bytes.
bool TapeArchiveWriter::FlushPass(uint64_t& total) {
  const Common::Error pending = TakeError();
  const uint32_t number = header_.volumeNumber;
  total = cached_ + written_;
  // Two headers, the data and one entry per volume have to fill whole blocks. For volume 2 with
  // 1000 data bytes and blocks of 512, that is 64 + 1000 + 24 = 1088, and 448 bytes of padding
  // make three blocks.
  const uint64_t used = 2 * kHeaderSize + total + uint64_t{kTrailerEntrySize} * number;
  const uint64_t padding = (blockSize_ - used % blockSize_) % blockSize_;
  bool taken = AppendToCache(nullptr, padding, pending);
  uint8_t entry[kTrailerEntrySize];
  for (uint32_t i = 1; taken && i < number; ++i) {
    EncodeTrailerEntry(finished_[i - 1], entry);
    taken = AppendToCache(entry, sizeof entry, pending);
  }
  if (taken) {
    EncodeTrailerEntry({header_.volumeId, total}, entry);
    taken = AppendToCache(entry, sizeof entry, pending);
  }
  if (taken) {
    std::array<uint8_t, kHeaderSize> reversed = headerDisk_;
    std::reverse(reversed.begin(), reversed.end());
    taken = AppendToCache(reversed.data(), reversed.size(), pending);
  }
  while (taken && cached_ != 0) {
    FlushCache(pending);
    if (InError() || written_ == 0) break;
  }
  if (taken && cached_ == 0 && !InError()) return true;
  if (abort_) return false;
  // Only FinishVolume moves the number on, so the same number means that the tape did not end.
  // Padding and trailer lie behind the data in the cache, and shortening `cached_` drops just
  // them.
  if (header_.volumeNumber == number) {
    // The volume never began: its data waits in the cache as before.
    cached_ = static_cast<uint32_t>(total - written_);
  } else {
    // The tape ended during the pass. Bytes beyond the data that reached
    // it were trailer bytes: the volume's entry counts data only.
    VolumeTrailerEntry& last = finished_.back();
    if (last.dataLength >= total) {
      last.dataLength = total;
      cached_ = 0;
    } else {
      // With a total of 100000 and 65504 bytes on the finished tape, the 34496 data bytes at the
      // front of the cache stay for the next volume.
      cached_ = static_cast<uint32_t>(total - last.dataLength);
    }
  }
  return false;
}

// May use several tapes. A pass that fails without `abort_` leaves only data in the cache, and the
// next one measures the padding anew, with one more entry if a volume was finished meanwhile.
void TapeArchiveWriter::Flush() {
  if (InError()) return;
  uint64_t total = 0;
  for (;;) {
    // A tape is mounted before the padding is measured in its blocks.
    while (blockSize_ == 0 && !abort_) MountTape();
    if (abort_ || FlushPass(total)) break;
    if (abort_) return;
  }
  if (abort_) return;
  DriveCall(&TapeDrive::WriteFileMarks, 1);
  if (error.Code() == kFileDiskFull) {
    // No room for the file mark: the trailer is on the tape, which is full.
    written_ = total;
    overhead_ = 0;
    TakeError();
    // Records the data bytes alone, as `written_` was set back to `total` above, and has the next
    // write ask for a new tape.
    FinishVolume();
    return;
  }
  if (InError()) return;
  // Counting the mark as a block also keeps the target position in WriteBlocks right when data
  // follows behind it.
  written_ += blockSize_;  // the file mark takes one block
  // For 1000 data bytes in volume 2 with blocks of 512, this is 448 padding, 24 entries, 32 header
  // and 512 file mark: 1016.
  overhead_ = static_cast<uint32_t>(written_ - total);
  savedPosition_ = DriveGetPosition();
}

void TapeArchiveWriter::IOCTL(IoctlRequest* request) {
  switch (request->code) {
    case IoctlCode::GMHD: {
      auto* r = static_cast<TapeHeaderRequest*>(request);
      r->length = std::min<uint32_t>(r->length, kHeaderSize);
      if (r->buffer != nullptr) std::memcpy(r->buffer, headerDisk_.data(), r->length);
      return;
    }
    case IoctlCode::SMHD:
      sameArchiveCheckOff_ = true;
      return;
    case IoctlCode::GMIO: {
      auto* r = static_cast<TapePositionRequest*>(request);
      if (r->values == nullptr) return;
      r->values[0] = savedPosition_;
      r->values[1] = blockSize_;
      return;
    }
    case IoctlCode::SPLT:
      firstInPlace_ = static_cast<SplitRequest*>(request)->skipEject != 0;
      return;
    case IoctlCode::WPAD: {
      if (InError()) return;
      auto* r = static_cast<PaddingRequest*>(request);
      r->written = overhead_;
      // Fetching the overhead also clears it, which lets Write accept data again.
      overhead_ = 0;
      r->unit = 1;
      r->done = 0;
      return;
    }
    default:
      OnDrive(0, [&](TapeDrive& d) { return d.IOCTL(request), 0; });
  }
}

}  // namespace

Common::Error ReadTapeVolumeHeader(const uint8_t* block, uint32_t size,
                                   TapeBackupVolumeHeader& header) {
  if (!IsPowerOfTwo(size))
    return MakeCorruptedError(OV_PLACE("CheckInsertedTape"), "first block size");
  // The header reader takes at most kMaxHeaderLength bytes from the start:
  // only those are handed to it, not the whole block.
  const uint32_t used = std::min<uint32_t>(size, kMaxHeaderLength);
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  if (file == nullptr) return MakeFileError(kFileNoMemory, OV_PLACE("CheckInsertedTape"));
  uint64_t count = 0;
  if (used != 0) file->Write(block, used, count);
  file->Seek(0);
  if (file->InError() || count != used)
    return MakeFileError(kFileNoMemory, OV_PLACE("CheckInsertedTape"));
  // A true result means that the header was not accepted.
  if (ReadVolumeHeader(*file, header, false))
    return MakeCorruptedError(OV_PLACE("CheckInsertedTape"), "no volume header");
  return Common::NoError();
}

std::unique_ptr<rio_file> CreateTapeArchiveWriter(const MediaDeviceInfo& record,
                                                  std::unique_ptr<VolumeRequestCallback> callback,
                                                  bool firstVolumeInPlace,
                                                  const TapeWriterLimits* limits,
                                                  Common::Error* failure, TapeDeviceIo& io) {
  std::shared_ptr<TapeDrive> drive = CreateTapeDrive(record, true, io);
  auto writer = std::make_unique<TapeArchiveWriter>(std::move(drive), std::move(callback),
                                                    firstVolumeInPlace, limits);
  // The constructor took over the drive's error, so this one test covers the drive, the limits and
  // the cache.
  if (!writer->InError()) return writer;
  if (failure != nullptr) *failure = writer->TakeError();
  return nullptr;
}

}  // namespace backupmedia
