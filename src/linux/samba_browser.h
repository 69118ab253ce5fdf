// The SMB browser: the network neighbourhood as a tree of workgroups, their
// hosts and the hosts' shares, filled from the lines of the SMB helper program
// and kept for the life of the process. Callers see records only as
// BaseHolder pointers, which the browser owns and never frees before the end.
//
// The one process-wide browser (GetSambaBrowser) also serves the NetBIOS
// fallback of the network layer's name lookup (ResolveNetBIOSName).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/wstring.h"

namespace LinuxEx {

// Base of every record.
class BaseHolder {
 public:
  virtual ~BaseHolder() = default;
  WString name;
};

// A user name (possibly "DOMAIN\user") and its password.
struct Credentials {
  WString user;
  WString password;
  bool operator==(const Credentials& other) const = default;
};

// Called with its argument after a new workgroup became known.
using WorkgroupsChangedCallback = void (*)(uint64_t argument);
// Asked when a host refuses the credentials: store new ones and leave `error`
// empty to try again, or set `error` to give up. `share` is empty while the
// host's shares are being listed.
using AskPasswordCallback = void (*)(Common::Error& error, BaseHolder* host, const WString& share,
                                     uint64_t argument);

class BaseBrowser {
 public:
  // A cursor over records; the records it yields belong to the browser.
  class Iterator {
   public:
    virtual BaseHolder* Get() = 0;  // null at the end
    virtual void Next() = 0;
    virtual ~Iterator() = default;
  };

  virtual std::unique_ptr<Iterator> CreateHostIterator(BaseHolder* workgroup,
                                                       Common::Error& error) = 0;
  virtual std::unique_ptr<Iterator> CreateShareIterator(BaseHolder* host, Common::Error& error) = 0;
  virtual std::unique_ptr<Iterator> CreateIteratorByHolder(BaseHolder* record,
                                                           Common::Error& error) = 0;
  virtual BaseHolder* FindShare(BaseHolder* host, const WString& share, Common::Error& error) = 0;
  virtual BaseHolder* ResolveHost(const WString& name, Common::Error& error,
                                  BaseHolder* workgroup) = 0;
  virtual Common::Error QueryShareMountPoint(BaseHolder* share, WString& mount_point) = 0;
  virtual Common::Error MountShare(BaseHolder* host, const WString& share,
                                   WString& mount_point) = 0;
  virtual Common::Error UmountShare(BaseHolder* host, const WString& share) = 0;
  // The record's name; 0x40011 for a null record.
  virtual Common::Error GetNameByHolder(BaseHolder* record, WString& name) = 0;
  virtual ~BaseBrowser() = default;
};

class SambaBrowser : public BaseBrowser {
 public:
  virtual std::unique_ptr<Iterator> CreateWorkgroupIterator(Common::Error& error) = 0;
  virtual void SetWorkgroupsChangedCallback(WorkgroupsChangedCallback callback,
                                            uint64_t argument) = 0;
  virtual void SetAskPasswordCallback(AskPasswordCallback callback, uint64_t argument) = 0;
  // False when no default user name is set.
  virtual bool GetDefaultCredentials(Credentials& out) = 0;
  // False (nothing stored) for an empty user name.
  virtual bool SetDefaultCredentials(const Credentials& credentials) = 0;
  // False for a record that is not a host, or a host without a user name.
  virtual bool GetHostCredentials(BaseHolder* host, Credentials& out) = 0;
  // False for a record that is not a host or an empty user name; a material
  // change unmounts the host's shares (false when an unmount failed).
  virtual bool SetHostCredentials(BaseHolder* host, const Credentials& credentials) = 0;
  virtual bool GetHostDescription(BaseHolder* host, WString& out) = 0;
  virtual bool GetShareDescription(BaseHolder* share, WString& out) = 0;
  // The share stored under the upper-cased name, or null; makes nothing.
  virtual BaseHolder* LookupShare(BaseHolder* host, const WString& share) = 0;
  // Empty when the record is not a share or has no mount point.
  virtual std::string GetShareMountPoint(BaseHolder* share) = 0;
  virtual BaseHolder* FindWorkgroup(const WString& name) = 0;
  virtual BaseHolder* GetHostWorkgroup(BaseHolder* host) = 0;
};

class SambaBrowserImpl;

// The process-wide browser, made on first use.
SambaBrowserImpl* GetSambaBrowser();

// The host's address as the NetBIOS name service knows it (through the
// process-wide browser, which may run the helper). True when a host record
// was found; its address may then still be empty or not IPv4. Errors are
// dropped.
bool ResolveNetBIOSName(const std::string& host, std::string& address);

// Installs the NetBIOS fallback of the network layer's name lookup: the
// answer of `browser` (null: the process-wide browser) when it is a dotted
// IPv4 address. The browser must outlive its use by the network layer.
void InstallNetBIOSResolver(SambaBrowserImpl* browser = nullptr);

}  // namespace LinuxEx
