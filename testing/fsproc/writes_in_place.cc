// The stops and failures of writes in place.
#include "fsproc/writes_in_place.h"

#include <cstdio>
#include <cstring>

#include "common/text_conversion.h"
#include "fs/framework/fs_errors.h"
#include "fsproc/results.h"
#include "key_value/escaped.h"
#include "staged_output/in_use.h"
#include "staged_output/staged_output.h"
#include "staged_output/writers.h"

namespace fsproc {

using KeyValue::Escaped;

void SayStopsOfWritesInPlace(const std::string& shown, Volume& v) {
  std::fflush(stdout);
  StagedOutput::SetStopNotice("message=" + Escaped(shown) + ": stopped by {signal}; " +
                              kWritingBegun + "\n");
  v.disk->SetWriteHook(StagedOutput::WritingBegun);
}

namespace {

// Arms `line` as what a stop says from now to the result.
void SayStopsAs(const std::string& line) {
  StagedOutput::SetStopNotice(line);
  StagedOutput::WritingBegun();
}

// What a stop says of `shown` as written whole but not yet confirmed.
std::string Unconfirmed(const std::string& shown) {
  return "message=" + Escaped(shown) +
         ": stopped by {signal} after its writes ended, before its last checks and its result: " +
         Escaped(shown) + " holds the new volume, not confirmed.\n";
}

}  // namespace

Common::Error EndWritesInPlace(const std::string& shown, const Common::Error& error) {
  const bool begun = StagedOutput::WritingHasBegun();
  // Until the result is said a stop still says what it left: a volume
  // inconsistent after a failure, else one written whole and not yet
  // confirmed by the checks that follow (a mount or a writer met since).
  if (!begun)
    StagedOutput::ClearStopNotice();
  else if (!error)
    SayStopsAs(Unconfirmed(shown));
  if (error) {
    std::string text = Common::ToUtf8(error.Text());
    if (!begun || text.find(kWritingBegun) != std::string::npos) return error;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    // The system's reason (a file size limit, an I/O error) where the text
    // does not give it.
    const int errnum = PosixErrorOf(error);
    if (errnum != 0 && text.find(std::strerror(errnum)) == std::string::npos)
      text += std::string(" (") + std::strerror(errnum) + ")";
    text += std::string(text.empty() ? "" : "; ") + kWritingBegun;
    Common::Error said(error.Code(), text.c_str(), OV_PLACE("EndWritesInPlace"));
    said.SetCause(error);
    return said;
  }
  // Asked as of an output replaced whole: only a mount or a claim now
  // counts, not the run's own descriptor of the file.
  std::string text;
  // A device that reads other bytes now than those checked (a loop device
  // given another offset or size while it was held): what was written lies
  // neither where it was meant nor whole.
  if (const std::string changed = StagedOutput::ChangedSinceHeld(shown); !changed.empty())
    text = changed + " while it was written; " + kWritingBegun;
  else if (const std::string why = StagedOutput::InUse(shown, false); !why.empty())
    text = why + " (mounted while it was written); " + kWritingBegun;
  // Nor can a program that takes no lock be kept from opening it after the
  // check: one that has it open for writing now may have written between
  // the run's writes.
  else if (const std::string writer = StagedOutput::OtherWriter(shown); !writer.empty())
    text = writer + " (opened while it was written); " + kWritingBegun;
  if (text.empty()) return error;
  SayStopsAs("message=" + Escaped(shown) + ": stopped by {signal}; " + kWritingBegun + "\n");
  return Common::Error(resizer::kErrWrite, text.c_str(), OV_PLACE("EndWritesInPlace"));
}

}  // namespace fsproc
