// The upload driver: attempts, staging, lock waits and the final renames.
#include "tool/ov_mode.h"

#include <stdexcept>
#include <string>

#include "file/dir_iterator.h"
#include "file/posix_dir.h"
#include "storage/remote_file.h"
#include "tool/cancellation.h"
#include "tool/error_summary.h"
#include "tool/file_copy.h"
#include "tool/member_digest.h"
#include "tool/online/ov_dir.h"
#include "tool/online/packed_stream_digest.h"
#include "tool/truncate_emulating_dir.h"

namespace Tool {

namespace {

constexpr char16_t kStagingName[] = u".ovtmp";
constexpr Common::ErrorCode kErrLockedByOther = 0x980410;

void ThrowIfError(file_object& object) {
  Common::Error e = object.TakeError();
  if (e.Code() != 0) throw e;
}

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

// The name member `name` is staged under.
WString StagedNameOf(const StagingCheck* check, const WString& name) {
  return check == nullptr || check->run == nullptr ? name : check->run->StagedName(name);
}

// Runs `attempt` (which sets its error argument) until it succeeds, waiting
// while the storage reports the file `name` locked by another user:
// timings.lockWaits pauses of timings.lockWaitMs, each told on standard
// error. Throws the last error when it is another one or the waits are used up.
template <class Attempt>
auto WaitWhileLocked(const WString& name, const Timings& timings, const Console& console,
                     Attempt attempt) {
  int64_t left = timings.lockWaits;
  for (;;) {
    Common::Error e;
    auto result = attempt(e);
    if (e.Code() == 0) return result;
    if (!e.HasCode(kErrLockedByOther)) throw e;
    if (left == static_cast<int64_t>(timings.lockWaits)) {
      WriteText(console.err, "File ");
      WriteNarrowed(console.err, name);
      WriteText(console.err, " is locked. Waiting for it to be released. " + std::to_string(left) +
                                 " attempt(s) left.\n");
      timings.sleeper->Sleep(timings.lockWaitMs);
    } else if (left != 0) {
      WriteText(console.err, std::to_string(left) + " attempt(s) left.\n");
      timings.sleeper->Sleep(timings.lockWaitMs);
    }
    ThrowIfCanceled(OV_PLACE("WaitWhileLocked"));
    result = {};
    if (--left == -1) throw e;
  }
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
                     const StagingCheck* check) {
  std::unique_ptr<ro_file> staged(staging.OpenO(name.c_str(), false));
  if (staged == nullptr) return false;
  if (staged->Size() != source.Size()) return false;
  staged.reset();
  if (check == nullptr || check->stagingInput == nullptr) return true;
  // Equal sizes say nothing of the content: only the mark written when the
  // member was whole, holding the digest of the bytes sent, proves it.
  const std::string mark = ReadMark(*check->stagingInput, name);
  return !mark.empty() && mark == MemberDigest::Of(source);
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
                      const StagingCheck* check, StagedNames* written) {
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
    if (check != nullptr && check->digest != nullptr && Backup::Online::EndsWithYbk(name))
      source = check->digest->WatchImage(std::move(source));
    if (!IsAlreadyStaged(*source, staging, staged_name, check)) {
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
      MemberDigest member;
      std::shared_ptr<ri_file> watched = member.Watch(source);
      std::unique_ptr<ro_file> target =
          CreateWaitingWhileLocked(staging, staged_name, timings, console, &name);
      bytes += UploadFile(*watched, *target, name, console, geometry);
      target.reset();
      if (check != nullptr) WriteMark(staging, staged_name, member.Finish(*watched));
    }
    ThrowIfCanceled(OV_PLACE("CopyToStaging"));
    staged.insert(name);
    source.reset();
    entries->Next();
  }
  return bytes;
}

namespace {

// One member's move into the box, kept so that it can be undone.
struct CommitStep {
  WString name;    // the member's name
  WString staged;  // its staged name
  WString target;  // "/" + box path + name
  // The box's file of that name, held open and locked exclusively for the
  // whole commit, so no reader opens it meanwhile; null when there is none.
  std::unique_ptr<rio_file> boxFile;
  bool moved = false;
};

// The box's file `step.target`, locked exclusively; null when the box has
// no file of that name. Waits while a reader holds it.
std::unique_ptr<rio_file> HoldBoxFile(rio_dir& staging, const CommitStep& step,
                                      const Timings& timings, const Console& console) {
  return WaitWhileLocked(step.name, timings, console, [&](Common::Error& e) {
    std::unique_ptr<rio_file> file(staging.OpenIO(step.target.c_str(), false));
    e = staging.TakeError();
    if (e.Code() == kFileNotFound) {
      e = Common::Error();
      return std::unique_ptr<rio_file>();
    }
    if (e.Code() == 0 && file == nullptr)
      e = MakeFileError(kFileOpenError, OV_PLACE("HoldBoxFile"));
    if (e.Code() != 0) return std::unique_ptr<rio_file>();
    file->LockExclusive(0, 0, false);
    e = file->TakeError();
    if (e.Code() != 0) file.reset();
    return file;
  });
}

// Exchanges the contents of the staged member and the box's file in one
// step of the storage; a second exchange undoes it.
void SwapWithBox(rio_dir& staging, CommitStep& step) {
  std::unique_ptr<rio_file> staged(staging.OpenIO(step.staged.c_str(), false));
  ThrowIfError(staging);
  if (staged == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("SwapWithBox"));
  QStorage::File::SwapTargetRequest request;
  request.code = IoctlCode::SFDT;
  request.target = step.boxFile.get();
  staged->IOCTL(&request);
  Common::Error e = step.boxFile->TakeError();
  if (Common::Error own = staged->TakeError(); e.Code() == 0) e = own;
  if (e.Code() != 0) throw e;
}

// Moves one member into the box, or with `back` puts the box's previous
// file back: an exchange with the box's file of its name (its own undoing),
// or a rename when the box had none.
void MoveMember(rio_dir& staging, CommitStep& step, bool back) {
  if (step.boxFile != nullptr) {
    SwapWithBox(staging, step);
    return;
  }
  const WString& from = back ? step.target : step.staged;
  const WString& to = back ? step.staged : step.target;
  staging.Rename(from.c_str(), to.c_str());
  ThrowIfError(staging);
}

// While it lives, holds the lock that serialises the commits of all runs
// into one box: the lock of a name in the staging directory made of
// "commit." and the box path's 16-bit units in hexadecimal. Two first
// uploads into an empty box, whose names cannot be locked before they
// exist, thus never interleave their renames.
class BoxCommitLock {
 public:
  BoxCommitLock(rio_dir& staging, const WString& box_path, const Timings& timings,
                const Console& console)
      : staging_(staging), name_(u"commit.") {
    static const char16_t kDigits[] = u"0123456789abcdef";
    for (char16_t unit : box_path)
      for (int shift = 12; shift >= 0; shift -= 4) name_.push_back(kDigits[(unit >> shift) & 15]);
    file_ = WaitWhileLocked(box_path, timings, console, [&](Common::Error& e) {
      std::unique_ptr<rio_file> file(staging_.Create(name_.c_str(), false, nullptr));
      e = staging_.TakeError();
      if (e.Code() == 0 && file == nullptr)
        e = MakeFileError(kFileCreateError, OV_PLACE("BoxCommitLock"));
      return file;
    });
  }
  // The lock's file goes too, unless another run holds it by now.
  ~BoxCommitLock() {
    file_.reset();
    staging_.TakeError();
    RemoveQuietly(staging_, name_);
  }
  BoxCommitLock(const BoxCommitLock&) = delete;
  BoxCommitLock& operator=(const BoxCommitLock&) = delete;

