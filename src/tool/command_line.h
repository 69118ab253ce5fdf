// The tool's command-line front end: checks the positions and option words,
// prints the parameters of a local archive for "--parameters", or connects
// to the storage, runs the upload ("--ov") or download ("--vsd") driver and
// prints the statistics line. The drivers and the connection set-up come in
// through TransferModes, so the entry wires the real ones and tests their
// stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "tool/commit/commit_record.h"
#include "tool/console.h"
#include "tool/timings.h"

namespace Tool {

struct TransferModes {
  // The storage root directory (over several storage clients) and the box
  // path; reads the client certificate from standard input.
  std::function<std::pair<std::unique_ptr<rio_dir>, WString>(char** argv)> connectToStorage;
  // The local archive named by a "--vault"/"--file" word and its path.
  std::function<std::unique_ptr<ri_dir>(const std::string& word, const std::string& path)>
      openSourceArchive;
  // Upload: bytes copied.
  std::function<int64_t(char** argv, rio_dir& root, const WString& box_path)> runOvMode;
  // Download of the box directory (owned from here on): bytes copied. The
  // driver runs `guard` once it holds the files it will copy (names); it
  // answers the archives among them not to be written, with their reasons.
  std::function<int64_t(int argc, char** argv, std::unique_ptr<i_dir> box,
                        const std::function<RefusedArchives(const std::vector<WString>&)>& guard)>
      runVsdMode;
  // Before a download: throws when the box is not in the account. None:
  // nothing is checked.
  std::function<void(rio_dir& root, i_dir& box, const WString& box_path)> checkBox;
  // The download's guard over the box's files it holds (names): the
  // archives an upload's commit may have left mixed, or is changing now.
  // None: nothing is checked.
  std::function<RefusedArchives(rio_dir& root, const WString& box_path,
                                const std::vector<WString>& names)>
      guardDownload;
};

// Runs one command line (argv[0] is the program). Throws Common::Error for
// failures of the transfer and std::invalid_argument for command-line errors.
void RunCommandLine(int argc, char** argv, const TransferModes& modes,
                    const Console& console = Console());

// True when `box` (position 11) names one box: not empty, not "." or "..",
// not the staging folder ".ovtmp" in any letter case, without "/", "\" or
// "::", neither beginning nor ending with a colon. Other values end the run
// with "Invalid box name.".
bool IsBoxName(const std::string& box);

// True when `port` (position 5) is a decimal number from 1 to 65535, digits
// only. Other values end the run with "Invalid port number.".
bool IsPortNumber(const std::string& port);

// The text of the "OV_parameters" member of an archive directory.
std::string ReadOvParameters(i_dir& archive);

// "{0}" bytes, "{1}" speed, "{2}" seconds, as decimal numbers.
WString FormatStatisticsLine(const WString& pattern, int64_t bytes, int64_t speed, int64_t seconds);

// Speed of the statistics line in units of 1024 bits per second: 0 when no
// whole second passed, else bytes / seconds / 128.
int64_t StatisticsSpeed(int64_t bytes, int64_t seconds);

// main's work after the trace log is open: "--version", the run, and the
// mapping of its failure to the exit code and message; after the generic
// failure message (exit code 8) one more line names the failure's causes and
// `log_path`, this run's trace log (empty: the run has none). Returns the
// exit code.
int RunMain(int argc, char** argv, const TransferModes& modes, const Console& console = Console(),
            const std::string& log_path = std::string());

// The line after the generic failure message.
std::string FailureDetailLine(const Common::Error& error, const std::string& log_path);

}  // namespace Tool
