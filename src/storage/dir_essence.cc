// The directory state: path mapping, listing cache and the operations of a
// storage directory.
#include "storage/dir_essence.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "file/file.h"
#include "file/file_error.h"
#include "storage/fes_requests.h"
#include "storage/remote_file.h"
#include "storage/request_manager.h"
#include "storage/storage_trace.h"

namespace QStorage::File {

namespace {

// GetDriveSize clamps its figures to this value, so every size it reports also fits a signed
// 64-bit integer.
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// A listed name becomes an entry only when it is one path component: the
// full path of an entry is its directory's path followed by its name, so a
// name holding "/" or being "." or ".." would address another file than the
// one listed.
bool IsEntryName(const WString& name) {
  return !name.empty() && name != u"." && name != u".." && name.find(u'/') == WString::npos;
}

}  // namespace

// Appends `name` to `path` one component at a time, resolving "." and ".." in `name`; `path`
// itself is taken as it stands. A `name` that starts with "/" is absolute and replaces `path`. For
// example, "/a/b" with "../c" is first cut to "/a" and then grows to "/a/c", while an empty `name`
// gives back `path`.
WString JoinStoragePath(const WString& path, const WString& name) {
  WString result = path;
  size_t pos = 0;
  if (!name.empty() && name[0] == u'/') {
    result = u"/";
    pos = 1;
  }
  // The bound includes name.size(), so a trailing "/" gives one last empty component, which is
  // skipped; the loop ends once `pos` passes the size.
  while (pos <= name.size()) {
    size_t slash = name.find(u'/', pos);
    if (slash == WString::npos) slash = name.size();
    const WString component = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty() || component == u".") continue;
    if (component == u"..") {
      const size_t last = result.rfind(u'/');
      // Only the leading "/" is left to cut back to, so "/a" becomes "/" and a further ".." stays
      // there: no name climbs above the root.
      if (last == WString::npos || last == 0)
        result.resize(std::min<size_t>(result.size(), 1));
      else
        result.resize(last);
      continue;
    }
    // A result of "/" already ends in the separator, so one is added only to longer results.
    if (result.size() >= 2) result += u'/';
    result += component;
  }
  return result;
}

DirEssence::DirEssence(std::shared_ptr<RequestManager> requests, std::shared_ptr<LockStorage> locks,
                       std::shared_ptr<ClientInfo> info, SettingsGetter settings, WString path)
    : requests_(std::move(requests)),
      locks_(std::move(locks)),
      info_(std::move(info)),
      settings_(std::move(settings)),
      path_(std::move(path)) {}

// The new state shares this one's request manager, locks, identity and settings getter, but not
// its listing cache. The check compares the text of the paths only.
std::shared_ptr<DirEssence> DirEssence::MakeFor(const WString& path) const {
  if (path == path_) throw MakeFileError(kFileInvalidUsage, OV_PLACE("MakeFor"));
  return std::make_shared<DirEssence>(requests_, locks_, info_, settings_, path);
}

WString DirEssence::MakeFullPath(const WString& name) const {
  return JoinStoragePath(path_, name);
}

// Success does not mean that the path names a file: `name` can come back empty, and the file
// operations below test for that separately.
bool DirEssence::MapPath(const WString& path, std::string& name, std::string& suffix) const {
  return PathToStorageName(*info_, path, name, suffix);
}

// Finds the first cached entry that sorts strictly after `name`, which need not be cached itself:
// with "a" and "c" cached, "b" leads to "c". At the end it throws and leaves both arguments as
// they were.
void DirEssence::GetEntryAfter(WString& name, DirEntry& entry) {
  MutexHold hold(cache_mutex_);
  auto it = cache_.lower_bound(name);
  if (it != cache_.end() && it->first == name) ++it;
  if (it == cache_.end()) throw MakeFileError(kFileEndOfFile, OV_PLACE("GetEntryAfter"));
  name = it->first;
  entry = it->second;
}

// An empty `name` starts an enumeration by fetching a new listing; later calls pass back the name
// they were given and read the cache alone, without a request. An empty directory throws the
// end-of-file error on the first call.
DirEntry DirEssence::GetNextEntry(WString& name) {
  if (name.empty()) MergeIntoCache(Enumerate());
  DirEntry entry;
  GetEntryAfter(name, entry);
  return entry;
}

