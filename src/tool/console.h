// Where the transfer tool's console lines go: standard output for the
// version line, the parameters text, the per-file lines and progress marks,
// standard error for everything else. Tests point both at files of their own.
// Lines are 16-bit texts written as the low byte of each unit.
#pragma once

#include <cstdio>
#include <string_view>

#include "common/wstring.h"

namespace Tool {

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Writes `text` keeping the low byte of each 16-bit unit.
void WriteNarrowed(std::FILE* stream, const WString& text);
// Writes narrow text as it is.
void WriteText(std::FILE* stream, std::string_view text);
// A 16-bit text from narrow text, each byte zero-extended.
WString Widen(std::string_view text);

}  // namespace Tool
