// ov_tool's entry point.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "common/trace.h"
#include "file/icu_data.h"
#include "linux/samba_browser.h"
#include "tool/cancellation.h"
#include "tool/command_line.h"
#include "tool/console.h"
#include "tool/product_modes.h"
#include "tool/timings.h"
#include "xml/trace_log.h"

namespace {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGPIPE as the program's first code
// runs, before any library's initialisation and before main: from here on
// a cancel signal waits until the run's signal thread takes it (a signal
// that came while the libraries and main's set-up ran would otherwise end
// the process by its default action, with nothing said). The kernel's call
// itself: no library wrapper is ready this early.
void BlockCancelSignalsAtStart(int, char**, char**) {
  uint64_t set = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    set |= uint64_t{1} << (signal_number - 1);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set);
}

// Run by the dynamic loader before every library's initialisers (only a
// program may have one; a sanitizer's runtime puts its own first).
using StartFunction = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const StartFunction kBlockCancelSignalsAtStart =
    &BlockCancelSignalsAtStart;

// A standard descriptor the program was started without ("<&-", ">&-")
// would be taken by the first file the program opens: the certificate
// would be read from the signal thread's wake-up pipe (a run that never
// ends), and console lines written into a trace log or a download's file.
// Each one missing is opened on /dev/null instead: the lowest free number
// is the missing one, the lower ones being open by then.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    (void)!open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  // SIGINT, SIGTERM and SIGHUP cancel the transfer cleanly (exit code 14),
  // a signal that came before this line too; first, before the slow set-up.
  Tool::InstallCancelSignals();
  Common::SetTraceLevel(1);
  // Locale data the system's ICU lacks may come from the resource archive;
  // a server name the name service does not know is asked of NetBIOS.
  InstallIcuDataFallback();
  LinuxEx::InstallNetBIOSResolver();
  // The run's XML trace log; without one (no writable log directory) the
  // program runs on. Destroying it last ends the log file.
  std::unique_ptr<Common::FileTrace> trace_log = Common::OpenTraceFile(false);
  if (trace_log) trace_log->Register();
  const Tool::Console console;
  const Tool::Timings timings = Tool::ProductTimings();
  const int exit_code = Tool::RunMain(argc, argv, Tool::ProductTransferModes(timings, console),
                                      console, trace_log ? trace_log->FilePath() : std::string());
  trace_log.reset();
  return exit_code;
}
