// The SMB helper's output: cutting into lines (long lines, a last line without
// newline, runaway lines), unescaping fields, and the three line grammars
// with the malformed lines each must ignore.
#include "linux/qsamba_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using LinuxEx::QsambaLineSplitter;

// The splitter passes back the context pointer it was built with, so the cast holds only while
// that pointer is a vector of strings, as in SplitAll. The line is copied into the vector.
void Collect(const std::string& line, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Feeds the bytes in reads of at most `piece` bytes, which must be above 0 or the loop would not
// advance. Nothing follows the last Feed, so the result holds just the lines whose newline was
// fed.
std::vector<std::string> SplitAll(const std::string& bytes, size_t piece) {
  std::vector<std::string> lines;
  QsambaLineSplitter splitter(&Collect, &lines);
  // The last read is cut to what is left: 10032 bytes in pieces of 4096 go in as 4096, 4096 and
  // 1840.
  for (size_t i = 0; i < bytes.size(); i += piece)
    splitter.Feed(bytes.data() + i, std::min(piece, bytes.size() - i));
  return lines;
}

TEST(QsambaLineSplitter, LinesArriveWholeWhateverTheReadSizes) {
  const std::string long_line(10000, 'a');
  const std::string bytes = "first\n\n" + long_line + "\nwith\rreturn\nunterminated";
  // One byte at a time splits every line; 7 ends the first read right after the empty line; 4096
  // spreads the long line over three reads; 100000 takes all in one.
  for (size_t piece : {1u, 7u, 4096u, 100000u}) {
    std::vector<std::string> lines = SplitAll(bytes, piece);
    // Fatal, because the indexes below would run past the end of a shorter list.
    ASSERT_EQ(lines.size(), 4u) << piece;
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], long_line);
    EXPECT_EQ(lines[3], "with\rreturn");  // the last line without newline is dropped
  }
}

TEST(QsambaLineSplitter, ARunawayLineIsDroppedWholeAndReadingGoesOn) {
  std::string bytes = "before\n";
  // One byte over the limit, while the line of y below is exactly at it, so the pair pins the
  // boundary from both sides.
  bytes += std::string(LinuxEx::kMaxQsambaLineLength + 1, 'x');
  bytes += "\n";
  bytes += std::string(LinuxEx::kMaxQsambaLineLength, 'y');
  bytes += "\nafter\n";
  std::vector<std::string> lines = SplitAll(bytes, 65536);
  // The overlong line leaves no trace, neither a cut piece nor an empty line, and its newline ends
  // the skipping.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[1].size(), LinuxEx::kMaxQsambaLineLength);  // the limit itself passes
  EXPECT_EQ(lines[2], "after");
}

TEST(UnescapeField, ReplacesOnlyCompleteHexEscapes) {
  // In `\\x41` the first backslash starts no escape and stays, then `\x41` becomes A. The NUL case
  // gives its length, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"FILE\\x20SRV", "FILE SRV"}, {"C:\\xZZ", "C:\\xZZ"},
      {"a\\x4", "a\\x4"},           {"\\x", "\\x"},
      {"end\\", "end\\"},           {"\\x5c\\x5C", "\\\\"},
      {"\\x41\\x4a\\x4A", "AJJ"},   {"\\X41", "\\X41"},
      {"\\x-1", "\\x-1"},  // only hexadecimal digits, no sign
      {"\\x 1", "\\x 1"},           {"\\\\x41", "\\A"},
      {"\\xC3\\xA9", "\xC3\xA9"},   {"\\x00z", std::string("\0z", 2)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LinuxEx::UnescapeField(in), out) << in;
}

TEST(ParseHostLine, TakesExactlyFourFieldsWithAOneByteFlag) {
  struct Case {
    const char* line;
    bool taken;
    const char* address = nullptr;  // the fields only of a line taken
    const char* name = nullptr;
    const char* workgroup = nullptr;
    bool master = false;
  };
  // Only a capital M marks a master: `-` and `m` are accepted as flags but leave it false.
  const Case cases[] = {
      {"10.0.0.5 FILESRV WORKGROUP M", true, "10.0.0.5", "FILESRV", "WORKGROUP", true},
      {"10.0.0.5 FILESRV WORKGROUP -", true, "10.0.0.5", "FILESRV", "WORKGROUP", false},
      {"10.0.0.5 FILE\\x20SRV MY\\x20GROUP m", true, "10.0.0.5", "FILE SRV", "MY GROUP", false},
      {"fe80::1 HOST6 WG M", true, "fe80::1", "HOST6", "WG", true},
      {"10.0.0.5 FILESRV WORKGROUP MX", false},
      {"10.0.0.5 FILESRV WORKGROUP M extra", false},
      {"10.0.0.5 FILESRV WORKGROUP", false},
      {"10.0.0.5 FILESRV WORKGROUP ", false},
      {"10.0.0.5  WORKGROUP M", false},        // empty name
      {"10.0.0.5 FILESRV  M", false},          // empty workgroup
      {" FILESRV WORKGROUP M", false},         // empty address
      {"filesrv FILESRV WORKGROUP M", false},  // no numeric address
      {"10 FILESRV WORKGROUP M", false},       // not a dotted quad
      {"10.0.0.256 FILESRV WORKGROUP M", false},
      {"10.0.0.5 \\x00X WORKGROUP M", false},  // a NUL would cut the name
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    LinuxEx::QsambaHostLine h;
    ASSERT_EQ(LinuxEx::ParseHostLine(c.line, h), c.taken) << c.line;
    // A refused line has null expected fields, which must not be compared with strings.
    if (!c.taken) continue;
    EXPECT_EQ(h.address, c.address);
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.workgroup, c.workgroup);
    EXPECT_EQ(h.master, c.master) << c.line;
  }
}

TEST(ParseHostListLine, TakesNameAndWorkgroupBeforeTheSecondBlank) {
  LinuxEx::QsambaHostListLine h;
  ASSERT_TRUE(LinuxEx::ParseHostListLine("PC1 OFFICE some comment", h));
  EXPECT_EQ(h.name, "PC1");
  EXPECT_EQ(h.workgroup, "OFFICE");
  // The second blank is required even with nothing after it. The escape takes just two digits, so
  // `\x202` is a blank followed by 2.
  ASSERT_TRUE(LinuxEx::ParseHostListLine("PC\\x202 OFFICE ", h));
  EXPECT_EQ(h.name, "PC 2");
  for (const char* bad : {"PC1 OFFICE", "PC1", "", " OFFICE x", "PC1  x"})
    EXPECT_FALSE(LinuxEx::ParseHostListLine(bad, h)) << bad;
}

TEST(ParseShareLine, TheCommentIsTheRestOfTheLine) {
  struct Case {
    const char* line;
    bool taken;
    const char* name = nullptr;  // the fields only of a line taken
    const char* comment = nullptr;
  };
  // The first blank ends the name and must be there, even before an empty comment. Later blanks
  // belong to the comment, doubled and trailing ones included.
  const Case cases[] = {
      {"C$ Default share", true, "C$", "Default share"},
      {"IPC$ ", true, "IPC$", ""},
      {"MY\\x20DOCS Shared  twice ", true, "MY DOCS", "Shared  twice "},
      {"PRINTERS", false},
      {" comment only", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A fresh result for each case, so no field can pass on a value left by the line before.
    LinuxEx::QsambaShareLine s;
    ASSERT_EQ(LinuxEx::ParseShareLine(c.line, s), c.taken) << c.line;
    if (!c.taken) continue;
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.comment, c.comment);
  }
}

}  // namespace
