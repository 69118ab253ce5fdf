// The download ("--vsd"): the backup files of one box are all opened first,
// which locks them on the storage for the whole download, and then copied
// one by one into the local target directory, which joins each archive and
// its journal into one local archive again. One attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/wstring.h"
#include "file/dir.h"
#include "tool/console.h"
#include "tool/copy_engine.h"

namespace Tool {

// One file to copy: the opened file (its size fixed) and its name.
struct LockedFile {
  std::unique_ptr<ri_file> file;
  WString name;
};
using LockedFiles = std::vector<std::shared_ptr<LockedFile>>;

// True for names ending in ".xml", ".ybk", ".meta" or ".jrnl", in any case.
bool IsUserFileName(const WString& name);

// True when a name from the box can be a local file name: one path
// component, not empty, not "." or "..", no "/", "\" or NUL.
bool IsSafeLocalName(const WString& name);

// What a download has made whole in the local directory so far. Entries
// that appear after the last whole file are an archive or a file cut short;
// a download that fails or is canceled removes them, so nothing that looks
// like a volume or a backup file is left half-written.
class LocalLedger {
 public:
  // `dir` is the local target directory's path; its entries now count as
  // whole.
  explicit LocalLedger(std::string dir);
  // Every entry the directory holds now counts as whole.
  void MarkWhole();
  // Removes the entries made since the last MarkWhole (errors ignored).
  void RemoveUnfinished();

 private:
  std::set<std::string> List() const;
  std::string dir_;
  std::set<std::string> whole_;
};

// Opens every backup file of the box, then copies them. Throws Common::Error.
int64_t LockFiles(i_dir& box, ro_dir& target, const Console& console = Console(),
                  const CopyGeometry& geometry = CopyGeometry(), LocalLedger* ledger = nullptr);
// Opens the listed backup files (others are left out), then copies them.
int64_t LockFiles(i_dir& box, const std::vector<WString>& names, ro_dir& target,
                  const Console& console = Console(), const CopyGeometry& geometry = CopyGeometry(),
                  LocalLedger* ledger = nullptr);

// Copies the files of the records into the target, in order, each archive
// image directly followed by its journal. What cannot be written (a name
// that cannot be a local file name, an image whose journal is not among
// the records) is skipped with a line on standard error; the others are
// copied, and then the error 1 "Some files of the box were not written."
// is thrown. `ledger`, when given, learns of every file made whole.
int64_t VsdCopyDir(i_dir& box, ro_dir& target, LockedFiles files,
                   const Console& console = Console(),
                   const CopyGeometry& geometry = CopyGeometry(), LocalLedger* ledger = nullptr);

// The whole download: position 12 "--vault", 13 the local directory, then
// "--file NAME" pairs. Throws Common::Error and std::invalid_argument; on a
// Common::Error (a cancel included) the files it left unfinished in the
// local directory are removed first.
int64_t RunVsdMode(int argc, char** argv, std::unique_ptr<i_dir> box,
                   const Console& console = Console(),
                   const CopyGeometry& geometry = CopyGeometry());

}  // namespace Tool
