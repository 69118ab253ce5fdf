// Appending to a remote storage file through one output stream with a
// retry buffer; sparse ranges; the content exchange with another file.
#include "storage/file_append.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/byte_order.h"
#include "common/clock.h"
#include "file/file_error.h"
#include "storage/fes_requests.h"
#include "storage/network_stream.h"
#include "storage/request_manager.h"
#include "storage/serialize.h"
#include "storage/server_error.h"
#include "storage/storage_trace.h"

namespace QStorage::File {

namespace {

using ull = unsigned long long;

// Reads a byte vector as if it came from a connection: the swap message is
// decoded with the protocol's own readers.
class InputStreamFromBlob : public NetworkStream {
 public:
  // Keeps a reference, not a copy: the vector must stay alive and unchanged for as long as the
  // stream is read.
  explicit InputStreamFromBlob(const std::vector<uint8_t>& blob) : blob_(blob) {}

  void Read(void* destination, uint64_t length) override {
    // Compared by subtraction because position_ never passes the end of the blob, while position_
    // + length could overflow. With 20 bytes and position_ at 12, a length of 9 exceeds the 8 left
    // and throws before anything is copied.
    if (length > blob_.size() - position_) throw MakeFileError(kFileInvalidUsage, OV_PLACE("Read"));
    if (length > 0) std::memcpy(destination, blob_.data() + position_, length);
    position_ += length;
  }
  void Cancel(const Common::Error&) override { NotSupported(); }
  void Shutdown() override { NotSupported(); }
  void SetTimeout(uint64_t, const Common::Error&) override { NotSupported(); }
  void Write(const void*, uint64_t) override { NotSupported(); }

 private:
  [[noreturn]] static void NotSupported() {
    throw MakeFileError(kFileNotSupported, OV_PLACE("InputStreamFromBlob"));
  }
  const std::vector<uint8_t>& blob_;
  size_t position_ = 0;
};

// Unlocks a mutex on every way out of a scope that locked it.
class MutexRelease {
 public:
  // Takes over a mutex the caller has already locked, as PeriodicFlush has after TryLock; it does
  // not lock by itself.
  explicit MutexRelease(Mutex& m) : m_(m) {}
  ~MutexRelease() { m_.Unlock(); }
  MutexRelease(const MutexRelease&) = delete;
  MutexRelease& operator=(const MutexRelease&) = delete;

