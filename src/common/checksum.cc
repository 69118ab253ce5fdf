// Adler-32 (RFC 1950), continued over a buffer from a previous value.
#include "common/checksum.h"

namespace Common {

uint32_t Adler32(const void* data, size_t length, uint32_t previous) {
  constexpr uint32_t kBase = 65521;
  // The largest n with 255 n (n + 1) / 2 + (n + 1) (kBase - 1) below 2^32:
  // sums of that many bytes cannot overflow before the reduction.
  constexpr size_t kMaxRun = 5552;
  uint32_t a = (previous & 0xFFFF) % kBase;
  uint32_t b = (previous >> 16) % kBase;
  auto* p = static_cast<const unsigned char*>(data);
  if (p == nullptr) return 1;
  while (length > 0) {
    size_t run = length < kMaxRun ? length : kMaxRun;
    length -= run;
    while (run-- > 0) {
      a += *p++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

}  // namespace Common
