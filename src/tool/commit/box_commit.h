// The upload's commit: moving the members a run staged into the box as one
// change, and saying at the run's end what is known of the commit's record.
// Implemented in box_commit.cc; the record and lock names are in
// commit_record.h, the run's staging names in staging_run.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "tool/commit/commit_record.h"
#include "tool/commit/member_stamp.h"
#include "tool/commit/staging_run.h"
#include "tool/console.h"
#include "tool/timings.h"

namespace Tool {

// Staged member names, ordered by their 16-bit code units.
using StagedNames = std::set<WString>;

// What proves one member of this upload: its size and the SHA-512 of its
// bytes (128 lower-case hexadecimal digits), and the storage's stamp of its
// staged copy as its upload ended (none when none could be had then).
struct MemberCheck {
  int64_t size = -1;
  std::string digest;
  std::optional<MemberStamp> stamp;
};
using MemberChecks = std::map<WString, MemberCheck>;

// Moves every staged member of `run` into the box as "/" + box path +
// name, as one change as readers see it: every file of the box it replaces
// is locked exclusively (waiting while a reader holds it) before the first
// move and until the last; a member replaces the box's file by an exchange
// of contents (SwapFiles), or by a rename when the box has none. Commits
// of all runs into one box take turns (a lock in the staging directory,
// waited for like a locked member), and each leaves a record there while
// the box may change (commit_record.h). Before the first move the run's
// lock is made sure of, and every staged member must still be there with
// the size and digest (its mark) of `members`, and hold its bytes: proven by
// the storage's stamp of it, unchanged since its upload ended, or else by
// its bytes read back; else nothing is moved. The marks then go.
//
// When a move fails, its reply lost or refused, or a cancel comes, what the
// step did is asked of the gateway (the sizes of the box's file and the
// staged name, their bytes' digest against `members` where the sizes cannot
// tell); then, when every step's place is known, the box's previous members
// are put back, each move back learned the same way, or, where that cannot
// be done, this upload's members are carried through. While the outcome of
// any step is unknown nothing moves further. When the box holds neither
// upload whole, the error kErrBoxMayBeMixed says what it may hold and where
// its previous members are kept; the record and every staged name of the
// run then stay (they are taken out of `written`). After a commit that made
// the box whole, the names left by earlier commits of the archive into it
// go. Every end of the commit (this upload's members in place, the previous
// ones put back, a failure before the first move, a cancel, a box that may
// be mixed) decides in one place what is known of its record, into `end`,
// which the run says at its end (EndRun). `staging` is the staging
// directory as opened on the root. Throws Common::Error.
void MakeAvailableToUser(rio_dir& staging, StagingRun& run, const StagedNames& staged,
                         const WString& box_path, const MemberChecks& members,
                         const Timings& timings, const Console& console, CommitRecordEnd& end,
                         StagedNames* written = nullptr);

// Says, where a cancel was asked for and the run still made its commit (it
// came once the box could no longer be put back as it was, or the box could
// not be put back), that the commit was finished instead: said before the
// run's last lines, so that its end does not announce a cancel and then
// succeed unexplained. A reader of the output that went is not told.
void SayCancelNotTaken(const Console& console);

// The end of an upload run whose commit ended as `end` says (nothing when
// no commit wrote a record): writes the line that says what is known of the
// record, then throws `failure` when given. A run that made its backup
// available whole ends with kErrCommitRecordLeft when the record stands
// (exit code 16) and kErrCommitRecordUnknown when that could not be learned.
void EndRun(const CommitRecordEnd& end, const Console& console, const Common::Error* failure);

}  // namespace Tool
