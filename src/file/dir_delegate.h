// rio_dir_delegate: a directory that stands in front of another rio_dir and
// passes every call on to it, moving the wrapped directory's slot (error or
// none) into its own after each call. Like every directory it calls the
// wrapped one even while it holds an error, so its slot holds the outcome of
// the last call only. What the wrapped directory returns (files,
// subdirectories, iterators, identifiers) is returned as it is, not wrapped.
//
// The delegate owns the wrapped directory. A subclass may set it after
// construction or keep it empty and override the operations it serves; a
// forwarded call that finds nothing wrapped stores 0x4000E (kFileNotSupported) "The operation is
// not supported." and returns null.
#pragma once

#include <memory>

#include "file/dir.h"

class rio_dir_delegate : public rio_dir {
 public:
  explicit rio_dir_delegate(std::unique_ptr<rio_dir> target = nullptr);
  ~rio_dir_delegate() override;

  ri_file* OpenI(const char16_t* name, bool share) override;
  ri_file* OpenI(iterator* entry, bool share) override;
  ri_file* OpenI(const file_identifier* id, bool share) override;
  rio_dir* OpenDir(const char16_t* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const char16_t*& path) override;
  rio_dir* OpenSpecialDir(uint32_t id) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  // Null gives 2, the delegate itself 0, a directory that is no
  // rio_dir_delegate 2; otherwise the wrapped directories compare.
  int32_t CompareDir(i_dir* other) override;
  int32_t CompareIDs(const file_identifier* a, const file_identifier* b) override;
  backupmedia::MediaKind GetMediaKind() override;
  void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t capacity) override;
  // These three touch neither slot.
  bool IsPathSeparator(char16_t unit) override;
  char16_t GetPathSeparator() override;
  bool IsCaseSensitive() override;
  void IOCTL(IoctlRequest* request) override;
  void EnableNotification(DirChangeCallback* callback) override;
  void CheckForChanges() override;
  std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id) override;

  ro_file* OpenO(const char16_t* name, bool share) override;
  ro_file* OpenO(iterator* entry, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  rio_file* OpenIO(iterator* entry, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* Create(const char16_t* name, bool share, const AccessRights* rights) override;

  void Remove(const char16_t* name) override;
  void Rename(const char16_t* old_name, const char16_t* new_name) override;
  void CreateHardLink(const char16_t* new_name, const char16_t* existing_name) override;
  void CreateSymLink(const char16_t* link_name, const char16_t* target) override;
  void CreateDir(const char16_t* name, const AccessRights* rights) override;
  void RemoveDir(const char16_t* name) override;
  void SetAccessRights(const char16_t* name, const AccessRights& rights) override;
  void SetDOSAttributes(const char16_t* name, uint32_t attributes) override;
  void SetUnixPermissions(const char16_t* name, uint32_t mode) override;
  void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) override;
  void CreateDeviceNode(const char16_t* name, FileType type, uint32_t mode, uint32_t major,
                        uint32_t minor) override;

 protected:
  std::unique_ptr<rio_dir> target_;

 private:
  // Runs `call` on the wrapped directory and moves its slot into this one.
  template <class R, class Call>
  R Forward(R none, const char* function, Call&& call);
};
