// Browsing: master discovery, the host lists of workgroups, the share lists of
// hosts, and the cursors that hand them out.
#include <system_error>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "linux/qsamba_error.h"
#include "linux/samba_browser_impl.h"
#include "linux/samba_line_handlers.h"

namespace LinuxEx {
namespace {

// Fills a tree of workgroups, hosts and shares on demand by running the helper, whose output lines
// go to handlers such as AddShare. The iterator calls for a level first see to its listing: master
// discovery runs on a thread, a workgroup's hosts come from its masters, and a host's shares are
// listed again when stale. CreateIteratorByHolder only positions a cursor in what is already
// there. The tree lock covers the workgroup and host maps, a host's own lock its share map and
// master state. Where both are held the tree lock is taken first, so code holding a host's lock
// must not go for the tree lock.
constexpr int64_t kShareListLifetime = 300;  // seconds

using Host = SambaBrowserImpl::HostInfo;
using Share = SambaBrowserImpl::ShareInfo;
using Workgroup = SambaBrowserImpl::WorkgroupInfo;

struct NoFilter {
  template <typename T>
  bool operator()(const T&) const {
    return true;
  }
};

struct CheckedSharesFilter {
  bool operator()(const Share& share) const { return share.checked; }
};

// Workgroup and host maps own their records through pointers, while a host keeps its shares by
// value; the two overloads give the cursor one way to reach either.
template <typename T>
BaseHolder* HolderOf(std::unique_ptr<T>& value) {
  return value.get();
}
inline BaseHolder* HolderOf(Share& value) {
  return &value;
}

// A cursor over the entries of a map that pass the filter, under the map's
// lock. Records are never removed, so the position stays valid while other
// records are added.
template <typename Map, typename Filter>
class FilteredMapIterator : public BaseBrowser::Iterator {
 public:
  // The callers already hold this lock while they construct the cursor, so one thread locks it
  // twice and Mutex must allow that. A position equal to the end gives an empty cursor.
  FilteredMapIterator(typename Map::iterator position, typename Map::iterator end, Mutex* lock)
      : position_(position), end_(end), lock_(lock) {
    Hold hold(lock_);
    SkipFiltered();
  }
  BaseHolder* Get() override {
    Hold hold(lock_);
    return position_ == end_ ? nullptr : HolderOf(position_->second);
  }
  void Next() override {
    Hold hold(lock_);
    if (position_ != end_) ++position_;
    SkipFiltered();
  }

 private:
  struct Hold {
    explicit Hold(Mutex* m) : m_(m) {
      if (m_ != nullptr) m_->Lock();
    }
    ~Hold() {
      if (m_ != nullptr) m_->Unlock();
    }
    Mutex* m_;
  };
  void SkipFiltered() {
    while (position_ != end_ && !Filter()(position_->second)) ++position_;
  }

