// Running the system's own tools from tests, to check our answers against
// theirs: a line through /bin/sh, or a program with an argument vector.
#pragma once

#include <string>
#include <vector>

namespace TestSupport {

// Runs `command` with /bin/sh and returns its standard output. `status`,
// when given, gets the exit status (-1 when it did not start or exit).
std::string Shell(const std::string& command, int* status = nullptr);

// What a program run printed on standard output and how it ended.
struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not start or exit
  std::string out;
};

// Runs `argv` (the program looked up in PATH) with standard error left as
// it is and standard output captured.
ProgramRun RunProgram(const std::vector<std::string>& argv);

// Runs `argv` as RunProgram does, keeping only the MD5 of what it writes:
// `out` is md5sum's line for its standard input ("<hex>  -\n"). One process
// per file read, where `tool | md5sum` through a shell took three.
ProgramRun Md5OfOutput(const std::vector<std::string>& argv);

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace TestSupport
