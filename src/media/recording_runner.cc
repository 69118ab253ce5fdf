// Running the recording programs: the start of a child with only its pipes,
// the synchronous and asynchronous runs, waiting and the transcript.
#include "media/recording_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "file/file_error.h"
#include "linux/child_descriptors.h"

namespace backupmedia {

namespace {

// The buffer of this size sits on the stack of the reading thread, which may be the runner thread.
constexpr size_t kReadPiece = 0x10000;
// A larger input pipe lets the session image flow in big pieces; the kernel
// may refuse, which only costs speed.
constexpr int kInputPipeBytes = 0x100000;

// Storing -1 makes a repeated call harmless, which the overlapping cleanup in Finish, Wait and the
// destructor relies on.
void CloseIf(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Moves `fd` above the standard numbers (close-on-exec), so that moving the
// child's three descriptors into place cannot overwrite one of them.
bool RaiseAboveStandard(int& fd) {
  if (fd > 2) return true;
  // Takes the lowest free descriptor from 3 up. On failure `fd` keeps the old descriptor, which
  // the caller still has to close.
  const int raised = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (raised < 0) return false;
  close(fd);
  fd = raised;
  return true;
}

// Child side after a failed execv: "<program>: cannot execute (errno N)\n"
// with write only (no stdio, no allocation).
void ReportExecFailure(const char* program, int errorNumber) {
  size_t length = 0;
  while (program[length] != 0) ++length;
  (void)!write(2, program, length);
  static const char kText[] = ": cannot execute (errno ";
  (void)!write(2, kText, sizeof kText - 1);
  char digits[16];
  size_t n = 0;
  unsigned value = static_cast<unsigned>(errorNumber);
  do {
    // Digits are filled in from the end of the buffer: 13 puts '3' in the last place and '1'
    // before it, and the write starts at that '1'.
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < sizeof digits - 2);
  (void)!write(2, digits + sizeof digits - n, n);
  (void)!write(2, ")\n", 2);
}

// The child from fork to exec: async-signal-safe calls only.
[[noreturn]] void BecomeProgram(const char* const* arguments, int output, int errorOutput,
                                int input, long openMax) {
  LinuxEx::UnblockAllSignals();
  LinuxEx::ResetCaughtSignals();
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &standard, nullptr);  // the owner ignores it; the program must not
  // All sources lie above 2, so no dup2 overwrites a later source. The copies do not inherit
  // close-on-exec and therefore survive execv.
  if (dup2(output, 1) >= 0 && dup2(errorOutput, 2) >= 0 && dup2(input, 0) >= 0) {
    LinuxEx::CloseInheritedDescriptors(nullptr, 0, openMax);
    execv(arguments[0], const_cast<char* const*>(arguments));
    ReportExecFailure(arguments[0], errno);
  }
  // _exit skips the exit handlers and stdio buffers copied from the parent. Wait sees 127 as a
  // failure.
  _exit(127);
}

Common::Error ProgramMissing(const char* program, int errorNumber) {
  Common::Error error = Common::Error::WithParams(
      kFileNotFound, Common::MessageText(FileErrorMessage(kFileNotFound)),
      OV_PLACE("CDRecord::Run"), {Common::ErrorParam::Narrow("program", program)});
  error.AddPosixError(errorNumber);
  return error;
}

}  // namespace

CDRecord::CDRecord(std::unique_ptr<o_file> debugLog) : debugLog_(std::move(debugLog)) {}

CDRecord::~CDRecord() {
  // Must come first: destroying a joinable std::thread ends the process, and only after the join
  // can `childPid_` be read without a race.
  Finish();
  if (childPid_ != -1) Wait();
  CloseIf(inputDescriptor_);
  CloseIf(outputDescriptor_);
}

// A false return leaves the descriptors and `childPid_` as they were, because they are stored only
// after a successful fork.
bool CDRecord::Run() {
  programError_ = Common::Error();
  const char* program = arguments_ != nullptr ? arguments_[0] : nullptr;
  const bool raw = (runFlags_ & kRunRawOutput) != 0;
  const bool feed = (runFlags_ & kRunFeedInput) != 0;

  transcript += "$ ";
  for (const char* const* a = arguments_; a != nullptr && *a != nullptr; ++a) {
    if (a != arguments_) transcript += ' ';
    transcript += *a;
  }
  transcript += '\n';
  cursor = transcript.size();
  // For raw output the end marker counts as already written, so neither ReadSome nor Wait adds a
  // newline to the data.
  outputEnded_ = raw;

  // A missing program is named plainly instead of surfacing as exit status 127.
  if (program == nullptr || program[0] != '/' || access(program, X_OK) != 0) {
    // access is not called for a null or relative path, so errno would be stale there and ENOENT
    // is used instead.
    const int reason = program == nullptr || program[0] != '/' ? ENOENT : errno;
    programError_ = ProgramMissing(program != nullptr ? program : "", reason);
    transcript += std::string(program != nullptr ? program : "") + ": cannot execute (" +
                  std::strerror(reason) + ")\n";
    return false;
  }

  int out[2];
  // Setting close-on-exec at creation keeps a child forked by another thread from carrying the
  // write end through exec, which would hold back the end of output.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  // Without raw output this is only an alias of out[1], so it is closed separately only in raw
  // mode.
  int errorOutput = raw ? open("/dev/null", O_WRONLY | O_CLOEXEC) : out[1];
  int in[2] = {-1, -1};
  int childInput = -1;
  bool ok = errorOutput >= 0;
  if (ok && feed) {
    struct sigaction ignore = {};
    // Process-wide and not restored afterwards: if the child dies early, writing the image fails
    // with EPIPE instead of killing the owner.
    ignore.sa_handler = SIG_IGN;
    ok = sigaction(SIGPIPE, &ignore, nullptr) == 0 && pipe2(in, O_CLOEXEC) == 0;
    if (ok) {
      childInput = in[0];
      in[0] = -1;
      fcntl(in[1], F_SETPIPE_SZ, kInputPipeBytes);
    }
  } else if (ok) {
    // A child that is not fed meets end of file at once instead of reading the owner's standard
    // input.
    childInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok = childInput >= 0;
  }
  ok = ok && RaiseAboveStandard(out[1]) && (raw ? RaiseAboveStandard(errorOutput) : true) &&
       RaiseAboveStandard(childInput);
  // RaiseAboveStandard may have replaced out[1], which would leave the alias pointing at a closed
  // descriptor.
  if (!raw) errorOutput = out[1];
  if (!ok) {
    if (raw) CloseIf(errorOutput);
    CloseIf(out[0]);
    CloseIf(out[1]);
    CloseIf(in[1]);
    CloseIf(childInput);
    return false;
  }

  // Read before the fork, because the child is restricted to async-signal-safe calls.
  const long openMax = LinuxEx::OpenFileLimit();
  const pid_t pid = fork();
  if (pid == 0) BecomeProgram(arguments_, out[1], errorOutput, childInput, openMax);

  if (raw) CloseIf(errorOutput);
  // While the parent held this write end, its own reads would never reach the end of the output.
  CloseIf(out[1]);
  CloseIf(childInput);
  if (pid < 0) {
    CloseIf(in[1]);
    CloseIf(out[0]);
    return false;
  }
  outputDescriptor_ = out[0];
  inputDescriptor_ = in[1];
  childPid_ = pid;
  return true;
}

// Runs on the runner thread. An override should read until ReadSome returns false, or the child
// can block on a full pipe while Wait waits for it.
void CDRecord::ReadOutput() {
  ReadAll();
}

bool CDRecord::ReadSome() {
  if (outputDescriptor_ >= 0) {
    char piece[kReadPiece];
    ssize_t n;
    do n = read(outputDescriptor_, piece, sizeof piece);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      transcript.append(piece, static_cast<size_t>(n));
      return true;
    }
  }
  // A read error ends the output just as end of file does. The newline is added once and completes
  // an unfinished last line, which the line scanners would otherwise ignore.
  if (!outputEnded_) {
    transcript += '\n';
    outputEnded_ = true;
  }
  return false;
}

