// Output files whose truncation to their own end is a no-op.
#include "tool/truncate_emulating_dir.h"

#include "file/file_error.h"
#include "tool/seek_forward_emulator.h"

namespace Tool {

namespace {

class TruncateEmulatingFile final : public ro_file {
 public:
  explicit TruncateEmulatingFile(std::shared_ptr<ro_file> inner) : inner_(std::move(inner)) {
    if (inner_ == nullptr) SetFileError(kFileNotSupported, OV_PLACE("TruncateEmulatingFile"));
  }

  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    inner_->Write(data, size, count);
    TakeInnerError();
    position_ += static_cast<int64_t>(count);
  }

  void Flush() override {
    if (InError()) return;
    inner_->Flush();
    TakeInnerError();
  }

  void Truncate(int64_t size) override {
    if (InError()) return;
    // The file already ends where it is written up to.
    if (size == position_) return;
    SetFileError(kFileNotSupported, OV_PLACE("Truncate"));
  }

  int64_t Size() override {
    if (InError()) return 0;
    const int64_t size = inner_->Size();
    TakeInnerError();
    return size;
  }

  int64_t Seek(int64_t position) override {
    if (InError()) return position_;
    position_ = inner_->Seek(position);
    TakeInnerError();
    return position_;
  }

  int64_t SeekRel(int64_t distance) override {
    if (InError()) return position_;
    position_ = inner_->SeekRel(distance);
    TakeInnerError();
    return position_;
  }

  int64_t SeekEnd(int64_t distance) override {
    if (InError()) return position_;
    position_ = inner_->SeekEnd(distance);
    TakeInnerError();
    return position_;
  }

  // The release that ends a staged member's upload: its answer (a lock
  // that lapsed is refused) is what proves the member was held throughout.
  void Unlock(int64_t offset, int64_t length) override {
    if (InError()) return;
    inner_->Unlock(offset, length);
    TakeInnerError();
  }

 private:
  void TakeInnerError() { error = inner_->TakeError(); }

  std::shared_ptr<ro_file> inner_;
  int64_t position_ = 0;  // the inner file's position as last seen
};

class TruncateEmulatingDir final : public ro_dir {
 public:
  explicit TruncateEmulatingDir(std::unique_ptr<ro_dir> inner) : inner_(std::move(inner)) {}

  ro_file* OpenO(const char16_t* name, bool share) override {
    if (!HaveInner("OpenO")) return nullptr;
    return Wrap(inner_->OpenO(name, share));
  }

  ro_file* Create(const char16_t* name, bool share, const AccessRights* rights) override {
    if (!HaveInner("Create")) return nullptr;
    return Wrap(inner_->Create(name, share, rights));
  }

  void Remove(const char16_t* name) override {
    Forward("Remove", [&] { inner_->Remove(name); });
  }
  void Rename(const char16_t* old_name, const char16_t* new_name) override {
    Forward("Rename", [&] { inner_->Rename(old_name, new_name); });
  }
  void CreateDir(const char16_t* name, const AccessRights* rights) override {
    Forward("CreateDir", [&] { inner_->CreateDir(name, rights); });
  }
  void RemoveDir(const char16_t* name) override {
    Forward("RemoveDir", [&] { inner_->RemoveDir(name); });
  }
  ro_dir* OpenDirO(const char16_t* name) override {
    ro_dir* dir = nullptr;
    Forward("OpenDirO", [&] { dir = inner_->OpenDirO(name); });
    return dir;
  }
  ro_dir* OpenDirOfFileO(const char16_t*& path) override {
    ro_dir* dir = nullptr;
    Forward("OpenDirOfFileO", [&] { dir = inner_->OpenDirOfFileO(path); });
    return dir;
  }

 private:
  bool HaveInner(const char* function) {
    if (inner_ != nullptr) return true;
    SetFileError(kFileNotSupported, OV_PLACE(function));
    return false;
  }

  // The inner call, then the inner directory's outcome (error or none) here.
  template <class Call>
  void Forward(const char* function, Call&& call) {
    if (!HaveInner(function)) return;
    call();
    error = inner_->TakeError();
  }

  // Takes the inner directory's outcome of an open; on success the file
  // comes back under the truncate emulation and the forward-seek emulator.
  ro_file* Wrap(ro_file* opened) {
    std::unique_ptr<ro_file> file(opened);
    error = inner_->TakeError();
    if (InError()) return nullptr;
    if (file == nullptr) {
      SetFileError(kFileOpenError, OV_PLACE("Wrap"));
      return nullptr;
    }
    return CreateSeekForwardEmulator(CreateTruncateEmulatingFile(std::move(file))).release();
  }

  std::unique_ptr<ro_dir> inner_;
};

}  // namespace

std::unique_ptr<ro_dir> CreateTruncateEmulatingDir(std::unique_ptr<ro_dir> dir) {
  return std::make_unique<TruncateEmulatingDir>(std::move(dir));
}

std::unique_ptr<ro_file> CreateTruncateEmulatingFile(std::unique_ptr<ro_file> file) {
  return std::make_unique<TruncateEmulatingFile>(std::shared_ptr<ro_file>(std::move(file)));
}

}  // namespace Tool
