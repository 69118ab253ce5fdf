// ov_tool's entry point.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/trace.h"
#include "tool/version.h"
#include "xml/trace_log.h"

int main(int argc, char** argv) {
  Common::SetTraceLevel(1);
  // The run's XML trace log; without one (no writable log directory) the
  // program runs on. Destroying it last ends the log file.
  std::unique_ptr<Common::FileTrace> trace_log = Common::OpenTraceFile(false);
  if (trace_log) trace_log->Register();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", Tool::VersionLine());
    trace_log.reset();
    return 0;
  }
  std::fputs("Too few arguments.\n", stderr);
  trace_log.reset();
  return 9;
}
