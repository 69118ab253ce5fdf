// How ov_fsproc ends a command: its exit codes, the result= and message=
// lines of an error, and the files of the command line it reads and writes.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "fs/framework/bitmap.h"
#include "fsproc/options.h"
#include "staged_output/staged_output.h"

namespace fsproc {

constexpr int kExitOk = 0, kExitProcessor = 1, kExitUsage = 2;

// A usage error: what was wrong, and where the usage is (not the usage
// itself, which would bury the reason).
int Usage(const char* why);

// The usage error of an option whose value is not a number, naming it.
int BadNumber(const Options& o);

// Prints the result= line of `code`, after which no stop but a reader that
// goes ends the run: the exit status is the one the line says.
void SayResult(uint32_t code);

// Prints the result= and message= lines of `error` (0x0 on success).
void PrintResult(const Common::Error& error);

// Prints the result of `error` and returns its exit code.
int Finish(const Common::Error& error);

// An image that could not be opened: the error's code with the path and
// the system's reason as the message.
int FinishOpen(const std::string& path, const Common::Error& error);

// A file of the command line (an output, or an input other than the
// image) that could not be made, read or written: `code` with the path and
// the system's reason as the message. Not a usage error: the command was
// right, the system refused.
int FinishFile(uint32_t code, const std::string& path, int errnum);

// An output that could not be written: as FinishFile, with what was needed
// of a folder that refused the staged file.
int FinishOutput(uint32_t code, const StagedOutput::Failure& failure);

// The system's error number that the error's chain carries; 0 when none.
int PosixErrorOf(const Common::Error& error);

// The end of a copy or format into `path`: a failure names the system's
// reason where the error's text does not (a full file system, a file size
// limit), and says what became of the file: a new one, staged, is removed
// (no volume is left, consistent or not); an existing one was written in
// place.
int FinishWrite(const Common::Error& error, const std::string& path, bool created);

// Writes `n` bytes as the output `path` (made or replaced whole, never in
// part); false with `failure` set.
bool WriteOutput(const std::string& path, const void* data, size_t n,
                 StagedOutput::Failure* failure);

// Writes a bitmap's bytes as the output `path`; false with `failure` set.
bool WriteBitmap(const std::string& path, const resizer::Bitmap& bitmap,
                 StagedOutput::Failure* failure);

// Reads the whole file `path`; 0, or the system's error number.
int ReadFile(const std::string& path, std::string* out);

}  // namespace fsproc
