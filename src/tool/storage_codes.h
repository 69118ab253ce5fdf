// The storage's answers that the transfer tool decides by: a file the
// gateway does not hold, a file another user holds locked, a storage with no
// room left. The storage client turns some gateway statuses into file errors
// and keeps the status as their cause (a missing file is 0x40011 over
// 0x980028), and a wrapper may stand outside both, so each answer is
// looked for anywhere in an error's chain.
#pragma once

#include "common/error.h"
#include "file/file_error.h"
#include "storage/protocol_error.h"

namespace Tool {

// The gateway's statuses.
inline constexpr Common::ErrorCode kStatusFileNotFound = QStorage::kStatusFileNotFound;
inline constexpr Common::ErrorCode kStatusLockedByOther = QStorage::kStatusLockConflict;
inline constexpr Common::ErrorCode kStatusStorageFull = QStorage::kStatusDiskFull;

// The file does not exist: the storage's 0x40011 or the gateway's 0x980028.
inline bool IsFileMissing(const Common::Error& error) {
  return error.HasCode(kFileNotFound) || error.HasCode(kStatusFileNotFound);
}

// Another user holds the file locked.
inline bool IsLockedByOther(const Common::Error& error) {
  return error.HasCode(kStatusLockedByOther);
}

// The record the storage client makes of a request over the account's
// quota of files: the disk-full code over the certificate renewal it tries
// first, which failed (it keeps that in place of the gateway's status). A
// local disk that is full has no such renewal under it.
inline bool IsStorageFullOverRenewal(const Common::ErrorRecord& record) {
  return record.code == kFileDiskFull && record.cause != nullptr &&
         record.cause->code == QStorage::kErrRenewCertificate;
}

}  // namespace Tool
