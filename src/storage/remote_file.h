// Remote storage files as file objects: the read adapter (an ri_file that is
// also a pread_file) over a ReadOnlyFile, and the read-write adapter (a
// rio_file) over a ReadAppendFile. They keep the file position, turn the
// file-object operations into operations of the remote file, store every
// Common::Error it throws in their error slot, and answer the storage's
// IOCTL codes. Writing is append-only: Write only at the current end,
// Truncate not supported; locks always cover the whole file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file.h"
#include "storage/client_settings.h"

namespace QStorage::File {

class DirEssence;

// "ALCI": the allocation of the file from `offset` on. Answered with the
// block and fragment sizes and one value per fragment from the one holding
// the offset (0: the fragment holds no data); `offset` becomes the end of
// the range described.
struct AllocInfoRequest : IoctlRequest {
  int64_t offset = 0;            // in/out
  uint64_t blockSize = 0;        // out
  uint64_t fragmentSize = 0;     // out
  std::vector<uint64_t> values;  // out
};

namespace read_async_ioctl {
// Receives the data of an asynchronous read, on the reading thread.
class callback {
 public:
  virtual void OnData(int64_t offset, const void* data, uint64_t count) = 0;
  virtual void OnComplete(const Common::Error& error) = 0;
  virtual ~callback() = default;
};
}  // namespace read_async_ioctl

// "REAS": reads [offset, offset + size) on a thread of its own and hands the
// data to the callback; the IOCTL returns at once. The callback must live
// until OnComplete has returned.
struct ReadAsyncRequest : IoctlRequest {
  read_async_ioctl::callback* callback = nullptr;
  int64_t offset = 0;
  int64_t size = 0;
};

// "ADVS": advice about how a range will be read.
struct AdviseRequest : IoctlRequest {
  int64_t offset = 0;
  int64_t size = 0;
  uint32_t advice = 0;  // 1: the range will be read sequentially
};
inline constexpr uint32_t kAdviceSequential = 1;

// "SDAT": marks [offset, offset + length) to be made sparse at the next flush.
struct SparseRangeRequest : IoctlRequest {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// "SFDT": swaps the content of this file with the target's. The outcome is
// left in the target's error slot.
struct SwapTargetRequest : IoctlRequest {
  rio_file* target = nullptr;
};

// "RNLK": renews the file's lock on the gateway now; the outcome is the
// file's error (0x980411 when the gateway let the lock lapse).
inline constexpr uint64_t kIoctlRenewLock = MakeIoctlCode("RNLK");
struct RenewLockRequest : IoctlRequest {
  RenewLockRequest() { code = kIoctlRenewLock; }
};

// "SFDM": one message of a content exchange between two storage files.
struct SwapMessageRequest : IoctlRequest {
  rio_file* peer = nullptr;
  std::vector<uint8_t> message;
  uint32_t phase = 0;
};

// A read adapter over a new ReadOnlyFile of (name, suffix) with the request
// manager and lock journal of `dir`; a shared lock is taken unless `share`
// is set. Errors are thrown.
std::unique_ptr<ri_file> MakeRIFile(const DirEssence& dir, const Settings& settings,
                                    const std::string& name, const std::string& suffix, bool share);
// A read-write adapter over a new ReadAppendFile; `create` replaces the
// content. Unless `share` is set the file is locked exclusively (created)
// or normally. Errors are thrown.
std::unique_ptr<rio_file> MakeRIOFile(const DirEssence& dir, const Settings& settings,
                                      const std::string& name, const std::string& suffix,
                                      bool share, bool create);

}  // namespace QStorage::File
