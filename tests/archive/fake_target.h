// A local directory with a small disk: it reports a chosen free space and
// its files stop taking bytes (a short write, no error) once the disk's
// budget is spent, as a full file system does. Subdirectories opened
// through it share the same disk.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "archive/archive_requests.h"
#include "file/dir_delegate.h"
#include "file/file_delegate.h"
#include "file/file_error.h"
#include "file/posix_dir.h"

namespace archive_test {

struct FakeDisk {
  uint64_t budget = UINT64_MAX;  // bytes files may still take
  uint64_t free = 1ull << 40;    // reported free bytes
  bool failDriveSize = false;
  int creates = 0;
  // The next file made keeps this many bytes; the rest of the write that
  // crosses the mark is reported written but lost, and its next write
  // fails, as a transfer that broke off does.
  uint64_t lossyKeep = UINT64_MAX;
  int lossyQuietWrites = 0;  // writes after the crossing one that still seem to work
  uint32_t mediaKind = backupmedia::kMediaLocalDirectory;
  const char* loginScheme = nullptr;  // answers "LGNI" when set
  int sparseRequests = 0;             // "SDAT" requests the files received
};

// A file that keeps its first `keep` bytes and then breaks off.
class LossyFile : public rio_file_delegate_base<std::unique_ptr<rio_file>> {
 public:
  LossyFile(std::unique_ptr<rio_file> file, uint64_t keep, int quiet)
      : rio_file_delegate_base(std::move(file)), keep_(keep), quiet_(quiet) {}
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    if (broken_ && quiet_-- <= 0) {
      SetFileError(kFileWriteError, OV_PLACE("Write"));
      return;
    }
    const uint64_t n = std::min(size, keep_ - stored_);
    if (n > 0) rio_file_delegate_base::Write(data, n, count);
    stored_ += count;
    if (n < size) {
      broken_ = true;
      count = size;
    }
  }

 private:
  uint64_t keep_;
  int quiet_;
  uint64_t stored_ = 0;
  bool broken_ = false;
};

class BudgetFile : public rio_file_delegate_base<std::unique_ptr<rio_file>> {
 public:
  BudgetFile(std::unique_ptr<rio_file> file, std::shared_ptr<FakeDisk> disk)
      : rio_file_delegate_base(std::move(file)), disk_(std::move(disk)) {}
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    const uint64_t n = std::min(size, disk_->budget);
    if (n == 0) return;
    rio_file_delegate_base::Write(data, n, count);
    disk_->budget -= count;
  }
  // Counts "SDAT" and answers it as a local file does (not known).
  void IOCTL(IoctlRequest* request) override {
    if (request->code == IoctlCode::SDAT) ++disk_->sparseRequests;
    rio_file_delegate_base::IOCTL(request);
  }

 private:
  std::shared_ptr<FakeDisk> disk_;
};

class FakeTargetDir : public rio_dir_delegate {
 public:
  FakeTargetDir(std::unique_ptr<rio_dir> dir, std::shared_ptr<FakeDisk> disk)
      : rio_dir_delegate(std::move(dir)), disk_(std::move(disk)) {}

  rio_dir* OpenDir(const char16_t* name) override { return Wrap(rio_dir_delegate::OpenDir(name)); }
  rio_dir* OpenDirOfFile(const char16_t*& path) override {
    return Wrap(rio_dir_delegate::OpenDirOfFile(path));
  }
  rio_file* Create(const char16_t* name, bool share, const AccessRights* rights) override {
    rio_file* file = rio_dir_delegate::Create(name, share, rights);
    if (file == nullptr) return nullptr;
    ++disk_->creates;
    if (disk_->lossyKeep != UINT64_MAX) {
      const uint64_t keep = disk_->lossyKeep;
      disk_->lossyKeep = UINT64_MAX;
      return new LossyFile(std::unique_ptr<rio_file>(file), keep, disk_->lossyQuietWrites);
    }
    return new BudgetFile(std::unique_ptr<rio_file>(file), disk_);
  }
  backupmedia::MediaKind GetMediaKind() override {
    return static_cast<backupmedia::MediaKind>(disk_->mediaKind);
  }
  void IOCTL(IoctlRequest* request) override {
    if (request->code == IoctlCode::LGNI && disk_->loginScheme != nullptr) {
      auto* login = static_cast<backupmedia::LoginInfoRequest*>(request);
      login->scheme = disk_->loginScheme;
      login->buffer = new char[16];
      error = Common::NoError();
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }
  void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override {
    total = 1ull << 41;
    free = disk_->free;
    available = disk_->free;
    if (disk_->failDriveSize)
      SetFileError(kFileDriveNotReady, OV_PLACE("GetDriveSize"));
    else
      error = Common::NoError();
  }
  int32_t CompareDir(i_dir* other) override {
    auto* fake = dynamic_cast<FakeTargetDir*>(other);
    return fake == nullptr ? 2 : target_->CompareDir(fake->target_.get());
  }

 private:
  rio_dir* Wrap(rio_dir* dir) {
    if (dir == nullptr) return nullptr;
    return new FakeTargetDir(std::unique_ptr<rio_dir>(dir), disk_);
  }
  std::shared_ptr<FakeDisk> disk_;
};

}  // namespace archive_test
