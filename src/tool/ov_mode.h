// The upload ("--ov"): the customer's local backup archive is copied member
// by member into the staging directory ".ovtmp" at the account's root and
// then moved by renames into the box, which makes it available to the
// customer. A whole attempt is repeated, up to 20 attempts ten minutes
// apart, while its failure is transient; members already staged for this
// same backup are not sent again, and a member the storage reports locked
// by another user is waited for. The digest that ends the local archive is
// checked before the renames, so a damaged archive is never made
// available; an upload that fails for good removes what it staged.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/wstring.h"
#include "file/dir.h"
#include "tool/console.h"
#include "tool/copy_engine.h"
#include "tool/online/packed_stream_digest.h"
#include "tool/timings.h"

namespace Tool {

// Staged member names, ordered by their 16-bit code units.
using StagedNames = std::set<WString>;

// What tells a staged member of this backup from one of another backup that
// has the same names and sizes. Beside each member it stages, the upload
// writes a mark (the member's name followed by ".ovsum") holding the digest
// that ends the local archive's packed stream, once the member is whole; a
// staged member is reused only when its mark holds this backup's digest.
struct StagingCheck {
  std::string streamDigest;  // 128 hexadecimal digits (PackedStreamDigest::StoredDigest)
  // Hashes the image as it is read; checked before anything is committed.
  Backup::Online::PackedStreamDigest* digest = nullptr;
  // The staging directory for reading the marks.
  i_dir* stagingInput = nullptr;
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
// this backup's mark); every member name goes into `staged`, and the name
// of every member it starts to write into `written`. Returns the bytes
// copied. Throws Common::Error.
int64_t CopyToStaging(ri_dir& archive, ro_dir& staging, StagedNames& staged, const Timings& timings,
                      const Console& console, const CopyGeometry& geometry = CopyGeometry(),
                      const StagingCheck* check = nullptr, StagedNames* written = nullptr);

// True when the staging directory holds `name` with the source's size and,
// given `check`, a mark with this backup's digest.
bool IsAlreadyStaged(ri_file& source, ro_dir& staging, const WString& name,
                     const StagingCheck* check = nullptr);

// Removes the staged members `names` and their marks, as far as the storage
// lets it; failures are ignored.
void RemoveStaged(ro_dir& staging, const StagedNames& names);

// Creates `name`, waiting while the storage reports it locked by another
// user (timings.lockWaits pauses of timings.lockWaitMs). Throws Common::Error.
std::unique_ptr<ro_file> CreateWaitingWhileLocked(ro_dir& staging, const WString& name,
                                                  const Timings& timings, const Console& console);

// Renames every staged name to "/" + box path + name.
void MakeAvailableToUser(ro_dir& staging, const StagedNames& staged, const WString& box_path,
                         const Console& console);

// The whole upload; positions 12 and 13 name the local archive. Returns
// the bytes copied by the successful attempt.
int64_t RunOvMode(char** argv, rio_dir& root, const WString& box_path,
                  const Timings& timings = ProductTimings(), const Console& console = Console(),
                  const CopyGeometry& geometry = CopyGeometry());

}  // namespace Tool
