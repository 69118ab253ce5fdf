// Making sure a directory exists, creating its missing ancestors first.
//
// Works through the directory interfaces only, so it serves every directory
// implementation that, like the local one, answers OpenDir("..") also while
// it holds an error, attempts CreateDir also then, and leaves the outcome of
// each CreateDir in its error slot.
#pragma once

#include "file/dir.h"

// `dir` names a directory that may not exist yet. Afterwards its error slot
// is empty when the directory exists; otherwise it holds the error of the
// last attempt to create it. Missing directories are made with the
// implementation's default rights. `dir` stays the caller's.
void CreateDirPath(rio_dir* dir);
