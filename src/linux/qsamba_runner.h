// Running the SMB helper program qsamba: one run per query, with a command
// word and its arguments on the command line, the output lines handed to a
// handler on the calling thread, and the exit status judged by the caller.
//
// The helper is looked for once per QsambaProgram, in its path list (for the
// process-wide one: "/bin/qsamba", then "/usr/lib/Quandor/qsamba"); the
// first executable entry is kept for the object's life, and when none is
// executable the first entry is run anyway (the child then exits with 127).
//
// The helper's fixed interface takes SMB passwords as arguments; they go onto
// its command line and nowhere else (no trace, no error text).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "linux/qsamba_lines.h"

namespace LinuxEx {

// Command words of the helper.
inline constexpr const char* kQsambaMasters = "masters";
inline constexpr const char* kQsambaMaster = "master";
inline constexpr const char* kQsambaHosts = "hosts";
inline constexpr const char* kQsambaResolve = "resolve";
inline constexpr const char* kQsambaStatus = "status";
inline constexpr const char* kQsambaShares = "shares";
inline constexpr const char* kQsambaMount = "mount";

// Exit statuses with a meaning of their own.
inline constexpr int kQsambaSuccess = 0;
inline constexpr int kQsambaAccessDenied = 5;
inline constexpr int kQsambaHostDown = 6;
inline constexpr int kQsambaOutOfMemory = 12;

class QsambaProgram {
 public:
  explicit QsambaProgram(std::vector<std::string> paths);
  QsambaProgram(const QsambaProgram&) = delete;
  QsambaProgram& operator=(const QsambaProgram&) = delete;

  // Chooses the helper path (see above) and returns it; null for an empty list.
  const char* FindQsamba();
  // Runs the helper with `record` (slot 0 is overwritten with the helper path,
  // then the command word and its arguments, ended by a null entry). With a
  // handler, every output line has been handled when this returns. `env`
  // null: the program's own environment. The process id, or -1.
  int RunQsamba(const char** record, QsambaLineHandler handler, void* context, char* const* env);
  // RunQsamba of the command word and arguments, then WaitQsamba: the status.
  int Run(const std::vector<std::string>& words, QsambaLineHandler handler, void* context);

 private:
  std::vector<std::string> paths_;
  std::atomic<const char*> chosen_{nullptr};
};

// The process-wide helper.
QsambaProgram& DefaultQsambaProgram();
const char* FindQsamba();
int RunQsamba(const char** record, QsambaLineHandler handler, void* context, char* const* env);

// Reads the helper's output from `fd` to its end, hands every complete line to
// the handler, and closes `fd`.
void ReadQsambaLines(int fd, QsambaLineHandler handler, void* context);
// The helper's exit status (0 to 255), or -1 for the id -1, a failed wait or a
// helper ended by a signal.
int WaitQsamba(int pid);

}  // namespace LinuxEx
