// The file-object adapters of remote storage files.
#include "storage/remote_file.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "file/file_error.h"
#include "network/task_manager.h"
#include "storage/file_append.h"
#include "storage/file_lock.h"
#include "storage/file_read.h"

namespace QStorage::File {

namespace {

// The largest piece an asynchronous read asks for at a time.
constexpr uint64_t kAsyncReadPiece = 0x200000;

// Sizes above 2^63-1 are cut to that value, so a huge unsigned size can't turn into a negative
// file size.
int64_t ToFileSize(uint64_t size) {
  return static_cast<int64_t>(
      std::min<uint64_t>(size, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// The asynchronous read of "REAS", on a thread of its own; the file stays
// alive through the shared pointer until the callback has completed.
void ReadAsync(const std::shared_ptr<ReadOnlyFile>& file, read_async_ioctl::callback* callback,
               int64_t offset, int64_t size) {
  // The outcome is collected here and handed over after the try block, so completion is reported
  // after the last OnData on success and on a caught failure alike. The argument checks and the
  // buffer allocation sit inside the try for the same reason: their errors have no other way to
  // reach the caller from this thread.
  Common::Error result;
  try {
    if (offset < 0 || size < 0) throw MakeFileError(kFileInvalidUsage, OV_PLACE("ReadAsync"));
    uint64_t remaining = static_cast<uint64_t>(size);
    // The buffer is no larger than the request or one piece: a 5 MiB read uses a 2 MiB buffer and
    // asks for at most that much at a time. A size of 0 gives an empty buffer, skips the loop and
    // completes without an error.
    std::vector<uint8_t> buffer(std::min(remaining, kAsyncReadPiece));
    while (remaining > 0) {
      uint64_t got = 0;
      file->Read(buffer.data(), static_cast<uint64_t>(offset),
                 std::min<uint64_t>(buffer.size(), remaining), got, false);
      // The end of the file is no error: the read completes normally with fewer bytes than asked,
      // so the callback must add up the counts it was given.
      if (got == 0) break;
      callback->OnData(offset, buffer.data(), got);
      offset += static_cast<int64_t>(got);
      remaining -= got;
    }
  } catch (const Common::Error& error) {
    result = error;
  } catch (const std::bad_alloc&) {
    result = MakeFileError(kFileNoMemory, OV_PLACE("ReadAsync"));
  }
  callback->OnComplete(result);
}

// The read side of both adapters: the position, the error convention, the
// reads and the IOCTL codes every storage file answers. `Base` is ri_file
// or rio_file.
template <class Base>
class RemoteFileAdapter : public Base, public pread_file {
 public:
  explicit RemoteFileAdapter(std::shared_ptr<ReadOnlyFile> file) : file_(std::move(file)) {}

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (this->InError()) return;
    // A gateway may end a read stream before the size asked for; a short
    // count without an error must mean the end of the file, so reading goes
    // on until the size or the end.
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Both counters live outside the lambda so that they survive an exception. If one read returns
    // 60 bytes and the next sets got to 15 before throwing, the total becomes 75, and the position
    // and count include those 15 bytes.
    uint64_t total = 0;
    uint64_t got = 0;
    Guard([&] {
      while (total < size) {
        got = 0;
        file_->Read(out + total, position_ + total, size - total, got, true);
        if (got == 0) break;
        total += got;
        // This must be cleared once it is added to the total. When the loop ends because the size
        // was reached, the addition after Guard would otherwise count the last piece twice.
        got = 0;
      }
    });
    total += got;        // a read that failed after some bytes
    position_ += total;  // also after a failure that came after some bytes
    count = total;
  }

  // Unlike Read, this neither uses nor moves the position, and it neither checks nor sets the
  // stored error; failures go back as the return value. On failure the count covers the reads that
  // finished before it, so data and an error can come together.
  Common::Error Pread(void* buffer, int64_t offset, uint64_t size, uint64_t& count) override {
    count = 0;
    if (offset < 0) return MakeFileError(kFileInvalidUsage, OV_PLACE("Pread"));
    try {
      // Reading goes on until the size or the end: a gateway may end a
      // stream before the size it was asked for.
      uint8_t* out = static_cast<uint8_t*>(buffer);
      while (count < size) {
        uint64_t got = 0;
        file_->Read(out + count, static_cast<uint64_t>(offset) + count, size - count, got, false);
        if (got == 0) break;
        count += got;
      }
    } catch (const Common::Error& error) {
      return error;
    } catch (const std::bad_alloc&) {
      return MakeFileError(kFileNoMemory, OV_PLACE("Pread"));
    }
    return Common::Error();
  }

  // A failure also returns 0, so only the stored error tells it from an empty file.
  int64_t Size() override {
    if (this->InError()) return 0;
    int64_t size = 0;
    Guard([&] { size = ToFileSize(file_->CurrentSize()); });
    return size;
  }

  // The file's size is not consulted here. A position away from the end is accepted and only
  // matters to a later Read or Write.
  int64_t Seek(int64_t position) override {
    if (this->InError()) return 0;
    position_ = static_cast<uint64_t>(position);
    return position;
  }

  int64_t SeekRel(int64_t distance) override {
    if (this->InError()) return 0;
    // A negative distance works through unsigned wraparound: from position 10, a distance of -4
    // adds 2^64-4 and arrives at 6.
    position_ += static_cast<uint64_t>(distance);
    return static_cast<int64_t>(position_);
  }

  int64_t SeekEnd(int64_t distance) override {
    if (this->InError()) return 0;
    const int64_t size = Size();
    // The second check is needed because Size stores its error and returns 0; without it a failed
    // query would move the position to the bare distance. With a size of 1000, a distance of -100
    // gives 900.
    if (this->InError()) return 0;
    position_ = static_cast<uint64_t>(size) + static_cast<uint64_t>(distance);
    return static_cast<int64_t>(position_);
  }

  // The range arguments are ignored: the lock belongs to the file as a whole, whatever range is
  // named. Waiting is refused before the file is touched.
  void LockShared(int64_t, int64_t, bool wait) override {
    if (this->InError()) return;
    if (wait) {
      this->SetFileError(kFileNotSupported, OV_PLACE("LockShared"));
      return;
    }
    Guard([&] { file_->LockShared(); });
  }

  void Unlock(int64_t, int64_t) override {
    if (this->InError()) return;
    Guard([&] { file_->Unlock(); });
  }

  // The code alone decides which request type the pointer is cast to, so a caller must pair each
  // code with its own structure; a mismatch is undefined behaviour.
  void IOCTL(IoctlRequest* request) override {
    if (this->InError()) return;
    switch (request->code) {
      case IoctlCode::PRED:
        // This hands out a plain pointer to the adapter, which is usable only as long as the
        // adapter lives.
        static_cast<PreadRequest*>(request)->file = this;
        return;
      case IoctlCode::ALCI:
        Guard([&] { AllocationInfo(*static_cast<AllocInfoRequest*>(request)); });
        return;
      case IoctlCode::REAS:
        Guard([&] { StartReadAsync(*static_cast<ReadAsyncRequest*>(request)); });
        return;
      case kIoctlRenewLock:
        Guard([&] { file_->RenewLock(); });
        return;
      case IoctlCode::ADVS: {
        const auto& advice = *static_cast<AdviseRequest*>(request);
        // Advice is only a hint, so other kinds of advice and negative or empty ranges are dropped
        // without an error.
        if (advice.offset >= 0 && advice.size > 0 && advice.advice == kAdviceSequential)
          file_->Advise(static_cast<uint64_t>(advice.offset), static_cast<uint64_t>(advice.size));
        return;
      }
      default:
        Base::IOCTL(request);
    }
  }

 protected:
  // Runs `operation`; an error it throws becomes the stored error.
  template <class Operation>
  bool Guard(Operation operation) {
    // This is where exceptions from the storage layer become the stored error that file objects
    // report. Only these two types are converted; any other exception passes on to the caller.
    // Results needed after a failure must be kept in variables outside the operation.
    try {
      operation();
      return true;
    } catch (const Common::Error& error) {
      this->SetError(error);
    } catch (const std::bad_alloc&) {
      this->SetFileError(kFileNoMemory, OV_PLACE("Guard"));
    }
    return false;
  }

  // Ownership is shared so that an asynchronous read can keep the file alive after this adapter is
  // gone.
  std::shared_ptr<ReadOnlyFile> file_;
  uint64_t position_ = 0;

 private:
  void AllocationInfo(AllocInfoRequest& request) {
    if (request.offset < 0) throw MakeFileError(kFileInvalidUsage, OV_PLACE("AllocationInfo"));
    ReadOnlyFile::AllocInfo info = file_->GetAllocInfo(static_cast<uint64_t>(request.offset));
    const int64_t fragment = info.fragmentSize;
    // The start is rounded down to a fragment boundary. With 4096-byte fragments, offset 10000
    // starts at 8192; three allocation values then cover 12288 bytes and end at 20480.
    const int64_t start = request.offset - request.offset % fragment;
    // The described range comes from the gateway: its end must be a file offset.
    int64_t length = 0;
    int64_t end = 0;
    // The range is checked before the request is written to, so a description that overflows
    // leaves the caller's request as it was.
    if (__builtin_mul_overflow(static_cast<int64_t>(info.allocation.size()), fragment, &length) ||
        __builtin_add_overflow(start, length, &end))
      throw MakeFileError(kFileCorrupted, OV_PLACE("AllocationInfo"));
    request.blockSize = info.blockSize;
    request.fragmentSize = info.fragmentSize;
    request.values.assign(info.allocation.begin(), info.allocation.end());
    // The offset is both input and output: it now holds the end of the described range, so the
    // same request can be sent again to continue from there.
    request.offset = end;
  }

  void StartReadAsync(const ReadAsyncRequest& request) {
    // The thread gets its own copies, so neither the adapter nor the request has to outlive this
    // call. The callback is copied only as a pointer and must stay valid until OnComplete. A null
    // callback or a failure to start is stored in this file's error, while later failures go to
    // the callback.
    std::shared_ptr<ReadOnlyFile> file = file_;
    read_async_ioctl::callback* callback = request.callback;
    const int64_t offset = request.offset;
    const int64_t size = request.size;
    if (callback == nullptr) throw MakeFileError(kFileInvalidUsage, OV_PLACE("StartReadAsync"));
    Network::Storage::ExecuteInNewThread(
        [file, callback, offset, size] { ReadAsync(file, callback, offset, size); });
  }
};

using RIFile = RemoteFileAdapter<ri_file>;

// The inherited file_ and appendFile_ point to the same object, one through its read interface and
// one through its append interface. Reads and writes share one position, so a write after reading
// elsewhere needs a seek to the end first.
class RIOFile : public RemoteFileAdapter<rio_file> {
 public:
  explicit RIOFile(const std::shared_ptr<ReadAppendFile>& file)
      : RemoteFileAdapter<rio_file>(file), appendFile_(file) {}

  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    // This stays 0 when the position check throws, so a refused write moves nothing. With a file
    // of 500 bytes and the position at 480, Write stores kFileWriteError and the position remains
    // 480.
    uint64_t written = 0;
    Guard([&] {
      // Storage files are append-only.
      if (position_ != appendFile_->CurrentSize())
        throw MakeFileError(kFileWriteError, OV_PLACE("Write"));
      appendFile_->Write(data, size, written);
    });
    position_ += written;  // also after a failure that came after some bytes
    count = written;
  }

  void Flush() override {
    if (InError()) return;
    Guard([&] { appendFile_->Flush(); });
  }

  void Truncate(int64_t) override {
    if (InError()) return;
    SetFileError(kFileNotSupported, OV_PLACE("Truncate"));
  }

  void LockExclusive(int64_t, int64_t, bool wait) override {
    if (InError()) return;
    if (wait) {
      SetFileError(kFileNotSupported, OV_PLACE("LockExclusive"));
      return;
    }
    Guard([&] { appendFile_->LockExclusive(); });
  }

  // Only the codes that need the append side are handled here; the rest go to the read adapter,
  // which passes those it does not know to rio_file.
  void IOCTL(IoctlRequest* request) override {
    if (InError()) return;
    switch (request->code) {
      case IoctlCode::SDAT:
        Guard([&] { SparseRange(*static_cast<SparseRangeRequest*>(request)); });
        return;
      case IoctlCode::SFDT:
        SwapWithTarget(static_cast<SwapTargetRequest*>(request)->target);
        return;
      case IoctlCode::SFDM:
        SwapMessage(*static_cast<SwapMessageRequest*>(request));
        return;
      default:
        RemoteFileAdapter<rio_file>::IOCTL(request);
    }
  }

 private:
  void SparseRange(const SparseRangeRequest& request) {
    if (request.length == 0) return;
    // The request gives a length but the file takes an end: offset 4096 and length 8192 are passed
    // on as 4096 and 12288. A sum that does not fit in 64 bits is refused rather than wrapped to a
    // smaller end.
    uint64_t end = 0;
    if (__builtin_add_overflow(request.offset, request.length, &end))
      throw MakeFileError(kFileInvalidUsage, OV_PLACE("SparseRange"));
    appendFile_->AddSparseRange(request.offset, end);
  }

  // This file starts the exchange; its outcome stays with the target.
  void SwapWithTarget(rio_file* target) {
    // Nothing happens, and this file gets no error, when the target is null or already holds one.
    // The caller has to look at the target to learn how the exchange went.
    if (target == nullptr || target->InError()) return;
    SwapMessageRequest message;
    message.code = IoctlCode::SFDM;
    // The target answers through this pointer by calling IOCTL on this file while the call below
    // is still running, so SwapMessage can be entered on both files in nested fashion.
    message.peer = this;
    message.phase = kSwapPhaseTarget;
    target->IOCTL(&message);
  }

  void SwapMessage(const SwapMessageRequest& request) {
    rio_file* peer = request.peer;
    // Swap uses this function to send a message to the other file, with this file named as the
    // peer so that it can be answered in turn. The peer is checked only here, so a message that
    // needs no answer may come without one.
    auto reply = [this, peer](uint32_t phase, const std::vector<uint8_t>& message) {
      if (peer == nullptr) throw MakeFileError(kFileInvalidUsage, OV_PLACE("SwapMessage"));
      SwapMessageRequest answer;
      answer.code = IoctlCode::SFDM;
      answer.peer = this;
      answer.message = message;
      answer.phase = phase;
      peer->IOCTL(&answer);
      // IOCTL reports failure only through the peer's stored error, so it is thrown again here to
      // make the reply fail for the Swap that sent it.
      if (peer->InError()) throw peer->TakeError();
    };
    Guard([&] { appendFile_->Swap(request.phase, request.message, reply); });
    // The position returns to the start even when the exchange failed and Guard stored an error.
    // Since writes are accepted only at the end, a non-empty file needs a seek before the next
    // Write.
    position_ = 0;
  }

  std::shared_ptr<ReadAppendFile> appendFile_;
};

}  // namespace

std::unique_ptr<ri_file> MakeRIFile(const DirEssence& dir, const Settings& settings,
                                    const std::string& name, const std::string& suffix,
                                    bool share) {
  auto file = std::make_shared<ReadOnlyFile>(dir, settings, name, suffix, share);
  return std::make_unique<RIFile>(std::move(file));
}

std::unique_ptr<rio_file> MakeRIOFile(const DirEssence& dir, const Settings& settings,
                                      const std::string& name, const std::string& suffix,
                                      bool share, bool create) {
  auto file = std::make_shared<ReadAppendFile>(dir, settings, name, suffix, create);
  // The lock is taken before the adapter exists, so a failure is thrown to the caller instead of
  // being stored, and no file is returned. Creating asks for LOCK_EXCLUSIVE, opening an existing
  // file for LOCK_NORMAL, and a shared open skips this step. The returned id is not needed here.
  if (!share) {
    uint64_t id = 0;
    file->SetLockLevel(create ? LOCK_EXCLUSIVE : LOCK_NORMAL, id);
  }
  return std::make_unique<RIOFile>(file);
}

}  // namespace QStorage::File
