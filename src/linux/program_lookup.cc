// Program lookup with its process-wide cache.
#include "linux/program_lookup.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "common/mutex.h"

namespace LinuxEx {
namespace {

// Each entry ends in "/" because FindProgram appends the program name directly.
constexpr const char* kSystemDirs[] = {"/sbin/",    "/usr/sbin/",      "/usr/local/sbin/", "/bin/",
                                       "/usr/bin/", "/usr/local/bin/", "/lib/udev/"};

// `mutex` guards `paths`, which maps a program name to its full path, or to an empty string after
// a failed search.
struct PathCache {
  Mutex mutex;
  std::map<std::string, std::string> paths;
};

PathCache& Cache() {
  static PathCache* cache = new PathCache();  // lives until the process ends
  return *cache;
}

// A directory passes access(X_OK) too, but cannot be run.
bool IsExecutableFile(const std::string& path) {
  if (path.empty() || access(path.c_str(), X_OK) != 0) return false;
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// For "/opt/x:bin:/usr/bin::/y" only "/opt/x/" is added to the system directories: "bin" is
// relative, "/usr/bin/" is already there, and the empty entry stops the loop before "/y".
std::vector<std::string> ProgramSearchDirs(const char* path_value) {
  std::vector<std::string> dirs(std::begin(kSystemDirs), std::end(kSystemDirs));
  if (path_value == nullptr) return dirs;
  std::string_view rest = path_value;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) break;
    // A relative entry would make the answer depend on the current directory.
    if (dir[0] == '/') {
      // The slash is added before the duplicate check, so that "/usr/bin" matches the listed
      // "/usr/bin/".
      if (dir.back() != '/') dir += '/';
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::string FindProgram(const char* name) {
  if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) return std::string();
  PathCache& cache = Cache();
  // Held during the search too, so concurrent callers wait for one another.
  MutexHold hold(cache.mutex);
  auto it = cache.paths.find(name);
  if (it != cache.paths.end()) {
    // An empty cached path fails this test just as a removed program does, so both are erased and
    // searched for again.
    if (IsExecutableFile(it->second)) return it->second;
    cache.paths.erase(it);
  }
  std::string found;
  for (const std::string& dir : ProgramSearchDirs(getenv("PATH"))) {
    std::string candidate = dir + name;
    if (IsExecutableFile(candidate)) {
      found = candidate;
      break;
    }
  }
  cache.paths[name] = found;
  return found;
}

}  // namespace LinuxEx