 private:
  Mutex& m_;
};

}  // namespace

ReadAppendFile::ReadAppendFile(const DirEssence& dir, const Settings& settings, std::string name,
                               std::string suffix, bool create)
    : ReadOnlyFile(dir, settings, std::move(name), std::move(suffix), true, create),
      flushTimer(requestManager->GetTaskManager()),
      created(create) {
  // A created file starts at 0 and stays there until its first commit, because its whole content
  // may have to be sent again.
  flushOffset = create ? 0 : GetSize();
  lastFlush = Common::MonotonicMs();
  // The base may have fetched the size of an existing file of this name; its content is to be
  // replaced, so appending counts from 0.
  if (create) SetSize(0);
}

ReadAppendFile::~ReadAppendFile() {
  flushTimer.CancelAll();
  MutexHold hold(mutex);
  output.reset();  // an unfinished stream is dropped, not committed
  buffer.clear();
  sparseRanges.clear();
}

uint32_t ReadAppendFile::LockShared() {
  MutexHold hold(mutex);
  return ReadOnlyFile::LockShared();
}

void ReadAppendFile::Unlock() {
  MutexHold hold(mutex);
  ReadOnlyFile::Unlock();
}

uint32_t ReadAppendFile::LockExclusive() {
  MutexHold hold(mutex);
  uint64_t id = 0;
  return SetLockLevel(LOCK_EXCLUSIVE, id);
}

// Includes bytes not yet committed, since AppendToStream raises the size before it sends.
uint64_t ReadAppendFile::CurrentSize() {
  MutexHold hold(mutex);
  return GetSize();
}

void ReadAppendFile::AddSparseRange(uint64_t start, uint64_t end) {
  if (start == end) return;
  MutexHold hold(mutex);
  // The two values form one pair in a flat list, so both are pushed under a single hold of the
  // mutex.
  sparseRanges.push_back(start);
  sparseRanges.push_back(end);
}

// Storing the error before throwing makes the failure permanent: no method here clears
// outputError.
void ReadAppendFile::FailOutput(Common::Error error) {
  outputError = error;
  throw error;
}

// Commits the open stream and, on success, moves flushOffset up to the file size. Failures are
// returned, not thrown, so that the caller can pass them to UpdateOutputStatus. An empty result
// alone does not mean all is committed: Flush also checks that the buffer is empty.
Common::Error ReadAppendFile::FinishOutput() {
  try {
    if (output) {
      // The member is emptied before Finish runs, so a stream whose finish throws is not used
      // again and the next sync opens a new one.
      std::shared_ptr<SampledOutputStream> finishing = std::move(output);
      output.reset();
      finishing->Finish();
    } else if (!created || !buffer.empty()) {
      // Nothing is in flight. Bytes still in the buffer never reached the
      // gateway (their stream failed): they are sent again by the caller,
      // and a created file must not count as committed before they are.
      lastFlush = Common::MonotonicMs();
      return Common::Error();
    }
    const uint64_t size = GetSize();
    if (size == 0 && created) {
      // Creates the empty file on the gateway.
      const auto [id, level] = GetLockIdAndLevel();
      Common::Error error = requestManager->Execute(FesClient::ExtendedOpenCreateRequest::Create(
          name, suffix, FesClient::CREATE | FesClient::TRUNCATE, id, static_cast<uint8_t>(level),
          [](const FesClient::ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) {}));
      if (error) return error;
    }
    // CurrentLockId throws when the lock is lost; the catch below turns that into a returned
    // error, with created and the buffer left as they were. A file held without a lock stays
    // without one.
    if (created && CurrentLockId() != 0) {
      // A created file is held exclusively until its content is committed.
      uint64_t id = 0;
      SetLockLevel(LOCK_NORMAL, id);
    }
    // From here on new streams append instead of replacing the content. This must wait until the
    // commit has succeeded, or a retry would append to a file that was never replaced.
    created = false;
    flushOffset = size;
    buffer.clear();
    lastFlush = Common::MonotonicMs();
    return Common::Error();
  } catch (const Common::Error& error) {
    // The buffer is left alone: it is what the next stream sends again.
    output.reset();
    return error;
  }
}

// Decides whether a failure may be retried: it returns the error if so and throws through
// FailOutput if not. Write and Flush set retries to 0 once per call, so the count covers the whole
// call. With maxRetries 3, failures one to three are returned and the fourth is thrown; without a
// retry buffer the first is thrown.
Common::Error ReadAppendFile::UpdateOutputStatus(const Common::Error& error) {
  if (error.Empty()) return error;
  const uint32_t limit = settings.appendRetryBufferBytes != 0 ? settings.maxRetries : 0;
  const bool fatal = IsFinalError(error);
  bool exhausted = false;
  if (!fatal) exhausted = ++retries > limit;
  if (fatal || exhausted) {
    STORAGE_TRACE("UpdateOutputStatus", "%s '%s'",
                  fatal ? "Output failed with fatal error" : "Reattempts count exceeded, error",
                  ErrorText(error).c_str());
    FailOutput(error);
  }
  STORAGE_TRACE("UpdateOutputStatus", "Retrying output stream error '%s'",
                ErrorText(error).c_str());
  return error;
}

Common::Error ReadAppendFile::WriteToStream(const uint8_t* data, uint64_t n) {
  if (n == 0) return Common::Error();
  // PeriodicFlush measures the idle time from here.
  lastWrite = Common::MonotonicMs();
  try {
    output->Write(data, n);
  } catch (const Common::Error& error) {
    output.reset();
    return UpdateOutputStatus(error);
  }
  return Common::Error();
}

Common::Error ReadAppendFile::AppendToStream(const uint8_t* data, uint64_t n) {
  // The size grows before the send, so that after a retryable failure TrySyncWithServer counts
  // these bytes as missing and takes them from the buffer. Raised afterwards, it would leave them
  // out if the write threw.
  SetSize(GetSize() + n);
  return WriteToStream(data, n);
}

// Returns true once a stream is open and the gateway has been sent everything up to the append
// position. False means that resending failed in a retryable way and the stream was dropped, so
// the caller calls again. Failing to open a stream is final at once; it does not go through the
// retry count.
bool ReadAppendFile::TrySyncWithServer() {
  if (output) return true;
  const uint64_t lock = CurrentLockId();
  uint64_t server_size = 0;
  Common::Error error;
  if (created) {
    using Request = FesClient::ReplaceFileRequest;
    auto reply = std::make_shared<Request::ReplaceFileReply>();
    error = requestManager->Execute(Request::Create(
        name, suffix, lock, [reply](const Request::ReplaceFileReply& r) { *reply = r; },
        settings.sampleTimeoutMs));
    if (error) FailOutput(error);
    output = reply->stream;
  } else {
    using Request = FesClient::AppendFileRequest;
    auto reply = std::make_shared<Request::AppendFileReply>();
    error = requestManager->Execute(Request::Create(
        name, suffix, lock, [reply](const Request::AppendFileReply& r) { *reply = r; },
        settings.sampleTimeoutMs));
    if (error) FailOutput(error);
    output = reply->stream;
    server_size = reply->startOffset;
  }
  // A new number per stream makes timer callbacks scheduled for an earlier stream stop.
  ++flushGeneration;
  ScheduleFlush(flushGeneration, settings.flushPeriodMs);

  const uint64_t position = GetSize();
  const uint64_t buffered = buffer.size();
  if (server_size > position) {
    STORAGE_TRACE("TrySyncWithServer",
                  "Size of '%s' (%llu) is greater than current append position (%llu)",
                  name.c_str(), ull(server_size), ull(position));
    FailOutput(MakeFileError(kFileWriteError, OV_PLACE("TrySyncWithServer")));
  }
  // Confirmed bytes have left the buffer and could not be sent again. The check also has to
  // precede the subtractions below, which are unsigned and would wrap.
  if (server_size < flushOffset) {
    STORAGE_TRACE("TrySyncWithServer", "Size of '%s' (%llu) is less than flush offset (%llu)",
                  name.c_str(), ull(server_size), ull(flushOffset));
    FailOutput(MakeFileError(kFileWriteError, OV_PLACE("TrySyncWithServer")));
  }
  if (server_size - flushOffset > buffered) {
    STORAGE_TRACE("TrySyncWithServer",
                  "Size of '%s' (%llu) is more than flush offset (%llu) plus output buffer size "
                  "(%u)",
                  name.c_str(), ull(server_size), ull(flushOffset),
                  static_cast<unsigned>(buffered));
    FailOutput(MakeFileError(kFileWriteError, OV_PLACE("TrySyncWithServer")));
  }
  // What the gateway already holds leaves the buffer.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(server_size - flushOffset));
  // Example: flushOffset 1000, 500 bytes buffered, position 1500. If the gateway reports 1200, the
  // first 200 bytes are erased, flushOffset becomes 1200 and the remaining 300 are sent again.
  flushOffset = server_size;
  // The buffer must reach from the gateway's end to the append position, or the file would get a
  // gap.
  if (position - server_size > buffer.size()) {
    STORAGE_TRACE("TrySyncWithServer",
                  "Unable to sync with server for file '%s': size on server is %llu, append "
                  "position is %llu, buffer size is %u",
                  name.c_str(), ull(server_size), ull(position),
                  static_cast<unsigned>(buffer.size()));
    FailOutput(MakeFileError(kFileWriteError, OV_PLACE("TrySyncWithServer")));
  }
  return WriteToStream(buffer.data(), position - server_size).Empty();
}

// Cuts the data into pieces that fit the retry buffer and commits whenever it is full. With a
// limit of 100 and 250 bytes for an empty buffer, it sends 100, commits, sends 100, commits, and
// sends 50, which stay buffered until a later commit. A size of 0 opens no stream.
void ReadAppendFile::Write(const void* data, uint64_t size, uint64_t& written) {
  written = 0;
  MutexHold hold(mutex);
  if (outputError) throw outputError;
  retries = 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Ends because every false result has used up one retry, and UpdateOutputStatus throws when
    // they run out.
    while (!TrySyncWithServer()) {
    }
    uint64_t limit = settings.appendRetryBufferBytes;
    if (limit == 0) {
      // Nothing is kept: a failure here is final and thrown.
      AppendToStream(bytes, size);
      written = size;
      return;
    }
    // Rounds down so that a full buffer ends on a multiple of kAppendAlignment in the file, not in
    // the buffer. With a limit of 1000000 and flushOffset 100000, 1100000 rounds down to 983040,
    // which leaves 883040. Smaller limits are left alone, since rounding could take them to zero
    // or below.
    if (limit > 2 * kAppendAlignment - 1)
      limit = (limit + flushOffset) / kAppendAlignment * kAppendAlignment - flushOffset;
    if (Common::MonotonicMs() > lastFlush + static_cast<int64_t>(settings.flushPeriodMs)) {
      const uint64_t next = (flushOffset + buffer.size()) / kAppendAlignment * kAppendAlignment +
                            kAppendAlignment - flushOffset;
      limit = std::min(limit, next);
    }
    uint64_t room = limit > buffer.size() ? limit - buffer.size() : 0;
    if (room == 0) {
      UpdateOutputStatus(FinishOutput());  // a retryable failure is retried by the sync
      continue;
    }
    room = std::min(room, size);
    // Buffered before sending, because a failed send is repeated from the buffer.
    buffer.insert(buffer.end(), bytes, bytes + room);
    AppendToStream(bytes, room);  // a retryable failure is retried by the sync
    written += room;
    bytes += room;
    size -= room;
  }
}

