// Same-medium test of two paths: file identity, then block-device numbers,
// then the kernel's device tree for a disk and its partitions.
#include "staged_output/same_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace StagedOutput {
namespace {

// Where the kernel shows the block device `rdev` in its device tree, e.g.
// /sys/devices/virtual/block/loop0/loop0p1; "" when it does not say.
std::string DeviceTreePath(dev_t rdev) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  char* real = realpath(link.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string path = real;
  free(real);
  return path;
}

// True when `inner` lies below `outer` in the device tree (a partition of a
// disk).
bool Below(const std::string& inner, const std::string& outer) {
  return !outer.empty() && inner.size() > outer.size() &&
         inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

Medium Relate(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return Medium::kDistinct;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return Medium::kSame;
  if (!S_ISBLK(sa.st_mode) || !S_ISBLK(sb.st_mode)) return Medium::kDistinct;
  if (sa.st_rdev == sb.st_rdev) return Medium::kSame;
  const std::string ta = DeviceTreePath(sa.st_rdev), tb = DeviceTreePath(sb.st_rdev);
  return Below(ta, tb) || Below(tb, ta) ? Medium::kNested : Medium::kDistinct;
}

}  // namespace StagedOutput
