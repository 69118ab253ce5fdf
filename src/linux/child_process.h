// A child process to be started: the program (a bash command line or an
// argument vector), pipes mapped onto chosen descriptor numbers of the child,
// environment edits, an optional working directory and an optional
// error-report file. Every outside program of the Linux platform support is
// started through it (the SMB helper excepted).
//
// The child gets only what it is given: its unmapped standard descriptors
// point at "/dev/null" (unless kept), every other inherited descriptor is
// closed before the exec, and every signal is unblocked. Pipes are made
// close-on-exec in the owner, so children that other threads start at the same
// time never inherit them.
//
// A program is run only by absolute path: a bare name in the argument form is
// looked up with FindProgram before the fork (the runner's users look in their
// tool table first), and PATH is never searched by the exec.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/noncopyable.h"

namespace LinuxEx {

struct ChildPlan;

// One pipe between the owner and the child.
struct PipeMapping {
  enum State { kNotStarted = 0, kInOwner = 1, kInChild = 2 };

  int child_fd = -1;          // the descriptor number in the child
  int* owner_fd = nullptr;    // receives the owner's end
  bool child_writes = false;  // true: the child writes, the owner reads
  int read_end = -1;
  int write_end = -1;
  int state = kNotStarted;

  // Closes the ends this side does not keep (see the state); each closed end
  // becomes -1, so releasing twice closes nothing twice.
  void Release();
};

class ChildProcess : Common::NonCopyable {
 public:
  static std::unique_ptr<ChildProcess> Create();
  // Waits for a started child when asked to, removes the error-report file and
  // releases the pipes.
  ~ChildProcess();

  // Adds a pipe onto the child's descriptor `child_fd`; a number already
  // mapped is not mapped twice. *owner_fd is -1 until Start fills it.
  void AddPipe(int child_fd, int* owner_fd, bool child_writes);
  // Starts the child once: its process id, or -1 when it cannot start (both
  // or neither of the command line and the argument list given, no absolute
  // program path, a pipe or the fork failed). A started object returns its
  // process id again.
  int Start();

  int ProcessId() const { return pid_; }
  const std::string& ErrorReportPath() const { return report_path_; }

  // When not empty the child runs "/bin/bash" "-c" with this line.
  std::string command_line;
  // Otherwise the child runs `program` with the whole list as its arguments.
  std::vector<std::string> arguments;
  // The absolute path of the program of the argument form; empty: the first
  // argument, looked up with FindProgram when it is a bare name. A relative
  // path, or a name that is not found, starts nothing.
  std::string program;
  // Applied in order: "NAME=value" sets (an empty value included), "NAME"
  // removes, an empty text is skipped.
  std::vector<std::string> environment_edits;
  // Create "/tmp/.quandor_report.XXXXXX" for the child and name it in
  // QUANDOR_ERROR_REPORT_FILE.
  bool make_error_report_file = false;
  // Leave unmapped descriptors 0, 1 and 2 as inherited instead of "/dev/null".
  bool keep_standard_descriptors = false;
  bool wait_on_destruction = true;
  // When not empty the child changes into it first.
  std::string working_directory;

 private:
  ChildProcess() = default;
  void ReleaseAll(int state);
  // The program and its arguments into the plan; false when there is no
  // absolute program path to run.
  bool PlanProgram(ChildPlan& plan) const;
  // Makes the pipes (storing the owner's ends) and the error-report file;
  // false (every pipe released) when a pipe cannot be made.
  bool MakePipesAndReport();
  // The environment and the descriptor moves of the child into the plan.
  void PlanChildSide(ChildPlan& plan) const;

  std::map<int, PipeMapping> mappings_;
  int pid_ = -1;
  int report_fd_ = -1;
  std::string report_path_;
};

// mkstemp on `path_template` (close-on-exec, mode 0600); on success the
// template is replaced by the file's path. -1 for a template of 4096 bytes or
// more (left unchanged) or when no file can be made.
int MakeTempFile(std::string& path_template);

// The exit code (0 to 255) of a child that exited; -1 for the id -1, a child
// ended by a signal, or a failed wait. Interrupted waits are resumed.
int WaitChild(int pid);

}  // namespace LinuxEx