void ReadAppendFile::Flush() {
  MutexHold hold(mutex);
  if (outputError) throw outputError;
  retries = 0;
  // A stream that failed earlier takes two passes: the first finds nothing to finish but a filled
  // buffer, so the sync opens a stream and resends; the second commits it and empties the buffer.
  for (;;) {
    Common::Error error = UpdateOutputStatus(FinishOutput());
    if (error.Empty() && buffer.empty()) break;
    TrySyncWithServer();
  }
  ApplySparse();
}

void ReadAppendFile::ScheduleFlush(uint32_t generation, int64_t delay_ms) {
  flushTimer.Schedule([this, generation] { PeriodicFlush(generation); }, delay_ms);
}

void ReadAppendFile::PeriodicFlush(uint32_t generation) {
  // Does not wait for a Write or Flush in progress; it looks again one period later.
  if (!mutex.TryLock()) {
    ScheduleFlush(generation, settings.flushPeriodMs);
    return;
  }
  MutexRelease release(mutex);
  // No new timer is set here: the next stream schedules its own.
  if (!outputError.Empty() || !output || generation != flushGeneration) return;
  const int64_t due = lastWrite + static_cast<int64_t>(settings.flushPeriodMs);
  const int64_t now = Common::MonotonicMs();
  // With a period of 5000 ms, a last write at 20000 and now at 22000, the flush is put off by
  // another 3000 ms.
  if (now < due) {
    ScheduleFlush(flushGeneration, due - now);
    return;
  }
  STORAGE_TRACE("PeriodicFlush", "Doing Periodic flush");
  FinishOutput();
}

