// Shell command lines and command pipes over ChildProcess.
#include "linux/command_runner.h"

#include <unistd.h>

#include <map>

#include "common/mutex.h"
#include "linux/child_process.h"

namespace LinuxEx {
namespace {

// Open command pipes and the process ids of their children.
struct PipeRegistry {
  Mutex mutex;
  std::map<FILE*, int> children;
};

PipeRegistry& Registry() {
  static PipeRegistry* registry = new PipeRegistry();  // lives until the process ends
  return *registry;
}

// Sets up the loader edits, the caller's edits and the pipes; -1 when both
// pipe pointers name the same number.
int StartChild(ChildProcess& child, bool clear_loader, int* stdin_fd, int* stdout_fd,
               const char* const* edits) {
  child.wait_on_destruction = false;
  if (clear_loader) {
    child.environment_edits.push_back("LD_LIBRARY_PATH");
    child.environment_edits.push_back("LD_PRELOAD");
  }
  for (const char* const* e = edits; e != nullptr && *e != nullptr; ++e)
    child.environment_edits.push_back(*e);
  if (stdin_fd != nullptr && stdout_fd != nullptr && *stdin_fd == *stdout_fd) return -1;
  if (stdin_fd != nullptr) child.AddPipe(*stdin_fd, stdin_fd, false);
  if (stdout_fd != nullptr) child.AddPipe(*stdout_fd, stdout_fd, true);
  return child.Start();
}

// Wraps the read end of a started child in a registered stream.
FILE* WrapPipe(int pid, int read_fd) {
  if (pid < 0) return nullptr;
  FILE* stream = fdopen(read_fd, "r");
  if (stream == nullptr) {
    // Closing the read end lets a writing child end instead of blocking.
    close(read_fd);
    WaitChild(pid);
    return nullptr;
  }
  PipeRegistry& registry = Registry();
  MutexHold hold(registry.mutex);
  registry.children.emplace(stream, pid);  // an entry already there is kept
  return stream;
}

// A child of the argument form with its program resolved; null (and the
// error) when the program is found nowhere.
std::unique_ptr<ChildProcess> ArgumentChild(const ToolTable& tools,
                                            const std::vector<std::string>& argv,
                                            Common::Error& error) {
  std::string path;
  error = tools.Resolve(argv.empty() ? std::string() : argv.front(), path);
  if (error) return nullptr;
  std::unique_ptr<ChildProcess> child = ChildProcess::Create();
  child->arguments = argv;
  child->program = path;
  return child;
}

}  // namespace

int SpawnShellCommand(const char* command, bool clear_loader, int* stdin_fd, int* stdout_fd,
                      const char* const* edits) {
  std::unique_ptr<ChildProcess> child = ChildProcess::Create();
  child->command_line = command != nullptr ? command : "";
  return StartChild(*child, clear_loader, stdin_fd, stdout_fd, edits);
}

int RunShellCommand(const char* command, bool clear_loader, const char* const* edits) {
  return WaitChild(SpawnShellCommand(command, clear_loader, nullptr, nullptr, edits));
}

int RunCommand(const ToolTable& tools, const std::vector<std::string>& argv, bool clear_loader,
               Common::Error& error) {
  std::unique_ptr<ChildProcess> child = ArgumentChild(tools, argv, error);
  if (!child) return -1;
  return WaitChild(StartChild(*child, clear_loader, nullptr, nullptr, nullptr));
}

FILE* OpenCommandPipe(const char* command) {
  int out = 1;
  int pid = SpawnShellCommand(command, true, nullptr, &out, nullptr);
  return WrapPipe(pid, out);
}

FILE* OpenCommandPipe(const ToolTable& tools, const std::vector<std::string>& argv,
                      Common::Error& error) {
  std::unique_ptr<ChildProcess> child = ArgumentChild(tools, argv, error);
  if (!child) return nullptr;
  int out = 1;
  int pid = StartChild(*child, true, nullptr, &out, nullptr);
  child.reset();
  return WrapPipe(pid, out);
}

int CloseCommandPipe(FILE* stream) {
  PipeRegistry& registry = Registry();
  int pid = 0;
  {
    MutexHold hold(registry.mutex);
    auto it = registry.children.find(stream);
    if (it == registry.children.end()) return -1;
    pid = it->second;
    registry.children.erase(it);
  }
  if (pid == 0) return -1;
  fclose(stream);
  return WaitChild(pid);
}

std::string QuoteShellArgument(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace LinuxEx
