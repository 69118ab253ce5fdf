#include "tool/retriable_file.h"

#include <utility>

#include "file/file_delegate.h"
#include "file/file_error.h"

namespace Backup::Online {

using file_delegate_detail::Forward;
using file_delegate_detail::ForwardVoid;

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

// Every call but Read passes straight through: nothing while this file is
// in error, 0x4000E (kFileNotSupported) without an inner file, else the call
// and the inner file's error moved into this one.
namespace {
constexpr const char* kPassPlace = "RetriableFile";
}  // namespace

void RetriableFile::LockShared(int64_t offset, int64_t length, bool wait) {
  ForwardVoid(*this, inner_.get(), kPassPlace,
              [&](ri_file& f) { f.LockShared(offset, length, wait); });
}

void RetriableFile::IOCTL(IoctlRequest* request) {
  ForwardVoid(*this, inner_.get(), kPassPlace, [&](ri_file& f) { f.IOCTL(request); });
}

void RetriableFile::Rewind() {
  ForwardVoid(*this, inner_.get(), kPassPlace, [](ri_file& f) { f.Rewind(); });
}

int64_t RetriableFile::Size() {
  return Forward<int64_t>(*this, inner_.get(), 0, kPassPlace, [](ri_file& f) { return f.Size(); });
}

int64_t RetriableFile::Seek(int64_t position) {
  return Forward<int64_t>(*this, inner_.get(), 0, kPassPlace,
                          [&](ri_file& f) { return f.Seek(position); });
}

int64_t RetriableFile::SeekRel(int64_t distance) {
  return Forward<int64_t>(*this, inner_.get(), 0, kPassPlace,
                          [&](ri_file& f) { return f.SeekRel(distance); });
}

int64_t RetriableFile::SeekEnd(int64_t distance) {
  return Forward<int64_t>(*this, inner_.get(), 0, kPassPlace,
                          [&](ri_file& f) { return f.SeekEnd(distance); });
}

void RetriableFile::Unlock(int64_t offset, int64_t length) {
  ForwardVoid(*this, inner_.get(), kPassPlace, [&](ri_file& f) { f.Unlock(offset, length); });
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
