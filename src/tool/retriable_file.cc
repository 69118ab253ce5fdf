#include "tool/retriable_file.h"

#include <utility>

#include "file/file_error.h"

namespace Backup::Online {

RestorableConnection::~RestorableConnection() = default;

RetriableFile::RetriableFile(std::shared_ptr<ri_file> inner, RestorableConnection* connection,
                             WString name, uint64_t connection_index, bool share)
    : connection_(connection),
      name_(std::move(name)),
      connectionIndex_(connection_index),
      share_(share),
      inner_(std::move(inner)) {}

RetriableFile::~RetriableFile() {
  if (connection_ != nullptr) connection_->FileClosed(name_, connectionIndex_, inner_);
  inner_.reset();
}

void RetriableFile::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  const int64_t position = SeekRel(0);
  if (InError()) return;
  savedPosition_ = static_cast<uint64_t>(position);
  for (;;) {
    count = 0;
    if (!inner_) {
      SetError(MakeFileError(kFileNotSupported, OV_PLACE("Read")));
      return;
    }
    inner_->Read(buffer, size, count);
    if (inner_->InError()) SetError(inner_->TakeError());
    if (!InError()) return;
    // What arrived before the failure is read again after the restore.
    count = 0;
    if (connection_ == nullptr || !connection_->Restore(connectionIndex_, error)) return;
    // A restore that reports success but leaves an error is not read again.
    if (InError()) return;
  }
}

namespace {
// Runs `call` on the inner file unless this file is in error, then moves the
// inner file's error into this one.
template <class R, class Call>
R Pass(RetriableFile& self, std::shared_ptr<ri_file>& inner, R none, Call call) {
  if (self.InError()) return none;
  if (!inner) {
    self.SetError(MakeFileError(kFileNotSupported, OV_PLACE("RetriableFile")));
    return none;
  }
  R result = call(*inner);
  if (inner->InError()) self.SetError(inner->TakeError());
  return result;
}
}  // namespace

void RetriableFile::LockShared(int64_t offset, int64_t length, bool wait) {
  Pass(*this, inner_, 0, [&](ri_file& f) {
    f.LockShared(offset, length, wait);
    return 0;
  });
}

void RetriableFile::IOCTL(IoctlRequest* request) {
  Pass(*this, inner_, 0, [&](ri_file& f) {
    f.IOCTL(request);
    return 0;
  });
}

void RetriableFile::Rewind() {
  Pass(*this, inner_, 0, [&](ri_file& f) {
    f.Rewind();
    return 0;
  });
}

int64_t RetriableFile::Size() {
  return Pass<int64_t>(*this, inner_, 0, [&](ri_file& f) { return f.Size(); });
}

int64_t RetriableFile::Seek(int64_t position) {
  return Pass<int64_t>(*this, inner_, 0, [&](ri_file& f) { return f.Seek(position); });
}

int64_t RetriableFile::SeekRel(int64_t distance) {
  return Pass<int64_t>(*this, inner_, 0, [&](ri_file& f) { return f.SeekRel(distance); });
}

int64_t RetriableFile::SeekEnd(int64_t distance) {
  return Pass<int64_t>(*this, inner_, 0, [&](ri_file& f) { return f.SeekEnd(distance); });
}

void RetriableFile::Unlock(int64_t offset, int64_t length) {
  Pass(*this, inner_, 0, [&](ri_file& f) {
    f.Unlock(offset, length);
    return 0;
  });
}

void RetriableFile::Reopen(i_dir& dir) {
  std::unique_ptr<i_file> opened(dir.OpenI(name_.c_str(), share_));
  std::shared_ptr<ri_file> reopened;
  if (auto* ri = dynamic_cast<ri_file*>(opened.get())) {
    opened.release();
    reopened.reset(ri);
  }
  inner_ = std::move(reopened);
  // The directory's outcome replaces what this file held, also by no error.
  SetError(dir.TakeError());
  if (!InError() && !inner_) SetError(MakeFileError(kFileOpenError, OV_PLACE("Reopen")));
  Seek(static_cast<int64_t>(savedPosition_));
}

}  // namespace Backup::Online
