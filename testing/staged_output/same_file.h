// Whether two paths of a command line name one medium: the same file (also
// through a hard link or a symbolic link), the same block device (also
// through another device node of it), or a disk and one of its partitions.
// A program refuses an output that is one of its inputs before it writes.
#pragma once

#include <string>

namespace StagedOutput {

enum class Medium {
  kDistinct,  // different media, or one of the paths cannot be examined
  kSame,      // the same file or block device
  kNested,    // a disk and one of its partitions
};

// How `a` and `b` relate; a missing output is no input.
Medium Relate(const std::string& a, const std::string& b);

// True when `a` and `b` name the same file or overlapping block devices.
inline bool SameMedium(const std::string& a, const std::string& b) {
  return Relate(a, b) != Medium::kDistinct;
}

}  // namespace StagedOutput
