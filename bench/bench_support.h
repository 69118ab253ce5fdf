// Small helpers shared by the benchmarks: the peak memory counter every
// benchmark reports, and running a reference tool to its end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Peak resident memory of this process so far, in MiB.
inline double PeakMemoryMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Touches `bytes` of fresh memory and gives it back, in a child process so
// that this process's peak memory stays its own. On a virtual machine whose
// host takes back the memory the guest leaves free, the first touch of such
// memory costs several times a copy of the same bytes, and which of two runs
// meets it is luck; touched just before a run, the memory the run takes
// first is memory the host still backs. Both sides of a comparison call this
// first, so that neither pays for the host.
inline void WarmFreeMemory(size_t bytes) {
  const pid_t child = fork();
  if (child == 0) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      madvise(p, bytes, MADV_HUGEPAGE);
      auto* memory = static_cast<volatile char*>(p);
      for (size_t at = 0; at < bytes; at += 4096) memory[at] = 1;
    }
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

// Runs a program found on PATH with `args` (args[0] is its name) and waits
// for it; true when it exited with status 0.
inline bool RunProgram(std::initializer_list<const char*> args) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t child;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts `argv` (argv[0] looked up on PATH) with the given standard input,
// output and error descriptors (-1: /dev/null); returns the pid. Throws
// std::runtime_error when it cannot be started.
inline pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[3] = {in, out, err};
  for (int fd = 0; fd < 3; ++fd) {
    if (wanted[fd] >= 0)
      posix_spawn_file_actions_adddup2(&actions, wanted[fd], fd);
    else
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// A private directory under `parent` (/tmp, on the disk, by default; /dev/shm
// keeps a benchmark's files in memory) for one benchmark's files, removed
// with everything in it when the object goes. `path()` is empty when it
// could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name, const std::string& parent = "/tmp") {
    std::string pattern = parent + "/ov_bench_" + name + "_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes `path` a sparse file of `bytes` (mode 0600); false on failure.
inline bool MakeSparseFile(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool sized = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return sized;
}

// Waits for `pid`; returns its wait status.
inline int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Runs a tool with its output discarded; true when it succeeded.
inline bool Quiet(const std::vector<std::string>& argv) {
  const int status = Wait(Spawn(argv, -1, -1, -1));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes a new file (mode 0600) of `bytes` copies of `fill`.
inline bool WriteFilledFile(const std::string& path, size_t bytes, char fill) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> data(bytes, fill);
  const bool ok = write(fd, data.data(), bytes) == static_cast<ssize_t>(bytes);
  close(fd);
  return ok;
}

}  // namespace bench
