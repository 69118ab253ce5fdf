// The names in the staging directory ".ovtmp" that tie an upload's commit
// to its box, and the download's look at them.
//
// Commits into one box take turns under the lock of "commit." followed by
// the case-folded box path's 16-bit units in hexadecimal (the name is
// locked, never written). A commit that may change the box first writes its
// record, an empty file named by the run's token, ".ovcommit.", the box
// path's units in the same hexadecimal form, "." and the archive's name
// (its image's) in that form, and removes it once the box holds that
// archive whole again (every member of the upload in place, every previous
// member put back, or nothing moved). A record that outlives its run (the
// commit could put back neither way, its removal failed, or the run was
// killed) says that the box may hold members of two uploads of that archive
// and that the run's staged names may hold the box's previous members: no
// run removes them, and no download of that archive from the box reports
// success, until a run commits that archive into the box whole, which
// removes such records (box and archive compared as the storage compares
// names), and the names of their runs once none of their records is left.
// Other archives of the box are not concerned. A record made before records
// named their archive concerns every archive of its box: the first whole
// commit of one of them puts one record per other archive the box then
// holds in its place, so that each is refused until it is uploaded whole.
// A record holds no lock: whether its run still lives, its run file's lock
// says.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "storage/serialize.h"

namespace Tool {

// What is known of a run's commit record once its commit ended (every way
// a commit ends decides it in one place, EndCommit in box_commit.cc).
enum class RecordState {
  kNone,     // the run wrote no record (no commit began)
  kRemoved,  // seen gone: downloads of the archive are not refused for it
  kStands,   // seen standing, or kept on purpose: downloads are refused
  kUnknown,  // its removal was asked, but whether it is gone was not learned
};
struct CommitRecordEnd {
  RecordState state = RecordState::kNone;
  WString name;     // in the staging directory
  WString archive;  // the archive the commit moved (its image's name)
  WString boxPath;
  // `name` is the record of an earlier commit of the archive into the box
  // (one that may have left it mixed), not this upload's.
  bool earlier = false;
};

// The line (ending with a line feed) that says what `end` knows of the
// record and what that means for downloads; empty for kNone.
std::string RecordLine(const CommitRecordEnd& end);

// True when the storage takes the archive names `a` and `b` for one.
bool SameArchive(const WString& a, const WString& b);

// The staging directory's name, at the account's root.
inline constexpr char16_t kStagingDirName[] = u".ovtmp";

// The box as the user named it ("--box"), for messages, as UTF-8: the box
// path without its trailing "/", or of an administrator's path
// (brand#account::box::) the box alone.
std::string BoxText(const WString& box_path);

// The box path's 16-bit units as four lower-case hexadecimal digits each.
WString BoxHex(const WString& box_path);

// The longest box path (16-bit units, as sent) an upload takes. A commit
// record's name spells the box path's units and the archive's (a folder's
// file name: at most 255 units) as four hexadecimal digits each, and goes to
// the storage as one protocol string: past this the run would send the whole
// backup, then fail at its commit, and again at every retry.
inline constexpr size_t kMaxArchiveNameUnits = 255;
inline constexpr size_t kMaxBoxPathUnits =
    (QStorage::kMaxWireString - 256) / 4 - kMaxArchiveNameUnits;

// "commit." + BoxHex of the box path case-folded (Common::FoldStorageName):
// the name whose lock the commits of the box take turns under, whichever
// spelling of it they were given: the box's characters as sent to the
// storage, folded as the storage folds them.
WString CommitLockName(const WString& box_path);

// token + ".ovcommit." + BoxHex(box_path) + "." + BoxHex(archive). The
// box is compared as it stands, as the storage compares it: a record of an
// earlier version that held a box's UTF-8 bytes one to a unit concerns the
// box those units name in the storage, which is where that version sent it.
WString CommitRecordName(const WString& token, const WString& box_path, const WString& archive);

// A name in the staging directory, asked of the gateway by the name itself:
// a listing may leave names out (it may be cut short, or not yet show a name
// just written), so it never proves that a name is gone.
enum class Presence { kAbsent, kPresent, kUnknown };
Presence AskPresence(rio_dir& staging, const WString& name);

// "mixed." + BoxHex of the box path and of the archive, both case-folded
// (Common::FoldStorageName): the guard that stands, under one name every
// spelling of the box and the archive reaches, while a commit of the archive
// into the box may have left it holding members of two uploads. A commit
// writes it beside its record before the box changes and removes it only
// once the box holds one upload of the archive whole (or, when it wrote it,
// the box is as it was); a download asks for it by name, so a listing that
// leaves a record out never lets it copy a mixed pair. It names the records
// of the commits that wrote or found it, one a line (WriteNameList), so the
// commit that makes the box whole asks for each by name: a listing that
// leaves one out never lets it stand unsaid.
WString MixGuardName(const WString& box_path, const WString& archive);

// Makes the file `file_name` of the staging directory hold `names` (commit
// records), one a line (flushed), besides those it holds already: the list
// only grows. The error when it may not stand.
Common::Error WriteNameList(rio_dir& staging, const WString& file_name,
                            const std::vector<WString>& names);
// The same, where the file's names (`listed`) and whether it is there were
// just read.
Common::Error AddToNameList(rio_dir& staging, const WString& file_name, bool exists,
                            const std::vector<WString>& listed, const std::vector<WString>& names);
// The commit records the file `file_name` names: none when it is gone,
// nullopt when that cannot be learned or it holds anything but records.
// `exists`, when given, says whether it is there.
std::optional<std::vector<WString>> ReadNameList(rio_dir& staging, const WString& file_name,
                                                 bool* exists = nullptr);

// token + ".ovkeep": written before any commit record of the run `token`
// and holding the names of those records, one a line. While it stands, no
// run removes the names of `token`'s run unless each record it names is
// asked for by name and found gone; a listing that leaves the records out
// thus never lets a dead run's kept members be removed.
WString KeepName(const WString& token);
// Writes `token`'s keep naming `records` (flushed); the error when it may
// not stand.
Common::Error WriteKeep(rio_dir& staging, const WString& token,
                        const std::vector<WString>& records);
// The records `token`'s keep names: none (an empty list) when it is gone,
// nullopt when that cannot be learned. `exists`, when given, says whether
// the keep is there: every run of this version writes its keep, empty, as
// it begins (StagingRun::Begin), before it stages anything, so a run whose
// keep is gone and whose names stay is of an earlier version, which wrote
// commit records but no keep (their names carry the run's token and the
// box, which no one else knows): such a record may stand where no listing
// shows it.
std::optional<std::vector<WString>> ReadKeep(rio_dir& staging, const WString& token,
                                             bool* exists = nullptr);
// True when every name of `records` is asked for and found gone.
bool AllGone(rio_dir& staging, const std::vector<WString>& records);

// Whether the run `token` of an earlier version (one without a keep) left
// a record of a commit of `archive` into the box of `box_path`, asked for by
// name in each form such a run gave it (with the archive, and of the first
// form, without), with the box as given and as the storage folds it; a
// record found (or, when none is, one whose presence could not be learned)
// goes into `named`.
Presence AskEarlierRecord(rio_dir& staging, const WString& token, const WString& box_path,
                          const WString& archive, WString& named);

// True when `name` (a name in the staging directory of the run `token`) is
// a commit record, of any box.
bool IsCommitRecordOf(const WString& token, const WString& name);

// Whether the record `name` (of any run) concerns `archive` in the box of
// `box_path`: a record of that box whose archive is `archive` (box and
// archive compared as the storage compares names), or one that names no
// archive that can be read (as records made before they named their
// archive did), which concerns every archive of the box.
bool IsCommitRecordFor(const WString& name, const WString& box_path, const WString& archive);

// Writes the empty record `name` into `staging` (the staging directory as
// opened on the root), flushed so that it stands before anything it
// guards changes; the error when it may not stand.
Common::Error WriteRecord(rio_dir& staging, const WString& name);

// True when `name` is a record made before records named their archive
// (token.ovcommit.BOXHEX): it concerns every archive of its box.
bool RecordNamesNoArchive(const WString& name);

// The archive a file of a box belongs to: the image "X.ybk" and its
// journal "X.ybk.jrnl" or "X.ybk.meta" (their ends in any letter case)
// give "X.ybk"; other names give nothing.
WString ArchiveOfMember(const WString& name);

// An archive of a box that a download must not write, and the error that
// says why (the download ends with it).
struct RefusedArchive {
  WString archive;
  Common::Error reason;
};
using RefusedArchives = std::vector<RefusedArchive>;

// Before a download copies the box's files `names`, which it holds open:
// the archives among them that must not be copied, each with its reason: a
// commit of the archive into the box is going on (0x980410 in the chain,
// exit code 5), or a commit record of a run that ended says the box may
// hold members of two uploads of it (kErrCommitRecordStands). Other
// archives of the box are not concerned. Throws when whether a record
// stands cannot be told (the staging directory cannot be listed to its
// end). `root` is the account's root directory.
RefusedArchives ArchivesRefusedByRecords(rio_dir& root, const WString& box_path,
                                         const std::vector<WString>& names);

// Throws the storage's "does not exist" (0x40011) when the box (opened on
// the root) lists no file, which is what a box the account does not hold
// looks like in every layout: the storage opens any box path without asking
// the gateway. Throws the listing's own error when it fails.
void ThrowIfBoxMissing(i_dir& box);

}  // namespace Tool
