// The in-memory entry table, its handles, its iterator and its locked files.
#include "tool/memory_dir.h"

#include <map>
#include <mutex>

#include "common/wstring.h"
#include "file/dir_iterator.h"
#include "file/file_delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"

namespace Tool {

namespace {

// A memory file with whole-file lock flags; the offset, length and wait
// arguments of the locks are ignored. A refused lock leaves 0x40017 (kFileLockFailed) here,
// and the handle that asked moves it into itself.
class FileWithLocks final : public rio_file_delegate_base<std::unique_ptr<rio_file>> {
 public:
  explicit FileWithLocks(std::unique_ptr<rio_file> file)
      : rio_file_delegate_base(std::move(file)) {}

  // Held by a handle for the whole of each call, error move included: the
  // file's one error slot and position are shared by every handle.
  std::mutex calls;

  void LockExclusive(int64_t /*offset*/, int64_t /*length*/, bool /*wait*/) override {
    if (InError()) return;
    if (exclusiveLocked_ || sharedLocked_) {
      SetFileError(kFileLockFailed, OV_PLACE("LockExclusive"));
      return;
    }
    exclusiveLocked_ = true;
  }

  void LockShared(int64_t /*offset*/, int64_t /*length*/, bool /*wait*/) override {
    if (InError()) return;
    if (exclusiveLocked_) {
      SetFileError(kFileLockFailed, OV_PLACE("LockShared"));
      return;
    }
    // Shared locks are not counted: one Unlock releases them all.
    sharedLocked_ = true;
  }

  void Unlock(int64_t /*offset*/, int64_t /*length*/) override {
    if (InError()) return;
    exclusiveLocked_ = false;
    sharedLocked_ = false;
  }

 private:
  bool exclusiveLocked_ = false;
  bool sharedLocked_ = false;
};

// Names ordered by their 16-bit code units as unsigned numbers, a prefix
// first. The storage clients of one run build and restore their lock
// journals here from several threads: every touch of the map holds `mutex`.
struct EntryTable {
  std::mutex mutex;
  std::map<WString, std::shared_ptr<FileWithLocks>> entries;
};

// A handle on an entry's file: every operation goes to the shared file and
// the file's error moves into the handle, one handle's call at a time.
class FileHandle final : public rio_file_delegate_base<std::shared_ptr<rio_file>> {
  using Base = rio_file_delegate_base<std::shared_ptr<rio_file>>;
  // Defined before its users, which deduce their result from it.
  template <class Call>
  auto Locked(Call&& call) {
    std::lock_guard<std::mutex> hold(file_->calls);
    return call();
  }

 public:
  explicit FileHandle(const std::shared_ptr<FileWithLocks>& file) : Base(nullptr), file_(file) {
    std::lock_guard<std::mutex> hold(file_->calls);
    target_ = file_;
    error = file_->TakeError();
  }

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    Locked([&] { Base::Read(buffer, size, count); });
  }
  void LockShared(int64_t offset, int64_t length, bool wait) override {
    Locked([&] { Base::LockShared(offset, length, wait); });
  }
  void IOCTL(IoctlRequest* request) override {
    Locked([&] { Base::IOCTL(request); });
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    Locked([&] { Base::Write(data, size, count); });
  }
  void Flush() override {
    Locked([&] { Base::Flush(); });
  }
  int64_t Seek(int64_t position) override {
    return Locked([&] { return Base::Seek(position); });
  }
  int64_t SeekRel(int64_t distance) override {
    return Locked([&] { return Base::SeekRel(distance); });
  }
  int64_t SeekEnd(int64_t distance) override {
    return Locked([&] { return Base::SeekEnd(distance); });
  }
  void Unlock(int64_t offset, int64_t length) override {
    Locked([&] { Base::Unlock(offset, length); });
  }
  void Rewind() override {
    Locked([&] { Base::Rewind(); });
  }
  int64_t Size() override {
    return Locked([&] { return Base::Size(); });
  }
  void Truncate(int64_t size) override {
    Locked([&] { Base::Truncate(size); });
  }
  void LockExclusive(int64_t offset, int64_t length, bool wait) override {
    Locked([&] { Base::LockExclusive(offset, length, wait); });
  }

 private:
  std::shared_ptr<FileWithLocks> file_;
};

// The cursor over the table. It keeps the table alive and remembers the
// name it stands on, so removing entries meanwhile never leaves it pointing
// at freed memory: Next goes on with the first name after that one.
class MemoryDirIterator final : public i_dir::iterator {
 public:
  explicit MemoryDirIterator(std::shared_ptr<EntryTable> table) : table_(std::move(table)) {
    std::lock_guard<std::mutex> hold(table_->mutex);
    if (table_->entries.empty()) {
      SetFileError(kFileEndOfFile, OV_PLACE("MemoryDirIterator"));
      return;
    }
    current_ = table_->entries.begin()->first;
  }

  void Next() override {
    if (InError()) return;
    std::lock_guard<std::mutex> hold(table_->mutex);
    auto next = table_->entries.upper_bound(current_);
    if (next == table_->entries.end()) {
      SetFileError(kFileEndOfFile, OV_PLACE("Next"));
      return;
    }
    current_ = next->first;
  }

  file_identifier* GetIdentifier() override {
    SetFileError(kFileNotSupported, OV_PLACE("GetIdentifier"));
    return nullptr;
  }

  const char16_t* GetName() override { return InError() ? nullptr : current_.c_str(); }

  uint64_t Size() override {
    if (InError()) return 0;
    std::shared_ptr<FileWithLocks> file;
    {
      std::lock_guard<std::mutex> hold(table_->mutex);
      auto entry = table_->entries.find(current_);
      if (entry == table_->entries.end()) return 0;
      file = entry->second;
    }
    int64_t size = FileHandle(file).Size();
    return size < 0 ? 0 : static_cast<uint64_t>(size);
  }

