// The download's local target directory that replaces and removes only the
// files its run made.
#include "tool/own_files_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "file/dir_delegate.h"
#include "file/file_error.h"
#include "file/posix_dir.h"
#include "file/posix_file_error.h"

namespace Tool {

bool CreatedFiles::StillOurs(const std::string& path, const Made& made) const {
  struct stat now {};
  return lstat(path.c_str(), &now) == 0 && now.st_dev == made.device && now.st_ino == made.inode;
}

void CreatedFiles::Add(const std::string& path, dev_t device, ino_t inode,
                       const std::string& replaces) {
  std::lock_guard<std::mutex> hold(mutex_);
  made_[path] = Made{device, inode, false, replaces};
}

bool CreatedFiles::Owns(const std::string& path) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = made_.find(path);
  return it != made_.end() && StillOurs(path, it->second);
}

void CreatedFiles::Moved(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = made_.find(from);
  if (it == made_.end()) return;
  const Made made = it->second;
  made_.erase(it);
  made_[to] = made;
}

void CreatedFiles::Forget(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  made_.erase(path);
}

void CreatedFiles::MarkWhole() {
  std::lock_guard<std::mutex> hold(mutex_);
  Common::Error failed;
  for (auto it = made_.begin(); it != made_.end();) {
    Made& made = it->second;
    made.whole = true;
    if (made.replaces.empty()) {
      ++it;
      continue;
    }
    // The new copy takes the finished file's name, only while that is
    // still the file this run finished (or gone).
    const std::string from = it->first, to = made.replaces;
    auto finished = made_.find(to);
    struct stat entry {};
    const bool ours =
        finished != made_.end() ? StillOurs(to, finished->second) : lstat(to.c_str(), &entry) != 0;
    const bool mine = StillOurs(from, made) && ours;
    if (!mine || rename(from.c_str(), to.c_str()) != 0) {
      if (!failed && mine) {
        MakePosixFileError(failed, kFileRenameError,
                           Common::MessageText(FileErrorMessage(kFileRenameError)), from.c_str(),
                           to.c_str(), OV_PLACE("MarkWhole"));
      }
      if (!failed) failed = MakeFileError(kFileRenameError, OV_PLACE("MarkWhole"));
      if (StillOurs(from, made)) unlink(from.c_str());
      it = made_.erase(it);
      continue;
    }
    Made moved = made;
    moved.replaces.clear();
    it = made_.erase(it);
    made_[to] = moved;
  }
  if (failed) throw failed;
}

void CreatedFiles::SyncFolders() const {
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& entry : made_) {
      const size_t slash = entry.first.rfind('/');
      folders.insert(slash == std::string::npos ? std::string(".")
                     : slash == 0               ? std::string("/")
                                                : entry.first.substr(0, slash));
    }
  }
  for (const std::string& folder : folders) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    const int reason = errno;
    if (fd >= 0) close(fd);
    if (synced) continue;
    errno = reason;
    Common::Error e;
    MakePosixFileError(e, kFileWriteError, Common::MessageText(FileErrorMessage(kFileWriteError)),
                       folder.c_str(), nullptr, OV_PLACE("SyncFolders"));
    throw e;
  }
}

// The check and the unlink are two steps: a file put under the name in
// between would go. The window is as short as the file system makes it;
// the names are the run's own, which nothing else writes on purpose.
void CreatedFiles::RemoveUnfinished() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = made_.begin(); it != made_.end();) {
    if (!it->second.whole && StillOurs(it->first, it->second)) unlink(it->first.c_str());
    it = it->second.whole ? std::next(it) : made_.erase(it);
  }
}

namespace {

const char16_t* Message(Common::ErrorCode code) {
  return Common::MessageText(FileErrorMessage(code));
}

// 0x40013 naming the entry in the way, with `cause` (the system's word).
Common::Error InTheWay(const char16_t* name, const Common::Error& cause,
                       const Common::ErrorPlace& place) {
  Common::Error e = Common::Error::WithParams(kFileAlreadyExists, Message(kFileAlreadyExists),
                                              place, {Common::ErrorParam::Wide("Filename", name)});
  if (cause) e.SetCause(cause);
  return e;
}

class OwnFilesDir final : public rio_dir_delegate {
 public:
  OwnFilesDir(std::unique_ptr<rio_dir> local, std::shared_ptr<CreatedFiles> made)
      : rio_dir_delegate(std::move(local)), made_(std::move(made)) {}

  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const char16_t* name) override { return Wrap(rio_dir_delegate::OpenDir(name)); }
  rio_dir* OpenDirOfFile(const char16_t*& path) override {
    return Wrap(rio_dir_delegate::OpenDirOfFile(path));
  }

