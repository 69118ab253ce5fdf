#include "tool/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "common/error.h"
#include "common/storage_name.h"
#include "common/text_conversion.h"
#include "common/token_replacer.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "tool/cancellation.h"
#include "tool/commit/commit_record.h"
#include "tool/console.h"
#include "tool/error_summary.h"
#include "tool/exit_codes.h"
#include "tool/storage_codes.h"
#include "tool/storage_setup.h"
#include "tool/version.h"

namespace Tool {
namespace {

// The most the "OV_parameters" member may hold: it is a short text, and its
// size comes from the archive.
constexpr int64_t kMaxParametersSize = 64 * 1024 * 1024;

bool Is(const char* argument, const char* word) {
  return std::strcmp(argument, word) == 0;
}

WString Decimal(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lli", static_cast<long long>(value));
  return Widen(text);
}

// The words of the options a transfer's command line gives once each.
constexpr const char* kOptionWords[] = {"--server", "--port",  "--brand", "--account",
                                        "--box",    "--vault", "--file"};

bool IsOptionWord(const char* argument) {
  for (const char* word : kOptionWords)
    if (Is(argument, word)) return true;
  return false;
}

// The words of the modes a transfer's command line begins with.
bool IsModeWord(const char* argument) {
  return Is(argument, "--ov") || Is(argument, "--vsd");
}

// The option or mode word that the command line gives a second time where
// an option word stands (positions 2 to 12, the download's pairs from 14,
// any word after an upload's archive), or null. "--file" may lead every
// pair of a download.
const char* RepeatedOption(int argc, char** argv) {
  std::vector<std::string_view> given{argv[1]};
  const auto seen = [&given](const char* argument) {
    return (IsOptionWord(argument) || IsModeWord(argument)) &&
           std::find(given.begin(), given.end(), std::string_view(argument)) != given.end();
  };
  for (int i = 2; i <= 12 && i < argc; i += 2) {
    if (seen(argv[i])) return argv[i];
    given.emplace_back(argv[i]);
  }
  const bool download = Is(argv[1], "--vsd");
  for (int i = 14; i < argc; i += download ? 2 : 1) {
    if (download && Is(argv[i], "--file")) continue;
    if (seen(argv[i])) return argv[i];
  }
  return nullptr;
}

}  // namespace

bool IsBoxName(const std::string& box) {
  if (box.empty() || box == "." || box == "..") return false;
  // The folder where uploads stage their members and keep their records,
  // in any letter case, is no box: a download of it would take what a run
  // kept for a box for an archive.
  if (Common::SameStorageName(box, Utf8(kStagingDirName))) return false;
  // The storage's paths part a box from what follows it by "::": a box
  // that holds "::" or begins or ends with a colon names no box of its own
  // (the run would send the whole backup, then fail at its commit).
  if (box.find("::") != std::string::npos || box.front() == ':' || box.back() == ':') return false;
  return box.find_first_of("/\\") == std::string::npos;
}

bool IsPortNumber(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

WString FormatStatisticsLine(const WString& pattern, int64_t bytes, int64_t speed,
                             int64_t seconds) {
  Core::TokenReplacer replacer;
  replacer.AddToken(u"{0}", Decimal(bytes));
  replacer.AddToken(u"{1}", Decimal(speed));
  replacer.AddToken(u"{2}", Decimal(seconds));
  Core::AnalyzeTemplate(pattern, replacer.GetTokenNames(), replacer);
  return replacer.GetResult();
}

int64_t StatisticsSpeed(int64_t bytes, int64_t seconds) {
  if (seconds == 0) return 0;
  return bytes / seconds / 128;
}

std::string ReadOvParameters(i_dir& archive) {
  std::unique_ptr<i_file> file(archive.OpenI(u"OV_parameters", false));
  Common::Error e = archive.TakeError();
  if (e) throw e;
  auto* sized = dynamic_cast<sized_file*>(file.get());
  if (sized == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("ReadOvParameters"));
  const int64_t size = sized->Size();
  e = file->TakeError();
  if (e) throw e;
  if (size < 0 || size > kMaxParametersSize)
    throw MakeFileError(kFileCorrupted, OV_PLACE("ReadOvParameters"));
  std::vector<char> buffer(static_cast<size_t>(size) + 1, 0);
  uint64_t count = 0;
  file->Read(buffer.data(), static_cast<uint64_t>(size), count);
  e = file->TakeError();
  if (e) throw e;
  if (count < static_cast<uint64_t>(size))
    throw MakeFileError(kFileEndOfFile, OV_PLACE("ReadOvParameters"));
  buffer[static_cast<size_t>(size)] = 0;
  return std::string(buffer.data());
}

void RunCommandLine(int argc, char** argv, const TransferModes& modes, const Console& console) {
  if (argc == 4 && Is(argv[1], "--parameters")) {
    std::unique_ptr<ri_dir> archive = modes.openSourceArchive(argv[2], argv[3]);
    if (!archive) throw MakeFileError(kFileOpenError, OV_PLACE("RunCommandLine"));
    const std::string text = ReadOvParameters(*archive);
    WriteText(console.out, text);
    // An archive without parameters (every archive a download makes) would
    // otherwise print nothing at all; the line goes to standard error, so
    // that standard output stays the stored text alone.
    if (text.empty()) WriteText(console.err, "The archive holds no parameters.\n");
    return;
  }
  if (argc < 14) throw std::invalid_argument("Too few arguments.");
  // An option given twice leaves which of its values was meant open.
  if (const char* twice = RepeatedOption(argc, argv))
    throw std::invalid_argument(std::string("Incorrect arguments: ") + twice + " is given twice.");
  // A run has one mode: a second mode word where an option word stands
  // leaves which was meant open.
  for (int i = 2; i < argc && IsModeWord(argv[1]); i += 2) {
    if (IsModeWord(argv[i]))
      throw std::invalid_argument(std::string("Incorrect arguments: ") + argv[i] + " after " +
                                  argv[1] + ": a run has one mode.");
  }
  if (!Is(argv[2], "--server") || !Is(argv[4], "--port") || !Is(argv[6], "--brand") ||
      !Is(argv[8], "--account") || !Is(argv[10], "--box"))
    throw std::invalid_argument("Incorrect arguments.");
  // The box is one name inside the account: an empty box, "." or ".."
  // would name the account itself or its parent, and a path would reach
  // into another place.
  if (!IsBoxName(argv[11])) throw std::invalid_argument("Invalid box name.");
  // The box goes to the storage as the characters its bytes spell.
  if (!BoxName(argv[11])) throw std::invalid_argument(kBoxNotUtf8);
  // A port that is no TCP port would only fail at every connection of
  // every attempt, minutes apart.
  if (!IsPortNumber(argv[5])) throw std::invalid_argument("Invalid port number.");
  // An empty archive path (a script's empty variable) names no archive nor
  // folder: the run would fail later on a name it cannot say.
  if (argv[13][0] == '\0') throw std::invalid_argument("Invalid archive path: --vault is empty.");
  // Nothing follows an upload's archive: a word there (a mistyped option, a
  // second archive) would otherwise be dropped unsaid, and the run would
  // send what the user may not have meant.
  if (Is(argv[1], "--ov") && argc > 14) {
    throw std::invalid_argument(std::string("Incorrect arguments: ") + argv[14] +
                                " after the upload's archive, where nothing may follow.");
  }

  // A cancel that came while the program started (or the command line was
  // read) ends the run before it connects, and one that came while it
  // connected before anything of the box is touched.
  ThrowIfCanceled(OV_PLACE("RunCommandLine"));
  auto [root, box_path] = modes.connectToStorage(argv);
  if (!root) throw MakeFileError(kFileOpenError, OV_PLACE("RunCommandLine"));
  ThrowIfCanceled(OV_PLACE("RunCommandLine"));
  const Common::DateTime start = Common::DateTime::NowUtc();
  int64_t bytes = 0;
  if (Is(argv[1], "--ov")) {
    bytes = modes.runOvMode(argv, *root, box_path);
  } else if (Is(argv[1], "--vsd")) {
    std::unique_ptr<i_dir> box(root->OpenDir(box_path.c_str()));
    Common::Error e = root->TakeError();
    if (e) throw e;
    if (!box) throw MakeFileError(kFileOpenError, OV_PLACE("RunCommandLine"));
    if (modes.checkBox) {
      try {
        modes.checkBox(*root, *box, box_path);
      } catch (const Common::Error& e) {
        if (!IsFileMissing(e)) throw;
        throw NamingError(u"The box " + Common::FromUtf8(argv[11]) + u" is not in the storage.", e,
                          OV_PLACE("RunCommandLine"));
      }
    }
    std::function<RefusedArchives(const std::vector<WString>&)> guard;
    if (modes.guardDownload) {
      guard = [&modes, &root = *root, &box_path = box_path](const std::vector<WString>& names) {
        return modes.guardDownload(root, box_path, names);
      };
    }
    bytes = modes.runVsdMode(argc, argv, std::move(box), guard);
  } else {
    throw std::invalid_argument(std::string("Invalid argument ") + argv[1]);
  }
  const Common::DateTime end = Common::DateTime::NowUtc();
  const int64_t seconds = Common::DateTime::ElapsedMs(end, start) / 1000;
  WriteUtf8(console.err,
            FormatStatisticsLine(
                Widen("Totally copied {0} bytes in {2} seconds with average speed of {1} Kbps.\n"),
                bytes, StatisticsSpeed(bytes, seconds), seconds));
  SayCompleted([&console] { WriteText(console.err, "Completed successfully.\n"); });
}

std::string FailureDetailLine(const Common::Error& error, const std::string& log_path) {
  std::string line = "Reason: " + DescribeError(error);
  if (log_path.empty()) return line + " This run has no log file.\n";
  return line + " Details are in the log file " + log_path + "\n";
}

int RunMain(int argc, char** argv, const TransferModes& modes, const Console& console,
            const std::string& log_path) {
  if (argc == 2 && Is(argv[1], "--version")) {
    WriteText(console.out, std::string(VersionLine()) + "\n");
    return kExitSuccess;
  }
  try {
    RunCommandLine(argc, argv, modes, console);
    return kExitSuccess;
  } catch (const Common::Error& error) {
    Common::TraceError(4, error);
    const ExitOutcome outcome = ExitOutcomeFor(error);
    std::string message = outcome.message;
    // A run without a log file points to none.
    static constexpr std::string_view kLogPointer = " For the details, check the log files.";
    if (const size_t at = message.find(kLogPointer); log_path.empty() && at != std::string::npos)
      message.erase(at, kLogPointer.size());
    // A cancel for a reader that went is said only here, as the run ends
    // canceled (on standard error, which may be the pipe that went).
    if (error.HasCode(kFileCanceled) && ReaderWent())
      WriteText(console.err, "\nThe reader of the output has gone.");
    WriteText(console.err, message);
    // The general message, the mixed box, the certificate and a full disk
    // say no more than their kind: the line after them names the reason
    // (which file, on which disk).
    if (outcome.code == kExitOtherError || outcome.code == kExitBoxMayBeMixed ||
        outcome.code == kExitCommitRecordLeft || outcome.code == kExitCertificateMalformed ||
        outcome.code == kExitNoSpace)
      WriteText(console.err, FailureDetailLine(error, log_path));
    return outcome.code;
  } catch (const std::exception& error) {
    WriteText(console.err, std::string(error.what()) + "\n");
    return kExitStdException;
  }
}

}  // namespace Tool
