// The snapshot kernel module BlkHook as the disk support uses it: its module
// names, its control device, the 32-byte message record read from and written
// to that device, the requests on its descriptor, and the two messages the
// disk support sends it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sleeper.h"

namespace LinuxEx {

constexpr char kHookModule26[] = "blkhook26";  // kernels 2.6 and later
constexpr char kHookModule[] = "blkhook";
constexpr char kHookControlDevice[] = "/dev/hookctl";
constexpr uint32_t kHookControlMajor = 127;  // minor 0; a FIFO without the module

// One message; on the control device 32 packed little-endian bytes.
struct hook_message {
  uint32_t code = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
  uint32_t last = 0;
  bool operator==(const hook_message&) const = default;
};
constexpr size_t kHookMessageSize = 32;

void EncodeHookMessage(const hook_message& message, unsigned char (&bytes)[kHookMessageSize]);
hook_message DecodeHookMessage(const unsigned char (&bytes)[kHookMessageSize]);

// Message codes.
enum HookCode : uint32_t {
  kHookEnd = 0,           // ends every array handed to a callback
  kHookDisksChanged = 1,  // client notifications 1 to 5
  kHookVolumesChanged = 2,
  kHookDiskChanged = 3,
  kHookNotification4 = 4,
  kHookVolumeChanged = 5,
  kHookSuspend = 128,    // local only: hold client notifications
  kHookResume = 129,     // local only: release them at count 0
  kHookAwakeAll = 130,   // written to the module: wake every reader
  kHookDiskAdded = 256,  // translated kernel device events
  kHookDiskRemoved = 257,
  kHookDiskChangedEvent = 258,
  kHookPartitionAdded = 259,
  kHookPartitionRemoved = 260,
  kHookPartitionChangedEvent = 261,
};

// Requests on the control descriptor.
constexpr unsigned long kHookGetVolumeInfo = 0x40142A07;  // 20 packed bytes, 64-byte reply
constexpr unsigned long kHookAnnounceFd = 0x40042A0C;     // pointer to a 32-bit descriptor
constexpr unsigned long kHookQueuedCount = 0x40082A0B;    // pointer to pointer to a count
constexpr unsigned long kHookUnlockDevice = 0x40082A09;   // pointer to {major, minor}

// A callback of the disk-change notifier: an array ended by a code-0 message.
using BlkHookCallback = void (*)(const hook_message* messages, void* context);

// Writes one message to the module in one write (true when all 32 bytes
// went), then waits up to three rounds of 100 ms for its queue to drain.
// With `control_fd` -1 nothing is written or waited for.
bool SendBlkHookMessage(int control_fd, Common::Sleeper& sleeper, uint32_t code, uint32_t major,
                        uint32_t minor, uint64_t value1, uint64_t value2);
// The wake-all message (code 130, every other field 0).
bool send_SBE_AWAKE_ALL(int control_fd, Common::Sleeper& sleeper);

}  // namespace LinuxEx
