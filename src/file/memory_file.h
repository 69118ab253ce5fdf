// A random-access input-output file whose content is a byte string held in
// memory, capped at 1 GiB. Besides the file interface it hands out a pointer
// to its bytes, so the whole content can be used in place as one block.
//
// The tool reads the client certificate and key from standard input into
// one, so its storage is never handed back to the heap with content in it.
#pragma once

#include <cstdint>
#include <memory>

#include "file/file.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  ~MemoryFile() override;
  // The first byte of the content; null when the file is empty. Valid until
  // the next Write, Truncate or the destruction of the file.
  virtual const unsigned char* GetData() = 0;
};

// The largest content a memory file holds.
inline constexpr uint64_t kMemoryFileLimit = 0x40000000;

// A new empty memory file: size 0, position 0, no error; null when it
// cannot be allocated.
std::unique_ptr<MemoryFile> CreateMemoryFile();

}  // namespace Common
