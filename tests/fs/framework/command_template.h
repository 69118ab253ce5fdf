// Command lines of the test programs written as templates: "fsproc bitmap
// {IN} --out {OUT}" becomes the built ov_fsproc run over the test's names.
// Tables of commands read as the user would type them.
#pragma once

#include <map>
#include <string>

#include "support/source_paths.h"

namespace fstest {

// `line` with each {WORD} replaced by its value in `words`, quoted.
inline std::string FillWords(const std::string& line,
                             const std::map<std::string, std::string>& words) {
  std::string out;
  for (size_t at = 0; at < line.size();) {
    const size_t end = line[at] == '{' ? line.find('}', at) : std::string::npos;
    if (end == std::string::npos) {
      out += line[at++];
      continue;
    }
    out += "'" + words.at(line.substr(at, end + 1 - at)) + "'";
    at = end + 1;
  }
  return out;
}

// `line` with its first word (fsproc or mediaimg) replaced by the built
// program.
inline std::string WithProgram(const std::string& line) {
  const bool fsproc = line.rfind("fsproc ", 0) == 0;
  return (fsproc ? std::string(OV_FSPROC) : TestSupport::BinaryPath("ov_mediaimg")) + " " +
         line.substr(line.find(' ') + 1);
}

}  // namespace fstest
