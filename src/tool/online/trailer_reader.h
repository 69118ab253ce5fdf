// The trailer reader: parses the trailer of a packed online stream and
// answers its values by name. Each frame description of the framed reader
// parses the trailer anew with a fresh reader whenever it needs a size.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/wstring.h"
#include "file/file.h"

namespace Backup::Online {

class TrailerReader {
 public:
  virtual ~TrailerReader();
  // The value of the attribute `name` (exact, case-sensitive), its text read
  // like strtoll in base 10. 0x4000E (kFileNotSupported) "The operation is not supported." when
  // no trailer was parsed or the attribute is missing.
  virtual Common::Error Get(const WString& name, int64_t& value) = 0;
  // Parses one document from the source's position. 0x4000E (kFileNotSupported) when it does not
  // parse (the parser's error as cause) or its element is not the trailer's.
  // The caller limits the source to the trailer's bytes.
  virtual Common::Error Deserialize(i_file& source) = 0;
};

// A new reader holding no document.
std::unique_ptr<TrailerReader> CreateTrailerReader();

}  // namespace Backup::Online