  rio_file* Create(const char16_t* name, bool share, const AccessRights* rights) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* old_name, const char16_t* new_name) override;

 private:
  posix_dir* Local() { return dynamic_cast<posix_dir*>(target_.get()); }
  // The entry's path; false with the error in this directory.
  bool PathOf(posix_dir& local, const char16_t* name, std::string& path) {
    const bool built = local.GetPath(path, name);
    error = local.TakeError();
    if (!built && !InError()) SetFileError(kFileOpenError, OV_PLACE("GetPath"));
    return built;
  }
  rio_dir* Wrap(rio_dir* opened) {
    if (opened == nullptr) return nullptr;
    return new OwnFilesDir(std::unique_ptr<rio_dir>(opened), made_);
  }

  std::shared_ptr<CreatedFiles> made_;
};

// Numbers the names made beside a file this process replaces.
std::atomic<unsigned> g_replacements{0};

rio_file* OwnFilesDir::Create(const char16_t* name, bool share, const AccessRights* rights) {
  posix_dir* local = Local();
  if (local == nullptr) return rio_dir_delegate::Create(name, share, rights);
  std::string path;
  if (!PathOf(*local, name, path)) return nullptr;
  // A file this run made is made anew: the new file is made beside it and
  // replaces it by a rename only once it is whole (MarkWhole), so a failure
  // of the new copy, at any point, leaves the finished file in place.
  const bool replacing = made_->Owns(path);
  std::string made_at = path;
  if (replacing) {
    const size_t slash = path.rfind('/');
    made_at = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".ov_tool-" +
              std::to_string(getpid()) + "-" + std::to_string(++g_replacements) + ".part";
  }
  const int mode = rights != nullptr ? static_cast<int>(rights->mode) : 0644;
  // O_EXCL also refuses a symbolic link planted under the name.
  posix_file* file =
      local->Open(made_at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, share, mode);
  error = local->TakeError();
  if (file == nullptr) {
    if (error.Code() == kFileAlreadyExists && !replacing)
      error = InTheWay(name, error, OV_PLACE("Create"));
    if (!InError()) SetFileError(kFileCreateError, OV_PLACE("Create"));
    return nullptr;
  }
  struct stat made {};
  if (fstat(file->Descriptor(), &made) != 0) {
    MakePosixFileError(error, kFileCreateError, Message(kFileCreateError), path.c_str(), nullptr,
                       OV_PLACE("Create"));
    unlink(made_at.c_str());
    delete file;
    return nullptr;
  }
  made_->Add(made_at, made.st_dev, made.st_ino, replacing ? path : std::string());
  // The download's files go to the disk while they are written, not all
  // at their end.
  file->StartWritingBehind();
  return file;
}

void OwnFilesDir::Remove(const char16_t* name) {
  posix_dir* local = Local();
  if (local == nullptr) return rio_dir_delegate::Remove(name);
  std::string path;
  if (!PathOf(*local, name, path)) return;
  if (made_->Owns(path)) {
    if (unlink(path.c_str()) != 0) {
      MakePosixFileError(error, kFileDeleteError, Message(kFileDeleteError), path.c_str(), nullptr,
                         OV_PLACE("Remove"));
      return;
    }
    made_->Forget(path);
    error = Common::NoError();
    return;
  }
  struct stat entry {};
  if (lstat(path.c_str(), &entry) == 0) {
    error = InTheWay(name, Common::Error(), OV_PLACE("Remove"));
  } else {
    SetFileError(kFileNotFound, OV_PLACE("Remove"));
  }
}

void OwnFilesDir::Rename(const char16_t* old_name, const char16_t* new_name) {
  posix_dir* local = Local();
  if (local == nullptr) return rio_dir_delegate::Rename(old_name, new_name);
  std::string from, to;
  if (!PathOf(*local, old_name, from) || !PathOf(*local, new_name, to)) return;
  if (!made_->Owns(from)) {
    SetFileError(kFileRenameError, OV_PLACE("Rename"));
    return;
  }
  // An entry under the new name stays unless this run made it; one this
  // run made is replaced by the rename itself, so a failed rename keeps it.
  const unsigned flags = made_->Owns(to) ? 0 : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    Common::Error cause;
    MakePosixFileError(cause, kFileRenameError, Message(kFileRenameError), from.c_str(), to.c_str(),
                       OV_PLACE("Rename"));
    error =
        cause.Code() == kFileAlreadyExists ? InTheWay(new_name, cause, OV_PLACE("Rename")) : cause;
    return;
  }
  made_->Moved(from, to);
  error = Common::NoError();
}

}  // namespace

std::unique_ptr<rio_dir> CreateOwnFilesDir(std::unique_ptr<rio_dir> local,
                                           std::shared_ptr<CreatedFiles> made) {
  return std::make_unique<OwnFilesDir>(std::move(local), std::move(made));
}

}  // namespace Tool
