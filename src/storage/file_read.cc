// Reading a remote storage file through ReadFile streams.
#include "storage/file_read.h"

#include <algorithm>
#include <utility>

#include "file/file_error.h"
#include "storage/fes_requests.h"
#include "storage/request_manager.h"
#include "storage/server_error.h"
#include "storage/storage_trace.h"

namespace QStorage::File {

namespace {
// "ReadFile at or beyond the end of the file".
constexpr Common::ErrorCode kStatusBeyondEnd = 0x98005C;
}  // namespace

ReadOnlyFile::ReadOnlyFile(const DirEssence& dir, const Settings& settings, std::string name,
                           std::string suffix, bool share)
    : ReadOnlyFile(dir, settings, std::move(name), std::move(suffix), share, false) {
  // The delegated constructor has finished by now, so a throw from here still runs the destructor.
  // Being called from a constructor, the virtual call binds to this class's LockShared, whatever a
  // derived class overrides.
  if (!share) LockShared();
}

// The unnamed flag has no effect on the lock; without it the parameter list would equal that of
// the public constructor.
ReadOnlyFile::ReadOnlyFile(const DirEssence& dir, const Settings& settings, std::string name,
                           std::string suffix, bool, bool create)
    : FileBase(dir, settings, std::move(name), std::move(suffix), create) {}

ReadOnlyFile::~ReadOnlyFile() = default;

uint32_t ReadOnlyFile::LockShared() {
  uint64_t id = 0;
  return SetLockLevel(LOCK_SHARED, id);
}

void ReadOnlyFile::Unlock() {
  if (CurrentLockId() == 0) throw MakeFileError(kFileLockFailed, OV_PLACE("Unlock"));
  uint64_t id = 0;
  SetLockLevel(LOCK_NONE, id);
}

uint64_t ReadOnlyFile::CurrentSize() {
  return GetSize();
}

// Sends nothing: the range is only recorded, and the first sequential Read inside it opens the
// stream. After Advise(1000, 500), a Read of 100 bytes at 1000 requests 500 bytes and leaves the
// stream kept at 1100.
void ReadOnlyFile::Advise(uint64_t offset, uint64_t size) {
  aheadStart = offset;
  aheadEnd = offset + size;
  // A stream kept from the old range stands at another position and would deliver the wrong bytes
  // at the new start.
  keptStream.reset();
}

ReadOnlyFile::AllocInfo ReadOnlyFile::GetAllocInfo(uint64_t offset) {
  using Request = FesClient::GetAllocationInfoRequest;
  auto reply = std::make_shared<Request::GetAllocationInfoReply>();
  Common::Error error = requestManager->Execute(Request::Create(
      name, suffix, offset, [reply](const Request::GetAllocationInfoReply& r) { *reply = r; }));
  if (error) throw error;
  // Past this check callers can divide by either size.
  if (reply->fragment_size == 0 || reply->blockSize == 0)
    throw MakeFileError(kFileNotSupported, OV_PLACE("GetAllocInfo"));
  AllocInfo info;
  info.blockSize = reply->blockSize;
  info.fragmentSize = reply->fragment_size;
  info.allocation = std::move(reply->allocInfo);
  return info;
}

void ReadOnlyFile::ClearReadAhead() {
  aheadStart = aheadEnd = 0;
  keptStream.reset();
}

std::shared_ptr<SampledInputStream> ReadOnlyFile::OpenReadStream(uint64_t offset, uint64_t length) {
  auto stream = std::make_shared<std::shared_ptr<SampledInputStream>>();
  Common::Error error = requestManager->Execute(FesClient::ReadFileRequest::Create(
      name, suffix, offset, length,
      [stream](const std::shared_ptr<SampledInputStream>& s) { *stream = s; },
      settings.sampleTimeoutMs));
  // This test has to come before the general one, or a read at the end of the file would throw
  // instead of returning a count of 0.
  if (error.Code() == kStatusBeyondEnd) return nullptr;  // nothing to read there
  if (error) throw error;
  return *stream;
}

std::shared_ptr<SampledInputStream> ReadOnlyFile::GetStream(uint64_t offset, uint64_t size,
                                                            uint64_t& end, bool& kept) {
  kept = false;
  CurrentLockId();  // a lost lock is thrown
  if (offset < aheadStart || offset >= aheadEnd) {
    ClearReadAhead();
    end = offset + size;
    return OpenReadStream(offset, size);
  }
  end = aheadEnd;
  if (keptStream && offset == aheadStart) {
    std::shared_ptr<SampledInputStream> stream = std::move(keptStream);
    // With the range emptied, a repeat of this read, after an error or an empty result, cannot get
    // the kept stream again; it opens one for just its own bytes.
    ClearReadAhead();
    kept = true;
    return stream;
  }
  // A read may run past the announced range: with the range ending at 1500, 300 bytes at 1400 give
  // an end of 1700 and a stream of 300 bytes.
  end = std::max(offset + size, aheadEnd);
  return OpenReadStream(offset, end - offset);
}

void ReadOnlyFile::Read(void* buffer, uint64_t position, uint64_t size, uint64_t& count,
                        bool sequential) {
  count = 0;
  if (size == 0) return;
  // Counts over all passes of the loop: with maxRetries 3, the fourth error that is not final is
  // thrown.
  uint32_t retries = 0;
  for (;;) {
    uint64_t end = 0;
    bool kept = false;
    std::shared_ptr<SampledInputStream> stream =
        sequential ? GetStream(position, size, end, kept) : OpenReadStream(position, size);
    if (!stream) return;
    try {
      stream->Read(buffer, size, count);
    } catch (const Common::Error& error) {
      const bool fatal = IsFinalError(error);
      if (!fatal && ++retries <= settings.maxRetries) {
        STORAGE_TRACE("Read", "Retrying input stream error '%s'", ErrorText(error).c_str());
        // The next attempt fills the buffer from its start, and a null stream would otherwise
        // return the failed attempt's count.
        count = 0;
        continue;
      }
      STORAGE_TRACE("Read", "%s '%s'",
                    fatal ? "Input failed with fatal error" : "Reattempts count exceeded, error",
                    ErrorText(error).c_str());
      throw;
    }
    // A kept stream that the gateway ended early has nothing more to give;
    // it says nothing about the end of the file, so the bytes are asked for
    // anew instead of being reported as the end.
    if (kept && count == 0) continue;
    // Keeps the stream only while its range has bytes left; aheadStart must match the stream's
    // position, because GetStream compares it with the next offset.
    if (sequential && position + count < end) {
      aheadStart = position + count;
      aheadEnd = end;
      keptStream = std::move(stream);
    }
    return;
  }
}

}  // namespace QStorage::File
