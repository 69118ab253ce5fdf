// Starting the SMB helper, reading its lines and waiting for its status.
#include "linux/qsamba_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/guarded_close.h"
#include "linux/child_descriptors.h"
#include "linux/child_process.h"

extern char** environ;

namespace LinuxEx {
namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// In the child: `fd` copied to a number above the standard ones, so that
// setting up 0, 1 and 2 cannot overwrite it. -1 on failure.
int AboveStandard(int fd) {
  return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

QsambaProgram::QsambaProgram(std::vector<std::string> paths) : paths_(std::move(paths)) {}

const char* QsambaProgram::FindQsamba() {
  if (paths_.empty()) return nullptr;
  const char* chosen = paths_.front().c_str();
  for (const std::string& path : paths_) {
    if (access(path.c_str(), X_OK) == 0) {
      chosen = path.c_str();
      break;
    }
  }
  chosen_.store(chosen);
  return chosen;
}

int QsambaProgram::RunQsamba(const char** record, QsambaLineHandler handler, void* context,
                             char* const* env) {
  const char* path = chosen_.load();
  if (path == nullptr) path = FindQsamba();
  if (path == nullptr || record == nullptr) return -1;
  record[0] = path;

  int ends[2] = {-1, -1};
  if (handler != nullptr) {
    // The reader may stop reading before the helper stops writing; the helper
    // then gets EPIPE, and nothing of ours must die of the signal.
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  }
  char* const* child_env = env != nullptr ? env : environ;
  char* const* argv = const_cast<char* const*>(record);
  const long open_max = OpenFileLimit();

  const pid_t pid = fork();
  if (pid < 0) {
    CloseIfOpen(ends[0]);
    CloseIfOpen(ends[1]);
    return -1;
  }
  if (pid == 0) {
    UnblockAllSignals();
    // The helper ends when its reader goes, as a program expects.
    signal(SIGPIPE, SIG_DFL);
    if (ends[0] >= 0) close(ends[0]);
    const int out = AboveStandard(ends[1]);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    null_fd = AboveStandard(null_fd);
    if (null_fd < 0 || (handler != nullptr && out < 0)) _exit(127);
    if (dup2(null_fd, 0) < 0) _exit(127);
    if (dup2(handler != nullptr ? out : null_fd, 1) < 0) _exit(127);
    if (dup2(null_fd, 2) < 0) _exit(127);
    DisableCloseCheck();
    CloseInheritedDescriptors(nullptr, 0, open_max);
    execve(path, argv, child_env);
    _exit(127);
  }
  if (handler != nullptr) {
    CloseIfOpen(ends[1]);
    ReadQsambaLines(ends[0], handler, context);
  }
  return pid;
}

int QsambaProgram::Run(const std::vector<std::string>& words, QsambaLineHandler handler,
                       void* context) {
  std::vector<const char*> record;
  record.reserve(words.size() + 2);
  record.push_back(nullptr);
  for (const std::string& w : words) record.push_back(w.c_str());
  record.push_back(nullptr);
  return WaitQsamba(RunQsamba(record.data(), handler, context, nullptr));
}

QsambaProgram& DefaultQsambaProgram() {
  static QsambaProgram* program =
      new QsambaProgram({"/bin/qsamba", "/usr/lib/Quandor/qsamba"});  // lives until exit
  return *program;
}

const char* FindQsamba() {
  return DefaultQsambaProgram().FindQsamba();
}

int RunQsamba(const char** record, QsambaLineHandler handler, void* context, char* const* env) {
  return DefaultQsambaProgram().RunQsamba(record, handler, context, env);
}

void ReadQsambaLines(int fd, QsambaLineHandler handler, void* context) {
  QsambaLineSplitter splitter(handler, context);
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;  // a signal is no end of the output
    if (n <= 0) break;
    splitter.Feed(chunk, static_cast<size_t>(n));
  }
  close(fd);
}

int WaitQsamba(int pid) {
  return WaitChild(pid);
}

}  // namespace LinuxEx
