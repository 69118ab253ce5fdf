// The file that the directory over several storage clients hands out for
// every open for reading: it wraps the storage client's file, and when a
// read fails it asks the directory to restore the connection (which re-opens
// the file on a new client where the failed read began) and reads again.
// Everything else passes straight through.
#pragma once

#include <cstdint>
#include <memory>

#include "common/wstring.h"
#include "file/dir.h"
#include "file/file.h"
#include "tool/restorable_connection.h"

namespace Backup::Online {

class RetriableFile : public ri_file {
 public:
  // `connection` is not owned and outlives the file.
  RetriableFile(std::shared_ptr<ri_file> inner, RestorableConnection* connection, WString name,
                uint64_t connection_index, bool share);
  // Hands the inner file back to the directory.
  ~RetriableFile() override;

  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  void LockShared(int64_t offset, int64_t length, bool wait) override;
  void IOCTL(IoctlRequest* request) override;
  void Rewind() override;
  int64_t Size() override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t distance) override;
  int64_t SeekEnd(int64_t distance) override;
  void Unlock(int64_t offset, int64_t length) override;

  // Opens the name again on `dir` (the restored connection's directory) with
  // the same share flag and moves to the position where the most recent read
  // began; a failure stays in this file for the directory to take.
  void Reopen(i_dir& dir);

  uint64_t SavedPosition() const { return savedPosition_; }

 private:
  RestorableConnection* connection_;
  WString name_;
  uint64_t connectionIndex_;
  bool share_;
  std::shared_ptr<ri_file> inner_;
  uint64_t savedPosition_ = 0;
};

}  // namespace Backup::Online
