// The download ("--vsd"): the backup files of one box are all opened first,
// which locks them on the storage for the whole download, and then copied
// one by one into the local target directory, which joins each archive and
// its journal into one local archive again. One attempt.
#pragma once

#include <cstdint>
#include <memory>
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

// Opens every backup file of the box, then copies them. Throws Common::Error.
int64_t LockFiles(i_dir& box, ro_dir& target, const Console& console = Console(),
                  const CopyGeometry& geometry = CopyGeometry());
// Opens the listed backup files (others are left out), then copies them.
int64_t LockFiles(i_dir& box, const std::vector<WString>& names, ro_dir& target,
                  const Console& console = Console(),
                  const CopyGeometry& geometry = CopyGeometry());

// Copies the files of the records into the target, in order.
int64_t VsdCopyDir(i_dir& box, ro_dir& target, LockedFiles files,
                   const Console& console = Console(),
                   const CopyGeometry& geometry = CopyGeometry());

// The whole download: position 12 "--vault", 13 the local directory, then
// "--file NAME" pairs. Throws Common::Error and std::invalid_argument.
int64_t RunVsdMode(int argc, char** argv, std::unique_ptr<i_dir> box,
                   const Console& console = Console(),
                   const CopyGeometry& geometry = CopyGeometry());

}  // namespace Tool