void CDRecord::ReadAll() {
  while (ReadSome()) {
  }
}

bool CDRecord::Wait() {
  if (!outputEnded_) {
    transcript += '\n';
    outputEnded_ = true;
  }
  int status = 0;
  pid_t done;
  do done = waitpid(childPid_, &status, 0);
  while (done < 0 && errno == EINTR);
  // Exit status 1 is logged as 0x100 and death by signal 9 as 0x9, since the raw wait status is
  // printed.
  const bool ok = done == childPid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    char text[64];
    if (done != childPid_)
      std::snprintf(text, sizeof text, "waitpid failed with error code %d\n", errno);
    else
      std::snprintf(text, sizeof text, "Process terminated with status 0x%X\n",
                    static_cast<unsigned>(status));
    transcript += text;
  }
  childPid_ = -1;
  CloseIf(outputDescriptor_);
  return ok;
}

bool CDRecord::Execute(const char* const* arguments, bool& exitOk, uint32_t runFlags) {
  exitOk = false;
  // A finished child still blocks new runs until Finish has joined its thread.
  if (runnerThread_.joinable() || childPid_ != -1) return false;
  runFlags_ = runFlags;
  arguments_ = arguments;
  const bool started = Run();
  arguments_ = nullptr;
  if (!started) {
    FlushLog();
    return false;
  }
  const size_t outputStart = transcript.size();
  ReadAll();
  exitOk = Wait();
  cursor = outputStart;
  // Raw data is left unflushed so that the caller can cut it off first, as ReadMedium does.
  if ((runFlags & kRunRawOutput) == 0) FlushLog();
  return true;
}

