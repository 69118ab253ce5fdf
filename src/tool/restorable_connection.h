// What a file opened for reading through the directory over several storage
// clients asks of that directory: to put its broken connection on a new
// client, and to take the file's inner storage file back when it is closed.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/noncopyable.h"
#include "common/wstring.h"
#include "file/file.h"

namespace Backup::Online {

class RestorableConnection : Common::NonCopyable {
 public:
  virtual ~RestorableConnection();
  // Connects connection `index` anew after a failure held in `error` and
  // re-opens every file open on it at its saved position. True: `error` is
  // empty and the read can be repeated. False: `error` holds what ended it.
  virtual bool Restore(uint64_t index, Common::Error& error) = 0;
  // Takes back the inner file of a closed file, to be handed out again for
  // the next open of `name` on connection `index`.
  virtual void FileClosed(const WString& name, uint64_t index, std::shared_ptr<ri_file> inner) = 0;
};

}  // namespace Backup::Online
