// The fast-forward file: the output through which the tool writes a file
// that may already exist in part at the destination, as after an
// interrupted upload attempt. Writes that fall on data the file held when
// it was wrapped are not sent again: the first write and the write that
// reaches the old end are read back and compared, writes wholly inside the
// old data are skipped, and only what lies beyond the old end is written.
// A mismatch means the file holds another content: 0x40013 (kFileAlreadyExists) "The file
// (folder) already exists.".
//
// The wrapped file has one position for reading and writing; reads and
// skips move it as writes do.
#pragma once

#include <cstdint>
#include <memory>

#include "file/file_delegate.h"

namespace Backup::Online {

class FastForwardFile : public ro_file_delegate_holder<std::shared_ptr<ro_file>> {
 public:
  // Shares `file`; its pending error moves in and its size becomes the old size.
  explicit FastForwardFile(std::shared_ptr<rio_file> file);
  ~FastForwardFile() override;

  // See the header comment; `count` covers compared, skipped and written bytes.
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  // Reads `size` bytes at the current position and compares them with
  // `data`; true when equal and no error arose.
  bool FileIsConsistent(const void* data, uint64_t size);

  int64_t OldSize() const { return oldSize_; }

 private:
  // Moves the reader's error (or none) into this file.
  void TakeReaderError();

  ri_file* reader_;                        // the wrapped file's input side
  std::shared_ptr<rio_file> readerOwner_;  // keeps it alive
  int64_t oldSize_ = 0;                    // its size when wrapped
  int64_t writePosition_ = 0;              // where the current write began
};

}  // namespace Backup::Online
