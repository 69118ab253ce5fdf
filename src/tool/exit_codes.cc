#include "tool/exit_codes.h"

#include "network/tls/ssl_error.h"
#include "tool/storage_codes.h"

namespace Tool {
namespace {

struct ExitRule {
  Common::ErrorCode error;
  int code;
  const char* message;
};

// In the order in which the codes are looked for.
constexpr ExitRule kRules[] = {
    {kStatusLockedByOther, 5,
     "\nThe user files are currently locked (probably because of an ongoing backup). Try again "
     "in 10-20 minutes.\n"},
    {0x98041A, 6,
     "\nThe user's account already has backups with the same name as in Orvane. These backups "
     "will be skipped.\n"},
    // The storage's own "full" (an upload over the account's quota) comes
    // with the disk-full code the storage client makes of it; it is not
    // the local disk.
    {kStatusStorageFull, 7,
     "\nNot enough space in the online storage for this backup: the account's storage quota "
     "is used up.\n"},
    {0x40004, 7, "\nNot enough disk space for Vessadra.\n"},
    {0x2030010, 10,
     "\nThe certificate is invalid. It might be expired or issued for another data center.\n"},
    {0x303F0, 11, "\nThe certificate is malformed.\n"},
    {0x4000D, 12, "\nThe backup is corrupted.\n"},
    {0x4000E, 13,
     "\nThis is not an orvane backup. An orvane backup must be created with the Orvane option "
     "enabled.\n"},
    {0x4000F, 14, "\nThe operation was canceled.\n"},
};

// The storage's "full" that the storage client turned into the disk-full
// code: the gateway's status in the chain, or the disk-full code right over
// the certificate renewal the client tries first (a request over the quota
// of files).
bool StorageIsFull(const Common::Error& error) {
  if (error.HasCode(kStatusStorageFull)) return true;
  for (const Common::ErrorRecord* r = error.Record(); r != nullptr; r = r->cause)
    if (IsStorageFullOverRenewal(*r)) return true;
  return false;
}

constexpr const char* kOtherMessage =
    "\nFailed to perform the operation. For the details, check the log files.\n";

}  // namespace

// The TLS alerts by which the gateway refuses this client's certificate:
// bad, unsupported, revoked, expired and unknown certificate, unknown
// authority, certificate required. Such a refusal is the certificate's
// fault as much as a renewal that failed (0x2030010) and takes its code.
bool GatewayRefusedTheCertificate(const Common::Error& error) {
  for (const Common::ErrorRecord* r = error.Record(); r != nullptr; r = r->cause) {
    switch (Network::ReceivedTlsAlert(*r).value_or(0)) {
      case 42:
      case 43:
      case 44:
      case 45:
      case 46:
      case 48:
      case 116:
        return true;
      default:
        break;
    }
  }
  return false;
}

ExitOutcome ExitOutcomeFor(const Common::Error& error) {
  switch (error.Code()) {
    case kErrBoxMayBeMixed:
      return {kExitBoxMayBeMixed,
              "\nThe box may now hold members of two uploads of the backup, so it may hold no "
              "whole backup of it. Upload the backup into the box again to make it whole.\n"};
    case kErrCommitRecordStands:
      return {kExitBoxMayBeMixed,
              "\nThe backup may hold members of two uploads: the record of an upload's commit "
              "into the box stands, and that commit may not have ended. Upload the backup into "
              "the box again to make it whole.\n"};
    case kErrArchiveIncomplete:
      return {kExitBoxMayBeMixed,
              "\nThe box holds an archive without its image or its journal, so it holds no "
              "whole backup of it. Upload the backup into the box again to make it whole.\n"};
    case kErrCertificateSubject:
      return {kExitCertificateMalformed, "\nThe certificate is malformed.\n"};
    case kErrCommitRecordUnknown:
      return {kExitOtherError,
              "\nThe backup was made available, but whether the record of its commit still "
              "stands could not be learned: downloads of it may be refused until it is uploaded "
              "into the box again.\n"};
    case kErrCommitRecordLeft:
      return {kExitCommitRecordLeft,
              "\nThe backup was made available, but the record of its commit could not be "
              "removed from the storage: downloads of it are refused until it is uploaded into "
              "the box again.\n"};
    default:
      break;
  }
  for (const ExitRule& rule : kRules) {
    const bool found = rule.error == kStatusStorageFull ? StorageIsFull(error)
                       : rule.code == 10
                           ? error.HasCode(rule.error) || GatewayRefusedTheCertificate(error)
                           : error.HasCode(rule.error);
    if (found) return {rule.code, rule.message};
  }
  return {kExitOtherError, kOtherMessage};
}

}  // namespace Tool
