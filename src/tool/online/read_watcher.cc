/*
 * Wraps a file so that each successful read is reported with the position it began at. The wrapper
 * tracks that position itself: successful moves set it and reads advance it. Moving the shared
 * inner file directly would therefore put the reported positions out of step. Inner errors move
 * into the wrapper, and a pending one keeps later calls from reaching the inner file.
 */
#include "tool/online/read_watcher.h"

namespace Backup::Online {
namespace {

class WatchedFile final : public ri_file {
 public:
  WatchedFile(std::shared_ptr<ri_file> inner, ReadWatcher watcher)
      : inner_(std::move(inner)), watcher_(std::move(watcher)) {
    error = inner_->TakeError();
  }

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    inner_->Read(buffer, size, count);
    error = inner_->TakeError();
    // The watcher runs before the position advances, so 512 bytes read at 1024 are reported at
    // 1024 and the next read at 1536.
    if (!InError()) watcher_(position_, buffer, count);
    position_ += static_cast<int64_t>(count);
  }
  int64_t Seek(int64_t p) override {
    return Track([&] { return inner_->Seek(p); });
  }
  int64_t SeekRel(int64_t d) override {
    return Track([&] { return inner_->SeekRel(d); });
  }
  int64_t SeekEnd(int64_t d) override {
    return Track([&] { return inner_->SeekEnd(d); });
  }
  void Rewind() override {
    Track([&] {
      inner_->Rewind();
      return int64_t{0};
    });
  }
  int64_t Size() override {
    if (InError()) return 0;
    const int64_t size = inner_->Size();
    error = inner_->TakeError();
    return size;
  }
  void LockShared(int64_t offset, int64_t length, bool wait) override {
    if (InError()) return;
    inner_->LockShared(offset, length, wait);
    error = inner_->TakeError();
  }
  void Unlock(int64_t offset, int64_t length) override {
    if (InError()) return;
    inner_->Unlock(offset, length);
    error = inner_->TakeError();
  }
  void IOCTL(IoctlRequest* request) override {
    if (InError()) return;
    inner_->IOCTL(request);
    error = inner_->TakeError();
  }

 private:
  template <class Move>
  int64_t Track(Move&& move) {
    if (InError()) return position_;
    const int64_t reached = move();
    error = inner_->TakeError();
    if (!InError()) position_ = reached;
    return reached;
  }

  std::shared_ptr<ri_file> inner_;
  ReadWatcher watcher_;
  // Starts at 0 without asking the inner file, which must therefore be at its start when wrapped.
  int64_t position_ = 0;
};

}  // namespace

std::unique_ptr<ri_file> WatchReads(std::shared_ptr<ri_file> inner, ReadWatcher watcher) {
  return std::make_unique<WatchedFile>(std::move(inner), std::move(watcher));
}

}  // namespace Backup::Online
