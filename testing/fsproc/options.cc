// Reading ov_fsproc's command line.
#include "fsproc/options.h"

namespace fsproc {

// Sorts the command line into flags, valued options and plain arguments, keeping each value as
// text until a command asks for a number. ParseOptions fills the Options once; NumberOption later
// looks a name up and passes its text to ParseNumber, leaving the name in badNumber when that
// fails.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap: at v = 1844674407370955161 a digit 5
    // still fits 64 bits, a 6 is refused.
    if (v > (~uint64_t{0} - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

std::string ParseOptions(int argc, char** argv, Options* o) {
  static const char* kValued[] = {"--offset",
                                  "--length",
                                  "--sector-size",
                                  "--out",
                                  "--type",
                                  "--size",
                                  "--label",
                                  "--cluster",
                                  "--dst-offset",
                                  "--dst-sector-size",
                                  "--previous",
                                  "--keep",
                                  "--select",
                                  "--filter-out",
                                  "--fail-read-at",
                                  "--fail-write-at",
                                  "--short-write-at",
                                  "--cancel-after-writes",
                                  "--mode"};
  // Starts after the program name and the command, which main takes from argv[1] itself.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--overlay" || a == "--dirty" || a == "--full") {
      (a == "--overlay" ? o->overlay : a == "--dirty" ? o->dirty : o->full) = true;
      continue;
    }
    if (a == "--minimize" || a == "--quick") {
      (a == "--minimize" ? o->minimize : o->quick) = true;
      continue;
    }
    // Only two dashes make an option: -x lands among the arguments.
    if (a.rfind("--", 0) != 0) {
      o->args.push_back(a);
      continue;
    }
    bool known = false;
    for (const char* k : kValued) known = known || a == k;
    if (!known) return "unknown option " + a;
    if (i + 1 >= argc) return a + " needs a value";
    // One value each: a second would silently replace the first.
    if (o->Has(a.c_str()))
      return a + " is given twice ('" + o->Text(a.c_str()) + "', then '" + argv[i + 1] + "')";
    // The next word is the value whatever it looks like: --label --quick stores '--quick' and sets
    // no flag.
    o->values[a] = argv[++i];
  }
  return "";
}

// When the value is no number, *out keeps what it held, since ParseNumber stores only a complete
// result.
bool NumberOption(const Options& o, const char* name, uint64_t fallback, uint64_t* out) {
  if (!o.Has(name)) {
    *out = fallback;
    return true;
  }
  if (ParseNumber(o.Text(name), out)) return true;
  o.badNumber = name;
  return false;
}

}  // namespace fsproc
