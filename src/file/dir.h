// The directory interfaces: every file is reached through a directory, which
// opens files and subdirectories by name, by the entry an iterator stands on
// or by a file_identifier, and lists its entries through iterators.
//
// i_dir reads, o_dir changes, rio_dir does both. Like every file object a
// directory keeps its last error in its slot, but it never refuses work after
// a failure: each call answers anew and overwrites the slot.
//
// Results that are objects are new objects owned by the caller, or null with
// the error stored in the directory. The narrowed result types are covariant:
// a si_dir opens si_files, a ri_dir ri_files, a rio_dir opens rio_files and
// rio_dirs. Names are UTF-16, zero-terminated, relative to the directory;
// "." names the directory itself.
//
// The operations are overloaded; an implementation that overrides some forms
// of a name brings the others in with a using-declaration.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "file/dir_types.h"
#include "file/file.h"

class i_dir;

// Told about changes of a directory (i_dir::EnableNotification). Reference
// counted: the creator holds the first reference; the last Release destroys it.
class DirChangeCallback {
 public:
  DirChangeCallback() = default;
  DirChangeCallback(const DirChangeCallback&) = delete;
  DirChangeCallback& operator=(const DirChangeCallback&) = delete;

  virtual void OnChange(i_dir* changed) = 0;
  virtual ~DirChangeCallback();

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<int64_t> refs_{1};
};

class i_dir : public virtual file_object {
 public:
  class iterator;  // file/dir_iterator.h

  // Opening a file for input. `share` false asks for the file for this opener
  // alone (a whole-file lock taken at open, refused with 0x40014 (kFileAccessDenied)); true opens
  // it for sharing, coordinated with the byte-range locks.
  virtual i_file* OpenI(const char16_t* name, bool share) = 0;
  virtual i_file* OpenI(iterator* entry, bool share) = 0;
  virtual i_file* OpenI(const file_identifier* id, bool share) = 0;
  virtual i_dir* OpenDir(const char16_t* name) = 0;
  virtual i_dir* OpenDir(iterator* entry) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  // Opens the directory part of `path` (up to its last separator; "." when
  // there is none) and on success moves `path` to the last component.
  virtual i_dir* OpenDirOfFile(const char16_t*& path) = 0;
  // A new object for this same directory. Default: null, nothing stored.
  virtual i_dir* OpenSelf();
  // One of the well-known directories (SpecialDir). Default: 0x4000E (kFileNotSupported), null.
  virtual i_dir* OpenSpecialDir(uint32_t id);
  // An iterator standing on the first entry (holding 0x40002 (kFileEndOfFile) when empty).
  virtual iterator* GetIterator() = 0;
  // An iterator standing on the named entry; null when it does not exist.
  virtual iterator* GetIterator(const char16_t* name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  // An iterator describing the directory itself.
  virtual iterator* GetSelfIterator() = 0;
  // The directory's path, owned by the directory. Default: null, nothing stored.
  virtual const char16_t* GetPath();
  // 0 the same directory, 1 `other` lies inside this one, 2 unrelated.
  virtual int32_t CompareDir(i_dir* other) = 0;
  // Compares two identifiers made by this directory: 0 when equal, else an order.
  virtual int32_t CompareIDs(const file_identifier* a, const file_identifier* b) = 0;
  // Default: kMediaOther (137).
  virtual backupmedia::MediaKind GetMediaKind();
  // Total, free and caller-available bytes. Default: all 0, then 0x4000E (kFileNotSupported).
  virtual void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available);
  // Default: the empty label when `capacity` is not 0, then 0x4000E (kFileNotSupported).
  virtual void GetVolumeLabel(char16_t* buffer, uint32_t capacity);
  // Default: true for '/' and '\'.
  virtual bool IsPathSeparator(char16_t unit);
  // Default: '\'.
  virtual char16_t GetPathSeparator();
  // Default: false.
  virtual bool IsCaseSensitive();
  // The directory's one request channel. Default: 0x4000E
  // (kFileNotSupported), whatever the slot held.
  void IOCTL(IoctlRequest* request) override;
  // Registers `callback` for changes of this directory; a second call
  // replaces it, null stops notification. Default: 0x4000E (kFileNotSupported).
  virtual void EnableNotification(DirChangeCallback* callback);
  // Asks for a prompt check for changes. Default: nothing.
  virtual void CheckForChanges();
  // The directory that really holds an entry and the entry's identifier
  // there, both new objects owned by the caller.
  virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id);
  ~i_dir() override;
};

