// Errors of the image builders that name the file or path they concern, so
// that a refusal among thousands of files says which one it was: the fixed
// message of a module-4 code with a wide "path" parameter and, where a
// message alone does not tell, a narrow "check" parameter naming the rule.
#pragma once

#include <string_view>

#include "common/error.h"

Common::Error MakeNamedFileError(Common::ErrorCode code, const Common::ErrorPlace& place,
                                 std::u16string_view path, const char* check = nullptr);
// As above for a path in UTF-8 (a local file).
Common::Error MakeNamedFileError(Common::ErrorCode code, const Common::ErrorPlace& place,
                                 std::string_view path, const char* check = nullptr);
