// Path joining with normalisation, and the path of the program file.
#include "common/path.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

void AppendPath(std::string& path, const std::string& other) {
  size_t pos = 0;
  if (!other.empty() && other[0] == '/') {
    path = "/";
    pos = 1;
  }
  while (pos <= other.size()) {
    size_t end = other.find('/', pos);
    if (end == std::string::npos) end = other.size();
    std::string_view part(other.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Drop the last component; the root stays, a relative path may empty.
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) {
        path.clear();
      } else {
        path.resize(slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(part);
  }
}

namespace Common {
namespace {

constexpr size_t kPathMax = 4096;

// A function of this program, to ask the loader which file holds its code.
void Anchor() {}

std::string FindModulePath() {
  std::string result;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Anchor), &info) != 0 && info.dli_fname != nullptr &&
      strchr(info.dli_fname, '/') != nullptr) {
    std::string name = info.dli_fname;
    if (name[0] == '/') {
      result = "/";
      AppendPath(result, name);
    } else {
      char cwd[kPathMax];
      if (getcwd(cwd, sizeof cwd) != nullptr && strlen(cwd) + 1 + name.size() < kPathMax) {
        result = cwd;
        AppendPath(result, name);
      }
    }
  }
  if (result.empty()) {
    char link[kPathMax];
    ssize_t n = readlink("/proc/self/exe", link, kPathMax - 1);
    if (n > 0) result.assign(link, static_cast<size_t>(n));
  }
  if (result.size() >= kPathMax) result.clear();
  return result;
}

}  // namespace

std::string GetModulePath() {
  // Found once; the initialisation of a local static is thread-safe.
  static const std::string path = FindModulePath();
  return path;
}

WString GetModulePathW() {
  std::string narrow = GetModulePath();
  WString wide;
  for (size_t i = 0; i < narrow.size() && i < kPathMax; ++i)
    wide.push_back(static_cast<unsigned char>(narrow[i]));
  return wide;
}

}  // namespace Common
