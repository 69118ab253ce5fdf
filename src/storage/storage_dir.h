// The storage directory: one path of the account's storage presented as a
// read-write directory of the file-object layer, so that every part of the
// program that works on directories and files can open, create, list,
// rename and remove storage files. The real work is done by the directory
// state (DirEssence); this adds the file-object contract, the iterator and
// the entry identifier.
//
// Unlike most file objects, the opening, listing, creating, removing and
// renaming operations first clear the directory's error, so a directory
// stays usable after a failure. Names may be relative or absolute; an
// absolute name starts again at "/", the top of the storage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/wstring.h"
#include "file/dir.h"
#include "file/dir_iterator.h"
#include "storage/path_processor.h"

namespace QStorage::File {

class DirEssence;

// The cursor over a storage directory's entries, served from the state's
// cache. The iterator of a full listing holds the state, so it stays usable
// after the directory object is gone.
class Iterator : public i_dir::iterator {
 public:
  // Moves name and entry to the next entry; returns the failure
  // (0x40002, kFileEndOfFile, at the end).
  using Pager = std::function<Common::Error(WString& name, DirEntry& entry)>;

  // Stores 0x40002 (kFileEndOfFile) when `name` is empty. Without a pager
  // the iterator holds one entry.
  Iterator(WString name, const DirEntry& entry, Pager pager, WString directory_path);
  ~Iterator() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  // Null when the name is empty.
  const char16_t* GetName() override;
  uint64_t Size() override;
  uint64_t GetAllocatedSize() override;
  FileType GetFileType() override;
  int64_t GetModificationTime() override;
  // The full storage path of the current entry.
  virtual WString GetFullPath();

 private:
  WString name_;
  DirEntry entry_;
  Pager pager_;
  WString directory_path_;  // ends with "/"
};

// The identity of an entry: its full storage path.
class Identifier : public file_identifier {
 public:
  explicit Identifier(WString path) : path_(std::move(path)) {}
  ~Identifier() override;
  file_identifier* Clone() const override;
  virtual WString GetPath() const { return path_; }

 private:
  WString path_;
};

class PosixDir : public rio_dir {
 public:
  explicit PosixDir(std::shared_ptr<DirEssence> state);
  ~PosixDir() override;

  ri_file* OpenI(const char16_t* name, bool share) override;
  ri_file* OpenI(i_dir::iterator* entry, bool share) override;
  ri_file* OpenI(const file_identifier* id, bool share) override;
  // A new directory object; nothing is asked of the gateway.
  PosixDir* OpenDir(const char16_t* name) override;
  PosixDir* OpenDir(i_dir::iterator* entry) override;
  PosixDir* OpenDir(const file_identifier* id) override;
  PosixDir* OpenDirOfFile(const char16_t*& path) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  // The path ending with "/" ("/" for the top).
  const char16_t* GetPath() override;
  int32_t CompareDir(i_dir* other) override;
  int32_t CompareIDs(const file_identifier* a, const file_identifier* b) override;
  backupmedia::MediaKind GetMediaKind() override { return backupmedia::kMediaOnlineStorage; }
  // The account's quota; on failure all three are set to -1.
  void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
  bool IsPathSeparator(char16_t unit) override { return unit == u'/'; }
  char16_t GetPathSeparator() override { return u'/'; }

  ro_file* OpenO(const char16_t* name, bool share) override;
  ro_file* OpenO(i_dir::iterator* entry, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  // Creates the file, or replaces the content of an existing one.
  rio_file* Create(const char16_t* name, bool share, const AccessRights* rights) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* old_name, const char16_t* new_name) override;
  // Boxes exist only through their files: a name directly below "/"
  // succeeds without a request, any deeper one is refused with 0x4000E (kFileNotSupported).
  void CreateDir(const char16_t* name, const AccessRights* rights) override;
  // 0x4000E (kFileNotSupported).
  void RemoveDir(const char16_t* name) override;

  const WString& Path() const { return path_; }

 private:
  // Runs an operation after clearing the error; a thrown error is stored.
  template <class Operation>
  void Run(Operation operation);
  std::shared_ptr<DirEssence> StateFor(const WString& path);
  // Full paths of the three ways of naming an entry; null names and
  // objects of other directories are refused with 0x4001F (kFileInvalidUsage).
  WString FullPath(const char16_t* name);
  WString FullPath(i_dir::iterator* entry);
  WString FullPath(const file_identifier* id);
  i_dir::iterator* MakeIterator(const WString& parent, const WString& name);
  template <class Name>
  ri_file* OpenForRead(Name name, bool share);
  template <class Name>
  rio_file* OpenForReadAppend(Name name, bool share);

  std::shared_ptr<DirEssence> state_;
  WString path_;  // "/" for the top, else no trailing "/"
  WString path_with_slash_;
};

}  // namespace QStorage::File