void ReadAppendFile::ApplySparse() {
  if (sparseRanges.empty()) return;
  // The raise lasts until this method returns, so the lock id sent with the request is still held
  // while it runs.
  std::shared_ptr<LockObj> lock = MakeExclusiveLock(*this);
  Common::Error error = requestManager->Execute(
      FesClient::SparseFileRequest::Create(name, suffix, lock->GetLockId(), sparseRanges));
  if (error) {
    Common::Error failure = MakeFileError(kFileWriteError, OV_PLACE("ApplySparse"));
    failure.SetCause(error);
    FailOutput(failure);
  }
  sparseRanges.clear();
}

void ReadAppendFile::Read(void* buffer_out, uint64_t position, uint64_t size, uint64_t& count,
                          bool sequential) {
  count = 0;
  if (size == 0) return;
  uint64_t n = 0;
  uint64_t buffered = 0;
  {
    MutexHold hold(mutex);
    const uint64_t end_of_file = GetSize();
    if (position >= end_of_file) return;
    n = std::min(size, end_of_file - position);
    const uint64_t end = position + n;
    // The tail comes from the buffer, the front from the gateway. With flushOffset 1000, 500 bytes
    // buffered and a read of 300 at 900, the last 200 bytes are copied to offset 100 of the output
    // and n drops to 100.
    if (end > flushOffset) {
      if (end - flushOffset <= buffer.size()) {
        buffered = std::min(n, end - flushOffset);
        std::memcpy(static_cast<uint8_t*>(buffer_out) + (n - buffered),
                    buffer.data() + (end - flushOffset - buffered), buffered);
        n -= buffered;
      } else if (output) {
        // Sent on the open stream without being kept: the gateway has not
        // confirmed these bytes and there is no copy to read them from.
        throw MakeFileError(kFileReadError, OV_PLACE("Read"));
      }
      // Otherwise nothing is in flight and the gateway holds every byte.
    }
  }
  if (n == 0) {
    count = buffered;
    return;
  }
  uint64_t got = 0;
  ReadOnlyFile::Read(buffer_out, position, n, got, sequential);
  // After a short read the copied tail does not join on to the front, so only the front is
  // counted.
  count = got == n ? n + buffered : got;
}

