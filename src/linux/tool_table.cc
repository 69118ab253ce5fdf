// Resolving an outside program's name to the absolute path that is run.
#include "linux/tool_table.h"

#include <errno.h>

#include "file/file_error.h"
#include "linux/program_lookup.h"

namespace LinuxEx {
namespace {

bool IsAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

Common::Error ProgramNotFound(const std::string& program) {
  Common::Error error = Common::Error::WithParams(
      kFileNotFound, Common::MessageText(FileErrorMessage(kFileNotFound)),
      OV_PLACE("ToolTable::Resolve"), {Common::ErrorParam::Narrow("program", program)});
  error.AddPosixError(ENOENT);
  return error;
}

}  // namespace

Common::Error ToolTable::Resolve(const std::string& program, std::string& path) const {
  // The result is emptied before program is read, so the two arguments must not be the same
  // string.
  path.clear();
  if (IsAbsolute(program)) {
    path = program;
  } else if (program.find('/') == std::string::npos) {
    // A table entry replaces the search even when it is not absolute; the check below then refuses
    // it. A name such as "bin/tool" enters neither branch and leaves path empty, which the same
    // check turns into the error.
    auto it = paths_.find(program);
    path = it != paths_.end() ? it->second : FindProgram(program.c_str());
  }
  if (!IsAbsolute(path)) {
    path.clear();
    return ProgramNotFound(program);
  }
  return Common::Error();
}

}  // namespace LinuxEx
