// The file and I/O error codes (module 4) with their fixed messages.
//
// Every part of the program that does I/O raises these codes, and each site
// passes the message of the table below, so a code always reads the same.
#pragma once

#include "common/error.h"

enum FileErrorCode : Common::ErrorCode {
  kFileReadError = 0x40001,
  kFileEndOfFile = 0x40002,
  kFileWriteError = 0x40003,
  kFileDiskFull = 0x40004,
  kFileSeekError = 0x40005,
  kFileNoMemory = 0x40006,
  kFileOpenError = 0x40007,
  kFileDeleteError = 0x40008,
  kFileRenameError = 0x40009,
  kFileCreateError = 0x4000A,
  kFileDriveNotReady = 0x4000B,
  kFileReadOnly = 0x4000C,
  kFileCorrupted = 0x4000D,
  kFileNotSupported = 0x4000E,
  kFileCanceled = 0x4000F,
  kFileDeviceBusy = 0x40010,
  kFileNotFound = 0x40011,
  kFileNotLastVolume = 0x40012,
  kFileAlreadyExists = 0x40013,
  kFileAccessDenied = 0x40014,
  kFileNetworkDisconnected = 0x40015,
  kFileLockFailed = 0x40017,
  kFileBackupError = 0x40019,
  kFileRecoverError = 0x4001A,
  kFileQuotaViolated = 0x4001D,
  kFileInvalidUsage = 0x4001F,
  kFileSecurityError = 0x40023,
};

// The fixed message of a module-4 code; null for a number the module does not use.
const char16_t* FileErrorMessage(Common::ErrorCode code);

// The error `code` with its fixed message (through Common::MessageText).
Common::Error MakeFileError(Common::ErrorCode code, const Common::ErrorPlace& place);

// 0x4000D "The file is corrupted." with a "reason" parameter naming the check
// that failed, so that a log tells a bad checksum from a record cut short.
Common::Error MakeCorruptedError(const Common::ErrorPlace& place, const char* reason);
