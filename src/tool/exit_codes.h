// How a failure of a run becomes the tool's exit code and the one message it
// prints on standard error.
#pragma once

#include "common/error.h"

namespace Tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitOtherError = 8;
inline constexpr int kExitStdException = 9;
inline constexpr int kExitCertificateMalformed = 11;
// The box may hold members of two uploads: an upload's commit into it could
// not be put back or carried through, or did not end.
inline constexpr int kExitBoxMayBeMixed = 15;

// The error (module 0) of a box that may hold members of two uploads; its
// text names the box, what it may hold and where its previous members are
// kept. It decides the exit code when it is the outermost record, whatever
// its causes hold: the cause is only how the commit came to fail.
inline constexpr Common::ErrorCode kErrBoxMayBeMixed = 0x2;

struct ExitOutcome {
  int code;
  const char* message;  // starts and ends with a line feed
};

// An outermost kErrBoxMayBeMixed gives 15; otherwise looks for the codes
// of the table in their order, each through the whole chain from the
// outermost record; the first found decides; else 8.
ExitOutcome ExitOutcomeFor(const Common::Error& error);

}  // namespace Tool
