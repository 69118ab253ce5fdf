// A local directory with a small disk: it reports a chosen free space and
// its files stop taking bytes (a short write, no error) once the disk's
// budget is spent, as a full file system does. Subdirectories opened
// through it share the same disk.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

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
    return new BudgetFile(std::unique_ptr<rio_file>(file), disk_);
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
