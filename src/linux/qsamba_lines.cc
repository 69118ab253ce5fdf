// Line cutting, unescaping and the line grammar of the SMB helper's output.
#include "linux/qsamba_lines.h"

#include <arpa/inet.h>

#include <cstring>

namespace LinuxEx {
namespace {

// The -1 for a character that is no hex digit is what UnescapeField tests to leave a malformed
// escape alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name or workgroup that can key a record: not empty and free of NUL bytes
// (which would cut the name short when it becomes a UTF-16 string).
bool IsUsableName(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos;
}

}  // namespace

// A line may be spread over several calls, with `line_` holding the part read so far. Feeding
// "ab\ncd" and then "e\n" hands on "ab" and "cde".
void QsambaLineSplitter::Feed(const char* data, size_t size) {
  while (size > 0) {
    const char* newline = static_cast<const char*>(memchr(data, '\n', size));
    const size_t piece = newline != nullptr ? static_cast<size_t>(newline - data) : size;
    if (!overlong_) {
      // Checked before appending, so `line_` never grows past the limit: a line of exactly 1048576
      // bytes is handed on, one byte more drops it. The rest of a dropped line is skipped up to
      // its newline.
      if (line_.size() + piece > kMaxQsambaLineLength) {
        overlong_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(data, piece);
      }
    }
    if (newline == nullptr) return;
    // The handler gets a reference to `line_`, which is cleared right afterwards, so it must copy
    // what it wants to keep.
    if (!overlong_) handler_(line_, context_);
    line_.clear();
    overlong_ = false;
    data += piece + 1;
    size -= piece + 1;
  }
}

std::string UnescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size();) {
    // More than three bytes must remain so that both digits can be read: "a\x20b" becomes "a b",
    // while a cut-off "\x2" is copied unchanged.
    if (field[i] == '\\' && field.size() - i > 3 && field[i + 1] == 'x') {
      int high = HexValue(field[i + 2]);
      int low = HexValue(field[i + 3]);
      if (high >= 0 && low >= 0) {
        // The decoded byte is not looked at again, so "\x5cx41" yields the four characters "\x41"
        // and not "A".
        out += static_cast<char>(high * 16 + low);
        i += 4;
        continue;
      }
    }
    out += field[i];
    ++i;
  }
  return out;
}

bool IsDottedIPv4(const std::string& text) {
  in_addr a;
  // inet_pton stops at a NUL, which an unescaped field can contain, so without the search an
  // address followed by a NUL and other bytes would pass.
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsNumericAddress(const std::string& text) {
  in6_addr a;
  return IsDottedIPv4(text) ||
         (text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &a) == 1);
}

bool ParseHostLine(std::string_view line, QsambaHostLine& out) {
  const size_t b1 = line.find(' ');
  if (b1 == std::string_view::npos) return false;
  const size_t b2 = line.find(' ', b1 + 1);
  if (b2 == std::string_view::npos) return false;
  const size_t b3 = line.find(' ', b2 + 1);
  if (b3 == std::string_view::npos || b3 + 2 != line.size()) return false;
  QsambaHostLine h;
  // Unescaping comes after the cutting, so an escaped blank stays inside its field.
  h.address = UnescapeField(line.substr(0, b1));
  h.name = UnescapeField(line.substr(b1 + 1, b2 - b1 - 1));
  h.workgroup = UnescapeField(line.substr(b2 + 1, b3 - b2 - 1));
  // Any other flag byte is accepted and means "not a master".
  h.master = line[b3 + 1] == 'M';
  if (!IsNumericAddress(h.address) || !IsUsableName(h.name) || !IsUsableName(h.workgroup))
    return false;
  // `out` is written only once all checks have passed; a rejected line leaves it untouched.
  out = std::move(h);
  return true;
}

bool ParseHostListLine(std::string_view line, QsambaHostListLine& out) {
  const size_t b1 = line.find(' ');
  if (b1 == std::string_view::npos) return false;
  const size_t b2 = line.find(' ', b1 + 1);
  // The second blank is required even with nothing after it: "SRV GROUP" is rejected, "SRV GROUP "
  // accepted.
  if (b2 == std::string_view::npos) return false;
  QsambaHostListLine h;
  h.name = UnescapeField(line.substr(0, b1));
  h.workgroup = UnescapeField(line.substr(b1 + 1, b2 - b1 - 1));
  if (!IsUsableName(h.name) || !IsUsableName(h.workgroup)) return false;
  out = std::move(h);
  return true;
}

// Only the first blank separates, so "My\x20Docs Old files" gives the name "My Docs" and the
// comment "Old files". The comment, unlike the name, may be empty or contain NUL bytes.
bool ParseShareLine(std::string_view line, QsambaShareLine& out) {
  const size_t b1 = line.find(' ');
  if (b1 == std::string_view::npos) return false;
  QsambaShareLine s;
  s.name = UnescapeField(line.substr(0, b1));
  s.comment = UnescapeField(line.substr(b1 + 1));
  if (!IsUsableName(s.name)) return false;
  out = std::move(s);
  return true;
}

}  // namespace LinuxEx
