// Reading an strace log (strace -y) of a program that stages its outputs:
// whether each staged file's data was synced before it took its name.
#pragma once

#include <string>
#include <vector>

namespace TestSupport {

// The staged files of the renames in `lines` (successful rename, renameat
// or renameat2 calls) that no earlier fsync or fdatasync of that very file
// made durable first: a rename of unsynced data may survive a power loss
// as an empty or partial file under the output's name.
inline std::vector<std::string> RenamedBeforeSynced(const std::vector<std::string>& lines) {
  std::vector<std::string> unsynced;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t quote = line.find('"');
    if (line.find("rename") == std::string::npos || line.find(") = 0") == std::string::npos ||
        quote == std::string::npos)
      continue;
    const std::string staged = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
    bool synced = false;
    for (size_t j = 0; j < i && !synced; ++j)
      synced = lines[j].find("sync(") != std::string::npos &&
               lines[j].find("<" + staged + ">") != std::string::npos &&
               lines[j].find(") = 0") != std::string::npos;
    if (!synced) unsynced.push_back(staged);
  }
  return unsynced;
}

}  // namespace TestSupport
