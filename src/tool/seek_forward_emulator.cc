// Zeros for forward seeks.
#include "tool/seek_forward_emulator.h"

#include <new>

#include "file/file_delegate.h"
#include "file/file_error.h"

namespace Tool {

namespace {

class SeekForwardEmulator final : public ro_file_delegate_holder<std::unique_ptr<ro_file>> {
 public:
  explicit SeekForwardEmulator(std::unique_ptr<ro_file> file)
      : ro_file_delegate_holder(std::move(file)) {}

  // Adds whatever count the wrapped write reports, even when it also leaves an error, so a partial
  // write still moves the total.
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    ro_file_delegate_holder::Write(data, size, count);
    written_ += count;
  }

  // After 100 bytes written, SeekRel(50) writes 50 zeros and returns 150; SeekRel(0) writes
  // nothing and returns the total. A failed forward seek also returns the total, so callers must
  // check InError.
  int64_t SeekRel(int64_t distance) override {
    if (distance < 0) {
      SetFileError(kFileNotSupported, OV_PLACE("SeekRel"));
      return 0;
    }
    if (distance > 0 && !InError()) {
      // One write from one buffer of zeros for the whole distance.
      const auto size = static_cast<uint64_t>(distance);
      // The nothrow form turns a failed allocation into a file error; the trailing parentheses
      // zero the buffer.
      std::unique_ptr<unsigned char[]> zeros(new (std::nothrow) unsigned char[size]());
      if (zeros == nullptr) {
        SetFileError(kFileNoMemory, OV_PLACE("SeekRel"));
      } else {
        uint64_t count = 0;
        Write(zeros.get(), size, count);
        // A short write that reports no error would leave the skipped range incomplete unnoticed.
        if (!InError() && count < size) SetFileError(kFileDiskFull, OV_PLACE("Write"));
      }
    }
    return static_cast<int64_t>(written_);
  }

 private:
  uint64_t written_ = 0;  // bytes written through the wrapper, zeros included
};

}  // namespace

std::unique_ptr<ro_file> CreateSeekForwardEmulator(std::unique_ptr<ro_file> file) {
  return std::make_unique<SeekForwardEmulator>(std::move(file));
}

}  // namespace Tool