  FileType GetFileType() override { return kFileTypeRegular; }

 private:
  std::shared_ptr<EntryTable> table_;
  WString current_;  // the name of the entry it stands on
};

class MemoryDir final : public rio_dir {
 public:
  explicit MemoryDir(std::shared_ptr<EntryTable> table) : table_(std::move(table)) {}

  using rio_dir::OpenDirO;
  using rio_dir::OpenDirOfFileO;

  // --- opening files ---

  rio_file* OpenIO(const char16_t* name, bool /*share*/) override {
    if (name == nullptr) return Refuse(kFileInvalidUsage, OV_PLACE("OpenIO"));
    std::shared_ptr<FileWithLocks> file;
    {
      std::lock_guard<std::mutex> hold(table_->mutex);
      auto entry = table_->entries.find(name);
      if (entry == table_->entries.end()) return Refuse(kFileNotFound, OV_PLACE("OpenIO"));
      file = entry->second;
    }
    return new FileHandle(file);
  }
  rio_file* OpenIO(iterator* entry, bool share) override {
    const char16_t* name = entry != nullptr ? entry->GetName() : nullptr;
    if (name == nullptr) return Refuse(kFileInvalidUsage, OV_PLACE("OpenIO"));
    return OpenIO(name, share);
  }
  rio_file* OpenIO(const file_identifier* /*id*/, bool /*share*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenIO"));
  }

  ri_file* OpenI(const char16_t* name, bool share) override { return OpenIO(name, share); }
  ri_file* OpenI(iterator* entry, bool share) override { return OpenIO(entry, share); }
  ri_file* OpenI(const file_identifier* id, bool share) override { return OpenIO(id, share); }
  ro_file* OpenO(const char16_t* name, bool share) override { return OpenIO(name, share); }
  ro_file* OpenO(iterator* entry, bool share) override { return OpenIO(entry, share); }
  ro_file* OpenO(const file_identifier* id, bool share) override { return OpenIO(id, share); }

  rio_file* Create(const char16_t* name, bool /*share*/, const AccessRights* /*rights*/) override {
    if (name == nullptr) return Refuse(kFileInvalidUsage, OV_PLACE("Create"));
    std::unique_ptr<rio_file> content = Common::CreateMemoryFile();
    if (content == nullptr) return Refuse(kFileNoMemory, OV_PLACE("Create"));
    // Handles on a file this name held keep that file; new opens see this one.
    auto file = std::make_shared<FileWithLocks>(std::move(content));
    {
      std::lock_guard<std::mutex> hold(table_->mutex);
      table_->entries[name] = file;
    }
    return new FileHandle(file);
  }

  // --- changing entries ---

  void Remove(const char16_t* name) override {
    if (name == nullptr) {
      SetFileError(kFileInvalidUsage, OV_PLACE("Remove"));
      return;
    }
    std::lock_guard<std::mutex> hold(table_->mutex);
    table_->entries.erase(name);
  }

  void Rename(const char16_t* old_name, const char16_t* new_name) override {
    if (old_name == nullptr || new_name == nullptr) {
      SetFileError(kFileInvalidUsage, OV_PLACE("Rename"));
      return;
    }
    std::lock_guard<std::mutex> hold(table_->mutex);
    auto from = table_->entries.find(old_name);
    if (from == table_->entries.end()) {
      SetFileError(kFileNotFound, OV_PLACE("Rename"));
      return;
    }
    WString to(new_name);
    if (from->first == to) return;
    std::shared_ptr<FileWithLocks> file = from->second;
    table_->entries.erase(from);
    table_->entries[to] = std::move(file);
  }

  void CreateDir(const char16_t* /*name*/, const AccessRights* /*rights*/) override {
    SetFileError(kFileNotSupported, OV_PLACE("CreateDir"));
  }
  void RemoveDir(const char16_t* /*name*/) override {
    SetFileError(kFileNotSupported, OV_PLACE("RemoveDir"));
  }

  // --- directories and listings ---

  rio_dir* OpenDir(const char16_t* name) override {
    if (name != nullptr && WString(name) == u".") return new MemoryDir(table_);
    return Refuse(kFileNotSupported, OV_PLACE("OpenDir"));
  }
  rio_dir* OpenDir(iterator* /*entry*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenDir"));
  }
  rio_dir* OpenDir(const file_identifier* /*id*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenDir"));
  }
  rio_dir* OpenDirOfFile(const char16_t*& /*path*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("OpenDirOfFile"));
  }

  iterator* GetIterator() override { return new MemoryDirIterator(table_); }
  iterator* GetIterator(const char16_t* /*name*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("GetIterator"));
  }
  iterator* GetIterator(const file_identifier* /*id*/) override {
    return Refuse(kFileNotSupported, OV_PLACE("GetIterator"));
  }
  iterator* GetSelfIterator() override {
    return Refuse(kFileNotSupported, OV_PLACE("GetSelfIterator"));
  }

  int32_t CompareDir(i_dir* /*other*/) override {
    SetFileError(kFileNotSupported, OV_PLACE("CompareDir"));
    return 2;
  }
  int32_t CompareIDs(const file_identifier* /*a*/, const file_identifier* /*b*/) override {
    SetFileError(kFileNotSupported, OV_PLACE("CompareIDs"));
    return 0;
  }

 private:
  std::shared_ptr<EntryTable> table_;  // shared by every handle on it
};

}  // namespace

std::unique_ptr<rio_dir> CreateMemoryDir() {
  return std::make_unique<MemoryDir>(std::make_shared<EntryTable>());
}

}  // namespace Tool
