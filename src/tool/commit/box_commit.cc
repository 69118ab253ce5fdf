// The upload's commit: moving the staged members into the box as one change,
// learning from the gateway what a step whose reply was lost did, and
// putting the box's previous members back, or carrying the upload through,
// so that the box ends whole.
#include "tool/commit/box_commit.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "file/guarded_delegate.h"
#include "storage/remote_file.h"
#include "tool/cancellation.h"
#include "tool/commit/commit_record.h"
#include "tool/error_summary.h"
#include "tool/exit_codes.h"
#include "tool/file_copy.h"
#include "tool/lock_wait.h"
#include "tool/member_digest.h"
#include "tool/ov_mode.h"
#include "tool/storage_codes.h"

namespace Tool {

namespace {

// Tries of one move back or forth while each failure is worth a new try.
constexpr int kMoveTries = 3;
// Tries of learning one step's outcome while the gateway does not answer:
// the questions only read, so a refused one is asked again too.
constexpr int kLearnTries = 3;
// Tries of removing the commit record, a pause of the timings' restore
// pause apart.
constexpr int kRecordTries = 3;

using FileManagement::ThrowIfError;

// Whose member the box holds under one name.
enum class Holds { kPrevious, kThisUpload, kUnknown };

// One member's move into the box.
struct CommitStep {
  WString name;        // the member's name
  WString staged;      // its staged name
  WString target;      // "/" + box path + name
  MemberCheck member;  // size and digest of this upload's member
  // The box's file of that name and the staged member, both held open and
  // locked exclusively for the whole commit, so no reader opens the box's
  // file meanwhile; null when the box has no file of that name (the member
  // is then renamed in, which needs both names unlocked).
  std::unique_ptr<rio_file> boxFile;
  std::unique_ptr<rio_file> stagedFile;
  int64_t previousSize = -1;  // of the box's file before the commit
  Holds holds = Holds::kPrevious;
  // The storage's stamp of the staged member as the last look before the
  // first move found it holding this upload's bytes (none when none could
  // be had): a member renamed into the box must still carry it there.
  std::optional<MemberStamp> checked;
  // The box's file a rename made, opened with a lock against every other
  // writer from just after its move until the box is declared whole (its
  // record and the records of earlier commits gone); readers may still
  // open it.
  std::unique_ptr<rio_file> heldInBox;
};

// `name` opened for writing and locked exclusively; null with `e` empty
// when `missing_is_none` and there is no such file.
std::unique_ptr<rio_file> OpenLocked(rio_dir& staging, const WString& name, bool missing_is_none,
                                     Common::Error& e) {
  std::unique_ptr<rio_file> file(staging.OpenIO(name.c_str(), false));
  e = staging.TakeError();
  if (missing_is_none && IsFileMissing(e)) {
    e = Common::Error();
    return nullptr;
  }
  if (e.Code() == 0 && file == nullptr) e = MakeFileError(kFileOpenError, OV_PLACE("OpenLocked"));
  if (e.Code() != 0) return nullptr;
  file->LockExclusive(0, 0, false);
  e = file->TakeError();
  if (e.Code() != 0) file.reset();
  return file;
}

// The error of a staged member that is not as this run staged it: a run
// that took this one for ended (its lock lapsed while the gateway could not
// be reached) may have removed it.
Common::Error StagedMemberGone(const CommitStep& step, const Common::Error& cause) {
  Common::Error gone(Common::kErrToolFailure,
                     ("The staged member .ovtmp/" + Utf8(step.staged) +
                      " of this upload is gone or not as it was staged (another upload may have "
                      "taken this one for ended while the gateway could not be reached); the box "
                      "was not changed.")
                         .c_str(),
                     OV_PLACE("VerifyStaged"));
  if (cause) gone.SetCause(cause);
  return gone;
}

// Holds the box's file of the step (waiting while a reader holds it) and,
// when there is one, the staged member.
void HoldStep(rio_dir& staging, CommitStep& step, const Timings& timings, const Console& console) {
  step.boxFile = WaitWhileLocked(step.name, timings, console, [&](Common::Error& e) {
    return OpenLocked(staging, step.target, true, e);
  });
  if (step.boxFile == nullptr) return;
  step.previousSize = step.boxFile->Size();
  ThrowIfError(*step.boxFile);
  Common::Error e;
  step.stagedFile = OpenLocked(staging, step.staged, false, e);
  if (IsFileMissing(e)) throw StagedMemberGone(step, e);
  if (e) throw e;
}

// Moves the member of the step into the box (`back`: out again): an
// exchange of contents with the box's file (its own undoing), or a rename
// when the box had none.
void MoveMember(rio_dir& staging, CommitStep& step, bool back) {
  if (step.boxFile != nullptr) {
    QStorage::File::SwapTargetRequest request;
    request.code = IoctlCode::SFDT;
    request.target = step.boxFile.get();
    step.stagedFile->IOCTL(&request);
    Common::Error e = step.boxFile->TakeError();
    if (Common::Error own = step.stagedFile->TakeError(); e.Code() == 0) e = own;
    if (e.Code() != 0) throw e;
    return;
  }
  const WString& from = back ? step.target : step.staged;
  const WString& to = back ? step.staged : step.target;
  staging.Rename(from.c_str(), to.c_str());
  ThrowIfError(staging);
}

// The size of `name` now, asked of the gateway; -1 when there is no such
// file. Throws when the gateway cannot tell.
int64_t SizeNow(rio_dir& staging, const WString& name) {
  std::unique_ptr<rio_file> file = OpenAsIsNow(staging, name);
  Common::Error e = staging.TakeError();
  if (IsFileMissing(e)) return -1;
  if (e) throw e;
  if (file == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("SizeNow"));
  const int64_t size = file->Size();
  ThrowIfError(*file);
  return size;
}

// The digest of `name`'s bytes now, read back from the gateway.
std::string DigestNow(rio_dir& staging, const WString& name) {
  std::unique_ptr<rio_file> file = OpenAsIsNow(staging, name);
  ThrowIfError(staging);
  if (file == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("DigestNow"));
  return MemberDigest::Of(*file);
}

// The text of the mark of the staged name `staged` as the gateway holds it
// now; empty when there is none. Throws when the gateway cannot tell.
std::string MarkNow(rio_dir& staging, const WString& staged) {
  std::unique_ptr<rio_file> mark = OpenAsIsNow(staging, StagingMarkName(staged));
  Common::Error e = staging.TakeError();
  if (IsFileMissing(e)) return std::string();
  if (e) throw e;
  if (mark == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("MarkNow"));
  mark->Rewind();
  char text[256];
  uint64_t count = 0;
  mark->Read(text, sizeof text, count);
  ThrowIfError(*mark);
  return std::string(text, count);
}

// True when the staged member of the step holds this upload's bytes: the
// storage's stamp of it now is the one taken as its upload ended, so no
// writer has changed it since; or, where no stamp was taken then, none can
// be had now, or it moved (a gateway may stamp a file anew without changing
// it), its bytes read back give this upload's digest. The stamp of now (of
// before the read-back) goes into the step, for the proof after the move.
// Throws when the gateway cannot tell, a missing member included.
bool HoldsItsBytes(rio_dir& staging, CommitStep& step) {
  Common::Error failure;
  step.checked = StampNow(staging, step.staged, &failure);
  if (IsFileMissing(failure)) throw failure;
  if (step.member.stamp && step.checked == step.member.stamp) return true;
  return DigestNow(staging, step.staged) == step.member.digest;
}

// Before the first move: every staged member is still there with the size
// of this upload's member, its mark (written once it was whole) holds that
// member's digest, and its bytes are that member's (HoldsItsBytes). A run
// whose lock lapsed may have been taken for ended and its names removed;
// another writer may have changed a member's bytes and left its mark alone:
// the box must get neither a member without its partner nor bytes this
// upload did not send.
void VerifyStaged(rio_dir& staging, std::vector<CommitStep>& steps) {
  for (CommitStep& step : steps) {
    bool same = false;
    try {
      same = SizeNow(staging, step.staged) == step.member.size &&
             MarkNow(staging, step.staged) == step.member.digest && HoldsItsBytes(staging, step);
    } catch (const Common::Error& e) {
      if (!IsFileMissing(e)) throw;
    }
    if (!same) throw StagedMemberGone(step, Common::Error());
  }
}

// What the box holds under the step's name, asked of the gateway: the
// locks the commit holds must still hold (else another run may have
// changed the files), then the sizes of the box's file and of the staged
// name tell where this upload's member is, and where they cannot (equal
// sizes) its digest read back does. Throws when the gateway cannot tell.
Holds AskWhatTheBoxHolds(rio_dir& staging, CommitStep& step) {
  const int64_t fresh = step.member.size;
  if (step.boxFile == nullptr) {
    // A rename: the member is under one of the two names, never both.
    const int64_t in_box = SizeNow(staging, step.target);
    const int64_t staged = SizeNow(staging, step.staged);
    if (in_box == fresh && staged < 0) return Holds::kThisUpload;
    if (in_box < 0 && staged == fresh) return Holds::kPrevious;
    return Holds::kUnknown;
  }
  for (rio_file* held : {step.boxFile.get(), step.stagedFile.get()}) {
    QStorage::File::RenewLockRequest renew;
    held->IOCTL(&renew);
    ThrowIfError(*held);
  }
  // An exchange keeps both contents: one name holds this upload's member,
  // the other the previous one.
  const int64_t previous = step.previousSize;
  const int64_t in_box = SizeNow(staging, step.target);
  const int64_t staged = SizeNow(staging, step.staged);
  if (fresh != previous) {
    if (in_box == fresh && staged == previous) return Holds::kThisUpload;
    if (in_box == previous && staged == fresh) return Holds::kPrevious;
    return Holds::kUnknown;
  }
  if (in_box != fresh || staged != fresh) return Holds::kUnknown;
  if (DigestNow(staging, step.target) == step.member.digest) return Holds::kThisUpload;
  if (DigestNow(staging, step.staged) == step.member.digest) return Holds::kPrevious;
  return Holds::kUnknown;
}

// AskWhatTheBoxHolds, asked again while the gateway is out of reach for a
// moment; kUnknown when it cannot be learned.
Holds Learn(rio_dir& staging, CommitStep& step) {
  for (int tries = 1;; ++tries) {
    try {
      return AskWhatTheBoxHolds(staging, step);
    } catch (const Common::Error&) {
      if (tries >= kLearnTries) return Holds::kUnknown;
    }
  }
}

// Moves the step until the box holds `wanted` there, learning after each
// failed move what it did. False when that cannot be reached or learned.
bool MoveUntil(rio_dir& staging, CommitStep& step, Holds wanted) {
  for (int tries = 1; step.holds != wanted; ++tries) {
    if (step.holds == Holds::kUnknown || tries > kMoveTries) return false;
    try {
      MoveMember(staging, step, wanted == Holds::kPrevious);
      step.holds = wanted;
    } catch (const Common::Error& e) {
      step.holds = Learn(staging, step);
      if (step.holds != wanted && !IsTransientError(e)) return false;
    }
  }
  return true;
}

// True when what some step did could not be learned.
bool AnyUnknown(const std::vector<CommitStep>& steps) {
  for (const CommitStep& step : steps)
    if (step.holds == Holds::kUnknown) return true;
  return false;
}

// Brings every step to `wanted` (the last moved first when putting back);
// true when the box then holds one upload's members whole. Nothing is
// moved while, or once, the outcome of any step is unknown: a step whose
// place is unknown may already stand where the others are being brought,
// and every further move could only turn such a box, whole, into a mix.
bool BringAllTo(rio_dir& staging, std::vector<CommitStep>& steps, Holds wanted) {
  bool whole = true;
  const auto bring = [&](CommitStep& step) {
    if (AnyUnknown(steps)) return false;
    return MoveUntil(staging, step, wanted);
  };
  if (wanted == Holds::kPrevious) {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) whole = bring(*step) && whole;
  } else {
    for (CommitStep& step : steps) whole = bring(step) && whole;
  }
  return whole && !AnyUnknown(steps);
}

// The error of a box left holding members of two uploads: what it may hold
// under each name and where the members it held before are kept.
Common::Error MixedBoxError(const WString& box_path, const std::vector<CommitStep>& steps,
                            const Common::Error& failure) {
  std::string holds, kept, archive;
  for (const CommitStep& step : steps) {
    const std::string name = Utf8(step.name);
    if (archive.empty()) archive = Utf8(ArchiveOfMember(step.name));
    if (!holds.empty()) holds += ", ";
    switch (step.holds) {
      case Holds::kPrevious:
        holds += step.boxFile != nullptr ? name + " of the previous upload" : "no " + name;
        break;
      case Holds::kThisUpload:
        holds += name + " of this upload";
        break;
      case Holds::kUnknown:
        holds += step.boxFile != nullptr ? name + " of this upload or of the previous one"
                                         : name + " of this upload or none";
        holds += " (what the gateway did could not be learned)";
        break;
    }
    if (step.boxFile != nullptr && step.holds != Holds::kPrevious) {
      kept += " The previous " + name +
              (step.holds == Holds::kUnknown ? " may be kept" : " is kept") +
              " in the storage as .ovtmp/" + Utf8(step.staged) + ".";
    }
  }
  Common::Error mixed(kErrBoxMayBeMixed,
                      ("The box " + BoxText(box_path) + " may now hold members of two uploads: " +
                       holds + "." + kept + " Downloads of " + archive +
                       " from the box are refused until it is uploaded into the box again.")
                          .c_str(),
                      OV_PLACE("MakeAvailableToUser"));
  mixed.SetCause(failure);
  return mixed;
}

// While it lives, holds the lock that serialises the commits of all runs
// into one box (CommitLockName). Two first uploads into an empty box, whose
// names cannot be locked before they exist, thus never interleave their
// renames.
class BoxCommitLock {
 public:
  BoxCommitLock(rio_dir& staging, const WString& box_path, const Timings& timings,
                const Console& console)
      : staging_(staging), name_(CommitLockName(box_path)) {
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
    staging_.Remove(name_.c_str());
    staging_.TakeError();
  }
  BoxCommitLock(const BoxCommitLock&) = delete;
  BoxCommitLock& operator=(const BoxCommitLock&) = delete;

