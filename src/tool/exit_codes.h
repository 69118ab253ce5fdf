// How a failure of a run becomes the tool's exit code and the one message it
// prints on standard error.
#pragma once

#include "common/error.h"

namespace Tool {

inline constexpr int kExitSuccess = 0;
// No room left: on the local disk, or in the account's storage.
inline constexpr int kExitNoSpace = 7;
inline constexpr int kExitOtherError = 8;
inline constexpr int kExitStdException = 9;
inline constexpr int kExitCertificateMalformed = 11;
// The box may hold members of two uploads: an upload's commit into it could
// not be put back or carried through, or did not end; or a download found an
// archive of the box without its image or its journal.
inline constexpr int kExitBoxMayBeMixed = 15;
// The upload made the backup available whole, but the record of its commit
// stands: downloads of it are refused until its next upload.
inline constexpr int kExitCommitRecordLeft = 16;

// The errors (module 0) below decide the exit code when they are the
// outermost record, whatever their causes hold: a cause is only how they
// came about. Their texts name the box and what is known of it.
//
// The upload's commit left the box holding members of two uploads, or may
// have: what it may hold and where its previous members are kept.
inline constexpr Common::ErrorCode kErrBoxMayBeMixed = 0x2;
// The upload's commit made the box whole, but its record could not be
// removed.
inline constexpr Common::ErrorCode kErrCommitRecordLeft = 0x3;
// A download: the record of an upload's commit of the archive into the box
// stands, so that commit may not have ended.
inline constexpr Common::ErrorCode kErrCommitRecordStands = 0x4;
// The upload's commit made the box whole, but whether its record still
// stands could not be learned (exit code 8, with a message of its own).
inline constexpr Common::ErrorCode kErrCommitRecordUnknown = 0x5;
// A download: an archive of the box lacks its image or its journal, so the
// box holds no whole backup of it.
inline constexpr Common::ErrorCode kErrArchiveIncomplete = 0x6;
// The client certificate's subject names no client: no common name, or a
// brand that is no number from 1 to 9999 (exit code 11, as a certificate
// that cannot be read; the storage client's 0x4000E for it would say "not
// an orvane backup").
inline constexpr Common::ErrorCode kErrCertificateSubject = 0x7;

struct ExitOutcome {
  int code;
  const char* message;  // starts and ends with a line feed
};

// An outermost kErrBoxMayBeMixed, kErrCommitRecordStands or
// kErrArchiveIncomplete gives 15, an outermost kErrCertificateSubject 11, an outermost kErrCommitRecordLeft 16, an
// outermost kErrCommitRecordUnknown 8 with its own message; otherwise looks for the codes
// of the table in their order, each through the whole chain from the
// outermost record; the first found decides; else 8. A TLS alert by which
// the gateway refused the client's certificate counts as 0x2030010 (10).
ExitOutcome ExitOutcomeFor(const Common::Error& error);

// Whether the chain holds a TLS alert by which the gateway refused this
// client's certificate (bad, unsupported, revoked, expired or unknown
// certificate, unknown authority, certificate required).
bool GatewayRefusedTheCertificate(const Common::Error& error);

}  // namespace Tool