class si_dir : public i_dir {
 public:
  si_file* OpenI(const char16_t* name, bool share) override = 0;
  si_file* OpenI(iterator* entry, bool share) override = 0;
  si_file* OpenI(const file_identifier* id, bool share) override = 0;
  ~si_dir() override;
};

class ri_dir : public si_dir {
 public:
  ri_file* OpenI(const char16_t* name, bool share) override = 0;
  ri_file* OpenI(iterator* entry, bool share) override = 0;
  ri_file* OpenI(const file_identifier* id, bool share) override = 0;
  ~ri_dir() override;
};

class ro_dir;

class o_dir : public virtual file_object {
 public:
  // Opens an existing file for output; `share` as for i_dir::OpenI.
  virtual ro_file* OpenO(const char16_t* name, bool share) = 0;
  // Deletes a file.
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* old_name, const char16_t* new_name) = 0;
  // Default: 0x4000E (kFileNotSupported).
  virtual void CreateHardLink(const char16_t* new_name, const char16_t* existing_name);
  // Default: 0x4000E (kFileNotSupported).
  virtual void CreateSymLink(const char16_t* link_name, const char16_t* target);
  // Without rights a POSIX directory is made with mode 0755.
  virtual void CreateDir(const char16_t* name, const AccessRights* rights) = 0;
  // Removes an empty subdirectory.
  virtual void RemoveDir(const char16_t* name) = 0;
  // Default: 0x4000E (kFileNotSupported).
  virtual void SetAccessRights(const char16_t* name, const AccessRights& rights);
  // Attribute bits (0x10 directory). Default: 0x4000E (kFileNotSupported).
  virtual void SetDOSAttributes(const char16_t* name, uint32_t attributes);
  // Default: 0x4000E (kFileNotSupported).
  virtual void SetUnixPermissions(const char16_t* name, uint32_t mode);
  // Default: 0x4000E (kFileNotSupported).
  virtual void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group);
  // Default: 0x4000E (kFileNotSupported).
  virtual void CreateDeviceNode(const char16_t* name, FileType type, uint32_t mode, uint32_t major,
                                uint32_t minor);
  // Default: 0x4000E (kFileNotSupported), whatever the slot held.
  void IOCTL(IoctlRequest* request) override;
  // Creates the file or truncates an existing one, open for reading and
  // writing. Without rights a POSIX file is made with mode 0644.
  virtual ro_file* Create(const char16_t* name, bool share, const AccessRights* rights) = 0;
  // The ro_dir part of i_dir::OpenDir and i_dir::OpenDirOfFile.
  virtual ro_dir* OpenDirO(const char16_t* name) = 0;
  virtual ro_dir* OpenDirOfFileO(const char16_t*& path) = 0;
  ~o_dir() override;
};

class ro_dir : public o_dir {
 public:
  ~ro_dir() override;
};

class rio_dir : public ri_dir, public ro_dir {
 public:
  rio_dir* OpenDir(const char16_t* name) override = 0;
  rio_dir* OpenDir(iterator* entry) override = 0;
  rio_dir* OpenDir(const file_identifier* id) override = 0;
  rio_dir* OpenDirOfFile(const char16_t*& path) override = 0;
  // OpenDir of ".".
  rio_dir* OpenSelf() override;
  rio_dir* OpenSpecialDir(uint32_t id) override;
  // One request channel for i_dir, o_dir and file_object. Default: 0x4000E (kFileNotSupported).
  void IOCTL(IoctlRequest* request) override;

  ro_file* OpenO(const char16_t* name, bool share) override = 0;
  virtual ro_file* OpenO(iterator* entry, bool share) = 0;
  virtual ro_file* OpenO(const file_identifier* id, bool share) = 0;
  virtual rio_file* OpenIO(const char16_t* name, bool share) = 0;
  virtual rio_file* OpenIO(iterator* entry, bool share) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool share) = 0;
  rio_file* Create(const char16_t* name, bool share, const AccessRights* rights) override = 0;
  ro_dir* OpenDirO(const char16_t* name) override;
  ro_dir* OpenDirOfFileO(const char16_t*& path) override;
  ~rio_dir() override;
};