 private:
  rio_dir& staging_;
  WString name_;
  std::unique_ptr<rio_file> file_;
};

// Removes `name` and looks whether it is gone, trying again after a pause
// while it is not seen gone. Only the look decides: a removal whose reply
// was lost may have been carried out, and one refused leaves the name
// standing only if the look finds it. A cancel does not cut the tries short
// (the commit's shield keeps the requests alive): what the run says of the
// record must be what is known.
RecordState RemoveAndLook(rio_dir& staging, const WString& name, const Timings& timings) {
  RecordState state = RecordState::kUnknown;
  for (int tries = 1;; ++tries) {
    staging.Remove(name.c_str());
    staging.TakeError();
    try {
      state = SizeNow(staging, name) < 0 ? RecordState::kRemoved : RecordState::kStands;
    } catch (const Common::Error&) {
      state = RecordState::kUnknown;
    }
    if (state == RecordState::kRemoved || tries >= kRecordTries) return state;
    timings.sleeper->Sleep(timings.restorePauseMs);
  }
}

// The guard of the box and the archive (MixGuardName): whether it stood
// before this commit, and whether this commit wrote it.
struct MixGuard {
  WString name;
  bool stood = false;    // it stood before: another commit may have left the box mixed
  bool written = false;  // this commit wrote it (or may have: its reply was lost)
  // The records a guard that stood named (none for a guard of a version
  // that wrote it empty); nullopt when they could not be read.
  std::optional<std::vector<WString>> named = std::vector<WString>();
};

// Learns whether the guard stands, and the records it names, asked by its
// name; throws when whether it stands cannot be learned, before anything
// of the commit is written.
void LearnGuard(rio_dir& staging, MixGuard& guard) {
  guard.named = ReadNameList(staging, guard.name, &guard.stood);
  if (guard.stood || guard.named) return;
  std::unique_ptr<rio_file> file(staging.OpenIO(guard.name.c_str(), true));
  const Common::Error e = staging.TakeError();
  if (IsFileMissing(e)) {
    guard.named = std::vector<WString>();
    return;
  }
  if (e) throw e;
  if (file == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("LearnGuard"));
  guard.stood = true;
}

// Writes the guard: the records it named before, and this commit's. A
// guard whose names could not be read stays as it stands.
Common::Error WriteGuard(rio_dir& staging, MixGuard& guard, const WString& record) {
  if (!guard.named) return Common::Error();
  if (!guard.stood) guard.written = true;
  return AddToNameList(staging, guard.name, guard.stood, *guard.named, {record});
}

// After a commit that made the box whole: each record the guard named
// before (of earlier commits of the archive into the box, which may have
// left it mixed) is asked for by its name, whatever a listing showed, and
// removed where it stands. What is then known of one that is not seen gone
// goes into `end` when it is worse than what `end` says: the run says that
// the record stands, or may, and that it refuses downloads until the next
// upload of the archive into the box, never that it completed.
void ClearNamedRecords(rio_dir& staging, const MixGuard& guard, const WString& own,
                       const Timings& timings, CommitRecordEnd& end) {
  const auto rank = [](RecordState state) {
    return state == RecordState::kStands ? 2 : state == RecordState::kUnknown ? 1 : 0;
  };
  for (const WString& name : guard.named.value_or(std::vector<WString>())) {
    if (name == own || AskPresence(staging, name) == Presence::kAbsent) continue;
    const RecordState state = RemoveAndLook(staging, name, timings);
    if (rank(state) > rank(end.state)) {
      end.state = state;
      end.name = name;
      end.earlier = true;
    }
  }
}

// The run's commit record (commit_record.h): made before the box changes,
// removed once the box is whole again, or kept. It holds no lock (a lock
// whose release is lost with a broken connection would keep the record from
// being removed): whether its run still lives, the run file's lock says.
class CommitRecord {
 public:
  CommitRecord(rio_dir& staging, const WString& name, const Timings& timings)
      : staging_(staging), name_(name), timings_(timings) {}
  // Writes the record (flushed, so it stands before the box changes).
  Common::Error Write() { return WriteRecord(staging_, name_); }
  // Removes the record and looks whether it is gone (RemoveAndLook).
  RecordState Remove() { return RemoveAndLook(staging_, name_, timings_); }
  const WString& Name() const { return name_; }
  CommitRecord(const CommitRecord&) = delete;
  CommitRecord& operator=(const CommitRecord&) = delete;

