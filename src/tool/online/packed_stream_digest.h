// The check of a packed online stream's SHA-512: the digest in the stream's
// last 64 bytes must be that of every byte before it. The upload checks it
// before it makes the backup available, so a damaged local archive is not
// committed as a good backup.
//
// The image, by far the largest part, is hashed as the upload reads it: a
// watched image file feeds its reads into the hasher while they go on from
// where the hashed bytes end (the image starts the stream). What was not
// hashed that way (the journal, the tail, or an image that was not read in
// one sweep) is read once more from the archive at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/dir.h"
#include "file/file.h"
#include "file/stream_hasher.h"

namespace Backup::Online {

class PackedStreamDigest {
 public:
  PackedStreamDigest();
  ~PackedStreamDigest();
  PackedStreamDigest(const PackedStreamDigest&) = delete;
  PackedStreamDigest& operator=(const PackedStreamDigest&) = delete;

  // `image` (the image frame, which starts at the stream's first byte),
  // with its sequential reads from the hashed end on fed to the hasher. The
  // returned file must not outlive this object.
  std::unique_ptr<ri_file> WatchImage(std::shared_ptr<ri_file> image);

  // Hashes the rest of `content` (the whole logical content of the archive)
  // up to its last 64 bytes and compares. Empty when the digest holds;
  // 0x4000D "The file is corrupted." naming the check when it does not or
  // when the content is too short to hold a tail; a read failure as it came.
  Common::Error Finish(ri_file& content);

  // Finish over the content behind the archive directory of the upload
  // (OpenOVasDir), reached through its online metadata frame.
  Common::Error Finish(ri_dir& archive);

  // The digest stored at the end of the archive's content, as 128 lower-case
  // hexadecimal digits; it names the backup. Throws Common::Error.
  static std::string StoredDigest(ri_dir& archive);

  // Called by the watched image for the bytes it read at image position
  // `position`.
  void Feed(int64_t position, const void* data, uint64_t size);

  // A hasher in the state of the SHA-512 of the stream's first `size`
  // bytes when the watched reads hashed exactly those so far (the image,
  // read whole in one sweep), else null: the image's own digest without
  // hashing its bytes a second time.
  std::unique_ptr<Crypto::StreamHasher> HashedUpTo(int64_t size) const;

 private:
  std::unique_ptr<Crypto::StreamHasher> hasher_;
  int64_t hashed_ = 0;  // bytes of the stream fed so far, from its start
};

}  // namespace Backup::Online
