// The in-memory entry table, its handles, its iterator and its locked files.
#include "tool/memory_dir.h"

#include <map>

#include "common/wstring.h"
#include "file/dir_iterator.h"
#include "file/file_delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"

namespace Tool {

namespace {

// Names ordered by their 16-bit code units as unsigned numbers, a prefix first.
using EntryTable = std::map<WString, std::shared_ptr<rio_file>>;

// A memory file with whole-file lock flags; the offset, length and wait
// arguments of the locks are ignored. A refused lock leaves 0x40017 (kFileLockFailed) here,
// and the handle that asked moves it into itself.
class FileWithLocks final : public rio_file_delegate_base<std::unique_ptr<rio_file>> {
 public:
  explicit FileWithLocks(std::unique_ptr<rio_file> file)
      : rio_file_delegate_base(std::move(file)) {}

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

// A handle on an entry's file: every operation goes to the shared file and
// the file's error moves into the handle.
using FileHandle = rio_file_delegate_base<std::shared_ptr<rio_file>>;

// The cursor over the table. It keeps the table alive and remembers the
// name it stands on, so removing entries meanwhile never leaves it pointing
// at freed memory: Next goes on with the first name after that one.
class MemoryDirIterator final : public i_dir::iterator {
 public:
  explicit MemoryDirIterator(std::shared_ptr<EntryTable> table) : table_(std::move(table)) {
    if (table_->empty()) {
      SetFileError(kFileEndOfFile, OV_PLACE("MemoryDirIterator"));
      return;
    }
    current_ = table_->begin()->first;
  }

  void Next() override {
    if (InError()) return;
    auto next = table_->upper_bound(current_);
    if (next == table_->end()) {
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
    auto entry = table_->find(current_);
    if (entry == table_->end()) return 0;
    int64_t size = entry->second->Size();
    return size < 0 ? 0 : static_cast<uint64_t>(size);
  }

  FileType GetFileType() override { return kFileTypeRegular; }

 private:
  std::shared_ptr<EntryTable> table_;
  WString current_;  // the name of the entry it stands on
};

class MemoryDir final : public rio_dir {
 public:
  explicit MemoryDir(std::shared_ptr<EntryTable> table)
      : table_(std::move(table)), entries_(table_.get()) {}

  using rio_dir::OpenDirO;
  using rio_dir::OpenDirOfFileO;

  // --- opening files ---

  rio_file* OpenIO(const char16_t* name, bool /*share*/) override {
    if (name == nullptr) return Refuse(kFileInvalidUsage, OV_PLACE("OpenIO"));
    auto entry = entries_->find(name);
    if (entry == entries_->end()) return Refuse(kFileNotFound, OV_PLACE("OpenIO"));
    return new FileHandle(entry->second);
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
    (*entries_)[name] = file;
    return new FileHandle(file);
  }

  // --- changing entries ---

  void Remove(const char16_t* name) override {
    if (name == nullptr) {
      SetFileError(kFileInvalidUsage, OV_PLACE("Remove"));
      return;
    }
    entries_->erase(name);
  }

  void Rename(const char16_t* old_name, const char16_t* new_name) override {
    if (old_name == nullptr || new_name == nullptr) {
      SetFileError(kFileInvalidUsage, OV_PLACE("Rename"));
      return;
    }
    auto from = entries_->find(old_name);
    if (from == entries_->end()) {
      SetFileError(kFileNotFound, OV_PLACE("Rename"));
      return;
    }
    WString to(new_name);
    if (from->first == to) return;
    std::shared_ptr<rio_file> file = from->second;
    entries_->erase(from);
    (*entries_)[to] = std::move(file);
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
  // Stores `code` and gives null for any result type.
  struct Null {
    template <class T>
    operator T*() const {
      return nullptr;
    }
  };
  Null Refuse(Common::ErrorCode code, const Common::ErrorPlace& place) {
    SetFileError(code, place);
    return {};
  }

  std::shared_ptr<EntryTable> table_;  // shared by every handle on it
  EntryTable* entries_;                // the table this handle works on
};

}  // namespace

std::unique_ptr<rio_dir> CreateMemoryDir() {
  return std::make_unique<MemoryDir>(std::make_shared<EntryTable>());
}

}  // namespace Tool
