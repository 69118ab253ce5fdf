// The names in the staging directory ".ovtmp" that tie an upload's commit
// to its box, and the download's look at them.
//
// Commits into one box take turns under the lock of "commit." followed by
// the box path's 16-bit units in hexadecimal (the name is locked, never
// written). A commit that may change the box first writes its record, an
// empty file named by the run's token, ".ovcommit." and the same hexadecimal
// box path, and removes it once the box is known whole again (every member
// of the upload in place, or every previous member put back). A record that
// outlives its run (the commit could put back neither way, or the run was
// killed) says that the box may hold members of two uploads and that the
// run's staged names hold the box's previous members: no run removes them,
// and no download of the box reports success, until a run commits that box
// whole, which removes such records with the names of their runs. A record
// holds no lock: whether its run still lives, its run file's lock says.
#pragma once

#include "common/wstring.h"
#include "file/dir.h"

namespace Tool {

// The staging directory's name, at the account's root.
inline constexpr char16_t kStagingDirName[] = u".ovtmp";

// The box path's 16-bit units as four lower-case hexadecimal digits each.
WString BoxHex(const WString& box_path);

// "commit." + BoxHex(box_path): the name whose lock the commits of the box
// take turns under.
WString CommitLockName(const WString& box_path);

// token + ".ovcommit." + BoxHex(box_path).
WString CommitRecordName(const WString& token, const WString& box_path);

// True when `name` (a name in the staging directory of the run `token`) is
// a commit record, of any box.
bool IsCommitRecordOf(const WString& token, const WString& name);

// Before a download of the box: throws when a commit into it is going on
// (0x980410 in the chain, exit code 5) or a commit record of a run that
// ended says it may hold members of two uploads (kErrBoxMayBeMixed).
// `root` is the account's root directory.
void ThrowIfBoxMayBeMixed(rio_dir& root, const WString& box_path);

// Throws the storage's "does not exist" (0x40011) when the box (opened on
// the root) lists no file, which is what a box the account does not hold
// looks like in every layout: the storage opens any box path without asking
// the gateway. Throws the listing's own error when it fails.
void ThrowIfBoxMissing(i_dir& box);

}  // namespace Tool
