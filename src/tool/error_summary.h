// One line that tells a user what went wrong, made from an error's cause
// chain: the texts of its records from the outermost to the innermost (the
// first cause), with the reason a gateway's certificate failed verification.
// Used for the lines that announce a retry or a reconnection and for the
// line after the generic failure message.
#pragma once

#include <string>

#include "common/error.h"

namespace Tool {

// The distinct, non-empty texts of the chain joined by ": ", ending with
// "."; "error 0xCODE." for a chain without texts. A record naming the local
// path it failed on has the path after its text, in parentheses. Texts are
// written as UTF-8 (MessageText), line ends become blanks.
std::string DescribeError(const Common::Error& error);

// `cause` under an outer record (0x1) whose text `what` names the thing it
// concerns (a box, a file, a folder), so the reason line says which one;
// the cause's codes stay in the chain for the exit code.
Common::Error NamingError(const WString& what, const Common::Error& cause,
                          const Common::ErrorPlace& place);

}  // namespace Tool
