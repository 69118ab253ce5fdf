// Errors made from the SMB helper's exit statuses (module 0x59).
#pragma once

#include "common/error.h"
#include "common/wstring.h"

namespace LinuxEx {

enum SmbErrorCode : Common::ErrorCode {
  kErrSmbRemoteOutOfMemory = 0x59002F,  // "The remote host returns the 'OUT_OF_MEMORY' error."
  kErrSmbMount = 0x590050,              // "Failed to mount the SMB share. '<share>'."
  kErrSmbResolve = 0x590051,            // with the wide parameter hostName
  kErrSmbCommand = 0x590052,            // with the number parameter Status
};

// The error of a failed "status" run for `host_name`: 0x590051 (hostName) caused
// by 0x40014 for status 5, by 0x40015 then the EHOSTDOWN record for 6, by
// 0x40015 then 0x59002F for 12, and by 0x40011 for any other status.
Common::Error GetQsambaError(int status, const WString& host_name);

// 0x590052 "The qsamba command execution has failed." with Status = `status`.
Common::Error MakeQsambaStatusError(int status, const Common::ErrorPlace& place);

// 0x40015 "Network disconnected." caused by 0x59002F.
Common::Error MakeRemoteOutOfMemoryError(const Common::ErrorPlace& place);

// 0x4000B "The drive is not ready." caused by the EHOSTDOWN record for status
// 6, else (when `with_status`) by the status record.
Common::Error MakeDriveNotReadyError(int status, bool with_status, const Common::ErrorPlace& place);

}  // namespace LinuxEx
