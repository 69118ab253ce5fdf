// The memory directory: a flat read-write directory held entirely in
// memory, in which the storage clients of one run keep their lock journals.
// Nothing of it reaches the disk. Files are memory files with whole-file
// lock flags that every handle on the same file sees: an exclusive lock
// refuses any other lock, shared locks refuse only an exclusive one, and one
// Unlock through any handle releases all; nothing waits.
//
// Several directory handles (made by OpenDir(".")) share one table of
// entries, which lives as long as one handle or iterator does. Files live
// as long as a handle on them does. Subdirectories, identifiers and
// iterators by name are not supported (0x4000E, kFileNotSupported). No locks: one thread at a
// time.
#pragma once

#include <memory>

#include "file/dir.h"

namespace Tool {

// A handle on a new, empty table.
std::unique_ptr<rio_dir> CreateMemoryDir();

}  // namespace Tool