// Replaces the whole cache with `entries`, so a name missing from them drops out, and returns the
// former content. Where both hold a name, the cached entry survives only if it is strictly newer:
// cached 200 beats listed 150, but on equal times the listed one is taken.
DirEntryMap DirEssence::MergeIntoCache(DirEntryMap entries) {
  MutexHold hold(cache_mutex_);
  for (auto& [entry_name, entry] : entries) {
    auto cached = cache_.find(entry_name);
    if (cached != cache_.end() && entry.modificationTime < cached->second.modificationTime)
      entry = cached->second;  // the newer information wins
  }
  cache_.swap(entries);
  return entries;
}

// Lists this directory at the gateway without touching the cache, so the cache mutex is not held
// during the request. An invalid path counts as not found; a valid one that has no listing prefix
// fails as an open error.
DirEntryMap DirEssence::Enumerate() {
  std::unique_ptr<PathProcessor> processor = Make(*info_, path_);
  if (!processor->IsValidPath()) throw MakeFileError(kFileNotFound, OV_PLACE("Enumerate"));
  std::string prefix;
  if (!processor->GetFileListPrefix(prefix))
    throw MakeFileError(kFileOpenError, OV_PLACE("Enumerate"));
  // The reply callback shares ownership of the map, so its target lives as long as the callback
  // does.
  auto listing = std::make_shared<FileInfoMap>();
  Common::Error error = requests_->Execute(FesClient::GetFileInfoListRequest::Create(
      prefix, [listing](const FileInfoMap& reply) { *listing = reply; }));
  if (error) throw error;
  DirEntryMap entries;
  for (const auto& listed : *listing) {
    WString entry_name;
    DirEntry entry = BlankDirEntry();
    if (!processor->ExtractDirEntry(listed, entry_name, entry)) continue;
    if (!IsEntryName(entry_name)) {
      STORAGE_TRACE("Enumerate", "Skipping listed name '%s': not a single path component",
                    listed.first.c_str());
      continue;
    }
    entries[entry_name] = entry;
  }
  return entries;
}

// Asks for a single file instead of the whole listing. The result is keyed by `name` exactly as
// passed, which is what GetExact searches for.
DirEntryMap DirEssence::LookupFile(const WString& name) {
  std::string storage_name, suffix;
  if (!MapPath(MakeFullPath(name), storage_name, suffix))
    throw MakeFileError(kFileNotFound, OV_PLACE("LookupFile"));
  auto info = std::make_shared<FileInfoData>();
  Common::Error error = requests_->Execute(FesClient::GetFileInfoRequest::Create(
      storage_name, suffix, [info](const FileInfoData& reply) { *info = reply; }));
  if (error) throw error;
  DirEntryMap entries;
  entries[name] = MakeDirEntry(kEntryTypeFile, *info);
  return entries;
}

// Decides from the path's form alone, without a request: a path that has a listing prefix is a
// directory. Under an administrator's certificate the answer is false, so GetExact then queries by
// file name.
bool DirEssence::DenotesDirectory(const WString& name) {
  if (info_->admin) return false;
  std::unique_ptr<PathProcessor> processor = Make(*info_, MakeFullPath(name));
  if (!processor->IsValidPath()) throw MakeFileError(kFileNotFound, OV_PLACE("DenotesDirectory"));
  std::string prefix;
  return processor->GetFileListPrefix(prefix);
}

DirEntry DirEssence::GetExact(const WString& name) {
  // A subdirectory is looked up in the listing of this directory, not in its own.
  DirEntryMap entries = DenotesDirectory(name) ? Enumerate() : LookupFile(name);
  auto found = entries.find(name);
  if (found == entries.end()) throw MakeFileError(kFileNotFound, OV_PLACE("GetExact"));
  // Copied before the map is moved away, which would leave `found` unusable. The caller gets the
  // gateway's answer even where the cache keeps a newer entry.
  const DirEntry entry = found->second;
  MergeIntoCache(std::move(entries));
  return entry;
}

// Takes a full path, not a name relative to this directory, as do the rename and open operations
// below.
void DirEssence::RemoveFile(const WString& path) {
  std::string name, suffix;
  if (!MapPath(path, name, suffix)) throw MakeFileError(kFileNotFound, OV_PLACE("RemoveFile"));
  if (name.empty()) throw MakeFileError(kFileDeleteError, OV_PLACE("RemoveFile"));
  Common::Error error = requests_->Execute(FesClient::DeleteFileRequest::Create(name, suffix, 0));
  if (error) throw error;
}

