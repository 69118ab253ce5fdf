// Shared support of the Linux platform tests: temporary directories, scoped
// environment variables, reading descriptors and streams, and the reports of
// the descriptor probe.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace linux_test {

// A directory under the temporary directory, removed with its content.
using TempDir = TestSupport::TempDir;

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

inline std::string ReadStream(FILE* stream) {
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), stream)) > 0) out.append(buffer, n);
  return out;
}

inline std::string ReadFd(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Sets (or with a null value removes) a variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `body` in a child process that has given up root for the user
// "nobody" (65534) and returns the child's exit code: `body`'s result, 100
// when root could not be given up, -1 when the child did not end normally.
inline int ExitCodeAsOtherUser(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What the descriptor probe reported.
struct ProbeReport {
  std::map<int, std::string> fds;  // descriptor -> its /proc link
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;
};

inline ProbeReport ParseProbe(const std::string& text) {
  ProbeReport report;
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind("fd ", 0) == 0) {
      size_t blank = line.find(' ', 3);
      report.fds[std::stoi(line.substr(3, blank - 3))] = line.substr(blank + 1);
    } else if (line.rfind("cwd ", 0) == 0) {
      report.cwd = line.substr(4);
    } else if (line.rfind("env ", 0) == 0) {
      std::string rest = line.substr(4);
      size_t eq = rest.find('=');
      if (eq != std::string::npos)
        report.env[rest.substr(0, eq)] = rest.substr(eq + 1);
      else
        report.env[rest.substr(0, rest.find(' '))] = std::nullopt;
    }
  }
  return report;
}

}  // namespace linux_test
