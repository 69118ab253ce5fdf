// The download's local target directory: a run writes only into files it
// made itself, and removes or replaces only those. A file is made only
// where no entry of its name exists (O_EXCL); the run records each file it
// made by its device and inode, and a removal or a replacing rename goes
// ahead only while the entry under that name is still that file. A user's
// file, one written while the download runs, or another download's
// archive is thus never replaced nor removed, not even by the clean-up of
// a failed or canceled run.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "file/dir.h"

namespace Tool {

// The files one run made, by path. Shared by the directory objects of the
// run (the archive writer opens its own ones on the same directory).
class CreatedFiles {
 public:
  // The file at `path`, just made by this run, is `device` and `inode`;
  // given `replaces`, it is the new copy of that finished file of the run,
  // which it replaces once it is whole.
  void Add(const std::string& path, dev_t device, ino_t inode,
           const std::string& replaces = std::string());
  // True when `path` was made by this run and still names that file.
  bool Owns(const std::string& path) const;
  // The file made at `from` now has the name `to`.
  void Moved(const std::string& from, const std::string& to);
  void Forget(const std::string& path);
  // What was made so far is whole and stays, whatever happens later; a new
  // copy of a finished file now takes its name. Throws Common::Error when a
  // new copy cannot take its name (it goes, the finished file stays).
  void MarkWhole();
  // Makes the names of what was made durable: syncs the folder of every
  // file made so far, so a success announced after it survives a power
  // loss. Throws Common::Error (0x40001 with the system's reason) when a
  // folder cannot be synced.
  void SyncFolders() const;
  // Removes what was made since the last MarkWhole and is still the file
  // this run made (a finished file that a new copy was to replace stays);
  // errors are ignored.
  void RemoveUnfinished();

 private:
  struct Made {
    dev_t device;
    ino_t inode;
    bool whole;
    std::string replaces;  // the finished file this new copy replaces, if any
  };
  bool StillOurs(const std::string& path, const Made& made) const;

  mutable std::mutex mutex_;
  std::map<std::string, Made> made_;
};

// The directory over `local` (a posix_dir; any other directory is passed
// through unchanged) that makes files only where no entry exists and
// records them in `made`:
// - Create refuses a name that is taken by a file this run did not make
//   with 0x40013 naming it ("Filename"); a file this run made is made anew
//   beside it, and takes its name only once it is whole (MarkWhole);
// - Remove removes only a file this run made; a file of the name that the
//   run did not make is refused with 0x40013 naming it, no entry is 0x40011;
// - Rename never replaces an entry the run did not make (0x40013 naming it);
// - OpenDir and OpenDirOfFile give directories of the same kind.
std::unique_ptr<rio_dir> CreateOwnFilesDir(std::unique_ptr<rio_dir> local,
                                           std::shared_ptr<CreatedFiles> made);

}  // namespace Tool
