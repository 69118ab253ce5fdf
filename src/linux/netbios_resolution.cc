// NetBIOS name resolution through the SMB helper: the name servers of the
// machine, then the helper on its own, then the master that listed the host,
// then the host's own status. Every answer lands in the browser's records.
#include <atomic>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "linux/qsamba_error.h"
#include "linux/samba_browser_impl.h"
#include "linux/samba_line_handlers.h"
#include "network/netbios_resolver.h"

namespace LinuxEx {
namespace {

// Takes the record's own lock for a single read. ResolveHostIP asks again after each helper run,
// since the run's line handler may have filled the address in the meantime.
bool AddressKnown(SambaBrowserImpl::HostInfo* host) {
  MutexHold hold(host->lock);
  return !host->address.empty();
}

// Null until InstallNetBIOSResolver stores a browser; until then ResolveForNetwork uses
// GetSambaBrowser(). Atomic, so a lookup may load it while another thread stores it.
std::atomic<SambaBrowserImpl*> g_network_browser{nullptr};

// The network layer's fallback: only a dotted IPv4 answer counts.
bool ResolveForNetwork(const std::string& host, std::string& address) {
  SambaBrowserImpl* browser = g_network_browser.load();
  if (browser == nullptr) browser = GetSambaBrowser();
  std::string text;
  Common::Error ignored;
  // ResolveHostAddress also succeeds for a record whose address is still empty, so the IPv4 check
  // rejects that case as well as IPv6 text. The caller's `address` changes only on success.
  if (!browser->ResolveHostAddress(host, text, ignored) || !IsDottedIPv4(text)) return false;
  address = text;
  return true;
}

}  // namespace

// With two words, `first` is the server to ask and `second` the name wanted; with one, `first` is
// the name itself. The result is the record the line handler left in `slot`, null when it left
// none, and it can be non-null even after a failed status.
SambaBrowserImpl::HostInfo* SambaBrowserImpl::RunResolve(const std::string& first,
                                                         const std::string* second) {
  HostInfo* slot = nullptr;
  HostLineContext context{this, true, &slot, WString()};
  std::vector<std::string> words{kQsambaResolve, first};
  if (second != nullptr) words.push_back(*second);
  const int status = RunHelper(words, &AddHostIP, &context);
  if (status != kQsambaSuccess || slot == nullptr) return slot;

  // The answer may name another host than the one asked for. The record of the asked name in the
  // same workgroup is then preferred, and `slot` is the fallback when there is none.
  const WString asked = UpperKey(Common::FromUtf8(second != nullptr ? *second : first));
  if (asked == slot->name) return slot;
  WorkgroupInfo* workgroup;
  {
    // The workgroup pointer is copied out and the host's lock released before tree_lock_ is taken,
    // so this method does not hold both at once.
    MutexHold hold(slot->lock);
    workgroup = slot->workgroup;
  }
  if (workgroup != nullptr) {
    MutexHold tree(tree_lock_);
    auto it = workgroup->hosts.find(asked);
    if (it != workgroup->hosts.end()) return it->second.get();
  }
  return slot;
}

// Goes from cheap to costly: the given workgroup's hosts, the cache, each name server, the helper
// without a server, then a "status" run. A non-null result does not mean success: a record can
// come back together with an error, so callers check both.
BaseHolder* SambaBrowserImpl::ResolveHost(const WString& name, Common::Error& error,
                                          BaseHolder* workgroup_record) {
  error = Common::Error();
  const WString key = UpperKey(name);
  const std::string helper_name = Common::ToUtf8(key);
  auto* workgroup = dynamic_cast<WorkgroupInfo*>(workgroup_record);

  HostInfo* cached;
  {
    MutexHold tree(tree_lock_);
    if (workgroup != nullptr) {
      auto it = workgroup->hosts.find(key);
      if (it != workgroup->hosts.end()) return it->second.get();
    }
    cached = LookupHostCache(key);
  }
  if (cached != nullptr) {
    bool placeholder, has_user;
    {
      MutexHold hold(cached->lock);
      placeholder = cached->workgroup == nullptr;
      has_user = !cached->user.empty();
    }
    // A record without a workgroup stands for a host that refused access. With a stored user it is
    // worth another try through ResolveHostIP; without one, access is denied at once and no helper
    // is run.
    if (placeholder) {
      if (has_user)
        ResolveHostIP(cached, error);
      else
        error = MakeFileError(kFileAccessDenied, OV_PLACE("ResolveHost"));
    }
    return cached;
  }

  std::vector<std::string> servers;
  GetNetBIOSServers(servers);
  HostInfo* result = nullptr;
  for (const std::string& server : servers) {
    result = RunResolve(server, &helper_name);
    if (result != nullptr) return result;
  }
  result = RunResolve(helper_name, nullptr);
  if (result != nullptr) return result;

  HostInfo* slot = nullptr;
  HostLineContext context{this, true, &slot, name};
  const int status = RunHelper({kQsambaStatus, helper_name}, &AddHostIP, &context);
  result = slot;
  // A refused host still gets a record, the placeholder, to which a user can later be attached; a
  // later call then takes the cached branch above. Other failures keep whatever record the lines
  // produced, possibly null.
  if (status != kQsambaSuccess) {
    if (status == kQsambaAccessDenied) result = MakePlaceholder(key);
    error = GetQsambaError(status, key);
  }
  SetCacheEntry(key, result);
  return result;
}

bool SambaBrowserImpl::ResolveHostIP(HostInfo* host, Common::Error& error) {
  error = Common::Error();
  // Held for the whole resolution, so a second caller for the same host waits, then finds the
  // address filled in below and returns without running the helper.
  MutexHold serial(host->resolve_lock);
  std::string helper_name;
  HostInfo* master;
  {
    // Name and master are copied here so that host->lock is not held during the slow helper runs.
    MutexHold hold(host->lock);
    if (host->workgroup == nullptr && host->user.empty()) {
      error = MakeFileError(kFileAccessDenied, OV_PLACE("ResolveHostIP"));
      return false;
    }
    if (!host->address.empty()) return true;
    helper_name = Common::ToUtf8(host->name);
    master = host->listing_master;
  }

  std::vector<std::string> servers;
  GetNetBIOSServers(servers);
  for (const std::string& server : servers) {
    // The returned record is ignored because the answer may belong to a different one; only an
    // address in `host` itself ends the loop.
    RunResolve(server, &helper_name);
    if (AddressKnown(host)) break;
  }
  if (!AddressKnown(host)) RunResolve(helper_name, nullptr);
  if (!AddressKnown(host) && master != nullptr) {
    std::string master_address;
    {
      MutexHold hold(master->lock);
      master_address = master->address;
    }
    // The master that listed this host serves as the name server, but only when its own address is
    // already known; it is not resolved for this purpose.
    if (!master_address.empty()) RunResolve(master_address, &helper_name);
  }
  if (AddressKnown(host)) return true;

  HostInfo* slot = nullptr;
  HostLineContext context{this, true, &slot, WString()};
  const int status = RunHelper({kQsambaStatus, helper_name}, &AddHostIP, &context);
  if (status == kQsambaAccessDenied) {
    Credentials credentials;
    {
      MutexHold hold(host->lock);
      credentials = {host->user, host->password};
    }
    // Starts as "denied" so that a missing user or password, which skips the second run, ends in
    // the same branch as a refused one.
    int second = kQsambaAccessDenied;
    if (!credentials.user.empty() && !credentials.password.empty()) {
      second = RunHelper({kQsambaStatus, helper_name, Common::ToUtf8(credentials.user),
                          Common::ToUtf8(credentials.password)},
                         &AddHostIP, &context);
    }
    if (second == kQsambaAccessDenied) {
      MutexHold hold(host->lock);
      // Must be tested before the two clears below, which would otherwise hide that there were
      // credentials to drop.
      if (!host->user.empty() || !host->password.empty()) host->shares_stale = true;
      host->user.clear();
      host->password.clear();
      error = GetQsambaError(kQsambaAccessDenied, host->name);
    } else if (second != kQsambaSuccess) {
      error = GetQsambaError(second, host->name);
    }
  }

  if (slot != nullptr) {
    SetCacheEntry(host->name, slot);
    // The status lines led to another record than `host`. Credentials go from `host` to `slot` and
    // the address comes back, with the two locks taken in turn and never together.
    if (slot != host) {
      Credentials mine;
      {
        MutexHold hold(host->lock);
        mine = {host->user, host->password};
      }
      std::string slot_address;
      {
        MutexHold hold(slot->lock);
        // Empty credentials do not overwrite those of `slot`, and its shares become stale only
        // when the user or password really changes.
        if (!mine.user.empty() && (slot->user != mine.user || slot->password != mine.password)) {
          slot->user = mine.user;
          slot->password = mine.password;
          slot->shares_stale = true;
        }
        slot_address = slot->address;
      }
      MutexHold hold(host->lock);
      if (host->address.empty()) host->address = slot_address;
    }
  }
  return AddressKnown(host);
}

// True means that a record was found, not that its address is known: `address` may come back
// empty, as for a placeholder.
bool SambaBrowserImpl::ResolveHostAddress(const std::string& name, std::string& address,
                                          Common::Error& error) {
  BaseHolder* record = ResolveHost(Common::FromUtf8(name), error, nullptr);
  auto* host = dynamic_cast<HostInfo*>(record);
  if (host == nullptr) return false;
  MutexHold hold(host->lock);
  address = host->address;
  return true;
}

bool ResolveNetBIOSName(const std::string& host, std::string& address) {
  Common::Error ignored;
  return GetSambaBrowser()->ResolveHostAddress(host, address, ignored);
}

void InstallNetBIOSResolver(SambaBrowserImpl* browser) {
  // Stored before the callback is registered, so the first lookup through it already finds this
  // browser. The pointer is not owned and nothing here resets it, so the browser must outlive the
  // lookups.
  g_network_browser.store(browser);
  Network::SetNetBIOSResolver(&ResolveForNetwork);
}

}  // namespace LinuxEx
