// Frame descriptions: where the image, the journal and the online metadata
// of a packed online stream lie in its content. They exist only while a
// frame file is made, and read the tail and the trailer each time they are
// asked.
#pragma once

#include <cstdint>

#include "tool/online/orvane_layout.h"

namespace Backup::Online {

class FrameInfo {
 public:
  virtual ~FrameInfo();
  // The frame's first byte in the content; throws Common::Error.
  virtual int64_t FrameOffset() = 0;
  // The frame's length in bytes; throws Common::Error.
  virtual int64_t FrameLength() = 0;
};

// The image: from the content's first byte up to the journal.
class ImageFrameInfo : public OrvaneLayout, public FrameInfo {
 public:
  using OrvaneLayout::OrvaneLayout;
  int64_t FrameOffset() override;
  int64_t FrameLength() override;
};

// The journal: between the image and the online metadata.
class JournalFrameInfo : public OrvaneLayout, public FrameInfo {
 public:
  using OrvaneLayout::OrvaneLayout;
  int64_t FrameOffset() override;
  int64_t FrameLength() override;
};

// The online metadata: right before the trailer.
class OnlineMetaFrameInfo : public OrvaneLayout, public FrameInfo {
 public:
  using OrvaneLayout::OrvaneLayout;
  int64_t FrameOffset() override;
  int64_t FrameLength() override;
};

}  // namespace Backup::Online
