// How a failure of a run becomes the tool's exit code and the one message it
// prints on standard error.
#pragma once

#include "common/error.h"

namespace Tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitOtherError = 8;
inline constexpr int kExitStdException = 9;

struct ExitOutcome {
  int code;
  const char* message;  // starts and ends with a line feed
};

// Looks for the codes of the table in their order, each through the whole
// chain from the outermost record; the first found decides; else 8.
ExitOutcome ExitOutcomeFor(const Common::Error& error);

}  // namespace Tool
