/*
 * Turns 16-bit and byte-holding texts into UTF-8 and writes them through one flushing writer,
 * which turns a vanished reader into a cancel.
 */
#include "tool/console.h"

#include <unicode/utf8.h>

#include <cerrno>
#include <string>

#include "common/text_conversion.h"
#include "tool/cancellation.h"

namespace Tool {

std::string Utf8(const WString& text) {
  return Common::ToUtf8(text);
}

std::string MessageText(const WString& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t unit : text) {
    if (unit > 0xFF) return Utf8(text);
    bytes.push_back(static_cast<char>(unit));
  }
  const int32_t length = static_cast<int32_t>(bytes.size());
  const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    // Units C3 A9 pass as one character; a lone E9 is ill-formed, makes c negative and is
    // converted to C3 A9 instead.
    U8_NEXT(raw, at, length, c);
    if (c < 0) return Utf8(text);
  }
  return bytes;
}

void WriteUtf8(std::FILE* stream, const WString& text) {
  WriteText(stream, Utf8(text));
}

void WriteText(std::FILE* stream, std::string_view text) {
  // Cleared so that an EPIPE left by an earlier call is not taken for this write's.
  errno = 0;
  bool failed = !text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size();
  // The flush stands first so that it runs even after a short write.
  failed = std::fflush(stream) != 0 || failed;
  // The reader of the console has gone ("| head -1"): the user is gone
  // with it, as at Ctrl-C.
  if (failed && errno == EPIPE) ConsoleGone();
  if (failed) std::clearerr(stream);
}

WString Widen(std::string_view text) {
  WString wide;
  wide.reserve(text.size());
  // Without the unsigned step, a signed char E9 would widen to FFE9.
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace Tool
