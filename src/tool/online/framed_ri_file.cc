// Frame files and the factories of the three frames.
#include "tool/online/framed_ri_file.h"

#include <algorithm>
#include <limits>

#include "file/file_error.h"
#include "tool/online/ov_ioctl_support.h"

namespace Backup::Online {

// Shows one byte range of a content file as a file of its own, adding start_ to positions on the
// way in and subtracting it on the way out. No position is stored here: the content file's own
// position is the only one, and reads and relative seeks ask it first. Seeks test their target
// with InFrame before anything moves. The factories ask a FrameInfo for the range while the caller
// still owns the content, and only then move it into the frame.
FramedRIFile::FramedRIFile(std::shared_ptr<ri_file> content, int64_t start, int64_t length)
    : Base(std::move(content)), start_(start), length_(length) {
  if (ri_file* inner = GetObject()) error = inner->TakeError();
}

FramedRIFile::~FramedRIFile() = default;

bool FramedRIFile::InFrame(int64_t content_position) const {
  // An overflowing sum is clamped to the largest position, as a wrapped negative end would shut
  // out every position. The end itself counts as inside: with start 100 and length 50, content
  // position 150 passes and 151 does not.
  int64_t end = 0;
  if (__builtin_add_overflow(start_, length_, &end)) end = std::numeric_limits<int64_t>::max();
  return content_position >= start_ && content_position <= end;
}

int64_t FramedRIFile::ToFrame(int64_t content_position) const {
  int64_t position = 0;
  if (__builtin_sub_overflow(content_position, start_, &position))
    return content_position < 0 ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  return position;
}

void FramedRIFile::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  // Besides giving the frame position, this sets a seek error when the content stands outside the
  // frame, so nothing is read from there.
  const int64_t position = SeekRel(0);
  if (InError() || position < 0 || position >= length_) return;
  const uint64_t left = static_cast<uint64_t>(length_ - position);
  Base::Read(buffer, std::min(size, left), count);
  if (count > left) count = left;
}

void FramedRIFile::Rewind() {
  Base::Seek(start_);
}

int64_t FramedRIFile::Size() {
  return length_;
}

int64_t FramedRIFile::Seek(int64_t position) {
  if (InError()) return 0;
  const int64_t before = SeekRel(0);
  if (InError()) return 0;
  int64_t target = 0;
  if (__builtin_add_overflow(start_, position, &target) || !InFrame(target)) {
    SetFileError(kFileSeekError, OV_PLACE("Seek"));
    return before;
  }
  Base::Seek(target);
  return position;
}

int64_t FramedRIFile::SeekRel(int64_t distance) {
  if (InError()) return 0;
  const int64_t current = Base::SeekRel(0);
  if (InError()) return 0;
  int64_t target = 0;
  if (__builtin_add_overflow(current, distance, &target) || !InFrame(target)) {
    SetFileError(kFileSeekError, OV_PLACE("SeekRel"));
    return ToFrame(current);
  }
  // Asking for the position ends here, without a second call to the content.
  if (distance == 0) return ToFrame(current);
  return ToFrame(Base::SeekRel(distance));
}

int64_t FramedRIFile::SeekEnd(int64_t distance) {
  if (InError()) return 0;
  int64_t target = 0;
  // The first sum leaves the frame's end in target, the second adds the distance. With start 100
  // and length 50, a distance of -10 gives content position 140, returned as 40.
  if (__builtin_add_overflow(start_, length_, &target) ||
      __builtin_add_overflow(target, distance, &target) || !InFrame(target)) {
    const int64_t before = SeekRel(0);
    if (!InError()) SetFileError(kFileSeekError, OV_PLACE("SeekEnd"));
    return before;
  }
  Base::Seek(target);
  return ToFrame(target);
}

std::unique_ptr<FramedRIFile> CreateFramedRIFile(std::unique_ptr<ri_file>& content,
                                                 FrameInfo& info) {
  if (content == nullptr) FileManagement::ThrowIfError(static_cast<file_object*>(nullptr));
  const int64_t length = info.FrameLength();
  const int64_t offset = info.FrameOffset();
  auto frame =
      std::make_unique<FramedRIFile>(std::shared_ptr<ri_file>(std::move(content)), offset, length);
  // The content may still stand outside the frame, where SeekRel(0) fails and Read with it. Rewind
  // seeks absolutely and skips the InFrame test, so it works from anywhere.
  if (!frame->InError()) frame->Rewind();
  return frame;
}

std::unique_ptr<ri_file> OpenImageFrame(std::unique_ptr<ri_file>& content) {
  // The description only borrows the pointer; it is asked for length and offset before the content
  // is moved.
  ImageFrameInfo info(content.get());
  std::unique_ptr<FramedRIFile> frame = CreateFramedRIFile(content, info);
  return std::make_unique<OVIoctlSupport>(std::move(frame));
}

std::unique_ptr<ri_file> OpenJournalFrame(std::unique_ptr<ri_file>& content) {
  JournalFrameInfo info(content.get());
  return CreateFramedRIFile(content, info);
}

std::unique_ptr<ri_file> OpenOnlineMetaFrame(std::unique_ptr<ri_file>& content) {
  OnlineMetaFrameInfo info(content.get());
  return CreateFramedRIFile(content, info);
}

}  // namespace Backup::Online
