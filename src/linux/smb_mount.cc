// Mounting SMB shares on private temporary directories through the helper's
// "mount", counting the mounts held, and unmounting.
#include "linux/smb_mount.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "linux/qsamba_error.h"
#include "linux/samba_browser_impl.h"
#include "linux/system_probes.h"

namespace LinuxEx {
namespace {

using Host = SambaBrowserImpl::HostInfo;
using Share = SambaBrowserImpl::ShareInfo;

constexpr unsigned kUmountBoth = kUmountForce | kUmountRetryBusy;

// Mount points are handed out byte by byte.
WString WidenPath(const std::string& path) {
  WString out;
  out.reserve(path.size());
  for (unsigned char c : path) out.push_back(c);
  return out;
}

// A host lock that can be let go around the ask-password callback.
class HostLock {
 public:
  explicit HostLock(Host* host) : mutex_(host->lock) { Lock(); }
  ~HostLock() {
    if (held_) mutex_.Unlock();
  }
  void Lock() {
    mutex_.Lock();
    held_ = true;
  }
  void Unlock() {
    mutex_.Unlock();
    held_ = false;
  }

 private:
  Mutex& mutex_;
  bool held_ = false;
};

}  // namespace

Common::Error MakeMountError(const WString& share_name, const Common::Error& cause) {
  const WString message =
      WString(Common::MessageText(u"Failed to mount the SMB share.")) + u" '" + share_name + u"'.";
  Common::Error error(kErrSmbMount, message.c_str(), OV_PLACE("MountShare"));
  if (cause) error.SetCause(cause);
  return error;
}

Common::Error SmbMakeMountPoint(std::string& path) {
  if (MakeTempMountDir(path)) return Common::Error();
  const int saved = errno;
  Common::Error error = MakeFileError(kFileOpenError, OV_PLACE("SmbMakeMountPoint"));
  error.AddPosixError(saved);
  return error;
}

Common::Error EnsureShareMountPointExists(Share* share) {
  if (share->mount_point.empty())
    return MakeFileError(kFileOpenError, OV_PLACE("EnsureShareMountPointExists"));
  if (IsPrivateDirectory(share->mount_point)) return Common::Error();
  // Whatever now stands at the kept path (a symbolic link, a directory of
  // another user or with other rights, nothing) may have been put there by
  // someone else to redirect the mount: it is left alone and a fresh private
  // directory takes its place in the record.
  std::string fresh;
  if (MakeTempMountDir(fresh)) {
    share->mount_point = fresh;
    return Common::Error();
  }
  const int saved = errno;
  Common::Error error = MakeFileError(kFileCreateError, OV_PLACE("EnsureShareMountPointExists"));
  error.AddPosixError(saved);
  return error;
}

void SambaBrowserImpl::CheckShareMountPoint(ShareInfo* share) {
  if (!share->mounted) return;
  struct stat st;
  if (lstat(share->mount_point.c_str(), &st) == 0) {
    // A mount removed behind the browser's back (or a link put in its
    // place) is as stale as one whose server is gone.
    if (IsMountedOn(share->mount_point, st)) return;
  } else {
    const int failure = errno;
    if (!IsNetworkFailureErrno(static_cast<unsigned>(failure)) && failure != ENXIO) return;
  }
  UmountWithRetries(share->mount_point, kUmountBoth);
  share->mounted = false;
  share->host->address.clear();  // resolve the host anew
}

bool SambaBrowserImpl::UnmountShareRecord(ShareInfo* share) {
  if (!share->mounted) return true;
  if (!UmountWithRetries(share->mount_point, kUmountBoth)) return false;
  rmdir(share->mount_point.c_str());
  share->mounted = false;
  share->mount_point.clear();
  return true;
}

bool SambaBrowserImpl::UnmountAllShares(HostInfo* host) {
  MutexHold hold(host->lock);
  bool all = true;
  for (auto& [key, share] : host->shares)
    if (share.mounted && !UnmountShareRecord(&share)) all = false;
  return all;
}

void SambaBrowserImpl::RemoveIdleMountPoints(HostInfo* host) {
  MutexHold hold(host->lock);
  for (auto& [key, share] : host->shares) {
    if (share.mounted || share.mount_point.empty()) continue;
    rmdir(share.mount_point.c_str());
    share.mount_point.clear();
  }
}

Common::Error SambaBrowserImpl::MountShare(BaseHolder* record, const WString& share_name,
                                           WString& mount_point) {
  auto* host = dynamic_cast<Host*>(record);
  if (host == nullptr || share_name.empty())
    return MakeMountError(share_name, MakeFileError(kFileOpenError, OV_PLACE("MountShare")));
  const WString key = UpperKey(share_name);

  // A share still mounted only counts one more mount.
  auto take_mounted = [&](Share* share) {
    ++share->mount_count;
    mount_point = WidenPath(share->mount_point);
  };
  {
    MutexHold hold(host->lock);
    auto it = host->shares.find(key);
    if (it != host->shares.end()) {
      CheckShareMountPoint(&it->second);
      if (it->second.mounted) {
        take_mounted(&it->second);
        return Common::Error();
      }
    }
  }
  // Resolved without the host's lock held: its line handlers take the tree lock.
  Common::Error resolve_error;
  if (!ResolveHostIP(host, resolve_error)) return MakeMountError(share_name, resolve_error);

  HostLock lock(host);
  auto it = host->shares.find(key);
  Share* share = it != host->shares.end() ? &it->second : nullptr;
  if (share != nullptr && share->mounted) {  // mounted by another thread meanwhile
    take_mounted(share);
    return Common::Error();
  }
  std::string path;
  bool remove_path = false;
  if (share != nullptr) {
    if (share->mount_point.empty()) {
      Common::Error made = SmbMakeMountPoint(share->mount_point);
      if (made) return MakeMountError(share_name, made);
    }
    Common::Error exists = EnsureShareMountPointExists(share);
    if (exists) return MakeMountError(share_name, exists);
    path = share->mount_point;
  } else {
    Common::Error made = SmbMakeMountPoint(path);
    if (made) return MakeMountError(share_name, made);
    remove_path = true;
  }
  const std::string host_name = Common::ToUtf8(host->alias.empty() ? host->name : host->alias);
  const std::string helper_share = Common::ToUtf8(share != nullptr ? share->name : share_name);

  Common::Error result;
  std::vector<std::optional<Credentials>> refused;
  for (;;) {
    std::vector<std::string> words{kQsambaMount, host->address, host_name, helper_share, path};
    std::optional<Credentials> tried;
    Credentials credentials;
    if (CredentialsForHost(host, credentials)) {
      words.push_back(Common::ToUtf8(credentials.user));
      words.push_back(Common::ToUtf8(credentials.password));
      tried = credentials;
    }
    const int status = RunHelper(words, nullptr, nullptr);
    if (status == kQsambaSuccess) {
      if (share == nullptr) {
        share = &host->shares[key];
        share->name = share_name;
        share->host = host;
        remove_path = false;
      }
      share->mounted = true;
      share->mount_point = path;
      ++share->mount_count;
      share->checked = true;
      mount_point = WidenPath(path);
      break;
    }
    if (status == kQsambaOutOfMemory) {
      result = MakeMountError(share_name, MakeRemoteOutOfMemoryError(OV_PLACE("MountShare")));
      break;
    }
    if (status != kQsambaAccessDenied) {
      result =
          MakeMountError(share_name, MakeDriveNotReadyError(status, false, OV_PLACE("MountShare")));
      break;
    }
    lock.Unlock();
    Common::Error asked = AskForNewCredentials(host, share_name, tried, refused);
    if (asked) {
      result = MakeMountError(share_name, asked);
      break;
    }
    lock.Lock();
  }
  if (remove_path) rmdir(path.c_str());
  return result;
}

Common::Error SambaBrowserImpl::UmountShare(BaseHolder* record, const WString& share_name) {
  auto* host = dynamic_cast<Host*>(record);
  if (host == nullptr || share_name.empty())
    return MakeFileError(kFileNotFound, OV_PLACE("UmountShare"));
  MutexHold hold(host->lock);
  auto it = host->shares.find(UpperKey(share_name));
  if (it == host->shares.end()) return MakeFileError(kFileNotFound, OV_PLACE("UmountShare"));
  Share& share = it->second;
  if (share.mount_count >= 2) {
    --share.mount_count;
    return Common::Error();
  }
  share.mount_count = 0;
  if (!share.mounted) return Common::Error();
  // A share that could not be unmounted is still mounted and stays known as
  // such, so that the teardown tries again and a new mount reuses it.
  if (!UmountWithRetries(share.mount_point, kUmountBoth))
    return MakeFileError(kFileNotFound, OV_PLACE("UmountShare"));
  share.mounted = false;
  return Common::Error();
}

Common::Error SambaBrowserImpl::QueryShareMountPoint(BaseHolder* record, WString& mount_point) {
  auto* share = dynamic_cast<Share*>(record);
  if (share == nullptr) return MakeFileError(kFileOpenError, OV_PLACE("QueryShareMountPoint"));
  MutexHold hold(share->host->lock);
  if (share->mount_point.empty()) {
    Common::Error made = SmbMakeMountPoint(share->mount_point);
    if (made) return made;
  }
  mount_point = WidenPath(share->mount_point);
  return Common::Error();
}

}  // namespace LinuxEx
