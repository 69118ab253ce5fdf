// Matching the lines the recording programs print.
#include "media/recording_scanners.h"

#include <algorithm>
#include <charconv>

namespace backupmedia {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Calls `each` with every line that ends in "\n", without its end of line
// ("\n" or "\r\n"); a piece after the last "\n" is no line.
template <typename Each>
void ForEachLine(std::string_view text, Each&& each) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return;
    std::string_view line = text.substr(start, end - start);
    // Removes a single '\r', so one further inside the line stays visible to the callback.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The callback returns false to stop the walk early; empty lines are passed to it too.
    if (!each(line)) return;
    start = end + 1;
  }
}

// A small cursor over one line.
struct Cursor {
  std::string_view s;
  size_t at = 0;

  bool Literal(std::string_view text) {
    // substr clips at the end of the line, so a literal that runs past it simply does not match. A
    // mismatch leaves the position alone, which lets callers try alternatives or ignore optional
    // words.
    if (s.substr(at, text.size()) != text) return false;
    at += text.size();
    return true;
  }
  size_t Blanks() {
    const size_t from = at;
    while (at < s.size() && IsBlank(s[at])) ++at;
    return at - from;
  }
  // Fails on no digits and on values above 4294967295, but the position has moved past the digits
  // even then.
  bool Number(uint32_t& value) {
    const size_t from = at;
    while (at < s.size() && IsDigit(s[at])) ++at;
    return ParseDecimal32(s.substr(from, at - from), value);
  }
  bool AtEnd() const { return at == s.size(); }
};

// "<name>", blanks, ": '", exactly `width` characters, "'" and the end.
std::optional<std::string> QuotedField(std::string_view line, std::string_view name, size_t width) {
  Cursor c{line};
  if (!c.Literal(name)) return std::nullopt;
  c.Blanks();
  if (!c.Literal(": '")) return std::nullopt;
  // Taken by width rather than by searching for the closing quote, so a quote inside the value is
  // allowed. With width 8, "'ABC     '" yields "ABC"; a line that is too short fails the size
  // check.
  const std::string_view value = line.substr(c.at, width);
  if (value.size() != width || value.find_first_of("\r\n") != std::string_view::npos)
    return std::nullopt;
  c.at += width;
  if (!c.Literal("'") || !c.AtEnd()) return std::nullopt;
  return CopyTrimmed(value);
}

bool DoesWriteLine(std::string_view line) {
  Cursor c{line};
  c.Blanks();
  // "Does write CD-R media" matches, while "Does not write CD-R media" already fails here.
  if (!c.Literal("Does write ")) return false;
  if (!c.Literal("CD") && !c.Literal("DVD")) return false;
  // any text, one or more blanks, "media" at the end
  if (line.size() < c.at + 6 || line.substr(line.size() - 5) != "media") return false;
  return IsBlank(line[line.size() - 6]);
}

bool KnownModelLine(std::string_view line) {
  Cursor c{line};
  if (!c.Literal("Device seems to be: ")) return false;
  const std::string_view rest = line.substr(c.at);
  // "Generic mmc CD-RW" is rejected, while any other nonempty text after the prefix counts as a
  // known model.
  return !rest.empty() && rest.substr(0, 8) != "Generic ";
}

// The ATIP pattern starting at `at`, if any: its capacity code.
std::optional<uint32_t> AtipPatternAt(std::string_view text, size_t at) {
  // Patterns are tested only at this position; ScanAtip supplies each position in turn. An empty
  // result means no decision, whereas 0 is a decision. Each prefix length must equal the length of
  // its literal, or the comparison could never succeed.
  const std::string_view s = text.substr(at);
  if (s.substr(0, 21) == "No disk / Wrong disk!") return 0u;
  if (s.substr(0, 8) == "mmc_mdvd") return kAtipDvd;
  if (s.substr(0, 20) == "use dvd+rw-mediainfo") return kAtipDvd;
  Cursor c{s};
  if (c.Literal("ATIP start of lead in:")) {
    // Another lead-in value decides nothing, so the scan goes on to later patterns.
    if (c.Blanks() > 0 && c.Literal("-150 (")) return kAtipDvd;
    return std::nullopt;
  }
  if (c.Literal("ATIP start of lead out:")) {
    uint32_t u = 0;
    if (c.Blanks() == 0 || !c.Number(u) || !c.Literal(" (")) return std::nullopt;
    // Keeps the unsigned subtraction from wrapping around.
    if (u <= 152) return 0u;
    // 336225 gives 336073. Anything above 358400 is capped at 358248, the value that 358400 itself
    // gives.
    return u <= 358400 ? u - 152 : 358248u;
  }
  if (c.Literal("Found ")) {
    // Confines the search to the rest of this line, or to the end of the text when no newline
    // follows.
    const size_t lineEnd = std::min(s.find('\n', c.at), s.size());
    const std::string_view line = s.substr(c.at, lineEnd - c.at);
    const size_t dvd = line.find("DVD");
    if (dvd != std::string_view::npos && line.find(" media", dvd + 3) != std::string_view::npos)
      return kAtipDvd;
  }
  return std::nullopt;
}

