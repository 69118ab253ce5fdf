// Socket options and buffer gathering.
#include "network/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Network {

bool SetNoDelayOption(int descriptor, bool on) {
  if (descriptor == -1) return false;
  int value = on ? 1 : 0;
  return setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

bool SetKeepAliveOption(int descriptor) {
  int value = 1;
  return setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value)) == 0;
}

size_t GatherBuffers(iovec (&iov)[3], const void* b1, size_t len1, const void* b2, size_t len2,
                     const void* b3, size_t len3, size_t& total, bool& ok) {
  const void* buffers[3] = {b1, b2, b3};
  size_t lengths[3] = {len1, len2, len3};
  size_t count = 0;
  total = 0;
  ok = true;
  for (int i = 0; i < 3; ++i) {
    // Skipped before the pointer is looked at, so null with length 0 is accepted. Lengths 5, 0 and
    // 7 give two entries and a total of 12.
    if (lengths[i] == 0) continue;
    // The builtin also does the adding and answers true when the sum wrapped. Callers must look at
    // `ok`, because a count of 0 is also the valid result for three empty buffers.
    if (buffers[i] == nullptr || __builtin_add_overflow(total, lengths[i], &total)) {
      ok = false;
      return 0;
    }
    iov[count].iov_base = const_cast<void*>(buffers[i]);
    iov[count].iov_len = lengths[i];
    ++count;
  }
  return count;
}

}  // namespace Network
