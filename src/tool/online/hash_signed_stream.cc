// Writing through with SHA-512, and the digest at the end.
#include "tool/online/hash_signed_stream.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file/file_error.h"

namespace Backup::Online {

HashSignedStream::HashSignedStream(std::shared_ptr<rio_file> target)
    : Base(std::move(target)), hasher_(Crypto::CreateHasher(Crypto::kHashSHA512)) {
  if (rio_file* inner = GetObject()) error = inner->TakeError();
  if (hasher_ == nullptr && !InError()) SetFileError(kFileNoMemory, OV_PLACE("HashSignedStream"));
}

HashSignedStream::~HashSignedStream() = default;

void HashSignedStream::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  if (signed_ || size < kHashAlongsideFrom) {
    Base::Write(data, size, count);
    if (InError() || count == 0 || signed_) return;
    Hash(*hasher_, data, count < size ? count : size);
    return;
  }
  // A large piece is hashed on a second thread while the target writes it:
  // hashing costs about as much as the write, and the download's writer
  // would otherwise do both in turn. The hash is taken ahead of knowing how
  // much the target takes, so it runs on a copy of the hasher that is kept
  // only when the whole piece was written.
  std::unique_ptr<Crypto::StreamHasher> ahead = hasher_->Clone();
  if (!ahead) {
    SetFileError(kFileNoMemory, OV_PLACE("Write"));
    return;
  }
  std::thread hashing;
  try {
    hashing = std::thread([&] { Hash(*ahead, data, size); });
  } catch (const std::system_error&) {
    Hash(*ahead, data, size);  // no thread to be had: hash first, then write
  }
  Base::Write(data, size, count);
  if (hashing.joinable()) hashing.join();
  if (InError() || count == 0) return;
  // Only what reached the target is hashed, so a caller that writes the
  // rest of a short write again does not hash those bytes twice.
  if (count < size) {
    Hash(*hasher_, data, count);
    return;
  }
  hasher_ = std::move(ahead);
  if (hasher_->InError()) error = hasher_->TakeError();
}

void HashSignedStream::Hash(Crypto::StreamHasher& hasher, const void* data, uint64_t size) {
  uint64_t hashed = 0;
  hasher.Write(data, size, hashed);
  if (&hasher == hasher_.get() && hasher.InError()) error = hasher.TakeError();
}

void HashSignedStream::Flush() {
  if (InError()) return;
  if (!signed_) {
    std::vector<unsigned char> digest;
    hasher_->Finish(digest);
    if (hasher_->InError()) {
      error = hasher_->TakeError();
      return;
    }
    signed_ = true;
    uint64_t written = 0;
    Write(digest.data(), digest.size(), written);
    if (InError()) return;
    if (written < digest.size()) {
      SetFileError(kFileDiskFull, OV_PLACE("Flush"));
      return;
    }
  }
  Base::Flush();
}

std::shared_ptr<HashSignedStream> CreateHashSignedStream(std::shared_ptr<rio_file> target) {
  return std::make_shared<HashSignedStream>(std::move(target));
}

}  // namespace Backup::Online
