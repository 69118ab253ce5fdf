// The SHA-512 of one member of the upload as it is read for the copy. It is
// what the staging mark holds, so a staged member is reused only when its
// mark proves its own bytes equal the member's, never because it carries
// the label of the archive it was cut from (a damaged copy of an archive
// carries the same label).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file/file.h"
#include "file/stream_hasher.h"

namespace Tool {

class MemberDigest {
 public:
  MemberDigest();
  MemberDigest(const MemberDigest&) = delete;
  MemberDigest& operator=(const MemberDigest&) = delete;

  // `source` with its reads that continue from the hashed end fed to the
  // hasher. The returned file must not outlive this object.
  std::unique_ptr<ri_file> Watch(std::shared_ptr<ri_file> source);

  // The digest of all of `source` as 128 lower-case hexadecimal digits:
  // from what the watched reads hashed when they swept it whole, else read
  // again from its start. Throws Common::Error for a read failure.
  std::string Finish(ri_file& source);

  // The digest of all of `source` from `hashed`, a hasher that another
  // watcher of the same reads fed with all of it from its start (the
  // upload's check of the whole archive, whose stream starts with the
  // image), so that its bytes are not hashed twice; read again from its
  // start when `hashed` is null. Throws Common::Error for a read failure.
  static std::string Finish(ri_file& source, std::unique_ptr<Crypto::StreamHasher> hashed);

  // The digest of all of `source`, read from its start. Throws Common::Error.
  static std::string Of(ri_file& source);

 private:
  std::unique_ptr<Crypto::StreamHasher> hasher_;
  int64_t hashed_ = 0;  // bytes fed from the member's start
};

}  // namespace Tool