 private:
  rio_dir& staging_;
  WString name_;
  const Timings& timings_;
};

// The archive the staged members make up: its image's name.
WString ArchiveOf(const StagedNames& staged) {
  for (const WString& name : staged)
    if (!ArchiveOfMember(name).empty()) return ArchiveOfMember(name);
  throw MakeFileError(kFileInvalidUsage, OV_PLACE("ArchiveOf"));
}

// The commit's steps in the order of the staged names, each holding the
// box's file of its name (waiting while a reader holds it) and its staged
// member.
std::vector<CommitStep> HoldSteps(rio_dir& staging, const StagingRun& run,
                                  const StagedNames& staged, const WString& box_path,
                                  const MemberChecks& members, const Timings& timings,
                                  const Console& console) {
  std::vector<CommitStep> steps;
  for (const WString& name : staged) {
    CommitStep step;
    step.name = name;
    step.staged = run.StagedName(name);
    step.target = u"/" + box_path + name;
    auto member = members.find(name);
    if (member == members.end()) throw MakeFileError(kFileInvalidUsage, OV_PLACE("Commit"));
    step.member = member->second;
    HoldStep(staging, step, timings, console);
    steps.push_back(std::move(step));
  }
  return steps;
}

// Moves every step's member into the box, looking at the cancel before
// each move and after the last. A failure or a cancel at any point, the
// last move included, is followed by learning what the step on its way
// did. Returns that failure or cancel; none when every move was made (only
// a reply may have been lost) and no cancel came.
std::optional<Common::Error> MoveAll(rio_dir& staging, std::vector<CommitStep>& steps) {
  std::optional<Common::Error> failure;
  CommitStep* moving = nullptr;
  try {
    for (CommitStep& step : steps) {
      ThrowIfCanceled(OV_PLACE("MakeAvailableToUser"));
      moving = &step;
      MoveMember(staging, step, false);
      step.holds = Holds::kThisUpload;
      moving = nullptr;
    }
    ThrowIfCanceled(OV_PLACE("MakeAvailableToUser"));
  } catch (const Common::Error& e) {
    failure = e;
  }
  if (!failure) return failure;
  if (moving != nullptr) moving->holds = Learn(staging, *moving);
  bool all_moved = true;
  for (const CommitStep& step : steps) all_moved = all_moved && step.holds == Holds::kThisUpload;
  if (all_moved && !CancelRequested()) failure.reset();
  return failure;
}

// The error of a member that another client wrote in the box while the
// commit had it out of its hold.
Common::Error MemberChangedError(const CommitStep& step, const char* when) {
  return Common::Error(Common::kErrToolFailure,
                       ("The member " + Utf8(step.name) + " changed " + when +
                        ": another client of the account wrote it.")
                           .c_str(),
                       OV_PLACE("ProveMoved"));
}

// True when the box's file of the step holds this upload's bytes: its
// stamp, asked by its name, is the one the last look before the first move
// saw of the staged member (a rename keeps a file's stamp), or else its
// bytes read back give this upload's digest. Throws when the gateway
// cannot tell.
bool BoxHoldsItsBytes(rio_dir& staging, const CommitStep& step) {
  const std::optional<MemberStamp> now = StampNow(staging, step.target);
  return (now && now == step.checked) || DigestNow(staging, step.target) == step.member.digest;
}

// After every move was made: each member renamed into the box is held
// against other writers (a rename needs both names unlocked, so it was not
// held from the last look before the first move to its move), then proven
// to hold the bytes that look found (BoxHoldsItsBytes): another client may
// have rewritten it in between. The hold lasts until the box is declared
// whole (ReleaseMoved). An exchange needs no such step: the staged member
// was held locked from before that look through its move, which carried
// the lock's id, and the box's file stays locked after it. Returns the
// failure that undoes the commit, or none; on a failure no hold is kept
// (the settle renames the members back).
std::optional<Common::Error> HoldAndProveMoved(rio_dir& staging, std::vector<CommitStep>& steps) {
  std::optional<Common::Error> failure;
  for (CommitStep& step : steps) {
    if (step.boxFile != nullptr) continue;
    try {
      step.heldInBox.reset(staging.OpenIO(step.target.c_str(), false));
      ThrowIfError(staging);
      if (step.heldInBox == nullptr) throw MakeFileError(kFileOpenError, OV_PLACE("ProveMoved"));
      if (!BoxHoldsItsBytes(staging, step))
        failure = MemberChangedError(
            step, "between the last look at it before the commit and its move into the box");
    } catch (const Common::Error& e) {
      failure = e;
    }
    if (failure) break;
  }
  if (failure)
    for (CommitStep& step : steps) step.heldInBox.reset();
  return failure;
}

// Once the box is declared whole: ends each hold the commit kept on the
// box's files (the exchanged ones and those a rename made). A release that
// is refused says the lock lapsed on its way (the gateway refuses every
// later use of a lapsed lock), so another client may have written the
// file: its bytes must then still be this upload's (BoxHoldsItsBytes), or
// the run fails, saying so. The staged members' holds go too.
void ReleaseMoved(rio_dir& staging, std::vector<CommitStep>& steps) {
  std::optional<Common::Error> failure;
  for (CommitStep& step : steps) {
    std::unique_ptr<rio_file>& held = step.boxFile != nullptr ? step.boxFile : step.heldInBox;
    if (held == nullptr) continue;
    held->TakeError();
    held->Unlock(0, 0);
    const bool released = !held->TakeError();
    held.reset();
    if (released || failure) continue;
    try {
      if (!BoxHoldsItsBytes(staging, step))
        failure = MemberChangedError(
            step,
            "in the box while the commit ended (its lock lapsed); the box may hold members "
            "of two writers");
    } catch (const Common::Error& e) {
      failure = e;
    }
  }
  steps.clear();
  if (failure) throw *failure;
}

// How a commit ended, as far as the box is concerned.
enum class BoxEnd {
  kUnchanged,   // it ended before its first move
  kPutBack,     // the box holds its previous members again
  kThisUpload,  // the box holds this upload's members whole
  kMayBeMixed,  // the box may hold members of two uploads
};

// Ends the run's commit, every way it ends: the one place that decides the
// record's fate. A box that holds one upload's members whole (unchanged,
// put back, or this upload's) no longer needs it: it is removed, and what
// the look after the removal sees is what is known (removed, standing, or
// not known). A box that may be mixed keeps it, on purpose. The run says
// what is known at its end (EndRun).
//
// The guard of the box and the archive goes with the record once the box
// holds this upload whole, and when the box is as it was only if this
// commit wrote it (one that stood before says what another commit left).
// What the run says is the worse of the two: a guard that stands refuses
// downloads as a record does.
void EndCommit(rio_dir& staging, const StagingRun& run, CommitRecord& record, const MixGuard& guard,
               BoxEnd box, const Timings& timings, CommitRecordEnd& end) {
  end.name = record.Name();
  if (box == BoxEnd::kMayBeMixed) {
    end.state = RecordState::kStands;
    return;
  }
  end.state = record.Remove();
  // The run's keep stays to the run's end (StagingRun), which removes it
  // once every record it names is seen gone, so that the run's names are
  // never taken for an earlier version's.
  if (box != BoxEnd::kThisUpload && !guard.written) return;
  const RecordState guard_state = RemoveAndLook(staging, guard.name, timings);
  const auto rank = [](RecordState state) {
    return state == RecordState::kStands ? 2 : state == RecordState::kUnknown ? 1 : 0;
  };
  if (rank(guard_state) > rank(end.state)) {
    end.state = guard_state;
    end.name = guard.name;
  }
}

// After the box was declared whole and its record removed, a member is
// found changed (ReleaseMoved): the run's keep, its record and the guard
// are written again, as before the first move, so that downloads of the
// archive are refused (exit code 15) and the run's names stay until an
// upload of it into the box makes it whole. `end` then says the record
// stands, or, where a write failed, that this is not known.
void StandAgain(rio_dir& staging, const StagingRun& run, CommitRecord& record,
                const MixGuard& guard, CommitRecordEnd& end) {
  Common::Error e = WriteKeep(staging, run.Token(), {record.Name()});
  if (!e) e = record.Write();
  if (!e) e = WriteNameList(staging, guard.name, {record.Name()});
  end.name = record.Name();
  end.earlier = false;
  end.state = e ? RecordState::kUnknown : RecordState::kStands;
}

// After a failure or cancel of the commit: puts the box's previous members
// back, and where that cannot be done carries this upload's members through. Nothing
// moves while the outcome of a step is unknown, whether the commit's own
// move or a move back lost it: BringAllTo, which every move of the settle
// passes, stops there. Returns what the box then holds.
BoxEnd SettleFailedCommit(rio_dir& staging, std::vector<CommitStep>& steps) {
  if (BringAllTo(staging, steps, Holds::kPrevious)) return BoxEnd::kPutBack;
  // The run goes on to succeed: a cancel it was asked for is not done, and
  // the run's end says why (SayCancelNotTaken).
  if (BringAllTo(staging, steps, Holds::kThisUpload)) return BoxEnd::kThisUpload;
  return BoxEnd::kMayBeMixed;
}

}  // namespace

