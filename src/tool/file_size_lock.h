// The file-size lock: a random-access input wrapper that fixes the file's
// size at the moment of wrapping. It reports that size, reads never return
// data beyond it and seeks beyond it fail with 0x40002 (kFileEndOfFile) "The end of the file
// has been reached.", whatever the wrapped file does afterwards. The
// download copies every file of the box through one, so each file is copied
// with exactly the length it had when it was opened.
#pragma once

#include <memory>

#include "file/file.h"

namespace Tool {

// Takes over `file` and pins its current size. An error the file reports
// while being measured stays in it and comes out at the first operation
// that passes to it.
std::unique_ptr<ri_file> CreateFileSizeLock(std::unique_ptr<ri_file> file);

}  // namespace Tool
