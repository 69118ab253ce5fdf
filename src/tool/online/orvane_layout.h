// Locating the parts of a packed online stream (packed_stream_format.h) in
// a content file: the trailer length from the tail, the trailer's values,
// and the checked sizes of all parts together.
//
// Everything read here comes from outside: the trailer length and the two
// sizes must describe parts that lie inside the content, one after another,
// or the stream is refused as corrupt (0x4000D, kFileCorrupted) before any frame is made.
#pragma once

#include <cstdint>

#include "common/wstring.h"
#include "file/file.h"
#include "tool/online/packed_stream_format.h"

namespace Backup::Online {

// The trailer length T from the tail. Throws Common::Error: 0x40002 (kFileEndOfFile) "The end
// of the file has been reached." for content shorter than the tail, else
// what the content file reports. Leaves the content's position as it was.
uint32_t ReadTrailerLength(ri_file& content);

// The trailer value `name`, parsed anew. Throws Common::Error: as
// ReadTrailerLength; 0x4000D (kFileCorrupted) "The file is corrupted." when the trailer would
// begin before the content; 0x4000E (kFileNotSupported) "The operation is not supported." when
// the trailer does not parse, is not the trailer or lacks the value. Leaves
// the content's position as it was.
int64_t ReadTrailerValue(ri_file& content, const WString& name);

// The sizes of a packed stream's parts, checked against each other.
struct PackedStreamParts {
  int64_t size = 0;     // S: the whole content
  int64_t trailer = 0;  // T
  int64_t journal = 0;  // J
  int64_t meta = 0;     // M
  // Where the journal starts: the image's length.
  int64_t ImageLength() const { return size - kTailSize - trailer - meta - journal; }
};

// The base of the frame descriptions: access to the content's tail and
// trailer. The content file is not owned.
class OrvaneLayout {
 public:
  explicit OrvaneLayout(ri_file* content) : content_(content) {}

 protected:
  // Reads T, J and M and checks that J and M are not negative and that the
  // image, journal, metadata and trailer fit before the tail. Throws
  // Common::Error: 0x4000D (kFileCorrupted) for sizes that do not fit, else as the readers above.
  PackedStreamParts LocateParts() const;

  ri_file* content_;
};

}  // namespace Backup::Online