bool CDRecord::Start(const char* const* arguments) {
  if (runnerThread_.joinable() || childPid_ != -1) return false;
  arguments_ = arguments;
  runFlags_ = kRunFeedInput;
  const bool started = Run();
  arguments_ = nullptr;
  runFlags_ = 0;
  if (!started) {
    FlushLog();
    return false;
  }
  try {
    // From here until Finish the runner thread changes the transcript, so the caller should only
    // write to InputDescriptor().
    runnerThread_ = std::thread(&CDRecord::RunnerThread, this);
  } catch (const std::system_error&) {
    // No thread: end the child here and report that nothing runs.
    CloseIf(inputDescriptor_);
    // The closed input lets the child see end of file; its output is drained before the wait so
    // that it cannot block on a full pipe.
    ReadAll();
    Wait();
    ResetScan();
    FlushLog();
    return false;
  }
  return true;
}

void CDRecord::RunnerThread() {
  ReadOutput();
  // Needs no lock, because Finish reads the result only after the join.
  runnerResult_ = Wait();
}

bool CDRecord::Finish() {
  if (!runnerThread_.joinable()) return false;
  // Closing comes before the join: a child still waiting for input would never end, and neither
  // would the thread.
  CloseIf(inputDescriptor_);
  runnerThread_.join();
  const bool ok = runnerResult_;
  runnerResult_ = false;
  outputEnded_ = false;
  ResetScan();
  FlushLog();
  return ok;
}

void CDRecord::FlushLog() {
  if (debugLog_ == nullptr || transcript.size() <= loggedLength_) return;
  Write(*debugLog_, transcript.data() + loggedLength_, transcript.size() - loggedLength_);
  loggedLength_ = transcript.size();
}

void CDRecord::ResetScan() {
  cursor = transcript.size();
}

void CDRecord::TruncateTranscript(size_t length) {
  if (length < transcript.size()) transcript.resize(length);
  // If 500 bytes were logged and the text is cut to 300, the next 100 bytes would end at 400 and
  // be skipped without this correction.
  if (loggedLength_ > transcript.size()) loggedLength_ = transcript.size();
  ResetScan();
}

}  // namespace backupmedia
