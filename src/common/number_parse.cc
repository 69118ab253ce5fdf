// Unsigned 64-bit number parsing with the program's conventions.
#include "common/number_parse.h"

#include <cstring>
#include <string>

namespace Common {
namespace {

// One walk over the units of either width, up to the terminating zero.
template <typename Char>
bool ParseUInt64(uint64_t& out, const Char* text, unsigned radix) {
  if (text == nullptr) return false;
  const size_t length = std::char_traits<Char>::length(text);
  // Radix 10 reads decimal or, with an "h" suffix or a "0x" prefix, hex.
  const bool dec_or_hex = radix == 10;
  if (dec_or_hex) {
    if (length == 0) return false;
    size_t last = length;
    while (last > 1 && text[last - 1] == ' ') --last;
    if (last > 1 && (text[last - 1] == 'h' || text[last - 1] == 'H')) radix = 16;
  }
  size_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  out = 0;
  uint64_t value = 0;
  size_t digits = 0;  // since the start, or since the "x"
  bool ended = false, suffix = false, prefix = false;
  for (; i < length; ++i) {
    const Char c = text[i];
    if (c == ' ') {
      ended = true;
      continue;
    }
    if (ended || suffix || c < '0') return false;
    if (dec_or_hex) {
      if (c == 'h' || c == 'H') {
        if (prefix) return false;
        suffix = true;
        continue;
      }
      if ((c == 'x' || c == 'X') && !prefix && digits > 0 && value == 0) {
        prefix = true;
        radix = 16;
        digits = 0;
        continue;
      }
    }
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return false;
    }
    if (digit >= radix) return false;
    if (value > (UINT64_MAX - digit) / radix) return false;
    value = value * radix + digit;
    ++digits;
  }
  if (digits == 0) return false;
  out = value;
  return true;
}

}  // namespace

bool StringToUInt64(uint64_t& out, const char* text, unsigned radix) {
  return ParseUInt64(out, text, radix);
}

bool WideStringToUInt64(uint64_t& out, const char16_t* text, unsigned radix) {
  return ParseUInt64(out, text, radix);
}

}  // namespace Common
