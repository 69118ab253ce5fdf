// The SMB browser's implementation: its records, the store operations that
// turn helper lines into records, the host cache, name resolution through the
// helper, the enumerations and the share mounting.
//
// Locks. The tree lock guards the workgroups map, every host map, the host
// cache and the placeholder hosts; a host's lock guards that host's fields and
// its shares. Whoever takes both takes the tree lock first, and no thread
// takes the tree lock (nor runs a helper whose line handler does) while it
// holds a host's lock. The address resolution of a host is serialised by the
// host's separate resolve lock, which is taken before any other and is not
// held by anyone who waits for the tree lock's holder: so a thread listing a
// workgroup under the tree lock and a thread resolving one of its hosts can
// never wait for each other in a circle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/mutex.h"
#include "linux/qsamba_runner.h"
#include "linux/resolv_conf.h"
#include "linux/samba_browser.h"

namespace LinuxEx {

// What a browser runs and reads; tests point these at stand-ins.
struct BrowserSetup {
  QsambaProgram* helper = nullptr;     // null: the process-wide helper
  ResolverSources resolver;            // where the NetBIOS servers come from
  int64_t (*now_seconds)() = nullptr;  // null: the monotonic clock, in seconds
};

class SambaBrowserImpl : public SambaBrowser {
 public:
  struct HostInfo;
  struct WorkgroupInfo;

  struct ShareInfo : BaseHolder {
    WString comment;
    std::string mount_point;  // empty: none
    HostInfo* host = nullptr;
    uint32_t mount_count = 0;
    bool mounted = false;
    bool checked = true;  // shown by share cursors
  };

  struct HostInfo : BaseHolder {
    WString description;
    WString alias;        // the helper's NetBIOS name when it differs from the name asked for
    std::string address;  // numeric; empty: not resolved
    WString user;
    WString password;
    bool shares_stale = true;
    int master_state = 0;  // 0 not a master, 1 host list not read, 2 host list read
    int64_t last_share_listing = 0;
    std::map<WString, ShareInfo> shares;  // by upper-cased name
    HostInfo* listing_master = nullptr;
    WorkgroupInfo* workgroup = nullptr;  // null for a placeholder
    Mutex lock;
    Mutex resolve_lock;  // serialises ResolveHostIP of this host
  };

  struct WorkgroupInfo : BaseHolder {
    std::map<WString, std::unique_ptr<HostInfo>> hosts;  // by upper-cased name
  };

  struct CacheEntry {
    HostInfo* host = nullptr;  // null: a name that did not resolve
    int64_t time = 0;          // seconds of the browser's clock
  };

  explicit SambaBrowserImpl(BrowserSetup setup = BrowserSetup());
  // Joins the discovery thread, unmounts every mounted share and removes the
  // mount points, then frees the records.
  ~SambaBrowserImpl() override;

  // BaseBrowser.
  std::unique_ptr<Iterator> CreateHostIterator(BaseHolder* workgroup,
                                               Common::Error& error) override;
  std::unique_ptr<Iterator> CreateShareIterator(BaseHolder* host, Common::Error& error) override;
  std::unique_ptr<Iterator> CreateIteratorByHolder(BaseHolder* record,
                                                   Common::Error& error) override;
  BaseHolder* FindShare(BaseHolder* host, const WString& share, Common::Error& error) override;
  BaseHolder* ResolveHost(const WString& name, Common::Error& error,
                          BaseHolder* workgroup) override;
  Common::Error QueryShareMountPoint(BaseHolder* share, WString& mount_point) override;
  Common::Error MountShare(BaseHolder* host, const WString& share, WString& mount_point) override;
  Common::Error UmountShare(BaseHolder* host, const WString& share) override;
  Common::Error GetNameByHolder(BaseHolder* record, WString& name) override;

  // SambaBrowser.
  std::unique_ptr<Iterator> CreateWorkgroupIterator(Common::Error& error) override;
  void SetWorkgroupsChangedCallback(WorkgroupsChangedCallback callback, uint64_t argument) override;
  void SetAskPasswordCallback(AskPasswordCallback callback, uint64_t argument) override;
  bool GetDefaultCredentials(Credentials& out) override;
  bool SetDefaultCredentials(const Credentials& credentials) override;
  bool GetHostCredentials(BaseHolder* host, Credentials& out) override;
  bool SetHostCredentials(BaseHolder* host, const Credentials& credentials) override;
  bool GetHostDescription(BaseHolder* host, WString& out) override;
  bool GetShareDescription(BaseHolder* share, WString& out) override;
  BaseHolder* LookupShare(BaseHolder* host, const WString& share) override;
  std::string GetShareMountPoint(BaseHolder* share) override;
  BaseHolder* FindWorkgroup(const WString& name) override;
  BaseHolder* GetHostWorkgroup(BaseHolder* host) override;

