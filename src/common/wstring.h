// The program's wide string: 16-bit UTF-16 code units, for user-visible text
// and file names. Protocol and file-system text stays narrow (std::string).
#pragma once

#include <string>

using WString = std::u16string;
