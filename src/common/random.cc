// Random bytes from the kernel's pools through getrandom. Non-strict requests
// use the urandom pool, strict ones the blocking pool. A failure is reported
// to the caller: there is no fall-back to a time-seeded generator, whose
// output an attacker could predict.
#include "common/random.h"

#include <errno.h>
#include <sys/random.h>

namespace Common {

bool GetRandomBytes(void* buffer, size_t size, bool strict) {
  auto* out = static_cast<unsigned char*>(buffer);
  const unsigned flags = strict ? GRND_RANDOM : 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace Common
