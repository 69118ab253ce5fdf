// The upload ("--ov"): the customer's local backup archive is copied member
// by member into the staging directory ".ovtmp" at the account's root and
// then moved by renames into the box, which makes it available to the
// customer. A whole attempt is repeated, up to 20 attempts ten minutes
// apart, while its failure is transient; members an earlier attempt of the
// run staged whole are not sent again, and a member the storage reports locked
// by another user is waited for. The digest that ends the local archive is
// checked before the renames, so a damaged archive is never made
// available; an upload that fails for good removes what it staged. Each run
// stages under names of its own (StagingRun), so concurrent runs of one
// account never touch each other's members.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/wstring.h"
#include "file/dir.h"
#include "tool/commit/box_commit.h"
#include "tool/commit/commit_record.h"
#include "tool/commit/staging_run.h"
#include "tool/console.h"
#include "tool/copy_engine.h"
#include "tool/online/packed_stream_digest.h"
#include "tool/timings.h"

namespace Tool {

// The run's own staging and what proves a staged member whole. Each member
// is staged under the run's name for it (StagingRun); beside it, once it is
// whole, the upload writes a mark (the staged name followed by ".ovsum")
// holding the SHA-512 of the member's bytes as sent (MemberDigest). A later
// attempt of the run reuses a staged member only when its size is the
// source's and its mark holds the source member's own digest.
struct StagingCheck {
  const StagingRun* run = nullptr;  // staged names; the members' own names when null
  // Hashes the image as it is read; checked before anything is committed.
  Backup::Online::PackedStreamDigest* digest = nullptr;
  // The staging directory for reading the marks and the storage's stamps.
  i_dir* stagingInput = nullptr;
  // The stamp of each member staged whole in any attempt of the run, taken
  // as its upload ended (MemberCheck::stamp); none are taken when null.
  MemberStamps* stamps = nullptr;
};

// The name of the mark of staged member `name`.
WString StagingMarkName(const WString& name);

// The local archive: "--vault" and a directory of volumes, or "--file" and
// one volume's path. Throws Common::Error; std::invalid_argument
// "Invalid operation type." for another word.
std::unique_ptr<ri_dir> OpenSourceArchive(const std::string& word, const std::string& path);

// Creates (if needed) and opens `name` on the root, with the truncate
// emulation on its output side. Throws Common::Error.
std::unique_ptr<ro_dir> OpenStagingDir(rio_dir& root, const WString& name);

// Copies the members not yet staged (with their size and, given `check`,
// their marks); every member name goes into `staged`, and the staged name
// of every member it starts to write into `written`; given `checks`, the
// size and digest of every member go there, with the storage's stamp of its
// staged copy where one was taken as that copy's upload ended (in this
// attempt or, for a member reused, an earlier one). Returns the bytes
// copied. Throws Common::Error.
int64_t CopyToStaging(ri_dir& archive, ro_dir& staging, StagedNames& staged, const Timings& timings,
                      const Console& console, const CopyGeometry& geometry = CopyGeometry(),
                      const StagingCheck* check = nullptr, StagedNames* written = nullptr,
                      MemberChecks* checks = nullptr);

// True when the staging directory holds the staged name `name` with the
// source's size and, given `check`, a mark with the source's own digest
// (which goes into `digest` when given).
bool IsAlreadyStaged(ri_file& source, ro_dir& staging, const WString& name,
                     const StagingCheck* check = nullptr, std::string* digest = nullptr);

// Removes the staged members `names` and their marks, as far as the storage
// lets it; failures are ignored.
void RemoveStaged(ro_dir& staging, const StagedNames& names);

// Creates `name`, waiting while the storage reports it locked by another
// user (timings.lockWaits pauses of timings.lockWaitMs); the lines say
// `shown` (the member's name) when given, else `name`. Throws Common::Error.
std::unique_ptr<ro_file> CreateWaitingWhileLocked(ro_dir& staging, const WString& name,
                                                  const Timings& timings, const Console& console,
                                                  const WString* shown = nullptr);

// Opens `name` of `staging` (the staging directory as opened on the root)
// as the gateway holds it now, without a lock: the file object is new and
// its size is asked of the gateway. (An open for reading may be handed a
// file object kept from an earlier open of the name, with the size of
// then.) Null with the error in `staging` when it cannot be opened; a name
// the gateway does not hold is 0x40011 or 0x980028 in the chain.
std::unique_ptr<rio_file> OpenAsIsNow(rio_dir& staging, const WString& name);

// Removes the marks of the staged names `names`, making sure each is gone:
// an exchange will change the bytes under those names. Throws
// Common::Error when a mark cannot be known to be gone.
void DropMarks(rio_dir& staging, const StagingRun& run, const StagedNames& names);

// The line on standard error after attempt `attempt` (from 1) failed with
// `error`, before the pause: why, and when the next comes; the first also
// says how long the run may go on trying and that Ctrl-C ends it cleanly.
std::string AttemptFailedLine(const Timings& timings, uint32_t attempt,
                              const Common::Error& error);

// The whole upload; positions 12 and 13 name the local archive, whose
// failure to open ends the run at once, named (it is no storage fault a
// retry can cure). Returns the bytes copied by the successful attempt.
int64_t RunOvMode(char** argv, rio_dir& root, const WString& box_path,
                  const Timings& timings = ProductTimings(), const Console& console = Console(),
                  const CopyGeometry& geometry = CopyGeometry());

}  // namespace Tool
