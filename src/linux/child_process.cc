// Starting a child process with mapped pipes, environment edits and closed
// inherited descriptors.
//
// Everything the child needs (argument and environment arrays, the plan of
// descriptor moves) is built before the fork, so the child itself only makes
// async-signal-safe calls: another thread may hold an allocator or
// environment lock at the moment of the fork.
#include "linux/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linux/child_descriptors.h"

extern char** environ;

namespace LinuxEx {
namespace {

constexpr size_t kMaxTemplate = 4096;  // template plus its NUL
constexpr const char* kReportTemplate = "/tmp/.quandor_report.XXXXXX";
constexpr const char* kReportVariable = "QUANDOR_ERROR_REPORT_FILE";

void CloseEnd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string_view VariableName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

void RemoveVariable(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return VariableName(e) == name; });
}

// The child's environment: the owner's, with the edits applied in order and
// the error-report variable set to `report_path` (removed when empty). False
// when an edit names no variable, which the child treats as a failed edit.
bool BuildEnvironment(const std::vector<std::string>& edits, const std::string& report_path,
                      std::vector<std::string>& env) {
  env.clear();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  bool ok = true;
  for (const std::string& edit : edits) {
    if (edit.empty()) continue;
    size_t eq = edit.find('=');
    std::string_view name = std::string_view(edit).substr(0, eq);
    if (name.empty()) {
      ok = false;
      continue;
    }
    RemoveVariable(env, name);
    if (eq != std::string::npos) env.push_back(edit);
  }
  RemoveVariable(env, kReportVariable);
  if (!report_path.empty()) env.push_back(std::string(kReportVariable) + "=" + report_path);
  return ok;
}

std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void PipeMapping::Release() {
  switch (state) {
    case kNotStarted:
      CloseEnd(read_end);
      CloseEnd(write_end);
      if (owner_fd != nullptr) *owner_fd = -1;
      break;
    case kInOwner:
      // The owner keeps its end in *owner_fd.
      if (child_writes) {
        CloseEnd(write_end);
        read_end = -1;
      } else {
        CloseEnd(read_end);
        write_end = -1;
      }
      break;
    case kInChild:
      if (child_writes)
        CloseEnd(read_end);
      else
        CloseEnd(write_end);
      break;
  }
}

std::unique_ptr<ChildProcess> ChildProcess::Create() {
  return std::unique_ptr<ChildProcess>(new ChildProcess());
}

ChildProcess::~ChildProcess() {
  if (wait_on_destruction && pid_ != -1) {
    WaitChild(pid_);
    pid_ = -1;
  }
  if (report_fd_ >= 0) {
    unlink(report_path_.c_str());
    CloseEnd(report_fd_);
  }
  for (auto& [fd, mapping] : mappings_) mapping.Release();
}

void ChildProcess::AddPipe(int child_fd, int* owner_fd, bool child_writes) {
  if (child_fd < 0 || mappings_.count(child_fd) != 0) return;
  PipeMapping m;
  m.child_fd = child_fd;
  m.owner_fd = owner_fd;
  m.child_writes = child_writes;
  if (owner_fd != nullptr) *owner_fd = -1;
  mappings_.emplace(child_fd, m);
}

void ChildProcess::ReleaseAll(int state) {
  for (auto& [fd, mapping] : mappings_) {
    mapping.state = state;
    mapping.Release();
  }
}

int ChildProcess::Start() {
  if (pid_ != -1) return pid_;
  if (command_line.empty() == arguments.empty()) return -1;

  for (auto& [fd, m] : mappings_) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ReleaseAll(PipeMapping::kNotStarted);
      return -1;
    }
    m.read_end = ends[0];
    m.write_end = ends[1];
    if (m.owner_fd != nullptr) *m.owner_fd = m.child_writes ? m.read_end : m.write_end;
  }

  if (make_error_report_file && report_fd_ < 0) {
    std::string path = kReportTemplate;
    report_fd_ = MakeTempFile(path);
    if (report_fd_ >= 0) report_path_ = path;
  }

  // Everything the child uses, prepared here.
  std::vector<std::string> exec_args;
  bool search_path = false;
  if (!command_line.empty()) {
    exec_args = {"/bin/bash", "-c", command_line};
  } else {
    exec_args = arguments;
    search_path = true;
  }
  std::vector<char*> argv = PointerArray(exec_args);
  const char* program = argv[0];
  std::vector<std::string> env_texts;
  const bool env_ok = BuildEnvironment(environment_edits,
                                       report_fd_ >= 0 ? report_path_ : std::string(), env_texts);
  std::vector<char*> envp = PointerArray(env_texts);

  struct Move {
    int from;   // the child's end of the pipe
    int to;     // the mapped number
    int spare;  // a copy above every mapped number, made in the child
  };
  std::vector<Move> moves;
  std::vector<int> owner_ends;
  int highest = 2;
  for (auto& [fd, m] : mappings_) {
    moves.push_back({m.child_writes ? m.write_end : m.read_end, fd, -1});
    owner_ends.push_back(m.child_writes ? m.read_end : m.write_end);
    if (fd > highest) highest = fd;
  }
  std::vector<int> keep;
  keep.reserve(moves.size());
  for (const Move& mv : moves) keep.push_back(mv.to);
  const char* working_dir = working_directory.empty() ? nullptr : working_directory.c_str();
  const bool keep_std = keep_standard_descriptors;

  const pid_t pid = fork();
  if (pid < 0) {
    ReleaseAll(PipeMapping::kNotStarted);
    return -1;
  }
  if (pid == 0) {
    if (working_dir != nullptr && chdir(working_dir) != 0) _exit(127);
    // Copy every child end above all mapped numbers first, so that moving one
    // onto its number can never overwrite another end still to be moved.
    for (Move& mv : moves) {
      mv.spare = fcntl(mv.from, F_DUPFD_CLOEXEC, highest + 1);
      if (mv.spare < 0) _exit(127);
    }
    for (Move& mv : moves) close(mv.from);
    for (int fd : owner_ends) close(fd);
    for (Move& mv : moves) {
      if (dup2(mv.spare, mv.to) < 0) _exit(127);  // the copy is not close-on-exec
    }
    if (!keep_std) {
      int null_fd = -1;
      for (int std_fd = 0; std_fd <= 2; ++std_fd) {
        bool mapped = false;
        for (const Move& mv : moves) mapped = mapped || mv.to == std_fd;
        if (mapped) continue;
        if (null_fd < 0) {
          int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
          if (opened < 0) _exit(127);
          // Keep it clear of the numbers it is copied onto.
          null_fd = fcntl(opened, F_DUPFD_CLOEXEC, highest + 1);
          if (null_fd < 0) _exit(127);
          if (opened != std_fd) close(opened);
        }
        if (dup2(null_fd, std_fd) < 0) _exit(127);
      }
    }
    if (!env_ok) _exit(127);
    CloseInheritedDescriptors(keep.data(), keep.size());
    UnblockAllSignals();
    if (search_path)
      execvpe(program, argv.data(), envp.data());
    else
      execve(program, argv.data(), envp.data());
    _exit(127);
  }

  pid_ = pid;
  ReleaseAll(PipeMapping::kInOwner);
  return pid_;
}

int MakeTempFile(std::string& path_template) {
  if (path_template.size() + 1 > kMaxTemplate) return -1;
  std::string copy = path_template;
  int fd = mkostemp(copy.data(), O_CLOEXEC);
  if (fd >= 0) path_template = copy;
  return fd;
}

int WaitChild(int pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace LinuxEx
