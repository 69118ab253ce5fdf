// The command line of ov_fsproc: its arguments, its options with a value
// and its flags, read once by main and consulted by every command.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fsproc {

// The arguments (images, a label) in order, and the options given.
struct Options {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;
  bool overlay = false;
  bool dirty = false;
  bool full = false;
  bool minimize = false;
  bool quick = false;

  // The option whose value was not a number, for the usage error.
  mutable std::string badNumber;

  bool Has(const char* name) const { return values.count(name) != 0; }
  std::string Text(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// A decimal number of at most 20 digits that fits 64 bits; false otherwise.
bool ParseNumber(const std::string& text, uint64_t* out);

// Reads options; what was wrong (an unknown option, a missing value, an
// option given twice), or empty.
std::string ParseOptions(int argc, char** argv, Options* o);

// The number of option `name`, or `fallback` when it is absent; false
// (with Options::badNumber set) when its value is no number.
bool NumberOption(const Options& o, const char* name, uint64_t fallback, uint64_t* out);

}  // namespace fsproc