  typename Map::iterator position_;
  typename Map::iterator end_;
  Mutex* lock_;
};

template <typename Map>
using MapIterator = FilteredMapIterator<Map, NoFilter>;

using WorkgroupMap = std::map<WString, std::unique_ptr<Workgroup>>;
using HostMap = std::map<WString, std::unique_ptr<Host>>;
using ShareMap = std::map<WString, Share>;

// Address and name are copied out so that this function does not hold the master's lock while the
// helper runs. State 2 is set whatever the helper returned, so ReadMasterLists does not ask this
// master again.
void AddHostsOfMaster(SambaBrowserImpl* browser, Host* master) {
  std::string address;
  std::string name;
  {
    MutexHold hold(master->lock);
    address = master->address;
    name = Common::ToUtf8(master->name);
  }
  HostListContext context{browser, master};
  browser->RunHelper({kQsambaHosts, address, name}, &AddHost, &context);
  MutexHold hold(master->lock);
  master->master_state = 2;
}

// Reads the host list of every master of `workgroup` whose list is unread;
// true when the workgroup has a master at all. Under the tree lock.
bool ReadMasterLists(SambaBrowserImpl* browser, Workgroup* workgroup) {
  // Masters are gathered first and queried after the walk, so this loop holds no host's lock
  // during a helper run.
  std::vector<Host*> unread;
  bool seen = false;
  for (auto& [key, host] : workgroup->hosts) {
    MutexHold hold(host->lock);
    // master_state is 0 for a host that is not a master, 1 for a master whose list is unread and 2
    // once it was asked for.
    if (host->master_state == 1) unread.push_back(host.get());
    if (host->master_state != 0) seen = true;
  }
  for (Host* master : unread) AddHostsOfMaster(browser, master);
  return seen;
}

}  // namespace

// Takes one line of the share listing, with the host as context; a line that does not parse is
// dropped. Names with equal UpperKey results share one record, where the latest spelling and
// comment win.
void AddShare(const std::string& line, void* context) {
  auto* host = static_cast<Host*>(context);
  QsambaShareLine parsed;
  if (host == nullptr || !ParseShareLine(line, parsed)) return;
  const WString name = Common::FromUtf8(parsed.name);
  const WString key = UpperKey(name);
  MutexHold hold(host->lock);
  Share& share = host->shares[key];  // a new record is checked and unmounted
  share.name = name;
  share.host = host;
  share.comment = Common::FromUtf8(parsed.comment);
}

void SambaBrowserImpl::RunMasterDiscovery() {
  HostLineContext context{this, false, nullptr, WString()};
  RunHelper({kQsambaMasters}, &AddHostIP, &context);
  std::vector<std::string> servers;
  GetNetBIOSServers(servers);
  for (const std::string& server : servers)
    RunHelper({kQsambaMasters, server}, &AddHostIP, &context);
  // Set only after the last helper run, since EnsureMastersLoaded lets its caller go on as soon as
  // it is set.
  masters_loaded_.Set();
}

Common::Error SambaBrowserImpl::EnsureMastersLoaded() {
  if (masters_loaded_.Wait(0)) return Common::Error();
  MutexHold hold(thread_lock_);
  if (discovery_thread_ && discovery_thread_->joinable()) discovery_thread_->join();
  discovery_thread_.reset();
  // Looked at again under the lock, because another caller may have finished discovery while this
  // one waited. If no thread can be started the event stays unset, and the next call tries again.
  if (!masters_loaded_.Wait(0)) {
    try {
      discovery_thread_ = std::make_unique<std::thread>([this] { RunMasterDiscovery(); });
    } catch (const std::system_error&) {
      return Common::Error();  // no thread: the workgroups stay as they are
    }
    // Waits with thread_lock_ held, so callers arriving meanwhile queue on it and start no second
    // thread.
    masters_loaded_.WaitForever();
  }
  return Common::Error();
}

std::unique_ptr<BaseBrowser::Iterator> SambaBrowserImpl::CreateWorkgroupIterator(
    Common::Error& error) {
  error = EnsureMastersLoaded();
  MutexHold tree(tree_lock_);
  return std::make_unique<MapIterator<WorkgroupMap>>(workgroups_.begin(), workgroups_.end(),
                                                     &tree_lock_);
}

BaseHolder* SambaBrowserImpl::FindWorkgroup(const WString& name) {
  EnsureMastersLoaded();
  MutexHold tree(tree_lock_);
  auto it = workgroups_.find(UpperKey(name));
  return it == workgroups_.end() ? nullptr : it->second.get();
}

Common::Error SambaBrowserImpl::EnumerateHosts(BaseHolder* record) {
  auto* workgroup = dynamic_cast<Workgroup*>(record);
  if (workgroup == nullptr) return MakeFileError(kFileOpenError, OV_PLACE("EnumerateHosts"));
  // The helper runs under the tree lock: the whole tree waits for the list.
  MutexHold tree(tree_lock_);
  bool unread = false, read = false;
  for (auto& [key, host] : workgroup->hosts) {
    MutexHold hold(host->lock);
    unread = unread || host->master_state == 1;
    read = read || host->master_state == 2;
  }
  // Hosts in states 0 and 2 end the call here. With 1 and 2 only the list of the host in state 1
  // is read. All 0 means no master is known, so the helper is asked for one below.
  if (!unread && read) return Common::Error();
  if (ReadMasterLists(this, workgroup)) return Common::Error();

  const std::string name = Common::ToUtf8(workgroup->name);
  HostLineContext context{this, false, nullptr, WString()};
  RunHelper({kQsambaMaster, name}, &AddHostIP, &context);
  std::vector<std::string> servers;
  GetNetBIOSServers(servers);
  for (const std::string& server : servers)
    RunHelper({kQsambaMaster, server, name}, &AddHostIP, &context);
  // The runs above may have turned up masters, whose lists are read now. A workgroup that still
  // has none is not an error.
  ReadMasterLists(this, workgroup);
  return Common::Error();
}

std::unique_ptr<BaseBrowser::Iterator> SambaBrowserImpl::CreateHostIterator(BaseHolder* record,
                                                                            Common::Error& error) {
  auto* workgroup = dynamic_cast<Workgroup*>(record);
  // Checked here as well so that the caller gets kFileNotFound; EnumerateHosts would answer
  // kFileOpenError for the same record.
  if (workgroup == nullptr) {
    error = MakeFileError(kFileNotFound, OV_PLACE("CreateHostIterator"));
    return nullptr;
  }
  error = EnumerateHosts(workgroup);
  if (error) return nullptr;
  MutexHold tree(tree_lock_);
  return std::make_unique<MapIterator<HostMap>>(workgroup->hosts.begin(), workgroup->hosts.end(),
                                                &tree_lock_);
}

Common::Error SambaBrowserImpl::EnumerateShares(BaseHolder* record) {
  auto* host = dynamic_cast<Host*>(record);
  if (host == nullptr) return MakeFileError(kFileOpenError, OV_PLACE("EnumerateShares"));
  {
    MutexHold hold(host->lock);
    // At an age of exactly 300 seconds the list is still used, at 301 it is read again;
    // shares_stale forces that at any age.
    if (!host->shares_stale && Now() - host->last_share_listing <= kShareListLifetime)
      return Common::Error();
  }
  // Resolved without the host's lock held: its line handlers take the tree lock.
  Common::Error resolve_error;
  if (!ResolveHostIP(host, resolve_error)) return resolve_error;

  std::vector<std::optional<Credentials>> refused;
  // Each round tries the listing with the credentials CredentialsForHost gives, or without any.
  // Only an access-denied status leads to another round, and only if AskForNewCredentials returns
  // no error.
  for (;;) {
    int status;
    std::optional<Credentials> tried;
    {
      MutexHold hold(host->lock);
      const std::string name = Common::ToUtf8(host->alias.empty() ? host->name : host->alias);
      std::vector<std::string> words{kQsambaShares, host->address, name};
      Credentials credentials;
      if (CredentialsForHost(host, credentials)) {
        words.push_back(Common::ToUtf8(credentials.user));
        words.push_back(Common::ToUtf8(credentials.password));
        tried = credentials;
      }
      status = RunHelper(words, &AddShare, host);
      if (status == kQsambaSuccess) {
        host->shares_stale = false;
        host->last_share_listing = Now();
        return Common::Error();
      }
    }
    if (status == kQsambaOutOfMemory)
      return MakeRemoteOutOfMemoryError(OV_PLACE("EnumerateShares"));
    if (status != kQsambaAccessDenied)
      return MakeDriveNotReadyError(status, true, OV_PLACE("EnumerateShares"));
    // Asked after the block above has released the host's lock, so this function does not block
    // the host while an answer is awaited.
    Common::Error asked = AskForNewCredentials(host, WString(), tried, refused);
    if (asked) return asked;
  }
}

std::unique_ptr<BaseBrowser::Iterator> SambaBrowserImpl::CreateShareIterator(BaseHolder* record,
                                                                             Common::Error& error) {
  auto* host = dynamic_cast<Host*>(record);
  if (host == nullptr) {
    error = MakeFileError(kFileNotFound, OV_PLACE("CreateShareIterator"));
    return nullptr;
  }
  error = EnumerateShares(host);
  if (error) return nullptr;
  MutexHold hold(host->lock);
  return std::make_unique<FilteredMapIterator<ShareMap, CheckedSharesFilter>>(
      host->shares.begin(), host->shares.end(), &host->lock);
}

std::unique_ptr<BaseBrowser::Iterator> SambaBrowserImpl::CreateIteratorByHolder(
    BaseHolder* record, Common::Error& error) {
  error = Common::Error();
  if (auto* workgroup = dynamic_cast<Workgroup*>(record)) {
    MutexHold tree(tree_lock_);
    return std::make_unique<MapIterator<WorkgroupMap>>(workgroups_.find(UpperKey(workgroup->name)),
                                                       workgroups_.end(), &tree_lock_);
  }
  if (auto* host = dynamic_cast<Host*>(record)) {
    Workgroup* workgroup;
    {
      MutexHold hold(host->lock);
      workgroup = host->workgroup;
    }
    // A host without a workgroup falls through to the kFileNotFound at the end, as there is no
    // host map to walk.
    if (workgroup != nullptr) {
      MutexHold tree(tree_lock_);
      return std::make_unique<MapIterator<HostMap>>(workgroup->hosts.find(UpperKey(host->name)),
                                                    workgroup->hosts.end(), &tree_lock_);
    }
  }
  if (auto* share = dynamic_cast<Share*>(record)) {
    Host* host = share->host;
    MutexHold hold(host->lock);
    // If the share's own checked flag is false, the filter skips it at once and the cursor starts
    // at the next checked one.
    return std::make_unique<FilteredMapIterator<ShareMap, CheckedSharesFilter>>(
        host->shares.find(UpperKey(share->name)), host->shares.end(), &host->lock);
  }
  error = MakeFileError(kFileNotFound, OV_PLACE("CreateIteratorByHolder"));
  return nullptr;
}

BaseHolder* SambaBrowserImpl::FindShare(BaseHolder* record, const WString& name,
                                        Common::Error& error) {
  auto* host = dynamic_cast<Host*>(record);
  if (host == nullptr || name.empty()) {
    error = MakeFileError(kFileNotFound, OV_PLACE("FindShare"));
    return nullptr;
  }
  error = Common::Error();
  const WString key = UpperKey(name);
  MutexHold hold(host->lock);
  auto it = host->shares.find(key);
  if (it == host->shares.end()) {
    // The caller gets a record even for a share that no listing showed. Its address stays valid,
    // as map nodes do not move when others are added.
    Share& share = host->shares[key];
    share.name = name;
    share.host = host;
    share.checked = false;  // named by the caller, not listed: hidden from cursors
    return &share;
  }
  return &it->second;
}

}  // namespace LinuxEx
