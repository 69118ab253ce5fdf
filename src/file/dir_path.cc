// Creating a directory with its missing ancestors.
//
// The walk climbs from the directory towards the root until one creation
// succeeds (the highest missing ancestor), then creates the ones below it in
// order. It stops climbing when a parent is no longer above the directories
// still to be made, as at the root, whose ".." is itself.
#include "file/dir_path.h"

#include <deque>
#include <memory>

#include "file/dir_iterator.h"

void CreateDirPath(rio_dir* dir) {
  if (dir == nullptr) return;
  if (i_dir::iterator* self = dir->GetSelfIterator()) {
    delete self;  // it exists
    return;
  }
  std::unique_ptr<rio_dir> parent(dir->OpenDir(u".."));
  dir->CreateDir(u".", nullptr);
  if (!dir->InError()) return;

  // Directories still to be made, the highest first; all but `dir` are ours.
  std::deque<rio_dir*> pending{dir};
  while (parent) {
    if (parent->CompareDir(pending.front()) != 1) break;
    parent->CreateDir(u".", nullptr);
    if (!parent->InError()) {
      for (rio_dir* below : pending) {
        below->CreateDir(u".", nullptr);
        if (below->InError()) break;
      }
      break;
    }
    rio_dir* grandparent = parent->OpenDir(u"..");
    pending.push_front(parent.release());
    parent.reset(grandparent);
  }
  for (rio_dir* made : pending)
    if (made != dir) delete made;
}