// "BURN-Free" state token: true when it matched, `on` its state.
bool BurnFreeToken(std::string_view token, bool& on) {
  Cursor c{token};
  // Optional, as are "is " and the final dot, so their results are ignored: "Turning BURN-Free on"
  // and "BURN-Free is OFF." both match.
  c.Literal("Turning ");
  if (!c.Literal("BURN-Free ")) return false;
  c.Literal("is ");
  if (c.at >= token.size() || (token[c.at] != 'O' && token[c.at] != 'o')) return false;
  ++c.at;
  const std::string_view rest = token.substr(c.at);
  size_t used;
  if (!rest.empty() && (rest[0] == 'N' || rest[0] == 'n')) {
    on = true;
    used = 1;
  } else if (rest.size() >= 2 && (rest[0] == 'F' || rest[0] == 'f') &&
             (rest[1] == 'F' || rest[1] == 'f')) {
    on = false;
    used = 2;
  } else {
    return false;
  }
  c.at += used;
  c.Literal(".");
  // Trailing text spoils the match although `on` may already be set, so callers must look at the
  // return value first.
  return c.AtEnd();
}

// "(fifo", blanks, digits, "%)": true with the percentage when it matched.
bool FifoToken(std::string_view token, uint32_t& percent) {
  Cursor c{token};
  // The token includes its closing parenthesis: "(fifo  98%)" gives 98.
  return c.Literal("(fifo") && c.Blanks() > 0 && c.Number(percent) && c.Literal("%)") && c.AtEnd();
}

}  // namespace

// Accepts neither sign nor blanks, and an empty or overflowing text fails. `value` can change on
// failure: "12a" stores 12 and returns false.
bool ParseDecimal32(std::string_view digits, uint32_t& value) {
  const char* end = digits.data() + digits.size();
  const auto [stop, failure] = std::from_chars(digits.data(), end, value);
  return failure == std::errc() && stop == end;
}

MultisessionInfo ScanMultisessionInfo(std::string_view output) {
  MultisessionInfo info;
  ForEachLine(output, [&](std::string_view line) {
    Cursor c{line};
    uint32_t last = 0, next = 0;
    // The whole line must have the form "0,11702", so messages mixed into the output are passed
    // over. The first match ends the scan.
    if (c.Number(last) && c.Literal(",") && c.Number(next) && c.AtEnd()) {
      info = {true, last, next};
      return false;
    }
    return true;
  });
  return info;
}

TableOfContents ScanTableOfContents(std::string_view output) {
  TableOfContents toc;
  ForEachLine(output, [&](std::string_view line) {
    Cursor c{line};
    uint32_t track = 0, lba = 0;
    // Tested before the numbered tracks, since both kinds of line begin with "track:".
    if (c.Literal("track:lout lba:")) {
      c.Blanks();
      if (c.Number(lba) && c.Literal(" ")) {
        toc.leadOutSeen = true;
        // A lead-out printed as 0 is replaced by this large value, so the caller can tell it from
        // the 0 that ReadToc sets before scanning.
        toc.leadOutLba = lba == 0 ? 0xFFFF0000u : lba;
      }
      return true;
    }
    if (!c.Literal("track:")) return true;
    c.Blanks();
    if (!c.Number(track) || !c.Literal(" lba:")) return true;
    c.Blanks();
    if (!c.Number(lba) || !c.Literal(" ")) return true;
    // A lone '\r' inside the line spoils it (a progress line, not a track).
    if (line.find('\r', c.at) != std::string_view::npos) return true;
    // Later lines overwrite earlier ones, so the last matching track line wins; the track number
    // is parsed only to check the form.
    toc.lastTrackLba = lba;
    return true;
  });
  return toc;
}

