// The trailer writer: collects named 64-bit values and writes them as the
// trailer of a packed online stream, a binary XML document of one element
// named kTrailerIdentifier whose attributes carry the values in decimal.
// The journal stream uses it when it finishes a stream.
#pragma once

#include <cstdint>
#include <memory>

#include "common/wstring.h"
#include "file/file.h"

namespace Backup::Online {

class TrailerWriter {
 public:
  virtual ~TrailerWriter();
  // Inserts the value or replaces the value of an existing name.
  virtual void Set(const WString& name, uint64_t value) = 0;
  // Writes the whole trailer at the target's position with one exact write;
  // failure (a short write as 0x40004 (kFileDiskFull)) shows in the target's error.
  virtual void Serialize(o_file& target) = 0;
};

// A new writer holding no values.
std::unique_ptr<TrailerWriter> CreateTrailerWriter();

}  // namespace Backup::Online
