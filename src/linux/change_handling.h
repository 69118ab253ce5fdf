// The disk support's handling of change messages: the notifier hands it the
// snapshot module's messages and the kernel's device events in batches; an
// addition and a removal of one device cancel out, duplicates go, and each
// message left waits until the kernel's partition list agrees, enumerates
// again and tells the notifier's clients what changed (disks 1, volumes 2,
// a disk 3 with its numbers, a volume 5). What a message announces follows
// what the clients knew of its device and what the maps list once it is
// handled: a device that came is announced as added (a loop device attached
// comes as a change: its node stays), one that went as removed (detached:
// its size goes to 0), and one that came and went before its message was
// handled not at all. When several devices come or go together, the
// enumeration for the first may already find the others new or gone: their
// own messages still announce them, at once, without enumerating again; a
// change of a device whose maps were enumerated again earlier in its batch
// is announced without another enumeration either.
#pragma once

#include <functional>
#include <vector>

#include "linux/disk_support.h"
#include "linux/hook_module.h"

namespace LinuxEx {

// The notifier's callback; `context` is the DiskSupport the batch is for.
void LinexHandleBlkHookNotify(const hook_message* messages, void* context);
// Which maps were enumerated again while a batch was handled. Every message
// of a batch was received before its handling began, after the kernel made
// the change it tells of, so an enumeration made for one change already
// shows the others: while other devices keep changing, each batch costs one
// enumeration, not one per message, and a removal is not queued behind them.
struct BatchEnumeration {
  bool disks = false;
  bool volumes = false;
};

// Handles one message; `batch`, when given, is shared by the messages of
// its batch.
void LinexHandleBlkHookMessageNotify(DiskSupport& support, const hook_message& message,
                                     BatchEnumeration* batch = nullptr);

// A batch without the pairs that cancel out (256 with 257, 259 with 260, for
// partition messages and messages of volume devices) and without repeats.
std::vector<hook_message> CleanMessageBatch(
    std::vector<hook_message> list, const std::function<bool(const hook_message&)>& is_volume);

// True when a line of the partition list holds these numbers.
bool IsInPartitionList(DiskSupport& support, uint32_t major, uint32_t minor);
// The code-3 message of the disk a volume of the volumes map lies on.
bool GetDiskOfVolume(DiskSupport& support, const UnixVolID& volume, hook_message& out);

}  // namespace LinuxEx
