// posix_dir: the local directory of the file-object layer, over one
// directory of the Linux file system named by an absolute narrow path.
//
// All local file access starts here: OpenCurrentDir gives the working
// directory, OpenSpecialDir the well-known ones, and every other directory,
// file and listing is reached from there by names, iterator entries or
// identifiers. A posix_dir keeps no descriptor open: it turns names into
// paths (through the file-name codec), calls the system and leaves the
// outcome of each call in its error slot, also after an earlier failure.
// Files it opens are posix_files, opened through the file-lock registry;
// listings are the iterators of posix_iterator.h; change notification polls
// the directory's modification time (change_notification.h).
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "file/dir.h"
#include "file/posix_file.h"

struct PosixNotificationRecord;

class posix_dir : public rio_dir {
 public:
  // Listings and entry descriptions (posix_iterator.h).
  class stat_iterator;
  class iterator;
  class self_iterator;

  // A directory object on `path` (absolute); nothing is checked.
  explicit posix_dir(std::string path);
  // Stops change notification when it is on.
  ~posix_dir() override;

  // Opens `path` through the file-lock registry with open(2) `flags` and
  // `mode`. `share` false locks the whole file at open (read lock for
  // read-only access, else write lock) and refuses with 0x40014 when another
  // opener holds it; true leaves locking to the file's lock operations.
  // Null with the error in the directory on failure.
  posix_file* Open(const char* path, int flags, bool share, int mode);

  // Entry paths: this directory's path with the name appended (absolute
  // names restart at "/", ".." never climbs above "/"). False with the error
  // in the slot when there is no usable name; true clears the slot.
  bool GetPath(std::string& out, const char16_t* name);
  bool GetPath(std::string& out, i_dir::iterator* entry);
  bool GetPath(std::string& out, const file_identifier* id);

  // The directory's own narrow path.
  const std::string& Path() const { return path_; }

  posix_file* OpenI(const char16_t* name, bool share) override;
  posix_file* OpenI(i_dir::iterator* entry, bool share) override;
  posix_file* OpenI(const file_identifier* id, bool share) override;
  posix_dir* OpenDir(const char16_t* name) override;
  posix_dir* OpenDir(i_dir::iterator* entry) override;
  posix_dir* OpenDir(const file_identifier* id) override;
  posix_dir* OpenDirOfFile(const char16_t*& path) override;
  // 143 "/var/lib", 149 "/tmp", 156 "/var/log", 144 and 145 the user's home.
  posix_dir* OpenSpecialDir(uint32_t id) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  // The path with a trailing "/" (the root is "/"), owned by the directory.
  const char16_t* GetPath() override;
  int32_t CompareDir(i_dir* other) override;
  int32_t CompareIDs(const file_identifier* a, const file_identifier* b) override;
  backupmedia::MediaKind GetMediaKind() override { return backupmedia::kMediaLocalDirectory; }
  void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
  bool IsPathSeparator(char16_t unit) override { return unit == u'/'; }
  char16_t GetPathSeparator() override { return u'/'; }
  bool IsCaseSensitive() override { return true; }
  // "STME" and "GSYP" (posix_requests.h); "BKUP" and "RSTR" (backup.h).
  void IOCTL(IoctlRequest* request) override;
  void EnableNotification(DirChangeCallback* callback) override;
  void CheckForChanges() override;

  posix_file* OpenO(const char16_t* name, bool share) override;
  posix_file* OpenO(i_dir::iterator* entry, bool share) override;
  posix_file* OpenO(const file_identifier* id, bool share) override;
  posix_file* OpenIO(const char16_t* name, bool share) override;
  posix_file* OpenIO(i_dir::iterator* entry, bool share) override;
  posix_file* OpenIO(const file_identifier* id, bool share) override;
  posix_file* Create(const char16_t* name, bool share, const AccessRights* rights) override;
  void Remove(const char16_t* name) override;
  // Both names are resolved against this directory.
  void Rename(const char16_t* old_name, const char16_t* new_name) override;
  void CreateHardLink(const char16_t* new_name, const char16_t* existing_name) override;
  // The target text is stored as given.
  void CreateSymLink(const char16_t* link_name, const char16_t* target) override;
  void CreateDir(const char16_t* name, const AccessRights* rights) override;
  void RemoveDir(const char16_t* name) override;
  void SetAccessRights(const char16_t* name, const AccessRights& rights) override;
  // Changes the entry itself; a symbolic link is refused with 0x4000E.
  void SetUnixPermissions(const char16_t* name, uint32_t mode) override;
  // lchown: the entry itself, never a link's target.
  void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) override;
  void CreateDeviceNode(const char16_t* name, FileType type, uint32_t mode, uint32_t major,
                        uint32_t minor) override;

 private:
  friend void* PosixNotificationThread(void*);

  posix_file* OpenByPath(bool built, const std::string& path, int flags, bool share, int mode);
  // Opens the entry named by a name, an iterator entry or an identifier.
  template <typename Key>
  posix_file* OpenEntry(Key key, int flags, bool share) {
    std::string path;
    const bool built = GetPath(path, key);
    return OpenByPath(built, path, flags, share, 0);
  }
  // Opens the directory named by a name, an iterator entry or an identifier.
  template <typename Key>
  posix_dir* OpenDirAt(Key key) {
    std::string path;
    const bool built = GetPath(path, key);
    return NewDirAt(built, path);
  }
  posix_dir* NewDirAt(bool built, const std::string& path);
  // This directory's path joined with a raw (file-system encoded) name;
  // no name (null) is 0x40007 (kFileOpenError).
  bool JoinPath(std::string& out, const char* raw);
  i_dir::iterator* SelfIteratorOn(const std::string& path);
  void SetTimes(IoctlRequest* request);
  void GetSystemPlace(IoctlRequest* request);

  std::string path_;
  std::unique_ptr<char16_t[]> wide_path_;            // made by the first GetPath()
  PosixNotificationRecord* notification_ = nullptr;  // while notification is on
};

// A new posix_dir on the process's working directory, stored in `out`. The
// working directory is read once per process and reused afterwards, even
// when the process changes it. When it cannot be read, `out` is left empty
// and the error (0x40007 with the system error as cause) is returned.
Common::Error OpenCurrentDir(std::unique_ptr<posix_dir>& out);
