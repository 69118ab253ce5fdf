// The disk-change notifier: reads the snapshot module's messages from its
// control device and takes the kernel's device events from the event
// monitor, hands both raw to the disk support's handler (the kernel list),
// and passes the disk support's own change notifications on to its clients,
// holding and merging them while a client has suspended the delivery.
//
// Lock order: each list has its own mutex, held only while the list is
// searched or changed, never during a callback; a second mutex per list
// keeps two passes over it (the reader's and the monitor's) apart, so that no
// callback is skipped or called twice. The state mutex guards the suspension
// count and the held messages and is never held during a delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/sleeper.h"
#include "common/thread.h"
#include "linux/device_number.h"
#include "linux/hook_module.h"
#include "linux/uevent_monitor.h"

namespace LinuxEx {

// Callbacks with their contexts, each called once per pass in list order;
// a callback may add or remove entries (its own included) during the pass.
class CallBackList {
 public:
  bool RegisterCallBack(BlkHookCallback callback, void* context);
  void UnRegisterCallBack(BlkHookCallback callback);
  bool Empty();
  void Dispatch(const hook_message* messages);

 private:
  struct Entry {
    BlkHookCallback callback;
    void* context;
    bool called;
  };
  Mutex mutex_;
  Mutex pass_mutex_;
  std::vector<Entry> entries_;
};

struct NotifierSetup {
  std::string root;  // prefix of /proc/sys/kernel/hotplug
  Common::Sleeper* sleeper = &Common::SystemSleeper();
  // The snapshot module's control descriptor, -1 while it is not open.
  std::function<int()> control_fd = [] { return -1; };
  // Where the device events come from; null: the process-wide monitor.
  UeventMonitor* monitor = nullptr;
};

// One hook message made from a device event record; false when the event
// is not one of a block, optical or floppy device that was added, removed
// or changed.
bool UeventToHookMessage(const UeventRecord& record, hook_message& message);

class DiskNotifier {
 public:
  explicit DiskNotifier(NotifierSetup setup = NotifierSetup());
  ~DiskNotifier();
  // The process-wide notifier, over the process-wide disk support's control
  // device (made in process_disk_support.cc).
  static DiskNotifier& GetInstance();
  DiskNotifier(const DiskNotifier&) = delete;
  DiskNotifier& operator=(const DiskNotifier&) = delete;

  // Clients of the disk support's change notifications.
  bool RegisterBlkHookCallback(BlkHookCallback callback, void* context);
  void UnregisterBlkHookCallback(BlkHookCallback callback);
  // The disk support's handler of raw messages; the first starts the reader
  // thread (a thread that cannot start raises Common::Thread's error).
  bool RegisterKernCallBack(BlkHookCallback callback, void* context);
  // Removes a kernel callback; the last one stops the reader thread.
  void Uninitialize(BlkHookCallback callback);
  // A notification of the disk support, or a suspend (128) or resume (129).
  void TranslateMessage(const hook_message& message);
  // 0 running, 1 stopped, 4 short read, 5 asked to stop.
  int ReaderState() const { return reader_state_; }
  bool ReaderRunning();

 private:
  static uint32_t ReaderMain(void* self);
  static void HotplugRoutine(const UeventRecord* records, void* self);
  void ReaderRoutine();
  void StopNotificationThread();
  std::vector<hook_message> ReleaseHeld();

  NotifierSetup setup_;
  CallBackList clients_;
  CallBackList kernel_;
  Mutex state_mutex_;
  std::unique_ptr<Common::Thread> reader_;
  std::atomic<int> reader_state_{0};
  uint32_t suspensions_ = 0;
  hook_message held1_;
  hook_message held2_;
  std::map<DeviceNumber, hook_message> held5_;
  std::map<DeviceNumber, hook_message> held3_;
  std::multimap<DeviceNumber, hook_message> held4_;
  Mutex pending_mutex_;
  std::vector<hook_message> pending_;
};

}  // namespace LinuxEx