 private:
  rio_dir& staging_;
  WString name_;
  std::unique_ptr<rio_file> file_;
};

// Puts back what the moved steps replaced, last first. When a step cannot
// be undone, the error says that the box may hold members of two uploads,
// and the staged name of such an exchange, which holds the box's previous
// member, is taken out of `written`, so the run keeps it.
Common::Error UndoCommit(rio_dir& staging, std::vector<CommitStep>& steps, Common::Error failure,
                         StagedNames* written) {
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (!step->moved) continue;
    try {
      MoveMember(staging, *step, true);
      step->moved = false;
    } catch (const Common::Error&) {
      if (written != nullptr && step->boxFile != nullptr) written->erase(step->staged);
      Common::Error mixed(kFileWriteError,
                          "The box may now hold members of two uploads: a member moved into it "
                          "could not be put back.",
                          OV_PLACE("UndoCommit"));
      mixed.SetCause(failure);
      failure = mixed;
    }
  }
  return failure;
}

}  // namespace

void MakeAvailableToUser(rio_dir& staging, const StagingRun& run, const StagedNames& staged,
                         const WString& box_path, const Timings& timings, const Console& console,
                         StagedNames* written) {
  WriteText(console.out, "Making the Orvane backup available for the user....");
  std::fflush(console.out);
  // Every file of the box that is replaced is locked before the first
  // change and until the last, so a reader sees either the old members or
  // the new ones, never one of each; a failure or a cancel puts the old
  // ones back. Commits into one box take turns.
  CommitShield shield;
  BoxCommitLock box_lock(staging, box_path, timings, console);
  std::vector<CommitStep> steps;
  for (const WString& name : staged) {
    CommitStep step;
    step.name = name;
    step.staged = run.StagedName(name);
    step.target = u"/" + box_path + name;
    step.boxFile = HoldBoxFile(staging, step, timings, console);
    steps.push_back(std::move(step));
  }
  try {
    for (CommitStep& step : steps) {
      ThrowIfCanceled(OV_PLACE("MakeAvailableToUser"));
      MoveMember(staging, step, false);
      step.moved = true;
    }
    // A cancel that came while the last move was on its way still undoes
    // the commit: the run reports a cancel, so the box keeps what it had.
    ThrowIfCanceled(OV_PLACE("MakeAvailableToUser"));
  } catch (const Common::Error& e) {
    throw UndoCommit(staging, steps, e, written);
  }
  WriteText(console.out, "done.\n");
}

