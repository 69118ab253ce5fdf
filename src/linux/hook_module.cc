/*
 * Packs messages for the control device field by field and sends them. A send encodes the message,
 * writes it in one call and then polls the module's queue, sleeping between polls, so the caller
 * is held up for at least one round once the queue can be queried. The descriptor is left open.
 */
#include "linux/hook_module.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/byte_order.h"

namespace LinuxEx {

// Fields are stored one at a time because the struct may have padding that the record lacks:
// value1 sits at offset 12, which is no multiple of 8, and `last` ends at 28 + 4 = 32.
// DecodeHookMessage must keep the same offsets.
void EncodeHookMessage(const hook_message& message, unsigned char (&bytes)[kHookMessageSize]) {
  Common::StoreLe32(bytes + 0, message.code);
  Common::StoreLe32(bytes + 4, message.major);
  Common::StoreLe32(bytes + 8, message.minor);
  Common::StoreLe64(bytes + 12, message.value1);
  Common::StoreLe64(bytes + 20, message.value2);
  Common::StoreLe32(bytes + 28, message.last);
}

hook_message DecodeHookMessage(const unsigned char (&bytes)[kHookMessageSize]) {
  hook_message message;
  message.code = Common::LoadLe32(bytes + 0);
  message.major = Common::LoadLe32(bytes + 4);
  message.minor = Common::LoadLe32(bytes + 8);
  message.value1 = Common::LoadLe64(bytes + 12);
  message.value2 = Common::LoadLe64(bytes + 20);
  message.last = Common::LoadLe32(bytes + 28);
  return message;
}

namespace {

// Waits while the module still has messages queued, at most three rounds.
void WaitForEmptyQueue(int control_fd, Common::Sleeper& sleeper) {
  for (int round = 0; round < 3; ++round) {
    uint32_t count = 0;
    uint32_t* count_pointer = &count;
    if (ioctl(control_fd, kHookQueuedCount, &count_pointer) == -1) return;
    sleeper.Sleep(100);
    // The count is tested after the sleep, so even an empty queue costs one round.
    if (count == 0) return;
  }
}

}  // namespace

bool SendBlkHookMessage(int control_fd, Common::Sleeper& sleeper, uint32_t code, uint32_t major,
                        uint32_t minor, uint64_t value1, uint64_t value2) {
  if (control_fd == -1) return false;
  hook_message message;
  message.code = code;
  message.major = major;
  message.minor = minor;
  message.value1 = value1;
  message.value2 = value2;
  unsigned char bytes[kHookMessageSize];
  EncodeHookMessage(message, bytes);
  // A short write counts as failure. The wait below runs either way and does not change the
  // result.
  const bool written =
      write(control_fd, bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
  WaitForEmptyQueue(control_fd, sleeper);
  return written;
}

bool send_SBE_AWAKE_ALL(int control_fd, Common::Sleeper& sleeper) {
  return SendBlkHookMessage(control_fd, sleeper, kHookAwakeAll, 0, 0, 0, 0);
}

}  // namespace LinuxEx
