// Fuzzes the texts and messages the disk enumeration takes from outside: each
// line of the input is read as a partition-list line, an ESX disk line and a
// PowerPath line, and the input's bytes as a batch of snapshot-module
// messages is cleaned. A partition-list name must stay under the device
// directory, the tool lines must not read past their line, and a cleaned
// batch must be the batch with messages taken out, no repeat left.
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "linux/change_handling.h"
#include "linux/scan_lines.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckLine(const std::string& line) {
  LinuxEx::PartitionLine partition;
  if (LinuxEx::ParsePartitionLine(line.c_str(), partition)) {
    const std::string& name = partition.name;
    Check(!name.empty() && name[0] != '/');
    Check(name != ".." && name.rfind("../", 0) != 0 && name.find("/../") == std::string::npos);
    Check(name.size() < 3 || name.compare(name.size() - 3, 3, "/..") != 0);
  }
  std::string path;
  if (LinuxEx::ParseEsxDiskLine(line.c_str(), path)) Check(!path.empty() && path.size() <= 1023);
  std::string name;
  if (LinuxEx::ParsePowerPathLine(line.c_str(), name)) Check(name.size() <= line.size());
}

void CheckBatch(const uint8_t* data, size_t size) {
  std::vector<LinuxEx::hook_message> batch;
  for (size_t at = 0; at + 3 <= size && batch.size() < 64; at += 3)
    batch.push_back({256u + data[at] % 7u, data[at + 1] % 4u, data[at + 2] % 4u});
  const auto cleaned = LinuxEx::CleanMessageBatch(
      batch, [](const LinuxEx::hook_message& m) { return (m.major + m.minor) % 2 == 0; });
  // A subsequence of the batch with no message twice.
  size_t from = 0;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    while (from < batch.size() && !(batch[from] == cleaned[i])) ++from;
    Check(from < batch.size());
    ++from;
    for (size_t j = i + 1; j < cleaned.size(); ++j) Check(!(cleaned[i] == cleaned[j]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    // The enumeration reads with fgets: a line keeps its line feed and has
    // no NUL inside.
    std::string line = input.substr(start, std::min<size_t>(end - start, 510));
    line.resize(strlen(line.c_str()));
    if (end < input.size()) line += '\n';
    CheckLine(line);
    start = end + 1;
  }
  CheckBatch(data, size);
  return 0;
}
