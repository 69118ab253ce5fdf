// The upload ("--ov"): the customer's local backup archive is copied member
// by member into the staging directory ".ovtmp" at the account's root and
// then moved by renames into the box, which makes it available to the
// customer. A whole attempt is repeated, up to 20 attempts ten minutes
// apart, while its failure is transient; members already staged with the
// right size are not sent again, and a member the storage reports locked by
// another user is waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/wstring.h"
#include "file/dir.h"
#include "tool/console.h"
#include "tool/copy_engine.h"
#include "tool/timings.h"

namespace Tool {

// Staged member names, ordered by their 16-bit code units.
using StagedNames = std::set<WString>;

// The local archive: "--vault" and a directory of volumes, or "--file" and
// one volume's path. Throws Common::Error; std::invalid_argument
// "Invalid operation type." for another word.
std::unique_ptr<ri_dir> OpenSourceArchive(const std::string& word, const std::string& path);

// Creates (if needed) and opens `name` on the root, with the truncate
// emulation on its output side. Throws Common::Error.
std::unique_ptr<ro_dir> OpenStagingDir(rio_dir& root, const WString& name);

// Copies the members not yet staged with their size; every member name
// goes into `staged`. Returns the bytes copied. Throws Common::Error.
int64_t CopyToStaging(ri_dir& archive, ro_dir& staging, StagedNames& staged, const Timings& timings,
                      const Console& console, const CopyGeometry& geometry = CopyGeometry());

// True when the staging directory holds `name` with the source's size.
bool IsAlreadyStaged(ri_file& source, ro_dir& staging, const WString& name);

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
