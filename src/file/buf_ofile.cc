// The appending memory output file.
#include "file/buf_ofile.h"

#include <new>
#include <stdexcept>

buf_ofile::~buf_ofile() = default;

void buf_ofile::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError() || size == 0) return;
  // Subtracting from max_size() cannot wrap, whereas adding a huge `size` to the current length
  // could.
  if (size > buffer_.max_size() - buffer_.size()) {
    SetFileError(kFileNoMemory, OV_PLACE("Write"));
    return;
  }
  auto* p = static_cast<const unsigned char*>(data);
  try {
    // If growing the vector throws, its old contents stay intact and `count` is still 0, so a
    // write lands whole or not at all.
    buffer_.insert(buffer_.end(), p, p + size);
  } catch (const std::bad_alloc&) {
    SetFileError(kFileNoMemory, OV_PLACE("Write"));
    return;
  } catch (const std::length_error&) {
    SetFileError(kFileNoMemory, OV_PLACE("Write"));
    return;
  }
  count = size;
}
