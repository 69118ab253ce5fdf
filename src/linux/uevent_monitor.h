// The kernel device event monitor: listens to the kernel's device events on a
// netlink socket and to changes of /proc/mdstat, and hands them in batches of
// parsed records to its callbacks, on a thread of its own started by the
// first registration.
//
// Only messages the kernel itself sent (netlink port 0) are taken: another
// process of the machine can send to the socket's port as well. Each message
// is NUL-ended in the receive buffer, so a value at its end stays inside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/recursive_lock.h"
#include "common/thread.h"

namespace LinuxEx {

// One event: values inside the received message, null when the key is
// missing; valid only during the callback.
struct UeventRecord {
  const char* action = nullptr;     // "ACTION="
  const char* devpath = nullptr;    // "DEVPATH="
  const char* devtype = nullptr;    // "DEVTYPE="
  const char* major = nullptr;      // "MAJOR="
  const char* minor = nullptr;      // "MINOR="
  const char* subsystem = nullptr;  // "SUBSYSTEM="
};

// Called with an array ended by a record whose action is null.
using UeventCallback = void (*)(const UeventRecord* records, void* context);

// Parses one message of `length` bytes into `record` (cleared first): each
// key's first occurrence in the bytes, the value after it.
void ParseUevent(const char* message, size_t length, UeventRecord& record);

// One batch of events in a 32768-byte buffer: at most 64 records, and room
// for a new message only while 4096 bytes are free.
class UeventBatch {
 public:
  static constexpr size_t kBufferSize = 32768;
  static constexpr size_t kMinFree = 4096;
  static constexpr size_t kMaxRecords = 64;

  // Where the next message is received, and how many bytes it may take (one
  // byte is kept for its ending NUL).
  char* Space() { return buffer_ + used_; }
  size_t SpaceSize() const { return kBufferSize - used_ - 1; }
  bool HasRoom() const { return records_ < kMaxRecords && kBufferSize - used_ >= kMinFree; }
  // Takes the `length` bytes just received at Space() from netlink port
  // `sender_port`: skipped when not from the kernel (port 0), 4 bytes or
  // fewer, a "udev-" message, or without "ACTION=".
  void Add(size_t length, uint32_t sender_port);
  size_t Count() const { return records_; }
  // The records followed by the end record.
  const UeventRecord* Records();
  void Clear();

 private:
  char buffer_[kBufferSize];
  size_t used_ = 0;
  UeventRecord records_array_[kMaxRecords + 1];
  size_t records_ = 0;
};

class UeventMonitor {
 public:
  // `mdstat` is the RAID status file watched for changes.
  explicit UeventMonitor(std::string mdstat = "/proc/mdstat");
  ~UeventMonitor();
  UeventMonitor(const UeventMonitor&) = delete;
  UeventMonitor& operator=(const UeventMonitor&) = delete;

  // Starts the monitor on the first call; adds the callback while it runs.
  // False when it could not start (and on every later call).
  bool Register(UeventCallback callback, void* context);
  // Removes every entry of `callback`; the monitor keeps running.
  void Unregister(UeventCallback callback);
  // Stops the thread and closes everything (also done by the destructor).
  void Shutdown();
  // 1 not started, 0 running, 2 failed to start, 3 shut down.
  int State();

 private:
  struct Entry {
    UeventCallback callback;
    void* context;
  };
  static uint32_t ThreadMain(void* self);
  bool Start();
  void Run();
  void ReceiveBatch();
  void Notify(const UeventRecord* records);

  std::string mdstat_path_;
  RecursiveLock lock_;  // registration, start and shutdown
  int state_ = 1;
  Mutex list_mutex_;
  std::vector<Entry> callbacks_;
  std::unique_ptr<Common::Thread> thread_;
  int socket_ = -1;
  int mdstat_ = -1;
  int stop_pipe_[2] = {-1, -1};
  UeventBatch batch_;  // used by the monitor thread alone
};

// The process-wide monitor, shut down at exit.
bool RegisterUeventCallback(UeventCallback callback, void* context);
void UnregisterUeventCallback(UeventCallback callback);

}  // namespace LinuxEx
