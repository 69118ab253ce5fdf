// Text conversion between the program's UTF-16 strings and narrow text.
//
// The UTF-8 codec is the program's own and deliberately carries unpaired
// surrogates through as three-byte sequences, so no text is ever lost between
// the two forms. Code page 850 and case mapping go through ICU.
#pragma once

#include <cstddef>
#include <string>

#include "common/wstring.h"

namespace Common {

inline constexpr size_t kNoLimit = static_cast<size_t>(-1);

// UTF-8 of `text` up to `count` units or the first zero unit. Always true.
bool WideToUtf8(std::string& out, const char16_t* text, size_t count = kNoLimit);
// Decodes up to `count` bytes or the first zero byte; false when the input held
// an invalid or over-long sequence (the output is complete all the same).
bool Utf8ToWide(WString& out, const char* bytes, size_t count = kNoLimit);
// Code page 850.
bool WideToOem(std::string& out, const char16_t* text, size_t count = kNoLimit);
bool OemToWide(WString& out, const char* bytes, size_t length = kNoLimit);
// Full Unicode case mapping with ICU's default locale; false leaves it unchanged.
bool ToUpperWide(WString& text);
bool ToLowerWide(WString& text);
// The environment variable's value; empty when unset or not valid UTF-8.
WString GetEnvWide(const char16_t* name);

// Convenience forms.
inline std::string ToUtf8(const WString& text) {
  std::string out;
  WideToUtf8(out, text.data(), text.size());
  return out;
}
inline WString FromUtf8(const std::string& text) {
  WString out;
  Utf8ToWide(out, text.data(), text.size());
  return out;
}

}  // namespace Common
