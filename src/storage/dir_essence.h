// The state behind one storage directory path.
//
// The gateway has no directories: it keeps files under a storage name and a
// suffix and lists them by a prefix. A DirEssence turns paths below its
// directory into storage requests through the path processors, keeps a
// cache of the directory's entries for the iterators, and opens the remote
// files. Directory objects hold it by shared pointer; states made from one
// another (MakeFor) share the request manager, the lock journal, the
// identity and the settings getter. Every operation throws Common::Error on
// failure; the directory objects catch it and store it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/wstring.h"
#include "storage/client_settings.h"
#include "storage/path_processor.h"

class ri_file;
class rio_file;

namespace QStorage {

class RequestManager;
class LockStorage;

namespace File {

// Joins a name to a storage path with "/": a leading "/" of the name starts
// again at the top, empty and "." components vanish, ".." drops the last
// component (never the top "/"). "/a/" joined with "b" gives "/a//b".
WString JoinStoragePath(const WString& path, const WString& name);

// Entry names ordered by their 16-bit units, a proper prefix first.
using DirEntryMap = std::map<WString, DirEntry>;

class DirEssence {
 public:
  // The state of `path`; its cache starts empty. Always owned by a shared pointer.
  DirEssence(std::shared_ptr<RequestManager> requests, std::shared_ptr<LockStorage> locks,
             std::shared_ptr<ClientInfo> info, SettingsGetter settings, WString path);
  DirEssence(const DirEssence&) = delete;
  DirEssence& operator=(const DirEssence&) = delete;

  // A new state for another path sharing the request manager, the journal,
  // the identity and the settings getter. 0x4001F (kFileInvalidUsage) for this state's own path.
  std::shared_ptr<DirEssence> MakeFor(const WString& path) const;
  // This state's path with `name` joined to it.
  WString MakeFullPath(const WString& name) const;

  // The cached entry following `name` (the first one for an empty name);
  // 0x40002 (kFileEndOfFile) when there is none.
  void GetEntryAfter(WString& name, DirEntry& entry);
  // With an empty name, lists the directory into the cache first; then the
  // cached entry following `name`.
  DirEntry GetNextEntry(WString& name);
  // Makes `entries` the cache; where both hold a name, the entry with the
  // later modification time is kept. Returns the old cache.
  DirEntryMap MergeIntoCache(DirEntryMap entries);
  // Whether the name below this directory is itself a directory (never in
  // the administrator layout); 0x40011 (kFileNotFound) for a path that means nothing.
  bool DenotesDirectory(const WString& name);
  // The entry of one name below this directory, merged into the cache.
  DirEntry GetExact(const WString& name);
  // The one entry of a file below this directory, asked of the gateway.
  DirEntryMap LookupFile(const WString& name);
  // The entries of this directory, asked of the gateway.
  DirEntryMap Enumerate();

  void RemoveFile(const WString& path);
  void Rename(const WString& old_path, const WString& new_path);
  std::unique_ptr<ri_file> OpenForRead(const WString& path, bool share);
  std::unique_ptr<rio_file> OpenForReadAppend(const WString& path, bool share);
  std::unique_ptr<rio_file> CreateForReadAppend(const WString& path, bool share);
  // Returns the bytes in use; stores total, free and available bytes.
  uint64_t GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available);

  const WString& Path() const { return path_; }
  const std::shared_ptr<RequestManager>& Requests() const { return requests_; }
  const std::shared_ptr<LockStorage>& Locks() const { return locks_; }
  const ClientInfo& Info() const { return *info_; }

 private:
  // Storage name and suffix of a path; false when it means nothing.
  bool MapPath(const WString& path, std::string& name, std::string& suffix) const;

  std::shared_ptr<RequestManager> requests_;
  std::shared_ptr<LockStorage> locks_;  // empty when the client keeps no journal
  std::shared_ptr<ClientInfo> info_;
  SettingsGetter settings_;
  WString path_;
  Mutex cache_mutex_;  // guards cache_
  DirEntryMap cache_;
};

}  // namespace File
}  // namespace QStorage
