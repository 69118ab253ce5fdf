// ov_tool's entry point.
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

int main(int argc, char** argv) {
  Common::SetTraceLevel(1);
  // Locale data the system's ICU lacks may come from the resource archive;
  // a server name the name service does not know is asked of NetBIOS.
  InstallIcuDataFallback();
  LinuxEx::InstallNetBIOSResolver();
  // SIGINT and SIGTERM cancel the transfer cleanly (exit code 14).
  Tool::InstallCancelSignals();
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
