// The hash-signed stream: lies directly on the archive writer of the
// download direction, passes every write through and feeds the bytes
// written to a SHA-512 hasher. Its Flush appends the 64-byte digest and
// flushes the archive, so the digest covers every byte written through it
// before, in write order: for a stream written from start to end, the
// content without its last 64 bytes.
//
// Bytes passed over by seeking are neither written nor hashed. Only the
// first Flush appends a digest; later ones only flush the target.
#pragma once

#include <memory>

#include "file/guarded_delegate.h"
#include "file/stream_hasher.h"

namespace Backup::Online {

class HashSignedStream : public FileManagement::RioFileDelegateTemplate<
                             FileManagement::Traits::Reference<rio_file, 1>> {
 public:
  // Shares the target, whose pending error moves into the stream. Without a
  // hasher (memory) the stream holds 0x40006 (kFileNoMemory).
  explicit HashSignedStream(std::shared_ptr<rio_file> target);
  ~HashSignedStream() override;

  // Writes through to the target and hashes the bytes it took.
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  // Appends the digest (once), then flushes the target.
  void Flush() override;

 private:
  using Base =
      FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 1>>;

  // Pieces from this size on are hashed alongside their write.
  static constexpr uint64_t kHashAlongsideFrom = uint64_t{1} << 20;

  // Feeds `size` bytes to `hasher`; a failure of this stream's own hasher
  // becomes the stream's error.
  void Hash(Crypto::StreamHasher& hasher, const void* data, uint64_t size);

  std::unique_ptr<Crypto::StreamHasher> hasher_;
  bool signed_ = false;  // the digest has been appended
};

// A new hash-signed stream over `target`.
std::shared_ptr<HashSignedStream> CreateHashSignedStream(std::shared_ptr<rio_file> target);

}  // namespace Backup::Online
