/*
 * Supplies the tool's version line as a static string.
 */
#include "tool/version.h"

namespace Tool {

// Repeats kProductName and kVersion literally, so change them together.
const char* VersionLine() { return "Orvane tool version 3.1.79"; }

}  // namespace Tool
