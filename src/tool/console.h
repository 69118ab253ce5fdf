// Where the transfer tool's console lines go: standard output for the
// version line, the parameters text, the per-file lines and progress marks,
// standard error for everything else. Tests point both at files of their own.
// Every line is written as UTF-8, through the conversions below: one for
// 16-bit text (names from the storage or an archive), one for texts whose
// units hold bytes (the command line's, an error record's narrow text).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/wstring.h"

namespace Tool {

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// 16-bit text (UTF-16) as UTF-8.
std::string Utf8(const WString& text);
// A text whose units may hold bytes, one to a unit (the box path holds the
// command line's bytes so; an error record made from narrow text reads
// back so): those bytes when every unit is one and they form UTF-8, else
// the text as 16-bit text (Utf8).
std::string MessageText(const WString& text);
// Writes 16-bit text as UTF-8 (Utf8).
void WriteUtf8(std::FILE* stream, const WString& text);
// Writes narrow text as it is, and flushes it. A write that fails with
// EPIPE (the stream's reader has gone) asks for the run's cancel
// (ConsoleGone).
void WriteText(std::FILE* stream, std::string_view text);
// A 16-bit text from narrow text, each byte zero-extended.
WString Widen(std::string_view text);

}  // namespace Tool
