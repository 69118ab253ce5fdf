/*
 * Passes block-device events from the kernel to registered callbacks through two lists. A reader
 * thread takes messages from the control descriptor, and HotplugRoutine converts uevents; both
 * hand them to the `kernel_` list. TranslateMessage is the way to the `clients_` list and holds
 * messages back while notifications are suspended. Message arrays given to callbacks end with a
 * default-built hook_message. `reader_state_` steers the thread: 0 is normal, 4 follows a failed
 * read, 5 asks it to stop and 1 says it has stopped.
 */
#include "linux/disk_notifier.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace LinuxEx {

// Duplicates are not filtered: a callback registered twice is called twice in a pass. An entry
// added during a pass starts uncalled and so is still reached by it.
bool CallBackList::RegisterCallBack(BlkHookCallback callback, void* context) {
  MutexHold hold(mutex_);
  entries_.push_back({callback, context, false});
  return true;
}

// Removes every entry of the callback, whatever its context.
void CallBackList::UnRegisterCallBack(BlkHookCallback callback) {
  MutexHold hold(mutex_);
  std::erase_if(entries_, [callback](const Entry& e) { return e.callback == callback; });
}

bool CallBackList::Empty() {
  MutexHold hold(mutex_);
  return entries_.empty();
}

// `pass_mutex_` lets one pass run at a time, since the `called` marks are shared. `mutex_` is
// released around each callback so that it can register or unregister; as that may move the
// entries, the search starts over each time and the marks tell who has had the message.
void CallBackList::Dispatch(const hook_message* messages) {
  MutexHold pass(pass_mutex_);
  mutex_.Lock();
  for (;;) {
    auto next =
        std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.called; });
    if (next == entries_.end()) break;
    next->called = true;
    // Copied before unlocking, because the entry may be moved or erased while the callback runs.
    const BlkHookCallback callback = next->callback;
    void* const context = next->context;
    mutex_.Unlock();
    callback(messages, context);
    mutex_.Lock();
  }
  for (Entry& entry : entries_) entry.called = false;
  mutex_.Unlock();
}

bool UeventToHookMessage(const UeventRecord& record, hook_message& message) {
  if (!record.action || !record.devpath || !record.major || !record.minor || !record.subsystem)
    return false;
  if (strcmp(record.subsystem, "block") != 0 && strcmp(record.subsystem, "cdrom") != 0 &&
      strcmp(record.subsystem, "floppy") != 0)
    return false;
  // The codes are derived by offset: the changed event is the base, add is two below it and remove
  // one below. The constants must keep that spacing. A record without a devtype counts as a disk.
  const uint32_t base = record.devtype != nullptr && strcmp(record.devtype, "partition") == 0
                            ? kHookPartitionChangedEvent
                            : kHookDiskChangedEvent;
  message = hook_message();
  if (strcmp(record.action, "add") == 0)
    message.code = base - 2;
  else if (strcmp(record.action, "remove") == 0)
    message.code = base - 1;
  else if (strcmp(record.action, "change") == 0)
    message.code = base;
  else
    return false;
  message.major = static_cast<uint32_t>(strtol(record.major, nullptr, 10));
  message.minor = static_cast<uint32_t>(strtol(record.minor, nullptr, 10));
  return true;
}

DiskNotifier::DiskNotifier(NotifierSetup setup) : setup_(std::move(setup)) {}

DiskNotifier::~DiskNotifier() {
  StopNotificationThread();
}

bool DiskNotifier::RegisterBlkHookCallback(BlkHookCallback callback, void* context) {
  return clients_.RegisterCallBack(callback, context);
}

void DiskNotifier::UnregisterBlkHookCallback(BlkHookCallback callback) {
  clients_.UnRegisterCallBack(callback);
}

// The callback is listed before the thread starts, so the first message has a receiver. State 1
// left by an earlier stop is cleared first, as it would tell StopNotificationThread that the new
// reader has already ended.
bool DiskNotifier::RegisterKernCallBack(BlkHookCallback callback, void* context) {
  MutexHold hold(state_mutex_);
  if (reader_state_ == 1) reader_state_ = 0;
  kernel_.RegisterCallBack(callback, context);
  if (!reader_) reader_ = std::make_unique<Common::Thread>(&DiskNotifier::ReaderMain, this);
  return true;
}

// Removing the last callback stops the reader and waits for it, so this must not be done from a
// callback running on the reader thread, which would wait for itself.
void DiskNotifier::Uninitialize(BlkHookCallback callback) {
  kernel_.UnRegisterCallBack(callback);
  if (kernel_.Empty()) StopNotificationThread();
}

bool DiskNotifier::ReaderRunning() {
  MutexHold hold(state_mutex_);
  return reader_ != nullptr;
}

void DiskNotifier::StopNotificationThread() {
  std::unique_ptr<Common::Thread> reader;
  {
    MutexHold hold(state_mutex_);
    // Taking the thread out under the lock leaves it to one caller to join, and the wait below
    // runs without the lock.
    reader = std::move(reader_);
  }
  if (!reader) {
    reader_state_ = 1;
    return;
  }
  // The reader may overwrite the request with 0 or 4 after a read, so each round sets it again and
  // sends a wake-up message to end the poll.
  while (reader_state_ != 1) {
    reader_state_ = 5;
    send_SBE_AWAKE_ALL(setup_.control_fd(), *setup_.sleeper);
    if (reader_state_ != 1) setup_.sleeper->Sleep(10);
  }
  reader->Join();
}

