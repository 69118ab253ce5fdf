// Starting a child process with mapped pipes, environment edits and closed
// inherited descriptors: the owner makes the pipes and the whole plan of the
// child's side, then vforks; the child only carries the plan out
// (child_plan.cc).
#include "linux/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linux/child_descriptors.h"
#include "linux/child_plan.h"
#include "linux/program_lookup.h"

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

bool ChildProcess::PlanProgram(ChildPlan& plan) const {
  if (!command_line.empty()) {
    plan.program = "/bin/bash";
    plan.argument_texts = {"/bin/bash", "-c", command_line};
  } else {
    plan.program = !program.empty() ? program : arguments.front();
    if (plan.program.find('/') == std::string::npos)
      plan.program = FindProgram(plan.program.c_str());
    plan.argument_texts = arguments;
  }
  plan.argv = PointerArray(plan.argument_texts);
  return !plan.program.empty() && plan.program.front() == '/';
}

bool ChildProcess::MakePipesAndReport() {
  for (auto& [fd, m] : mappings_) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ReleaseAll(PipeMapping::kNotStarted);
      return false;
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
  return true;
}

void ChildProcess::PlanChildSide(ChildPlan& plan) const {
  plan.environment_ok = BuildEnvironment(
      environment_edits, report_fd_ >= 0 ? report_path_ : std::string(), plan.environment_texts);
  plan.envp = PointerArray(plan.environment_texts);
  for (const auto& [fd, m] : mappings_) {
    plan.moves.push_back({m.child_writes ? m.write_end : m.read_end, fd, -1});
    plan.owner_ends.push_back(m.child_writes ? m.read_end : m.write_end);
    plan.keep.push_back(fd);
    if (fd > plan.highest_mapped) plan.highest_mapped = fd;
  }
  plan.keep_standard_descriptors = keep_standard_descriptors;
  plan.working_directory = working_directory;
  plan.open_max = OpenFileLimit();
}

int ChildProcess::Start() {
  if (pid_ != -1) return pid_;
  if (command_line.empty() == arguments.empty()) return -1;
  ChildPlan plan;
  if (!PlanProgram(plan)) return -1;
  if (!MakePipesAndReport()) return -1;
  PlanChildSide(plan);

  // vfork: the owner waits, sharing its memory, until the child has exec'd,
  // so no page tables are copied (a plain fork costs a third more per run).
  // Every signal stays blocked until then, so that no handler of the owner
  // runs in the child; the child resets them before it unblocks.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = vfork();
  if (pid == 0) RunChildPlan(plan);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    ReleaseAll(PipeMapping::kNotStarted);
    return -1;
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