int64_t RunOvMode(char** argv, rio_dir& root, const WString& box_path, const Timings& timings,
                  const Console& console, const CopyGeometry& geometry) {
  WriteText(console.err, "Performing Orvane operations...\n");
  uint32_t left = timings.uploadAttempts;
  std::unique_ptr<rio_dir> staging_io(root.OpenDir(kStagingName));
  ThrowIfError(root);
  if (staging_io == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("RunOvMode"));
  StagingRun run(*staging_io);
  StagedNames written;  // staged names this run started to write, over all attempts
  for (;;) {
    try {
      std::unique_ptr<ri_dir> archive = OpenSourceArchive(argv[12], argv[13]);
      std::unique_ptr<ro_dir> staging = OpenStagingDir(root, kStagingName);
      run.Begin();
      Backup::Online::PackedStreamDigest digest;
      const StagingCheck check{&run, &digest, staging_io.get()};
      StagedNames staged;
      const int64_t bytes =
          CopyToStaging(*archive, *staging, staged, timings, console, geometry, &check, &written);
      // Nothing reaches the box unless the local archive is whole, nor after
      // a cancel.
      if (Common::Error e = digest.Finish(*archive)) throw e;
      ThrowIfCanceled(OV_PLACE("RunOvMode"));
      MakeAvailableToUser(*staging_io, run, staged, box_path, timings, console, &written);
      // The staged names now hold the box's previous members, or nothing.
      RemoveWrittenMembers(*staging_io, written);
      return bytes;
    } catch (const Common::Error& e) {
      const bool again = IsTransientError(e) && left > 1;
      if (left > 0) --left;
      if (!again) {
        RemoveWrittenMembers(*staging_io, written);
        throw;
      }
      // Says why, so that ten silent minutes are not taken for a hang.
      WriteText(console.err, "\nAttempt " + std::to_string(timings.uploadAttempts - left) + " of " +
                                 std::to_string(timings.uploadAttempts) +
                                 " failed: " + DescribeError(e) + " Next attempt in " +
                                 std::to_string(timings.attemptPauseMs / 1000) + " seconds.\n");
      timings.sleeper->Sleep(timings.attemptPauseMs);
      if (CancelRequested()) {
        RemoveWrittenMembers(*staging_io, written);
        throw CanceledError(OV_PLACE("RunOvMode"));
      }
      WriteText(console.err, "\nRetrying Orvane...\n");
    }
  }
}

}  // namespace Tool
