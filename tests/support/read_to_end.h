// Reading a file in a test from where it stands to its end, in pieces of a
// given size so that reads straddle whatever boundaries the file has; the
// file's error slot is left as the reads left it.
#pragma once

#include <cstdint>
#include <string>

#include "file/file.h"

namespace TestSupport {

inline std::string ReadToEnd(i_file& file, uint64_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    uint64_t count = 0;
    file.Read(buffer.data(), buffer.size(), count);
    out.append(buffer.data(), count);
    if (count == 0 || file.InError()) break;
  }
  return out;
}

}  // namespace TestSupport