void ReadAppendFile::Swap(uint32_t phase, const std::vector<uint8_t>& message,
                          const SwapReply& reply) {
  if (phase != kSwapPhaseTarget && phase != kSwapPhaseInitiator)
    throw MakeFileError(kFileNotSupported, OV_PLACE("Swap"));
  if (phase == kSwapPhaseTarget && !message.empty())
    throw MakeFileError(kFileNotSupported, OV_PLACE("Swap"));
  MutexHold hold(mutex);
  // Declared after the mutex hold, so it runs before the mutex is released, on a throw as well:
  // the exchange can change the size, which must be asked again.
  struct Invalidate {
    ReadAppendFile& file;
    ~Invalidate() { file.InvalidateSize(); }
  } invalidate{*this};
  if (phase == kSwapPhaseTarget) {
    // Flush takes the mutex again on this thread, so the mutex has to be re-enterable.
    Flush();
    std::shared_ptr<LockObj> lock = MakeExclusiveLock(*this);
    std::vector<uint8_t> answer;
    const uint64_t id = lock->GetLockId();
    Common::ByteAppender put(&answer);
    // The initiator's branch below reads these fields in the same order; each string is preceded
    // by its 32-bit length.
    put.Le64(id);
    put.Le32(static_cast<uint32_t>(name.size()));
    put.Raw(name.data(), name.size());
    put.Le32(static_cast<uint32_t>(suffix.size()));
    put.Raw(suffix.data(), suffix.size());
    // The raised lock goes back when this call returns, so the initiator has to use the lock id
    // within it.
    reply(kSwapPhaseInitiator, answer);
    return;
  }
  InputStreamFromBlob in(message);
  uint64_t other_lock = 0;
  std::string other_name, other_suffix;
  in >> other_lock >> other_name >> other_suffix;
  // An equal lock id means that the file would be swapped with itself.
  if (other_lock == CurrentLockId()) throw MakeFileError(kFileInvalidUsage, OV_PLACE("Swap"));
  Flush();
  std::shared_ptr<LockObj> lock = MakeExclusiveLock(*this);
  Common::Error error = requestManager->Execute(FesClient::SwapFilesRequest::Create(
      name, suffix, other_name, other_suffix, lock->GetLockId(), other_lock));
  if (error) throw error;
}

}  // namespace QStorage::File
