// The listings and entry descriptions of local directories.
//
// stat_iterator describes one entry from its lstat data (the entry itself,
// never a link's target) and answers every attribute query; the status is
// read anew for each query, so answers tell about the entry at that moment.
// posix_dir::iterator walks a directory stream; posix_dir::self_iterator
// describes one entry named by a path and cannot move. Names are narrow
// bytes on disk and UTF-16 at the interface (the file-name codec).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "file/dir_iterator.h"
#include "file/posix_dir.h"

class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  ~stat_iterator() override;

  // Null when there is no raw name; empty wide name when it cannot be decoded.
  file_identifier* GetIdentifier() override;
  // Null when there is no raw name or it cannot be decoded.
  const char16_t* GetName() override;
  uint64_t Size() override;
  // Allocated 512-byte blocks times 512.
  uint64_t GetAllocatedSize() override;
  FileType GetFileType() override;
  int64_t GetModificationTime() override;
  int64_t GetChangeTime() override;
  int64_t GetAccessTime() override;
  // The whole st_mode, type bits included.
  int32_t GetUnixPermissions() override;
  // A name starting with '.'; true also without an entry.
  bool IsHidden() override;
  int32_t GetUnixUser() override;
  int32_t GetUnixGroup() override;
  uint32_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint64_t GetFileId() override;
  const char16_t* GetSymLinkTarget() override;

  // The entry's narrow name, or null.
  virtual const char* GetRawName() = 0;
  // Reads the entry's status into the iterator.
  virtual void StatFile() = 0;

 protected:
  // lstat of `path` into the status; the error slot tells the outcome.
  void DoStat(const std::string& path);
  // Forgets what was read about the current entry.
  void ForgetEntry();
  // StatFile, then true when the status may be read.
  bool Examine();

  std::unique_ptr<char16_t[]> wide_name_;
  std::unique_ptr<char16_t[]> wide_link_target_;
  bool examined_ = false;
  struct stat status_ {};
  std::string link_path_;      // full path of the entry when it is a symbolic link
  int link_target_state_ = 0;  // 0 not read, 1 read, -1 reading failed
};

class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // Takes over `stream`, opened on `directory`, and moves to the first entry.
  iterator(const std::string& directory, DIR* stream);
  ~iterator() override;
  iterator(const iterator&) = delete;
  iterator& operator=(const iterator&) = delete;

  // The next entry; "." and ".." are skipped; 0x40002 (kFileEndOfFile) after the last.
  void Next() override;
  // From the stream's entry type while the status was not read.
  FileType GetFileType() override;
  const char* GetRawName() override;
  void StatFile() override;

 private:
  std::string prefix_;  // the directory's path followed by "/"
  DIR* stream_;
  struct dirent64* current_ = nullptr;
};

class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  // Reads the status of `path` at once; a missing entry is the iterator's error.
  explicit self_iterator(const std::string& path);
  ~self_iterator() override;

  // 0x4000E (kFileNotSupported): a self iterator has one entry.
  void Next() override;
  // The last component of the path; "/" for a path ending in '/'.
  const char* GetRawName() override;
  void StatFile() override;

 private:
  std::string name_;
};