void MakeAvailableToUser(rio_dir& staging, StagingRun& run, const StagedNames& staged,
                         const WString& box_path, const MemberChecks& members,
                         const Timings& timings, const Console& console, CommitRecordEnd& end,
                         StagedNames* written) {
  WriteText(console.out, "Making the Orvane backup available for the user....");
  std::fflush(console.out);
  // Every file of the box that is replaced is locked before the first
  // change and until the last, so a reader sees either the old members or
  // the new ones, never one of each. Commits into one box take turns.
  CommitShield shield;
  BoxCommitLock box_lock(staging, box_path, timings, console);
  std::vector<CommitStep> steps =
      HoldSteps(staging, run, staged, box_path, members, timings, console);
  const WString archive = ArchiveOf(staged);
  CommitRecord record(staging, CommitRecordName(run.Token(), box_path, archive), timings);
  MixGuard guard{MixGuardName(box_path, archive)};
  end = CommitRecordEnd{RecordState::kNone, record.Name(), archive, box_path};
  try {
    // The run's keep, naming the record, comes first, then the record and
    // the guard (unless it stands already); then the run's names must
    // still be its own (its lock may have lapsed while it staged or
    // waited), and whole; their marks then go, as the moves exchange their
    // bytes with the box's.
    LearnGuard(staging, guard);
    if (Common::Error e = WriteKeep(staging, run.Token(), {record.Name()})) throw e;
    if (Common::Error e = record.Write()) throw e;
    if (Common::Error e = WriteGuard(staging, guard, record.Name())) throw e;
    run.Confirm();
    VerifyStaged(staging, steps);
    DropMarks(staging, run, staged);
  } catch (const Common::Error&) {
    steps.clear();
    EndCommit(staging, run, record, guard, BoxEnd::kUnchanged, timings, end);
    throw;
  }
  std::optional<Common::Error> failure = MoveAll(staging, steps);
  if (!failure) failure = HoldAndProveMoved(staging, steps);
  if (failure) {
    const BoxEnd box = SettleFailedCommit(staging, steps);
    if (box != BoxEnd::kThisUpload) {
      const Common::Error error =
          box == BoxEnd::kPutBack ? *failure : MixedBoxError(box_path, steps, *failure);
      // The names of a run whose box may be mixed hold the box's previous
      // members: they stay with the record.
      if (box == BoxEnd::kMayBeMixed && written != nullptr) written->clear();
      EndCommit(staging, run, record, guard, box, timings, end);
      throw error;
    }
  }
  // The box holds this upload's members whole: so the records of earlier
  // commits of the archive into it that did not end, and what their runs
  // kept, go too.
  EndCommit(staging, run, record, guard, BoxEnd::kThisUpload, timings, end);
  run.RemoveLeftCommits(box_path, archive);
  ClearNamedRecords(staging, guard, record.Name(), timings, end);
  try {
    ReleaseMoved(staging, steps);
  } catch (const Common::Error&) {
    // Another client may have written a member as the hold lapsed: the box
    // may be mixed after all, so it is left as a commit that could not be
    // put back leaves it, its previous members kept with the record.
    if (written != nullptr) written->clear();
    StandAgain(staging, run, record, guard, end);
    throw;
  }
  WriteText(console.out, "done.\n");
}

