// The three frame descriptions over the checked part sizes.
#include "tool/online/frame_info.h"

namespace Backup::Online {

// Except for the image's offset, which is fixed at 0, each answer comes from a fresh LocateParts
// call, so sizes that fail its checks throw here. With an image of 1000 bytes, a journal of 200
// and metadata of 50, the frames start at 0, 1000 and 1200.
FrameInfo::~FrameInfo() = default;

int64_t ImageFrameInfo::FrameOffset() {
  return 0;
}

int64_t ImageFrameInfo::FrameLength() {
  return LocateParts().ImageLength();
}

int64_t JournalFrameInfo::FrameOffset() {
  return LocateParts().ImageLength();
}

int64_t JournalFrameInfo::FrameLength() {
  return LocateParts().journal;
}

int64_t OnlineMetaFrameInfo::FrameOffset() {
  PackedStreamParts parts = LocateParts();
  return parts.ImageLength() + parts.journal;
}

int64_t OnlineMetaFrameInfo::FrameLength() {
  return LocateParts().meta;
}

}  // namespace Backup::Online
