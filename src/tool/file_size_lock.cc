// Reads and seeks bounded by the size pinned at wrapping.
#include "tool/file_size_lock.h"

#include <limits>

#include "file/file_error.h"

namespace Tool {

namespace {

class FileSizeLock final : public ri_file {
 public:
  // The size is taken in the initialiser list, before the null check in the body, so both places
  // must cope with a null file: it pins 0 and leaves kFileNotSupported.
  explicit FileSizeLock(std::unique_ptr<ri_file> inner)
      : inner_(std::move(inner)), pinnedSize_(inner_ ? inner_->Size() : 0) {
    if (inner_ == nullptr) SetFileError(kFileNotSupported, OV_PLACE("FileSizeLock"));
  }

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    const int64_t position = SeekRel(0);
    if (InError()) return;
    int64_t left = 0;
    // At or past the pinned end nothing is left, and the inner file is asked for zero bytes. With
    // 100 pinned and the position at 90, a read of 64 asks for 10.
    if (__builtin_sub_overflow(pinnedSize_, position, &left) || left < 0) left = 0;
    const uint64_t asked = size < static_cast<uint64_t>(left) ? size : static_cast<uint64_t>(left);
    inner_->Read(buffer, asked, count);
    TakeInnerError();
    if (count > asked) count = asked;
  }

  int64_t Seek(int64_t position) override {
    if (InError()) return 0;
    if (position > pinnedSize_) {
      SetFileError(kFileEndOfFile, OV_PLACE("Seek"));
      return 0;
    }
    const int64_t result = inner_->Seek(position);
    TakeInnerError();
    return result;
  }

  int64_t SeekRel(int64_t distance) override {
    if (InError()) return 0;
    const int64_t position = inner_->SeekRel(0);
    TakeInnerError();
    // Distance 0 only reports the position, as Read needs, and skips the bounds check in Seek.
    if (InError() || distance == 0) return position;
    int64_t target = 0;
    if (__builtin_add_overflow(position, distance, &target)) {
      SetFileError(distance > 0 ? kFileEndOfFile : kFileSeekError, OV_PLACE("SeekRel"));
      return 0;
    }
    return Seek(target);
  }

  int64_t SeekEnd(int64_t distance) override {
    if (InError()) return 0;
    if (distance > 0) {
      SetFileError(kFileEndOfFile, OV_PLACE("SeekEnd"));
      return 0;
    }
    // Counted from the pinned size, not the inner file's current end: with 100 pinned and the file
    // grown to 150, -10 leads to 90.
    int64_t target = 0;
    if (__builtin_add_overflow(pinnedSize_, distance, &target)) {
      SetFileError(kFileSeekError, OV_PLACE("SeekEnd"));
      return 0;
    }
    const int64_t result = inner_->Seek(target);
    TakeInnerError();
    return result;
  }

  int64_t Size() override { return InError() ? 0 : pinnedSize_; }

  void IOCTL(IoctlRequest* request) override {
    if (InError()) return;
    inner_->IOCTL(request);
    TakeInnerError();
  }

 private:
  // Moves the inner file's error into this object. It overwrites `error`, so callers test InError
  // before they call the inner file.
  void TakeInnerError() { error = inner_->TakeError(); }

  // Must stay declared before pinnedSize_, whose initialiser reads it.
  std::unique_ptr<ri_file> inner_;
  const int64_t pinnedSize_;  // the inner file's size when wrapped
};

}  // namespace

std::unique_ptr<ri_file> CreateFileSizeLock(std::unique_ptr<ri_file> file) {
  return std::make_unique<FileSizeLock>(std::move(file));
}

}  // namespace Tool
