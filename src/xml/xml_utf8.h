// The UTF-8 and UTF-16 steps the XML reader and writers share: the strict
// decoder of text runs, code points into either form, and walking UTF-16
// text by characters with surrogate pairs joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/wstring.h"

namespace xml_utf8 {

// Decodes `bytes[0, size)` and appends it to `out`. Only the well-formed
// sequences of the Unicode standard pass, and U+FFFE and U+FFFF are refused.
// On failure returns false with `bad_offset` at the first byte of the
// offending sequence (`out` then holds the characters before it).
bool DecodeRun(const unsigned char* bytes, size_t size, WString& out, size_t& bad_offset);

// Appends `code_point` (at most 0x10FFFF) as one unit or a surrogate pair.
void AppendUtf16(WString& out, uint32_t code_point);

// Appends `code_point` (at most 0x10FFFF) in one to four bytes.
void AppendUtf8(std::string& out, uint32_t code_point);

// One character of UTF-16 text: a joined surrogate pair, a single unit, or
// a lone surrogate (`lone` set, `code_point` the unit).
struct Char {
  uint32_t code_point;
  bool lone;
};

// The character at `index`, which is moved past it.
Char Next(const WString& text, size_t& index);

}  // namespace xml_utf8
