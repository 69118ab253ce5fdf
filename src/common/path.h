// Path joining with normalisation, the path of the program file, the text
// form of an error place.
#pragma once

#include <string>

#include "common/error.h"
#include "common/wstring.h"

// Joins `other` to `path` ("/" restarts, "." skipped, ".." drops a component).
void AppendPath(std::string& path, const std::string& other);

namespace Common {

std::string GetModulePath();
WString GetModulePathW();
// "0x<id>[, file:line][, function]".
std::string FormatErrorPlace(const ErrorPlace& place);

}  // namespace Common