uint32_t DiskNotifier::ReaderMain(void* self) {
  static_cast<DiskNotifier*>(self)->ReaderRoutine();
  return 0;
}

void DiskNotifier::ReaderRoutine() {
  UeventMonitor* monitor = setup_.monitor;
  struct stat st;
  const std::string hotplug = setup_.root + "/proc/sys/kernel/hotplug";
  bool hotplug_registered = false;
  // Uevents are used when the hotplug file is missing or reports no size. A monitor given in the
  // setup takes the place of the global registration, and the end of the routine unregisters by
  // the same way.
  if (stat(hotplug.c_str(), &st) != 0 || st.st_size <= 0)
    hotplug_registered = monitor != nullptr ? monitor->Register(&HotplugRoutine, this)
                                            : RegisterUeventCallback(&HotplugRoutine, this);
  while (reader_state_ != 5) {
    // Asked for anew in each round, so a descriptor that is opened later or replaced is picked up.
    const int fd = setup_.control_fd();
    if (fd == -1) {
      setup_.sleeper->Sleep(200);
      continue;
    }
    pollfd p{fd, POLLIN | POLLPRI, 0};
    // The timeout of 200 ms bounds how long a stop request can go unnoticed when no message
    // arrives.
    const int ready = poll(&p, 1, 200);
    if (reader_state_ == 5) break;
    if (ready <= 0) continue;
    unsigned char bytes[kHookMessageSize] = {};
    if (read(fd, bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes))) {
      reader_state_ = 4;
      continue;
    }
    reader_state_ = 0;
    const hook_message messages[2] = {DecodeHookMessage(bytes), hook_message()};
    // The wake-all is the stopper's own: on a FIFO without the module it
    // stays in the FIFO and comes back to a later reader, who has nothing
    // to hand on.
    if (messages[0].code == kHookAwakeAll) continue;
    kernel_.Dispatch(messages);
  }
  if (hotplug_registered) {
    if (monitor != nullptr)
      monitor->Unregister(&HotplugRoutine);
    else
      UnregisterUeventCallback(&HotplugRoutine);
  }
  reader_state_ = 1;
}

// The record array ends at a null action. Converted messages are swapped out of `pending_` and
// dispatched after its lock is released, so callbacks never run under it.
void DiskNotifier::HotplugRoutine(const UeventRecord* records, void* self) {
  auto* notifier = static_cast<DiskNotifier*>(self);
  std::vector<hook_message> taken;
  {
    MutexHold hold(notifier->pending_mutex_);
    for (const UeventRecord* record = records; record->action != nullptr; ++record) {
      hook_message message;
      if (UeventToHookMessage(*record, message)) notifier->pending_.push_back(message);
    }
    taken.swap(notifier->pending_);
  }
  if (taken.empty()) return;
  taken.push_back(hook_message());
  notifier->kernel_.Dispatch(taken.data());
}

// Runs under `state_mutex_`, held by TranslateMessage. The release order is fixed: the two general
// messages first, then those kept per device, in device order within each map.
std::vector<hook_message> DiskNotifier::ReleaseHeld() {
  std::vector<hook_message> released;
  if (held2_.code == kHookVolumesChanged) released.push_back(held2_);
  if (held1_.code == kHookDisksChanged) released.push_back(held1_);
  for (const auto& [device, message] : held4_) released.push_back(message);
  for (const auto& [device, message] : held3_) released.push_back(message);
  for (const auto& [device, message] : held5_) released.push_back(message);
  held1_ = held2_ = hook_message();
  held3_.clear();
  held4_.clear();
  held5_.clear();
  return released;
}

// Suspensions nest: after two suspends only the second resume releases what was held. Repeats are
// merged meanwhile, so three kHookDiskChanged messages for one device come out as one, the last. A
// code without a holder is dropped during a suspension.
void DiskNotifier::TranslateMessage(const hook_message& message) {
  std::vector<hook_message> deliver;
  {
    MutexHold hold(state_mutex_);
    const DeviceNumber device = MakeDevice(message.major, message.minor);
    if (message.code == kHookSuspend) {
      ++suspensions_;
    } else if (message.code == kHookResume) {
      // A resume without a suspension would wrap the count and hold every
      // later notification for good.
      if (suspensions_ != 0 && --suspensions_ == 0) deliver = ReleaseHeld();
    } else if (suspensions_ == 0) {
      deliver.push_back(message);
    } else if (message.code == kHookDisksChanged) {
      held1_ = message;
    } else if (message.code == kHookVolumesChanged) {
      held2_ = message;
    } else if (message.code == kHookDiskChanged) {
      held3_[device] = message;
    } else if (message.code == kHookVolumeChanged) {
      held5_[device] = message;
    } else if (message.code == kHookNotification4) {
      // Unlike the assignments above, emplace keeps the first message for a device.
      held4_.emplace(device, message);
    }
  }
  // Delivered after `state_mutex_` is released, so a client may call back into the notifier.
  for (const hook_message& one : deliver) {
    const hook_message messages[2] = {one, hook_message()};
    clients_.Dispatch(messages);
  }
}

}  // namespace LinuxEx
