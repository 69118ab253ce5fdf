// The output lines of the SMB helper program qsamba: how its standard output
// is cut into lines, and the grammar of the three line kinds.
//
// Fields are separated by single blanks; a field escapes a byte as a
// backslash, "x" and two hexadecimal digits (a blank inside a field must be
// escaped). Lines that do not fit their grammar are ignored by the callers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace LinuxEx {

// A line handler: the line without its newline, and the caller's context.
using QsambaLineHandler = void (*)(const std::string& line, void* context);

// The longest line handed on; a longer line is dropped whole, so a runaway
// helper cannot make the reader hold unbounded memory.
inline constexpr size_t kMaxQsambaLineLength = 1 << 20;

// Cuts a byte stream into lines and hands each complete line to the handler.
// Bytes after the last newline are never handed on.
class QsambaLineSplitter {
 public:
  QsambaLineSplitter(QsambaLineHandler handler, void* context)
      : handler_(handler), context_(context) {}
  void Feed(const char* data, size_t size);

 private:
  QsambaLineHandler handler_;
  void* context_;
  std::string line_;
  bool overlong_ = false;  // the current line passed the limit and is skipped
};

// Replaces each backslash-"x"-two-hex-digits escape by its byte; any other
// backslash stays as it is.
std::string UnescapeField(std::string_view field);

// A host line: address, NetBIOS name, workgroup and a one-byte flag ("M" for
// a master browser), unescaped.
struct QsambaHostLine {
  std::string address;
  std::string name;
  std::string workgroup;
  bool master = false;
};
// True for a line of exactly four blank-separated fields whose last one is a
// single byte, with a numeric IPv4 or IPv6 address and a name and workgroup
// that are not empty.
bool ParseHostLine(std::string_view line, QsambaHostLine& out);

// A host-list line: a host's name and workgroup; further fields are ignored.
struct QsambaHostListLine {
  std::string name;
  std::string workgroup;
};
// True for a line with at least two blanks and a name and workgroup that are
// not empty.
bool ParseHostListLine(std::string_view line, QsambaHostListLine& out);

// A share line: the share's name, a blank, and the comment (the rest of the
// line, blanks included, possibly empty).
struct QsambaShareLine {
  std::string name;
  std::string comment;
};
// True for a line with at least one blank and a name that is not empty.
bool ParseShareLine(std::string_view line, QsambaShareLine& out);

// True when `text` is a numeric IPv4 (dotted quad) or IPv6 address.
bool IsNumericAddress(const std::string& text);
// True when `text` is a dotted-quad IPv4 address.
bool IsDottedIPv4(const std::string& text);

}  // namespace LinuxEx
