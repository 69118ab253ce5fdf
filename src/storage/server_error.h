// What the storage client makes of the gateway's status codes: the statuses
// that the rest of the program must recognise become file and I/O errors of
// module 4, a classifier decides which errors are not worth a retry, and
// every error has a one-line text for traces.
#pragma once

#include <string>

#include "common/error.h"

namespace QStorage {

// A status known to the conversion table becomes a new module-4 error whose
// cause is the whole given error; anything else comes back unchanged.
Common::Error ConvertServerError(const Common::Error& error);

// True when a retry cannot help; looks at the outermost record only.
bool IsFinalError(const Common::Error& error);

// "Error: 0x%08x, tag: <place>" for the outermost record, at most 255 bytes.
std::string ErrorText(const Common::Error& error);

}  // namespace QStorage
