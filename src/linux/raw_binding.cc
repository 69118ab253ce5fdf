// Raw device binding through the raw control device.
#include "linux/raw_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "linux/disk_support.h"

namespace LinuxEx {
namespace {

// Binds block devices to raw numbers, with the control descriptor and the next number to try kept
// in RawBindingState under its mutex. BindRawDevice searches upward from raw.next and
// UnbindRawDevice can lower it again; -1 there means the search has run out until a preferred
// number or a release sets it. A control value of -2 tries both paths, and after a failure later
// calls retry only the second.
int OpenRawControl(DiskSupport& support, RawBindingState& raw) {
  if (raw.control == -2)
    raw.control = open(support.RootPath("/dev/rawctl").c_str(), O_RDWR | O_CLOEXEC);
  if (raw.control < 0)
    raw.control = open(support.RootPath("/dev/raw/rawctl").c_str(), O_RDWR | O_CLOEXEC);
  return raw.control;
}

}  // namespace

int BindRawDevice(DiskSupport& support, std::string& path, int preferred) {
  RawBindingState& raw = support.RawBindings();
  MutexHold hold(raw.mutex);
  if (preferred != -1) raw.next = preferred;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
  const int control = OpenRawControl(support, raw);
  if (control < 0 || raw.next == -1) return -1;
  const uint64_t block_major = major(st.st_rdev);
  const uint64_t block_minor = minor(st.st_rdev);
  int number = raw.next;
  // With next at 3, 3 bound to another device and 4 free, this stops at 4, and success leaves next
  // at 5.
  for (;; number = ++raw.next) {
    RawConfigRequest query;
    query.raw_minor = number;
    if (support.DeviceIoctl(control, kRawGetBind, &query) != 0) {
      raw.next = -1;
      return -1;
    }
    if (query.block_major == 0 && query.block_minor == 0) break;
    if (query.block_major == block_major && query.block_minor == block_minor && number == preferred)
      break;
  }
  const std::string node = support.RootPath("/dev/raw/raw") + std::to_string(number);
  if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    raw.next = -1;
    return -1;
  }
  RawConfigRequest bind;
  bind.raw_minor = number;
  bind.block_major = block_major;
  bind.block_minor = block_minor;
  if (support.DeviceIoctl(control, kRawSetBind, &bind) != 0) return -1;
  path = node;
  raw.next = number + 1;
  return number;
}

void UnbindRawDevice(DiskSupport& support, int number) {
  if (number == -1) return;
  RawBindingState& raw = support.RawBindings();
  MutexHold hold(raw.mutex);
  if (raw.control < 0) return;
  // Block major and minor left at 0 release the number. With next at 5, releasing 3 lowers it to
  // 3, while releasing 7 leaves 5.
  RawConfigRequest unbind;
  unbind.raw_minor = number;
  if (support.DeviceIoctl(raw.control, kRawSetBind, &unbind) == 0 &&
      (raw.next == -1 || raw.next > number))
    raw.next = number;
}

}  // namespace LinuxEx
