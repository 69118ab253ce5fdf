// The XML trace log: the program's trace sink. One XML file per run under
// /var/log/Quandor/OrvaneTool/Logs, named by the local start time, holding
// a "log" root with one "event" element per trace event at or above the
// global trace level; a traced error becomes one event carrying its whole
// cause chain in the chain's byte form (base64), followed by one hidden
// event per cause.
//
// The sink is reached through callbacks registered with the trace registry
// by a process-wide table of sinks. The main entry opens the log at start-up
// and destroys it last, which closes the root element.
//
// The log directories are made with mode 0750 and the file with 0640. A new
// file is always created exclusively: when the name is taken (two runs in
// one second), "-2", "-3", ... are tried before ".log", so no run empties
// another's log. Values from the environment are escaped like every text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/trace.h"
#include "common/wstring.h"
#include "file/posix_dir.h"

namespace Common {

class FileTrace : public TraceLogic {
 public:
  // Adds one registration in the table of sinks.
  virtual void Register() = 0;
  // Takes one registration away; the sink leaves the table at 0.
  virtual void Unregister() = 0;
  // Whether the destructor writes the closing "</log>" (initially true).
  virtual void SetCloseTag(bool close) = 0;
  // The log file's path, for telling the user where the details are.
  virtual std::string FilePath() const = 0;
};

// Opens the log of this run (`reopen` false: a new file). Null when the log
// directory cannot be made or written or the file not created; the program
// then runs without a trace log. The sink comes registered once.
std::unique_ptr<FileTrace> OpenTraceFile(bool reopen);

}  // namespace Common

// The name of a new log: the local time as "YYYY-MM-DD-hh-mm-ss.log"; a
// random GUID and ".log" when the local time cannot be had.
WString MakeTraceFileName();

// The log `file_name` in /var/log/Quandor/OrvaneTool/Logs.
std::unique_ptr<Common::FileTrace> OpenTraceFileIn(const WString& file_name, bool reopen);

// The same below `system_logs`, the directory standing for /var/log (tests
// point it at a directory of their own): Quandor/OrvaneTool/Logs are made
// there as needed.
std::unique_ptr<Common::FileTrace> OpenTraceFileUnder(posix_dir& system_logs,
                                                      const WString& file_name, bool reopen);

// The sink on `file_name` in `directory`. With `reopen` an existing log
// whose last event has an id is continued after its end; otherwise a new
// file is created exclusively (with a numbered name when taken). Null when
// no usable file results.
std::unique_ptr<Common::FileTrace> CreateFileTrace(posix_dir& directory, const WString& file_name,
                                                   bool reopen);

// Which environment value GetTraceSetting reads.
enum class TraceSetting { kProductName, kTaskGuid, kProcessGuid };

// ENV_TRACE_PRODUCT_NAME, ENV_TRACE_TASK_GUID or ENV_TRACE_PROCESS_GUID;
// when unset or empty "Orvane" for the product, empty for the others.
WString GetTraceSetting(TraceSetting which);

// The escaping of messages and attribute values of the log.
void EscapeTraceText(std::string& out, const WString& text);
