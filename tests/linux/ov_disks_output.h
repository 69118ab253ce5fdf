// What the ov_disks tests share: where the program is, and the fields of
// the key=value lines it prints.
#pragma once

#include <string>

#include "support/source_paths.h"

namespace ov_disks_output {

inline std::string OvDisks() {
  return TestSupport::BinaryDir() + "/ov_disks";
}

// The value of `key` in a key=value line, empty when absent.
inline std::string Value(const std::string& line, const std::string& key) {
  const std::string marker = key + "=";
  size_t at = line.rfind(marker, 0) == 0 ? 0 : line.find(" " + marker);
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  at += marker.size();
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace ov_disks_output
