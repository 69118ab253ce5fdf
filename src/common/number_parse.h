// Unsigned 64-bit number parsing with the program's conventions: blanks around
// the number, and in radix 10 a trailing "h"/"H" or a "0x" prefix switch to
// hexadecimal. False on empty text, stray characters or overflow.
#pragma once

#include <cstdint>

namespace Common {

bool StringToUInt64(uint64_t& out, const char* text, unsigned radix);
bool WideStringToUInt64(uint64_t& out, const char16_t* text, unsigned radix);

}  // namespace Common
