// The upload driver: attempts, staging, lock waits and the final renames.
#include "tool/ov_mode.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/storage_name.h"
#include "file/dir_iterator.h"
#include "file/guarded_delegate.h"
#include "file/posix_dir.h"
#include "storage/remote_file.h"
#include "tool/cancellation.h"
#include "tool/commit/commit_record.h"
#include "tool/error_summary.h"
#include "tool/file_copy.h"
#include "tool/lock_wait.h"
#include "tool/member_digest.h"
#include "tool/online/ov_dir.h"
#include "tool/online/packed_stream_digest.h"
#include "tool/storage_codes.h"
#include "tool/storage_setup.h"
#include "tool/truncate_emulating_dir.h"

namespace Tool {

namespace {

constexpr const char16_t* kStagingName = kStagingDirName;
// Twice the unit of the storage's change times.
constexpr std::chrono::milliseconds kStampTick{2};

using FileManagement::ThrowIfError;

// The text of staged member `name`'s mark; empty when there is none.
std::string ReadMark(i_dir& staging, const WString& name) {
  std::unique_ptr<i_file> mark(staging.OpenI(StagingMarkName(name).c_str(), true));
  if (staging.TakeError() || mark == nullptr) return std::string();
  if (auto* sized = dynamic_cast<sized_file*>(mark.get())) sized->Rewind();
  char text[256];
  uint64_t count = 0;
  mark->Read(text, sizeof text, count);
  if (mark->TakeError()) return std::string();
  return std::string(text, count);
}

void WriteMark(ro_dir& staging, const WString& name, const std::string& digest) {
  std::unique_ptr<ro_file> mark(staging.Create(StagingMarkName(name).c_str(), false, nullptr));
  ThrowIfError(staging);
  if (mark == nullptr) throw MakeFileError(kFileCreateError, OV_PLACE("WriteMark"));
  Write(*mark, digest.data(), digest.size());
  mark->Flush();
  ThrowIfError(*mark);
}

void RemoveQuietly(ro_dir& staging, const WString& name) {
  staging.Remove(name.c_str());
  staging.TakeError();
}

// Closes `target`, the staged member `name` whose upload has just ended
// (its last write flushed), and returns the storage's stamp of it: asked
// while the file is still open, so locked against every other writer, and
// again once it is closed. None unless the lock held without a break from
// the member's last write through the stamp, which the release of that
// very lock proves (the gateway refuses every later use of a lock that
// lapsed, 0x980411, even after another client locked and wrote the file
// meanwhile), and the two stamps agree: a writer that came in between, or a
// gateway that stamps a file as it is closed, leaves the member to be read
// back before the commit's first move. The lock is held a moment past the
// stamp's millisecond (the unit the gateway's time reaches the client in),
// so that a write after its release gets another stamp even at the same
// size.
std::optional<MemberStamp> CloseAndStamp(const StagingCheck* check, const WString& name,
                                         std::unique_ptr<ro_file>& target) {
  if (check == nullptr || check->stagingInput == nullptr || check->stamps == nullptr) {
    target.reset();
    return std::nullopt;
  }
  const std::optional<MemberStamp> held = StampNow(*check->stagingInput, name);
  if (held) std::this_thread::sleep_for(kStampTick);
  // What the upload's last steps left in the file's slot is not the
  // release's answer.
  target->TakeError();
  target->Unlock(0, 0);
  const bool released = !target->TakeError();
  target.reset();
  if (!held || !released) return std::nullopt;
  const std::optional<MemberStamp> closed = StampNow(*check->stagingInput, name);
  if (closed != held) return std::nullopt;
  return closed;
}

// The name member `name` is staged under.
WString StagedNameOf(const StagingCheck* check, const WString& name) {
  return check == nullptr || check->run == nullptr ? name : check->run->StagedName(name);
}

}  // namespace

WString StagingMarkName(const WString& name) {
  return name + u".ovsum";
}

void RemoveStaged(ro_dir& staging, const StagedNames& names) {
  for (const WString& name : names) {
    RemoveQuietly(staging, StagingMarkName(name));
    RemoveQuietly(staging, name);
  }
}

std::unique_ptr<ri_dir> OpenSourceArchive(const std::string& word, const std::string& path) {
  if (word != "--vault" && word != "--file") throw std::invalid_argument("Invalid operation type.");
  std::unique_ptr<posix_dir> current;
  Common::Error e = OpenCurrentDir(current);
  if (e.Code() != 0) throw e;
  const WString wide = Widen(path);
  if (word == "--vault") {
    std::unique_ptr<ri_dir> volumes(current->OpenDir(wide.c_str()));
    ThrowIfError(*current);
    if (volumes == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("OpenSourceArchive"));
    current.reset();
    return Backup::Online::OpenOVasDir(std::move(volumes));
  }
  const char16_t* name = wide.c_str();
  std::unique_ptr<ri_dir> volumes(current->OpenDirOfFile(name));
  ThrowIfError(*current);
  if (volumes == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("OpenSourceArchive"));
  const WString last(name);
  current.reset();
  return Backup::Online::OpenOVasDir(std::move(volumes), last);
}

namespace {

// A span of time for a line: "3 h 10 min", "10 min", "45 s".
std::string SpanText(uint64_t ms) {
  const uint64_t seconds = ms / 1000;
  const uint64_t hours = seconds / 3600, minutes = seconds % 3600 / 60;
  if (hours == 0 && minutes == 0) return std::to_string(seconds) + " s";
  std::string text;
  if (hours != 0) text = std::to_string(hours) + " h";
  if (minutes != 0) text += (text.empty() ? "" : " ") + std::to_string(minutes) + " min";
  return text;
}

// The local archive of the attempt. It is the user's: a path that names
// no archive (missing, a file where a folder belongs, not readable) fails
// every attempt alike, so its failure is named and ends the run at once,
// never taken for the storage's transient "cannot open".
std::unique_ptr<ri_dir> OpenLocalArchive(char** argv) {
  try {
    return OpenSourceArchive(argv[12], argv[13]);
  } catch (const Common::Error& e) {
    throw NamingError(
        u"The backup archive " + Widen(argv[13]) + u" (" + Widen(argv[12]) + u") cannot be opened",
        e, OV_PLACE("RunOvMode"));
  }
}

}  // namespace

std::string AttemptFailedLine(const Timings& timings, uint32_t attempt,
                              const Common::Error& error) {
  std::string line = "\nAttempt " + std::to_string(attempt) + " of " +
                     std::to_string(timings.uploadAttempts) + " failed: " + DescribeError(error) +
                     " Next attempt in " + std::to_string(timings.attemptPauseMs / 1000) +
                     " seconds.\n";
  // The first says how long the run may go on so, and how to end it: a
  // gateway that is not there (a wrong port or address) is tried again and
  // again, hours long.
  if (attempt == 1 && timings.uploadAttempts > 1) {
    const uint32_t more = timings.uploadAttempts - 1;
    line += "The upload tries again up to " + std::to_string(more) + " more time" +
            (more == 1 ? "" : "s") + ", " + std::to_string(timings.attemptPauseMs / 1000) +
            " seconds apart: it may wait " +
            SpanText(static_cast<uint64_t>(more) * timings.attemptPauseMs) +
            " in all. Ctrl-C ends it cleanly at any time.\n";
  }
  return line;
}

// At the end of the run: what it staged is of use to no other run (after a
// commit, the staged names hold the box's previous members, or nothing).
static void RemoveWrittenMembers(rio_dir& staging, const StagedNames& written) {
  RemoveStaged(staging, written);
}

std::unique_ptr<ro_dir> OpenStagingDir(rio_dir& root, const WString& name) {
  root.CreateDir(name.c_str(), nullptr);
  ThrowIfError(root);
  std::unique_ptr<rio_dir> dir(root.OpenDir(name.c_str()));
  ThrowIfError(root);
  if (dir == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("OpenStagingDir"));
  return CreateTruncateEmulatingDir(std::move(dir));
}

bool IsAlreadyStaged(ri_file& source, ro_dir& staging, const WString& name,
                     const StagingCheck* check, std::string* digest) {
  std::unique_ptr<ro_file> staged(staging.OpenO(name.c_str(), false));
  if (staged == nullptr) return false;
  if (staged->Size() != source.Size()) return false;
  staged.reset();
  if (check == nullptr || check->stagingInput == nullptr) return true;
  // Equal sizes say nothing of the content: only the mark written when the
  // member was whole, holding the digest of the bytes sent, proves it.
  const std::string mark = ReadMark(*check->stagingInput, name);
  if (mark.empty()) return false;
  const std::string own = MemberDigest::Of(source);
  if (digest != nullptr) *digest = own;
  return mark == own;
}

std::unique_ptr<rio_file> OpenAsIsNow(rio_dir& staging, const WString& name) {
  return std::unique_ptr<rio_file>(staging.OpenIO(name.c_str(), true));
}

void DropMarks(rio_dir& staging, const StagingRun& run, const StagedNames& names) {
  for (const WString& name : names) {
    const WString mark = StagingMarkName(run.StagedName(name));
    staging.Remove(mark.c_str());
    const Common::Error removal = staging.TakeError();
    // A lost reply leaves the mark's fate open: it must be seen gone.
    std::unique_ptr<rio_file> left = OpenAsIsNow(staging, mark);
    Common::Error e = staging.TakeError();
    if (IsFileMissing(e)) continue;
    // It stands: the removal's own failure says why (a connection lost on
    // the way is worth another attempt, as for any request before the
    // commit moves anything).
    if (e.Code() == 0)
      e = removal && !IsFileMissing(removal)
              ? removal
              : MakeFileError(kFileDeleteError, OV_PLACE("DropMarks"));
    throw e;
  }
}

std::unique_ptr<ro_file> CreateWaitingWhileLocked(ro_dir& staging, const WString& name,
                                                  const Timings& timings, const Console& console,
                                                  const WString* shown) {
  return WaitWhileLocked(shown == nullptr ? name : *shown, timings, console, [&](Common::Error& e) {
    std::unique_ptr<ro_file> file(staging.Create(name.c_str(), false, nullptr));
    e = staging.TakeError();
    if (e.Code() == 0 && file == nullptr)
      throw MakeFileError(kFileCreateError, OV_PLACE("CreateWaitingWhileLocked"));
    return file;
  });
}

int64_t CopyToStaging(ri_dir& archive, ro_dir& staging, StagedNames& staged, const Timings& timings,
                      const Console& console, const CopyGeometry& geometry,
                      const StagingCheck* check, StagedNames* written, MemberChecks* checks) {
  std::unique_ptr<i_dir::iterator> entries(archive.GetIterator());
  if (entries == nullptr) return 0;
  int64_t bytes = 0;
  for (;;) {
    if (entries->InError()) {
      Common::Error e = entries->TakeError();
      if (e.Code() == kFileEndOfFile) break;
      throw e;
    }
    std::shared_ptr<ri_file> source(archive.OpenI(entries.get(), false));
    ThrowIfError(archive);
    if (source == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("CopyToStaging"));
    const char16_t* raw = entries->GetName();
    const WString name = raw == nullptr ? WString() : WString(raw);
    const WString staged_name = StagedNameOf(check, name);
    const bool image_watched =
        check != nullptr && check->digest != nullptr && Common::IsImageName(name);
    if (image_watched) source = check->digest->WatchImage(std::move(source));
    std::string digest;
    std::optional<MemberStamp> stamp;
    if (!IsAlreadyStaged(*source, staging, staged_name, check, &digest)) {
      // The old mark goes first: a copy cut short must not pass for whole.
      // A member that was whole (it has a mark) holds other bytes and is
      // replaced; one an earlier attempt of this run cut short is continued
      // over what it already holds.
      if (check != nullptr && check->stagingInput != nullptr) {
        const bool was_whole = !ReadMark(*check->stagingInput, staged_name).empty();
        RemoveQuietly(staging, StagingMarkName(staged_name));
        if (was_whole) RemoveQuietly(staging, staged_name);
      }
      if (written != nullptr) written->insert(staged_name);
      // A stamp of an earlier copy says nothing of this one.
      if (check != nullptr && check->stamps != nullptr) check->stamps->erase(staged_name);
      // The archive's check hashes the image as the copy reads it: when the
      // copy is its first sweep, the member's own digest is taken from it
      // instead of from a second hasher over the same bytes.
      const bool shared = image_watched && check->digest->HashedUpTo(0) != nullptr;
      MemberDigest member;
      std::shared_ptr<ri_file> watched = shared ? source : member.Watch(source);
      std::unique_ptr<ro_file> target =
          CreateWaitingWhileLocked(staging, staged_name, timings, console, &name);
      bytes += UploadFile(*watched, *target, name, console, geometry);
      stamp = CloseAndStamp(check, staged_name, target);
      digest = shared ? MemberDigest::Finish(*source, check->digest->HashedUpTo(source->Size()))
                      : member.Finish(*watched);
      if (check != nullptr) WriteMark(staging, staged_name, digest);
      if (stamp) (*check->stamps)[staged_name] = *stamp;
    } else if (check != nullptr && check->stamps != nullptr) {
      // Reused: the stamp its upload ended with, if an attempt of this run
      // took one (the commit compares it with the stamp then).
      auto taken = check->stamps->find(staged_name);
      if (taken != check->stamps->end()) stamp = taken->second;
    }
    if (checks != nullptr) {
      if (digest.empty()) digest = MemberDigest::Of(*source);
      (*checks)[name] = MemberCheck{source->Size(), digest, stamp};
    }
    ThrowIfCanceled(OV_PLACE("CopyToStaging"));
    staged.insert(name);
    source.reset();
    entries->Next();
  }
  return bytes;
}

int64_t RunOvMode(char** argv, rio_dir& root, const WString& box_path, const Timings& timings,
                  const Console& console, const CopyGeometry& geometry) {
  if (box_path.size() > kMaxBoxPathUnits) throw std::invalid_argument(kBoxTooLong);
  WriteText(console.err, "Performing Orvane operations...\n");
  uint32_t left = timings.uploadAttempts;
  std::unique_ptr<rio_dir> staging_io(root.OpenDir(kStagingName));
  ThrowIfError(root);
  if (staging_io == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("RunOvMode"));
  StagingRun run(*staging_io);
  StagedNames written;  // staged names this run started to write, over all attempts
  MemberStamps stamps;  // the storage's stamps of the members staged whole, over all attempts
  // What is known of the record of the run's last commit: the run says it
  // at its end, whichever way it ends.
  CommitRecordEnd commit;
  const auto fail = [&](const Common::Error& e) {
    RemoveWrittenMembers(*staging_io, written);
    EndRun(commit, console, &e);
  };
  int64_t bytes = 0;
  for (;;) {
    try {
      std::unique_ptr<ri_dir> archive = OpenLocalArchive(argv);
      std::unique_ptr<ro_dir> staging = OpenStagingDir(root, kStagingName);
      run.Begin();
      Backup::Online::PackedStreamDigest digest;
      const StagingCheck check{&run, &digest, staging_io.get(), &stamps};
      StagedNames staged;
      MemberChecks members;
      bytes = CopyToStaging(*archive, *staging, staged, timings, console, geometry, &check,
                            &written, &members);
      // Nothing reaches the box unless the local archive is whole, nor after
      // a cancel.
      if (Common::Error e = digest.Finish(*archive)) throw e;
      // Raised before the last look at the cancel, so no cancel cuts the
      // commit's requests unseen.
      CommitShield shield;
      ThrowIfCanceled(OV_PLACE("RunOvMode"));
      MakeAvailableToUser(*staging_io, run, staged, box_path, members, timings, console, commit,
                          &written);
      // The staged names now hold the box's previous members, or nothing.
      RemoveWrittenMembers(*staging_io, written);
      break;
    } catch (const Common::Error& e) {
      const bool again = IsTransientError(e) && left > 1;
      if (left > 0) --left;
      if (!again) fail(e);
      // A cancel asked for meanwhile ends the run here: no other attempt
      // is announced that will not be made.
      if (CancelAsked()) fail(CanceledError(OV_PLACE("RunOvMode")));
      // Says why, so that ten silent minutes are not taken for a hang.
      WriteText(console.err, AttemptFailedLine(timings, timings.uploadAttempts - left, e));
      timings.sleeper->Sleep(timings.attemptPauseMs);
      if (CancelRequested()) fail(CanceledError(OV_PLACE("RunOvMode")));
      WriteText(console.err, "\nRetrying Orvane...\n");
    }
  }
  SayCancelNotTaken(console);
  EndRun(commit, console, nullptr);
  return bytes;
}

}  // namespace Tool