void DirEssence::Rename(const WString& old_path, const WString& new_path) {
  std::string old_name, old_suffix, new_name, new_suffix;
  if (!MapPath(old_path, old_name, old_suffix))
    throw MakeFileError(kFileNotFound, OV_PLACE("Rename"));
  if (old_name.empty()) throw MakeFileError(kFileNotSupported, OV_PLACE("Rename"));
  if (!MapPath(new_path, new_name, new_suffix))
    throw MakeFileError(kFileRenameError, OV_PLACE("Rename"));
  if (new_name.empty()) new_name = old_name;  // moves the file to another box
  // Tested after the old name has been filled in, so moving a file to the box it is already in is
  // refused here too, before any request.
  if (new_name == old_name && new_suffix == old_suffix)
    throw MakeFileError(kFileRenameError, OV_PLACE("Rename"));
  Common::Error error = requests_->Execute(
      FesClient::RenameFileRequest::Create(old_name, old_suffix, new_name, new_suffix, 0));
  if (error) throw error;
}

std::unique_ptr<ri_file> DirEssence::OpenForRead(const WString& path, bool share) {
  std::string name, suffix;
  if (!MapPath(path, name, suffix)) throw MakeFileError(kFileNotFound, OV_PLACE("OpenForRead"));
  if (name.empty()) throw MakeFileError(kFileOpenError, OV_PLACE("OpenForRead"));
  // The file is opened with one snapshot of the settings.
  const Settings settings = settings_();
  return MakeRIFile(*this, settings, name, suffix, share);
}

std::unique_ptr<rio_file> DirEssence::OpenForReadAppend(const WString& path, bool share) {
  std::string name, suffix;
  if (!MapPath(path, name, suffix))
    throw MakeFileError(kFileNotFound, OV_PLACE("OpenForReadAppend"));
  if (name.empty()) throw MakeFileError(kFileOpenError, OV_PLACE("OpenForReadAppend"));
  const Settings settings = settings_();
  return MakeRIOFile(*this, settings, name, suffix, share, false);
}

// Differs from OpenForReadAppend in the final flag, which asks for creation, and in the errors for
// paths that cannot be mapped or name no file.
std::unique_ptr<rio_file> DirEssence::CreateForReadAppend(const WString& path, bool share) {
  std::string name, suffix;
  if (!MapPath(path, name, suffix))
    throw MakeFileError(kFileCreateError, OV_PLACE("CreateForReadAppend"));
  if (name.empty()) throw MakeFileError(kFileNotSupported, OV_PLACE("CreateForReadAppend"));
  const Settings settings = settings_();
  return MakeRIOFile(*this, settings, name, suffix, share, true);
}

// Returns the used bytes and derives the rest from the quota: the hard limit gives `total` and
// `free`, the soft limit `available`. With hard 100, soft 80 and 90 in use, `total` is 100, `free`
// 10 and `available` 0.
uint64_t DirEssence::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
  using Request = FesClient::GetQuotaRequest;
  auto quota = std::make_shared<Request::GetQuotaReply>();
  Common::Error error = requests_->Execute(
      Request::Create("", [quota](const Request::GetQuotaReply& reply) { *quota = reply; }));
  if (error) throw error;
  const uint64_t hard = std::min(quota->datahard, kMaxSigned);
  const uint64_t soft = std::min(quota->datasoft, kMaxSigned);
  const uint64_t current = quota->datacurrent;
  // The two highest values are not taken as usage. This must come before the clamping below, which
  // would turn them into a full drive.
  if (current == UINT64_MAX || current == UINT64_MAX - 1)
    throw MakeFileError(kFileNotSupported, OV_PLACE("GetDriveSize"));
  uint64_t used = 0;
  if (current >= kMaxSigned) {
    used = kMaxSigned;
    total = kMaxSigned;
  } else {
    used = current;
    // Usage above the hard limit raises the total, so `used` never exceeds it: hard 100 with 120
    // in use reports 120.
    total = std::max(hard, used);
  }
  // The comparisons keep the unsigned subtractions from wrapping when usage is over a limit.
  free = hard > used ? hard - used : 0;
  available = soft > used ? soft - used : 0;
  return used;
}

}  // namespace QStorage::File
