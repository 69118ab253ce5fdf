// Where the Linux support finds an outside program it runs by name: first a
// table of programs (name to absolute path) given to the runner's users when
// they are made, then FindProgram (the system's binary directories, then the
// absolute entries of PATH). The shipped program passes an empty table; tests
// put their stand-ins in it.
#pragma once

#include <map>
#include <string>

#include "common/error.h"

namespace LinuxEx {

class ToolTable {
 public:
  ToolTable() = default;
  explicit ToolTable(std::map<std::string, std::string> paths) : paths_(std::move(paths)) {}

  // The absolute path to run for `program` into `path`: an absolute path
  // stays as it is; a bare name is the table's entry, else FindProgram's
  // answer. A relative path, a table entry that is not absolute, or a name
  // found nowhere gives 0x40011 "The specified file does not exist." with
  // the parameter "program" and ENOENT as cause.
  Common::Error Resolve(const std::string& program, std::string& path) const;

 private:
  std::map<std::string, std::string> paths_;
};

}  // namespace LinuxEx