  // Store operations. The one place host records are made: finds or makes the
  // workgroup and the host (keyed by `key_name` when not empty, else by
  // `host_name`), sets its workgroup, its address (when given) or else its
  // listing master, a master flag, and its cache entry.
  HostInfo* AddHostRecord(const std::string& workgroup, const std::string& host_name,
                          const WString& key_name, HostInfo* listing_master,
                          const std::string* address, const bool* master);
  // The record cached under an upper-cased name; a failed name's entry
  // expires after 60 seconds.
  HostInfo* LookupHostCache(const WString& upper_name);
  // Whether the cache holds an entry for the name (a failed name included).
  bool HasHostCacheEntry(const WString& upper_name);
  // The error of the ask-password callback, or 0x40014 without one.
  Common::Error AskPassword(BaseHolder* host, const WString& share);
  // After the host refused `tried` (nullopt: no credentials), which joins
  // `refused` (the caller's list for this run): AskPassword (called without
  // the host's lock); new default credentials stored by the callback replace
  // those the host took from the old defaults; then 0x40014 when the next
  // run would use credentials already refused in this run, so that a
  // callback that stores nothing new, or keeps offering refused pairs,
  // cannot make the caller retry for ever.
  Common::Error AskForNewCredentials(HostInfo* host, const WString& share,
                                     const std::optional<Credentials>& tried,
                                     std::vector<std::optional<Credentials>>& refused);

  // Name resolution through the helper.
  bool ResolveHostAddress(const std::string& name, std::string& address, Common::Error& error);
  bool ResolveHostIP(HostInfo* host, Common::Error& error);
  HostInfo* RunResolve(const std::string& first, const std::string* second);
  void GetNetBIOSServers(std::vector<std::string>& out);

  // Enumerations.
  Common::Error EnsureMastersLoaded();
  Common::Error EnumerateHosts(BaseHolder* workgroup);
  Common::Error EnumerateShares(BaseHolder* host);

  // Share mounting helpers.
  bool UnmountShareRecord(ShareInfo* share);
  bool UnmountAllShares(HostInfo* host);
  void RemoveIdleMountPoints(HostInfo* host);
  void CheckShareMountPoint(ShareInfo* share);

  // Runs the helper with the command word and arguments: its status.
  int RunHelper(const std::vector<std::string>& words, QsambaLineHandler handler, void* context);
  int64_t Now() const;

 private:
  void SetCacheEntry(const WString& upper_name, HostInfo* host);
  HostInfo* MakePlaceholder(const WString& upper_name);
  // The credentials for a run against `host` (under its lock): the host's
  // own, else the defaults, which the host then takes. False: none.
  bool CredentialsForHost(HostInfo* host, Credentials& out);
  // What CredentialsForHost would give, without changing the host.
  std::optional<Credentials> NextCredentials(HostInfo* host);
  void RunMasterDiscovery();
  // Unmounts and forgets every mount point (teardown).
  void ReleaseAllMounts();

  BrowserSetup setup_;
  QsambaProgram* helper_;
  std::map<WString, std::unique_ptr<WorkgroupInfo>> workgroups_;
  std::map<WString, CacheEntry> host_cache_;
  std::vector<std::unique_ptr<HostInfo>> placeholders_;
  Credentials default_credentials_;
  WorkgroupsChangedCallback workgroups_changed_ = nullptr;
  uint64_t workgroups_changed_argument_ = 0;
  AskPasswordCallback ask_password_ = nullptr;
  uint64_t ask_password_argument_ = 0;
  std::unique_ptr<std::thread> discovery_thread_;
  Event masters_loaded_{true, false};
  Mutex thread_lock_;
  Mutex workgroups_changed_lock_;
  Mutex ask_password_lock_;
  Mutex tree_lock_;
  Mutex credentials_lock_;  // guards the default credentials

  friend void ReleaseProcessBrowserMounts();
};

// Upper-cased copy (the key of every map).
WString UpperKey(const WString& name);

}  // namespace LinuxEx
