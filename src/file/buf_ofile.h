// buf_ofile: an output file that appends every write to a caller's growing
// byte vector, for saving a document into memory.
#pragma once

#include <cstdint>
#include <vector>

#include "file/file.h"

class buf_ofile : public o_file {
 public:
  // `buffer` must outlive the file; writes append to what it holds.
  explicit buf_ofile(std::vector<unsigned char>& buffer) : buffer_(buffer) {}
  ~buf_ofile() override;

  // Appends `size` bytes and reports them all as written; nothing while the
  // file holds an error; 0x40006 (kFileNoMemory) when memory runs out.
  void Write(const void* data, uint64_t size, uint64_t& count) override;

 private:
  std::vector<unsigned char>& buffer_;
};
