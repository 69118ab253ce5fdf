// Running outside programs: a shell command line spawned with optional pipes,
// run and waited for, or opened as a readable stream and closed again with its
// exit code.
//
// A command line is run by "/bin/bash -c", so every piece of outside text put
// into one (a device path, a volume name) must pass through
// QuoteShellArgument; where no shell feature is needed, the argument-vector
// forms run the program directly. They run a program only by absolute path:
// a bare name is resolved through the caller's tool table, then FindProgram,
// and nothing is run when it is found nowhere.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "linux/tool_table.h"

namespace LinuxEx {

// Starts `command` under "/bin/bash -c" without waiting. `stdin_fd` and
// `stdout_fd` (either may be null) hold on entry the child's descriptor number
// to map and receive the owner's end of that pipe (the write end for input,
// the read end for output). With `clear_loader` LD_LIBRARY_PATH and
// LD_PRELOAD are removed in the child; `edits` (null-terminated, may be null)
// are applied after them. Unmapped standard descriptors go to "/dev/null".
// The process id, or -1 (also when both pointers name the same number).
int SpawnShellCommand(const char* command, bool clear_loader, int* stdin_fd, int* stdout_fd,
                      const char* const* edits);

// Spawns `command` without pipes and waits: its exit code, or -1.
int RunShellCommand(const char* command, bool clear_loader, const char* const* edits);

// The argument-vector form of RunShellCommand: runs the program `argv[0]`
// resolves to in `tools` (see ToolTable::Resolve) with `argv`, no shell, and
// waits: its exit code, or -1. When the program is not found nothing is run,
// -1 is returned and `error` names the program; it is left empty otherwise.
int RunCommand(const ToolTable& tools, const std::vector<std::string>& argv, bool clear_loader,
               Common::Error& error);

// The standard output of `command` as a stream to read to its end and hand to
// CloseCommandPipe; the child's standard input and error are "/dev/null" and
// the loader variables are removed. Null when it cannot be started.
FILE* OpenCommandPipe(const char* command);
// The argument-vector form of OpenCommandPipe (no shell), with the program
// resolved as by RunCommand: null with `error` naming the program when it is
// not found.
FILE* OpenCommandPipe(const ToolTable& tools, const std::vector<std::string>& argv,
                      Common::Error& error);

// Closes a stream of OpenCommandPipe and returns the child's exit code as
// WaitChild gives it; -1 for a stream it did not return (left open).
int CloseCommandPipe(FILE* stream);

// `text` as one shell word: in single quotes, each quote written as '\''.
std::string QuoteShellArgument(std::string_view text);

}  // namespace LinuxEx
