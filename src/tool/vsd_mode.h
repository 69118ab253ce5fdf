// The download ("--vsd"): the backup files of one box are all opened first,
// which locks them on the storage for the whole download, and then copied
// one by one into the local target directory, which joins each archive and
// its journal into one local archive again. One attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wstring.h"
#include "file/dir.h"
#include "tool/commit/commit_record.h"
#include "tool/console.h"
#include "tool/copy_engine.h"
#include "tool/own_files_dir.h"

namespace Tool {

// One file to copy: the opened file (its size fixed) and its name.
struct LockedFile {
  std::unique_ptr<ri_file> file;
  WString name;
};
using LockedFiles = std::vector<std::shared_ptr<LockedFile>>;

// True for names ending in ".xml", ".ybk", ".meta" or ".jrnl", compared as
// the storage compares names.
bool IsUserFileName(const WString& name);

// True when a name from the box can be a local file name: one path
// component, not empty, not "." or "..", no "/", "\" or NUL.
bool IsSafeLocalName(const WString& name);

// What the download knows of its local directory: the files this run made
// there (a failed or canceled download removes those it left unfinished,
// and only those) and the longest name, in bytes, that the directory takes
// (0 when unknown).
struct LocalTarget {
  std::shared_ptr<CreatedFiles> made;
  size_t nameLimit = 0;
  // The folder's path: an archive whose local names are taken there is
  // left out before it is transferred. Empty: not looked at.
  std::string folder;
};

// Run once the download holds open every file it will copy, with their
// names, before anything is copied: the archives among them that must not
// be copied (the box's record of an upload's commit says one may be mixed,
// or a commit of it is going on). Throws when that cannot be told at all.
// While the download holds them, no commit changes them.
using DownloadGuard = std::function<RefusedArchives(const std::vector<WString>& names)>;

// Opens every backup file of the box, then copies them. Throws Common::Error.
int64_t LockFiles(i_dir& box, ro_dir& target, const Console& console = Console(),
                  const CopyGeometry& geometry = CopyGeometry(), const LocalTarget* local = nullptr,
                  const DownloadGuard& guard = {});
// Opens the listed backup files (others are left out, and a name listed
// again adds nothing), then copies them.
int64_t LockFiles(i_dir& box, const std::vector<WString>& names, ro_dir& target,
                  const Console& console = Console(), const CopyGeometry& geometry = CopyGeometry(),
                  const LocalTarget* local = nullptr, const DownloadGuard& guard = {});

// Copies the files of the records into the target, in order, each archive
// image directly followed by its journal, which is handed to the image's
// archive (Backup::Online::CreateJournalOf). An image's journal is decided
// once, by the end its kind letter gives, compared as the storage compares
// names (Common::IsJournalOf). What cannot be written (an archive of
// `refused`, a name that cannot be a local file name or is too long for the
// local directory, an image whose journal is not among the records or a
// journal without its image, a file named like the journal of an image
// that is not its journal, an image of no known kind beside journals of
// both ends, a name whose local file is in the way: one this run did not
// make) is skipped with a line on standard error; the others are copied, and
// then the reason of the first refused archive is thrown, else for an
// archive without its image or journal kErrArchiveIncomplete, else the
// error 1 "Some files of the box were not written.". `local`, when given,
// learns of every file made whole.
int64_t VsdCopyDir(i_dir& box, ro_dir& target, LockedFiles files,
                   const Console& console = Console(),
                   const CopyGeometry& geometry = CopyGeometry(),
                   const LocalTarget* local = nullptr, const RefusedArchives& refused = {});

// The whole download: position 12 "--vault", 13 the local directory, then
// "--file NAME" pairs. Throws Common::Error and std::invalid_argument; on a
// Common::Error (a cancel included) the files it left unfinished in the
// local directory are removed first.
int64_t RunVsdMode(int argc, char** argv, std::unique_ptr<i_dir> box,
                   const Console& console = Console(),
                   const CopyGeometry& geometry = CopyGeometry(), const DownloadGuard& guard = {});

}  // namespace Tool
