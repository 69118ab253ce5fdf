// Pieces of the SMB share mounting (the browser's MountShare, UmountShare and
// QueryShareMountPoint) that stand on their own.
#pragma once

#include <string>

#include "common/error.h"
#include "common/wstring.h"
#include "linux/samba_browser_impl.h"

namespace LinuxEx {

// 0x590050 "Failed to mount the SMB share. '<share_name>'." caused by `cause`
// (none when it is empty).
Common::Error MakeMountError(const WString& share_name, const Common::Error& cause);
// A new private mount directory into `path`; 0x40007 with errno as cause.
Common::Error SmbMakeMountPoint(std::string& path);
// Makes the share's mount point exist again; 0x40007 without one, 0x4000A
// with errno as cause when it cannot be made.
Common::Error EnsureShareMountPointExists(SambaBrowserImpl::ShareInfo* share);

}  // namespace LinuxEx
