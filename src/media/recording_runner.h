// The runner of the recording programs (cdrecord, readcd, growisofs): one
// child at a time, either run to its end inside Execute with all of its
// output captured, or started by Start with the caller streaming a session
// image into its standard input while a runner thread consumes its output,
// until Finish.
//
// Every command line and all captured output are appended to one growing
// text, the transcript; the output scanners read a command's output from it,
// and it is copied to the debug log "cdrecord" when that log is on.
//
// The child gets only its three standard descriptors: every pipe is made
// close-on-exec, and between fork and exec the child makes only
// async-signal-safe calls (descriptor moves, close_range, signal mask and
// disposition resets, execv, write, _exit).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

// Absolute paths of the recording programs. The shipped program uses the
// defaults; tests point them at stand-ins.
struct RecordingPrograms {
  std::string cdrecord = "/usr/bin/cdrecord";
  std::string readcd = "/usr/bin/readcd";
  std::string growisofs = "/usr/lib/Quandor/CDRecord/growisofs";
};

enum : uint32_t {
  kRunFeedInput = 1,  // the child's standard input is a pipe the caller writes to
  kRunRawOutput = 2,  // the output is raw data: standard error to /dev/null, no end marker, no log
};

class CDRecord {
 public:
  // `debugLog` may be null (the log is off).
  explicit CDRecord(std::unique_ptr<o_file> debugLog);
  // Finishes a running asynchronous run (closing its input and waiting).
  virtual ~CDRecord();
  CDRecord(const CDRecord&) = delete;
  CDRecord& operator=(const CDRecord&) = delete;

  // Runs `arguments` (element 0 the absolute program path, null-terminated)
  // to its end. Returns whether the child was started; `exitOk` whether it
  // ended with exit status 0.
  bool Execute(const char* const* arguments, bool& exitOk, uint32_t runFlags);
  // Starts an asynchronous run whose input the caller writes to
  // InputDescriptor(); whether the child was started.
  bool Start(const char* const* arguments);
  // Closes the child's input and waits for the runner thread: true when the
  // child was started, its output consumed and it ended with status 0.
  bool Finish();
  // The write end of the running child's input pipe; -1 when none.
  int InputDescriptor() const { return inputDescriptor_; }

  const std::string& Transcript() const { return transcript; }
  // Why the last run could not start when its program is missing or not
  // executable (0x40011 naming the program); empty otherwise.
  const Common::Error& ProgramError() const { return programError_; }

 protected:
  // Starts the child for the stored arguments and flags.
  virtual bool Run();
  // Consumes the output of an asynchronous run. Default: ReadAll.
  virtual void ReadOutput();
  // Appends everything the child writes until its output ends.
  void ReadAll();
  // Reads one more piece of output (up to 64 KiB); false at its end, when
  // the end marker has been appended.
  bool ReadSome();
  // Appends the end marker when due, waits for the child and reports
  // whether it exited with status 0.
  bool Wait();
  // Copies the new part of the transcript to the debug log.
  void FlushLog();
  // The scan position back to the end of the transcript.
  void ResetScan();
  // Drops everything after `length` from the transcript.
  void TruncateTranscript(size_t length);
  // The transcript from the scan position on: the current command's output.
  std::string_view Output() const { return std::string_view(transcript).substr(cursor); }

  std::string transcript;
  size_t cursor = 0;  // where the current command's output starts

 private:
  void RunnerThread();

  const char* const* arguments_ = nullptr;
  uint32_t runFlags_ = 0;
  bool outputEnded_ = false;
  bool runnerResult_ = false;
  std::unique_ptr<o_file> debugLog_;
  size_t loggedLength_ = 0;
  int inputDescriptor_ = -1;
  int outputDescriptor_ = -1;
  std::thread runnerThread_;
  pid_t childPid_ = -1;
  Common::Error programError_;
};

}  // namespace backupmedia