AtipResult ScanAtip(std::string_view output) {
  for (size_t at = 0; at < output.size(); ++at) {
    // The earliest position in the output wins, whatever the order of the tests. A pattern with
    // code 0 also ends the search, because the optional holds a value.
    if (std::optional<uint32_t> code = AtipPatternAt(output, at)) return {true, *code};
  }
  return {};
}

void ScanDvdProbe(std::string_view output, DvdProbe& probe) {
  ForEachLine(output, [&](std::string_view line) {
    if (line == "Emulating multiple sessions on pseudo overwrite media") {
      probe.emulation = 1;
      return true;
    }
    if (line == "Emulating multiple sessions on rewritable media") {
      probe.emulation = 2;
      return true;
    }
    struct Field {
      std::string_view label;
      uint32_t* value;
    };
    const Field fields[] = {{"Last recorded address: ", &probe.lastRecorded},
                            {"Next session start: ", &probe.nextStart},
                            {"Previous session start: ", &probe.previousStart},
                            {"Total disc capacity: ", &probe.capacity}};
    // Fields whose line never appears keep what the caller put in. Capacity is lowered by a
    // thousandth, rounded down: 2295104 becomes 2295104 - 2295 = 2292809.
    for (const Field& f : fields) {
      Cursor c{line};
      uint32_t n = 0;
      if (!c.Literal(f.label) || !c.Number(n) || !c.AtEnd()) continue;
      *f.value = f.value == &probe.capacity ? n - n / 1000 : n;
    }
    return true;
  });
}

RecorderCapabilities ScanCapabilities(std::string_view output) {
  RecorderCapabilities caps;
  ForEachLine(output, [&](std::string_view line) {
    // Either kind of line is enough, and no later line takes it back.
    if (DoesWriteLine(line) || KnownModelLine(line)) caps.writes = true;
    if (auto v = QuotedField(line, "Vendor_info", 8)) caps.vendor = std::move(v);
    if (auto v = QuotedField(line, "Identifikation", 16)) caps.product = std::move(v);
    if (auto v = QuotedField(line, "Revision", 4)) caps.revision = std::move(v);
    return true;
  });
  return caps;
}

// Trailing spaces and NULs go, inner NULs become spaces and leading blanks stay: "AB", NUL, "CD",
// two spaces gives "AB CD". Text made up only of padding gives an empty string.
std::string CopyTrimmed(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
  std::string out(text.substr(0, end));
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

// Returns how many characters were consumed. The caller must offer the rest again with new output
// appended, and set `atEnd` once no more will come.
size_t BurnOutputScanner::Scan(std::string_view text, bool atEnd) {
  size_t start = 0;
  while (start < text.size()) {
    // A token runs to the next '(', ')', '\n' or '\r'; one that begins with
    // '(' looks for its end after that character.
    const size_t end = text.find_first_of("()\n\r", start + (text[start] == '(' ? 1 : 0));
    // A '\r' as the last character is held back too, because a '\n' may still follow and make it
    // an end of line.
    if (end == std::string_view::npos || (text[end] == '\r' && end + 1 == text.size())) {
      if (!atEnd) return start;  // the end of line is not known yet
    }
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    bool eol = false;
    if (end != std::string_view::npos)
      eol = text[end] == '\n' ||
            (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n');
    bool on = false;
    uint32_t percent = 0;
    if (eol && BurnFreeToken(text.substr(start, stop - start), on)) {
      burnFreeOn = on;
    } else if (end != std::string_view::npos && text[end] == ')' &&
               FifoToken(text.substr(start, stop + 1 - start), percent)) {
      // The fill level is ignored while BURN-Free is on, and `fifoLow` then keeps its last value.
      // 24 percent counts as low, 25 does not.
      if (!burnFreeOn) fifoLow = percent < 25;
    }
    if (end == std::string_view::npos) return text.size();
    // A '(' is kept as the start of the next token, so "written (fifo  98%)" splits into "written
    // " and "(fifo  98%)"; other delimiters are skipped.
    start = text[end] == '(' ? end : end + 1;
  }
  return start;
}

}  // namespace backupmedia
