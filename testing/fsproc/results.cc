// The ends of ov_fsproc's commands and the files they read and write.
#include "fsproc/results.h"

#include <errno.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "key_value/escaped.h"

namespace fsproc {

using KeyValue::Escaped;

namespace {

// How a failure after the first write says what it left of a volume.
const char kInconsistent[] = "the destination volume is inconsistent";

}  // namespace

// Goes to standard error and prints no result= line, so standard output stays empty of a result.
// Callers return its value directly as the exit code.
int Usage(const char* why) {
  std::fprintf(stderr, "ov_fsproc: %s\nTry 'ov_fsproc --help' for the usage.\n", why);
  return kExitUsage;
}

// Needs o.badNumber already set, so it is called only after NumberOption has returned false on the
// same options.
int BadNumber(const Options& o) {
  const std::string why =
      o.badNumber + " wants a decimal number, not '" + o.Text(o.badNumber.c_str()) + "'";
  return Usage(why.c_str());
}

void SayResult(uint32_t code) {
  // Comes before the print: once the line is out, a stop must not end the run with another exit
  // status.
  StagedOutput::HoldStopsForTheResult();
  std::printf("result=0x%" PRIX32 "\n", code);
}

void PrintResult(const Common::Error& error) {
  SayResult(error.Code());
  std::printf("message=%s\n", Escaped(Common::ToUtf8(error.Text())).c_str());
}

int Finish(const Common::Error& error) {
  PrintResult(error);
  return error ? kExitProcessor : kExitOk;
}

// The reason is chosen in order: what the path is (a directory, a pipe), then the first text in
// the error's chain, then a fixed phrase. The code printed is the error's own in each case.
int FinishOpen(const std::string& path, const Common::Error& error) {
  std::string reason;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    reason = std::strerror(EISDIR);
  else if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    reason = "not a regular file or a block device";
  // Walks from the outermost error to its causes and stops at the first text that is not empty.
  for (Common::Error e = error; e && reason.empty(); e = e.Cause())
    reason = Common::ToUtf8(e.Text());
  if (reason.empty()) reason = "cannot be opened";
  SayResult(error.Code());
  std::printf("message=%s: %s\n", Escaped(path).c_str(), Escaped(reason).c_str());
  return kExitProcessor;
}

// The error number is an argument because the printing in SayResult may change errno before
// strerror is reached.
int FinishFile(uint32_t code, const std::string& path, int errnum) {
  SayResult(code);
  std::printf("message=%s: %s\n", Escaped(path).c_str(), std::strerror(errnum));
  return kExitProcessor;
}

// A failure without `what` prints as FinishFile does; one with it adds it in brackets, as
// "big.img: File too large (making a file of 1099511627776 bytes)".
int FinishOutput(uint32_t code, const StagedOutput::Failure& failure) {
  if (failure.what.empty()) return FinishFile(code, failure.path, failure.errnum);
  if (failure.replacedMeanwhile) {
    // A file refused as a held one is, not a failed write.
    SayResult(kFileLockFailed);
    std::printf("message=%s: %s\n", Escaped(failure.path).c_str(), Escaped(failure.what).c_str());
    return kExitProcessor;
  }
  SayResult(code);
  std::printf("message=%s: %s (%s)\n", Escaped(failure.path).c_str(), std::strerror(failure.errnum),
              Escaped(failure.what).c_str());
  return kExitProcessor;
}

int PosixErrorOf(const Common::Error& error) {
  // A system error keeps its errno in the record's size field; the outermost one in the chain
  // wins.
  for (Common::Error e = error; e; e = e.Cause())
    if (e.Code() == Common::kErrPosix) return static_cast<int>(e.Record()->size);
  return 0;
}

int FinishWrite(const Common::Error& error, const std::string& path, bool created) {
  if (!error) return Finish(error);
  const std::string text = Common::ToUtf8(error.Text());
  const int errnum = PosixErrorOf(error);
  // Copied into a string, since a later strerror call may overwrite the buffer it returned.
  const std::string reason = errnum != 0 ? std::strerror(errnum) : "";
  // The system's reason, where the text does not give it already (a write
  // refused by a file size limit said only that the resize stopped).
  std::string what;
  if (errnum == ENOSPC || errnum == EDQUOT)
    what = path + ": the file system that holds it is full (" + reason + ")";
  else if (errnum != 0 && text.find(reason) == std::string::npos)
    what = path + ": " + reason;
  if (created) {
    // A new file is removed whole: no volume is left, consistent or not.
    const bool saysInconsistent = text.find(kInconsistent) != std::string::npos;
    if (what.empty() && !saysInconsistent) return Finish(error);
    // The text speaks of an inconsistent volume, which is untrue of a removed file, so the cause's
    // text replaces it. Its final full stop goes so that the next clause can follow.
    if (what.empty()) {
      std::string cause = error.Cause() ? Common::ToUtf8(error.Cause().Text()) : "";
      while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
      what = path + ": " + (cause.empty() ? "the write failed" : cause);
    }
    what += "; the new file was removed.";
  } else {
    if (what.empty()) return Finish(error);
    // The file still exists, so the error's whole text stays, after the system's reason.
    what += ". " + text;
  }
  SayResult(error.Code());
  std::printf("message=%s\n", Escaped(what).c_str());
  return kExitProcessor;
}

bool WriteOutput(const std::string& path, const void* data, size_t n,
                 StagedOutput::Failure* failure) {
  StagedOutput::OutputFile out(path, 0666);
  // Stops at the first step that fails, which has filled `failure`; without Commit the output's
  // name is not touched.
  if (!out.Open(failure) || !out.WriteAll(data, n, failure) || !out.Commit(failure)) return false;
  for (const std::string& note : out.Notes())
    std::fprintf(stderr, "ov_fsproc: warning: %s\n", note.c_str());
  return true;
}

bool WriteBitmap(const std::string& path, const resizer::Bitmap& bitmap,
                 StagedOutput::Failure* failure) {
  // Rounds up to whole bytes: 8 clusters take 1 byte, 9 take (9 + 7) / 8 = 2, none take 0.
  return WriteOutput(path, bitmap.Bytes(), static_cast<size_t>((bitmap.Count() + 7) / 8), failure);
}

// Appends to `out` without clearing it, and after a read error leaves there what was read so far.
int ReadFile(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errno;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  // Taken before fclose, which may change errno.
  const int result = std::ferror(f) ? errno : 0;
  std::fclose(f);
  return result;
}

}  // namespace fsproc
