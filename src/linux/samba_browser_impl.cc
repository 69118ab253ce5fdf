// The browser object: records, store operations, host cache, credentials,
// callbacks, accessors and teardown.
#include "linux/samba_browser_impl.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/clock.h"
#include "common/text_conversion.h"
#include "file/file_error.h"
#include "linux/samba_line_handlers.h"

namespace LinuxEx {
namespace {

// Keeps the browser's records and the credentials and callbacks around them. Helper lines reach
// AddHostIP or AddHost, which parse them and call AddHostRecord to find or make the workgroup and
// host and to enter the host in the name cache. tree_lock_ guards the tree, cache and
// placeholders, a host's own lock guards its fields and shares, and AddHostRecord takes them in
// that order. Hosts and workgroups are held by pointer, so they do not move while the tree grows.
// At the end the discovery thread is joined before the mounts are released.
constexpr int64_t kFailedNameLifetime = 60;  // seconds

int64_t MonotonicSeconds() {
  return Common::MonotonicMs() / 1000;
}

// The domain of a user name: the part before its last backslash, upper-cased.
WString UserDomain(const WString& user) {
  size_t slash = user.rfind(u'\\');
  return slash == WString::npos ? WString() : UpperKey(user.substr(0, slash));
}

// Whether a change from `old_user` to `new_user` names another user: equal
// names are the same; names of one length are the same when their domains
// are equal but for letter case and the rest after the domain is equal.
bool UsersDiffer(const WString& old_user, const WString& new_user) {
  if (old_user == new_user) return false;
  if (old_user.size() != new_user.size()) return true;
  const WString old_domain = UserDomain(old_user);
  const WString new_domain = UserDomain(new_user);
  if (old_domain != new_domain) return true;
  size_t old_rest = old_user.rfind(u'\\');
  size_t new_rest = new_user.rfind(u'\\');
  // Without a backslash the whole name is compared. OFFICE\ann and office\ann have equal
  // upper-cased domains and both leave ann, so they name the same user; OFFICE\Ann would differ,
  // as the rest is compared with its letter case.
  old_rest = old_rest == WString::npos ? 0 : old_rest + 1;
  new_rest = new_rest == WString::npos ? 0 : new_rest + 1;
  return old_user.substr(old_rest) != new_user.substr(new_rest);
}

}  // namespace

WString UpperKey(const WString& name) {
  WString key = name;
  Common::ToUpperWide(key);
  return key;
}

// helper_ is chosen from setup_, since the parameter has been moved from by then; setup_ must
// therefore stay declared before helper_.
SambaBrowserImpl::SambaBrowserImpl(BrowserSetup setup)
    : setup_(std::move(setup)),
      helper_(setup_.helper != nullptr ? setup_.helper : &DefaultQsambaProgram()) {}

SambaBrowserImpl::~SambaBrowserImpl() {
  {
    // A running discovery is waited for first, so that it is over before the mounts are released.
    MutexHold hold(thread_lock_);
    if (discovery_thread_ && discovery_thread_->joinable()) discovery_thread_->join();
    discovery_thread_.reset();
  }
  ReleaseAllMounts();
}

void SambaBrowserImpl::ReleaseAllMounts() {
  MutexHold tree(tree_lock_);
  for (auto& [wg_key, workgroup] : workgroups_) {
    for (auto& [host_key, host] : workgroup->hosts) {
      UnmountAllShares(host.get());
      RemoveIdleMountPoints(host.get());
    }
  }
  // Placeholder hosts are held outside the workgroup tree, so the loops above do not reach them.
  for (auto& host : placeholders_) {
    UnmountAllShares(host.get());
    RemoveIdleMountPoints(host.get());
  }
}

int64_t SambaBrowserImpl::Now() const {
  return setup_.now_seconds != nullptr ? setup_.now_seconds() : MonotonicSeconds();
}

int SambaBrowserImpl::RunHelper(const std::vector<std::string>& words, QsambaLineHandler handler,
                                void* context) {
  return helper_->Run(words, handler, context);
}

void SambaBrowserImpl::GetNetBIOSServers(std::vector<std::string>& out) {
  // Qualified because the member of the same name hides the free function.
  LinuxEx::GetNetBIOSServers(setup_.resolver, out);
}

// The workgroup and host may be known already, so each is looked up before it is made. A non-null
// address is stored in the host; with null, listing_master is stored instead, so one kind of
// helper line does not wipe what the other brought.
SambaBrowserImpl::HostInfo* SambaBrowserImpl::AddHostRecord(
    const std::string& workgroup, const std::string& host_name, const WString& key_name,
    HostInfo* listing_master, const std::string* address, const bool* master) {
  bool workgroup_added = false;
  HostInfo* host = nullptr;
  {
    MutexHold tree(tree_lock_);
    const WString wg_name = Common::FromUtf8(workgroup);
    const WString wg_key = UpperKey(wg_name);
    auto wg_it = workgroups_.find(wg_key);
    if (wg_it == workgroups_.end()) {
      auto record = std::make_unique<WorkgroupInfo>();
      record->name = wg_name;
      wg_it = workgroups_.emplace(wg_key, std::move(record)).first;
      workgroup_added = true;
    }
    WorkgroupInfo* wg = wg_it->second.get();
    const WString host_key = UpperKey(key_name.empty() ? Common::FromUtf8(host_name) : key_name);
    auto host_it = wg->hosts.find(host_key);
    if (host_it == wg->hosts.end()) {
      auto record = std::make_unique<HostInfo>();
      record->name = host_key;
      host_it = wg->hosts.emplace(host_key, std::move(record)).first;
    }
    host = host_it->second.get();
    {
      MutexHold hold(host->lock);
      host->workgroup = wg;
      if (address != nullptr)
        host->address = *address;
      else
        host->listing_master = listing_master;
      // Only moves 0 to 1; any other state already set is kept.
      if (master != nullptr && *master && host->master_state == 0) host->master_state = 1;
    }
    // Replaces a failed-name entry under this key. SetCacheEntry takes tree_lock_ again, so that
    // lock must let its own thread re-enter.
    SetCacheEntry(host_key, host);
  }
  if (workgroup_added) {
    // The callback runs after tree_lock_ is released but under its own lock, so once
    // SetWorkgroupsChangedCallback returns on another thread, the old callback is no longer
    // running.
    MutexHold hold(workgroups_changed_lock_);
    if (workgroups_changed_ != nullptr) workgroups_changed_(workgroups_changed_argument_);
  }
  return host;
}

void SambaBrowserImpl::SetCacheEntry(const WString& upper_name, HostInfo* host) {
  MutexHold tree(tree_lock_);
  host_cache_[upper_name] = CacheEntry{host, Now()};
}

SambaBrowserImpl::HostInfo* SambaBrowserImpl::LookupHostCache(const WString& upper_name) {
  MutexHold tree(tree_lock_);
  auto it = host_cache_.find(upper_name);
  if (it == host_cache_.end()) return nullptr;
  // Only failures, stored as a null host, age: one stored at second 100 still holds at 160 and is
  // erased at 161. Null is returned for a held failure and for an unknown name alike.
  // HasHostCacheEntry tells them apart, but does not check the age, so it has to be asked after
  // this.
  if (it->second.host == nullptr && Now() - it->second.time > kFailedNameLifetime) {
    host_cache_.erase(it);
    return nullptr;
  }
  return it->second.host;
}

bool SambaBrowserImpl::HasHostCacheEntry(const WString& upper_name) {
  MutexHold tree(tree_lock_);
  return host_cache_.count(upper_name) != 0;
}

// The record goes into placeholders_ alone; entering it in the cache is left to the caller.
SambaBrowserImpl::HostInfo* SambaBrowserImpl::MakePlaceholder(const WString& upper_name) {
  auto record = std::make_unique<HostInfo>();
  record->name = upper_name;
  MutexHold tree(tree_lock_);
  placeholders_.push_back(std::move(record));
  return placeholders_.back().get();
}

Common::Error SambaBrowserImpl::AskPassword(BaseHolder* host, const WString& share) {
  AskPasswordCallback callback;
  uint64_t argument;
  {
    // Copied out so that the callback runs without this lock; it may take long or install another
    // callback.
    MutexHold hold(ask_password_lock_);
    callback = ask_password_;
    argument = ask_password_argument_;
  }
  if (callback == nullptr) return MakeFileError(kFileAccessDenied, OV_PLACE("AskPassword"));
  Common::Error error;
  callback(error, host, share, argument);
  return error;
}

Common::Error SambaBrowserImpl::AskForNewCredentials(
    HostInfo* host, const WString& share, const std::optional<Credentials>& tried,
    std::vector<std::optional<Credentials>>& refused) {
  refused.push_back(tried);
  std::optional<Credentials> defaults_before;
  if (Credentials defaults; GetDefaultCredentials(defaults)) defaults_before = defaults;
  Common::Error error = AskPassword(host, share);
  if (error) return error;
  MutexHold hold(host->lock);
  // The host took the old defaults: new defaults the callback stored are
  // what the next run tries, unless it gave the host credentials of its own.
  Credentials defaults;
  // Say host and defaults both hold ann with password a, which was tried, and the callback stores
  // b as the new default. The host still equals what was tried, so it gets b; without this its own
  // copy would win in NextCredentials and a would be tried again.
  if (GetDefaultCredentials(defaults) && std::optional<Credentials>(defaults) != defaults_before &&
      tried.has_value() && defaults_before == tried &&
      Credentials{host->user, host->password} == *tried) {
    host->user = defaults.user;
    host->password = defaults.password;
    host->shares_stale = true;
  }
  // If the next run would use something refused before, having no credentials (nullopt) included,
  // the asking ends here instead of going round again.
  if (std::find(refused.begin(), refused.end(), NextCredentials(host)) != refused.end())
    return MakeFileError(kFileAccessDenied, OV_PLACE("AskPassword"));
  return Common::Error();
}

// Tells what the next run would use without changing the host, whereas CredentialsForHost copies
// the defaults into it. Neither locks the host, so the caller has to hold host->lock.
std::optional<Credentials> SambaBrowserImpl::NextCredentials(HostInfo* host) {
  if (!host->user.empty()) return Credentials{host->user, host->password};
  Credentials defaults;
  if (!GetDefaultCredentials(defaults)) return std::nullopt;
  return defaults;
}

bool SambaBrowserImpl::CredentialsForHost(HostInfo* host, Credentials& out) {
  if (!host->user.empty()) {
    out = {host->user, host->password};
    return true;
  }
  Credentials defaults;
  if (!GetDefaultCredentials(defaults)) return false;
  if (defaults.user != host->user || defaults.password != host->password) {
    // The host now has credentials of its own, so the next call returns these and no longer looks
    // at the defaults.
    host->user = defaults.user;
    host->password = defaults.password;
    host->shares_stale = true;
  }
  out = defaults;
  return true;
}

Common::Error SambaBrowserImpl::GetNameByHolder(BaseHolder* record, WString& name) {
  if (record == nullptr) return MakeFileError(kFileNotFound, OV_PLACE("GetNameByHolder"));
  name = record->name;
  return Common::Error();
}

void SambaBrowserImpl::SetWorkgroupsChangedCallback(WorkgroupsChangedCallback callback,
                                                    uint64_t argument) {
  MutexHold hold(workgroups_changed_lock_);
  workgroups_changed_ = callback;
  workgroups_changed_argument_ = argument;
}

void SambaBrowserImpl::SetAskPasswordCallback(AskPasswordCallback callback, uint64_t argument) {
  MutexHold hold(ask_password_lock_);
  ask_password_ = callback;
  ask_password_argument_ = argument;
}

bool SambaBrowserImpl::GetDefaultCredentials(Credentials& out) {
  MutexHold hold(credentials_lock_);
  if (default_credentials_.user.empty()) return false;
  out = default_credentials_;
  return true;
}

bool SambaBrowserImpl::SetDefaultCredentials(const Credentials& credentials) {
  if (credentials.user.empty()) return false;
  MutexHold hold(credentials_lock_);
  default_credentials_ = credentials;
  return true;
}

bool SambaBrowserImpl::GetHostCredentials(BaseHolder* record, Credentials& out) {
  auto* host = dynamic_cast<HostInfo*>(record);
  // The cast gives null for a null record as well as for one of another type.
  if (host == nullptr) return false;
  MutexHold hold(host->lock);
  if (host->user.empty()) return false;
  out = {host->user, host->password};
  return true;
}

bool SambaBrowserImpl::SetHostCredentials(BaseHolder* record, const Credentials& credentials) {
  auto* host = dynamic_cast<HostInfo*>(record);
  if (host == nullptr) return false;
  MutexHold hold(host->lock);
  Credentials old;
  // Stays empty when the host had no user, so its first credentials count as a material change.
  if (!host->user.empty()) old = {host->user, host->password};
  if (credentials.user.empty()) return false;
  if (credentials.user != host->user || credentials.password != host->password) {
    host->user = credentials.user;
    host->password = credentials.password;
    host->shares_stale = true;
  }
  // A change in the domain's letter case alone, such as OFFICE\ann to office\ann, is stored above
  // and marks the shares stale but leaves the mounts alone. After a material change the new
  // credentials stay stored even when an unmount fails.
  const bool material =
      old.password != credentials.password || UsersDiffer(old.user, credentials.user);
  if (!material) return true;
  return UnmountAllShares(host);
}

bool SambaBrowserImpl::GetHostDescription(BaseHolder* record, WString& out) {
  auto* host = dynamic_cast<HostInfo*>(record);
  if (host == nullptr) return false;
  MutexHold hold(host->lock);
  out = host->description;
  return true;
}

bool SambaBrowserImpl::GetShareDescription(BaseHolder* record, WString& out) {
  auto* share = dynamic_cast<ShareInfo*>(record);
  if (share == nullptr) return false;
  // A share's fields are guarded by the lock of its host.
  MutexHold hold(share->host->lock);
  out = share->comment;
  return true;
}

BaseHolder* SambaBrowserImpl::LookupShare(BaseHolder* record, const WString& name) {
  auto* host = dynamic_cast<HostInfo*>(record);
  if (host == nullptr) return nullptr;
  MutexHold hold(host->lock);
  auto it = host->shares.find(UpperKey(name));
  // Points into the host's own container, so it is good only while the entry stays there.
  return it == host->shares.end() ? nullptr : &it->second;
}

std::string SambaBrowserImpl::GetShareMountPoint(BaseHolder* record) {
  auto* share = dynamic_cast<ShareInfo*>(record);
  if (share == nullptr) return std::string();
  MutexHold hold(share->host->lock);
  return share->mount_point;
}

BaseHolder* SambaBrowserImpl::GetHostWorkgroup(BaseHolder* record) {
  auto* host = dynamic_cast<HostInfo*>(record);
  if (host == nullptr) return nullptr;
  MutexHold hold(host->lock);
  return host->workgroup;
}

void AddHostIP(const std::string& line, void* context) {
  auto* ctx = static_cast<HostLineContext*>(context);
  QsambaHostLine parsed;
  if (ctx == nullptr || ctx->browser == nullptr || !ParseHostLine(line, parsed)) return;
  // With a context the record is filed under the name asked for, which may not be the one the
  // helper reports: asked for FILES and told STORE, the host is keyed FILES and gets the alias
  // STORE.
  const WString key_name = ctx->with_context ? ctx->key_name : WString();
  SambaBrowserImpl::HostInfo* host = ctx->browser->AddHostRecord(
      parsed.workgroup, parsed.name, key_name, nullptr, &parsed.address, &parsed.master);
  if (!ctx->with_context) return;
  if (Common::ToUtf8(ctx->key_name) != parsed.name) {
    MutexHold hold(host->lock);
    host->alias = Common::FromUtf8(parsed.name);
  }
  if (ctx->slot != nullptr) *ctx->slot = host;
}

void AddHost(const std::string& line, void* context) {
  auto* ctx = static_cast<HostListContext*>(context);
  QsambaHostListLine parsed;
  if (ctx == nullptr || ctx->browser == nullptr || !ParseHostListLine(line, parsed)) return;
  // The null address makes AddHostRecord store ctx->master as the listing master.
  ctx->browser->AddHostRecord(parsed.workgroup, parsed.name, WString(), ctx->master, nullptr,
                              nullptr);
}

// The process-wide browser. It is never freed: name lookups that timed out may
// still be using it on pool threads when the process ends; only its mounts
// are released at exit.
namespace {
SambaBrowserImpl* g_browser = nullptr;
std::once_flag g_browser_once;
}  // namespace

void ReleaseProcessBrowserMounts() {
  if (g_browser == nullptr) return;
  {
    // Same order as in the destructor, which does not run for this browser: join first, then
    // unmount.
    MutexHold hold(g_browser->thread_lock_);
    if (g_browser->discovery_thread_ && g_browser->discovery_thread_->joinable())
      g_browser->discovery_thread_->join();
  }
  g_browser->ReleaseAllMounts();
}

SambaBrowserImpl* GetSambaBrowser() {
  // The exit handler is registered together with the creation, so it is installed once and only in
  // a process that made the browser.
  std::call_once(g_browser_once, [] {
    g_browser = new SambaBrowserImpl();
    atexit(&ReleaseProcessBrowserMounts);
  });
  return g_browser;
}

}  // namespace LinuxEx
