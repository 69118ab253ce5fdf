// The output writer of the test programs: an output file is made whole
// before it takes its name, and a run that fails or is stopped leaves
// nothing of its own beside it and the file that stood there as it was.
//
// A new or regular output is written under a temporary name (mkstemp, mode
// 0600) in the folder of the file it names, synced, given its permissions
// and renamed over that name, and then the folder is synced so that the new
// name survives a power loss. The staged file is held by a lock for writing
// of its open file description from its making to the end of the process,
// so that another run that opens the output's name after the rename is
// refused as a write in place is (writers.h). A device, pipe or terminal named as output is
// written in place, never truncated or removed. The temporary file is
// removed on failure, when the object goes, and on SIGINT, SIGTERM, SIGHUP
// or SIGPIPE (a reader that went: a run ends as when it is stopped), whose
// handler removes every staged name of the process, says what a stop left
// of an output written in place, and then ends it by the same signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace StagedOutput {

// Why an output could not be written: the file or folder the system refused
// and its reason. `what`, when not empty, says what was needed of `path`
// (a folder that refuses the new file an output is staged in).
struct Failure {
  std::string path;
  int errnum = 0;
  std::string what;
  // The name led to another file than the one checked and held for the
  // run when the output was to take it: nothing was replaced.
  bool replacedMeanwhile = false;
};

// Makes every end of the run a said one; called first in main. A standard
// stream the process was started without is opened on /dev/null (no file
// the run opens then takes its number), and SIGINT, SIGTERM, SIGHUP,
// SIGPIPE and the other signals that end a process by default run the
// cleanup above and end the process by the same signal (SIGPIPE also where
// the process was started ignoring or blocking it). SIGXFSZ is ignored: a
// file size limit fails the write instead.
void TakeOverEndings();

// The exit status of a run that ended with `code`, once its results are on
// standard output: a failure (1, or `code` if already one) with a line on
// standard error when they could not be written.
int EndRun(int code);

// Holds back, for the rest of the process, every ending signal but SIGPIPE:
// called as a run says its result, so that a stop that comes once the
// result is said no longer ends the run otherwise than it said (a
// result=0x0 with exit 143). A reader that goes still ends it: nobody reads
// the result then.
void HoldStopsForTheResult();

// What the process says when a signal of TakeOverEndings ends it
// after it began to write an output in place (a volume copied onto an
// existing image or device), which is then neither what stood there nor
// what was asked: `line`, with "{signal}" replaced by the signal's name, on
// standard output, or on standard error when standard output takes it not
// (its reader gone) or the process was started without it.
// Said only once WritingBegun() was called; ClearStopNotice() when the
// writing is over.
void SetStopNotice(const std::string& line);
// Marks the first write in place; async-signal-safe.
void WritingBegun();
// Whether WritingBegun() was called since the notice was set.
bool WritingHasBegun();
void ClearStopNotice();

class OutputFile {
 public:
  // `path` is the output; `newMode` the permissions of a file that did not
  // exist (the umask applies); a file that stood there keeps its own
  // permissions and, where the user may, its owner and group (see Notes).
  OutputFile(std::string path, mode_t newMode);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens the output for writing; false with `failure` set.
  bool Open(Failure* failure);
  int Fd() const { return fd_; }
  // The name the output can be opened by while it is written: the staged
  // file, or the output itself when it is written in place.
  const std::string& WritingPath() const { return staged_.empty() ? path_ : staged_; }
  // True for a device, pipe or terminal, written in place.
  bool InPlace() const { return staged_.empty(); }
  // True for a regular output (holes may be left in it).
  bool Regular() const { return regular_; }
  // Writes `n` bytes at the file offset; false with `failure` naming the
  // output.
  bool WriteAll(const void* data, size_t n, Failure* failure);
  // Syncs the output and puts it in place; false with `failure` when that
  // fails (the staged file is then removed). A file that appeared at the
  // output's name while a new output was written is not replaced.
  bool Commit(Failure* failure);
  // What a replaced file could not keep of what it had (its owner, its
  // group), each a sentence naming the output and why; empty when it kept
  // all.
  const std::vector<std::string>& Notes() const { return notes_; }

 private:
  bool KeepOwner(Failure* failure);
  bool Fail(Failure* failure, const std::string& path, int errnum, const std::string& what = "");
  void Discard();

  std::string path_;
  std::string target_;  // the file `path_` names (through a link); the rename's target
  std::string folder_;  // the folder of `target_`
  std::string staged_;  // the temporary name while a regular output is written
  mode_t mode_;
  bool existed_ = false;  // a regular file stood at the output's name
  bool regular_ = false;
  bool syncable_ = false;  // a regular file or a block device
  bool keepOwner_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int fd_ = -1;
  int slot_ = -1;  // the signal cleanup's slot of `staged_`
  std::vector<std::string> notes_;
};

}  // namespace StagedOutput