void SayCancelNotTaken(const Console& console) {
  if (!CancelAsked() || ReaderWent()) return;
  WriteText(console.err,
            "\nThe cancel came while the backup was being made available, too late to put the "
            "box back as it was: the commit was finished instead, so the box holds this backup "
            "whole.\n");
}

void EndRun(const CommitRecordEnd& end, const Console& console, const Common::Error* failure) {
  WriteText(console.err, RecordLine(end));
  if (failure != nullptr) throw *failure;
  // The backup is in the box whole; a record that stands, or may, keeps
  // its downloads away until its next upload: the run ends with an exit
  // code that says so.
  const std::string archive = Utf8(end.archive);
  const std::string holds =
      "The box " + BoxText(end.boxPath) + " holds " + archive + " of this upload whole, but ";
  const std::string refused = " from the box are refused until it is uploaded into the box again.";
  if (end.state == RecordState::kStands) {
    const std::string whose = end.earlier ? "the record of an earlier commit of it into the box, "
                                            "which may have left it mixed (.ovtmp/"
                                          : "the record of its commit (.ovtmp/";
    throw Common::Error(kErrCommitRecordLeft,
                        (holds + whose + Utf8(end.name) + ") could not be removed: downloads of " +
                         archive + refused)
                            .c_str(),
                        OV_PLACE("EndRun"));
  }
  if (end.state == RecordState::kUnknown) {
    throw Common::Error(
        kErrCommitRecordUnknown,
        (holds + "whether the record of " +
         (end.earlier ? "an earlier commit of it into the box" : "its commit") + " (.ovtmp/" +
         Utf8(end.name) + ") still stands could not be learned: downloads of " + archive +
         " from the box may be refused until it is uploaded into the box again.")
            .c_str(),
        OV_PLACE("EndRun"));
  }
}

}  // namespace Tool
