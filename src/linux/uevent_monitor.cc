/*
 * Collects kernel device events on a background thread and passes them to registered callbacks.
 * The first registration opens a stop pipe, a netlink socket and the mdstat file, then starts the
 * thread, which polls all three. Socket messages are gathered into a batch, filtered and parsed in
 * place, and delivered as one array; an mdstat change is delivered as a made-up record. One lock
 * orders registration, start and shutdown, and a second guards the callback list, also while
 * callbacks run. Shutdown is final: the monitor does not start again.
 */
#include "linux/uevent_monitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"

namespace LinuxEx {
namespace {

// Returns a pointer into message, not a copy: for "MAJOR=8" it points at the "8". The value ends
// at the next NUL, so the byte after the message must be NUL too; a key at the very end then
// yields an empty string.
const char* FindValue(const char* message, size_t length, const char* key) {
  const size_t key_length = strlen(key);
  const void* found = memmem(message, length, key, key_length);
  return found == nullptr ? nullptr : static_cast<const char*>(found) + key_length;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int result;
  do {
    result = poll(&p, 1, timeout_ms);
  } while (result < 0 && errno == EINTR);
  return result > 0 && (p.revents & POLLIN) != 0;
}

void CloseIfOpen(int& fd) {
  if (fd != -1) close(fd);
  fd = -1;
}

}  // namespace

void ParseUevent(const char* message, size_t length, UeventRecord& record) {
  record = UeventRecord();
  record.action = FindValue(message, length, "ACTION=");
  record.devpath = FindValue(message, length, "DEVPATH=");
  record.devtype = FindValue(message, length, "DEVTYPE=");
  record.major = FindValue(message, length, "MAJOR=");
  record.minor = FindValue(message, length, "MINOR=");
  record.subsystem = FindValue(message, length, "SUBSYSTEM=");
}

void UeventBatch::Add(size_t length, uint32_t sender_port) {
  // More than 4 bytes are needed for the 5-byte comparison below, and SpaceSize leaves one byte
  // free for the NUL. A skipped message does not advance used_, so the next one is received over
  // it.
  if (sender_port != 0 || length <= 4 || length > SpaceSize()) return;
  char* message = buffer_ + used_;
  if (memcmp(message, "udev-", 5) == 0) return;
  message[length] = '\0';
  UeventRecord& record = records_array_[records_];
  ParseUevent(message, length, record);
  // A record without an action would end the array early and hide the events
  // after it.
  if (record.action == nullptr) return;
  ++records_;
  // The ending NUL is counted: after a first message of 200 bytes the next one starts at offset
  // 201.
  used_ += length + 1;
}

const UeventRecord* UeventBatch::Records() {
  // The array has one slot more than kMaxRecords, so the end record fits even after 64 events.
  records_array_[records_] = UeventRecord();
  return records_array_;
}

void UeventBatch::Clear() {
  used_ = 0;
  records_ = 0;
}

UeventMonitor::UeventMonitor(std::string mdstat) : mdstat_path_(std::move(mdstat)) {}

UeventMonitor::~UeventMonitor() {
  Shutdown();
}

int UeventMonitor::State() {
  RecursiveLockHold hold(lock_);
  return state_;
}

// Runs under lock_, called by Register. What a failed start leaves open stays in the members until
// Shutdown closes it.
bool UeventMonitor::Start() {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  socket_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (socket_ < 0) return false;
  // Port 0: the kernel gives the socket a free port of its own.
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = 0;
  // Subscribes to all 32 groups, so messages from user space arrive as well; UeventBatch::Add
  // sorts them out.
  address.nl_groups = 0xFFFFFFFFu;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    CloseIfOpen(socket_);
    return false;
  }
  // A failed open is no error: mdstat_ stays -1 and Run polls only the socket and the pipe.
  mdstat_ = open(mdstat_path_.c_str(), O_RDONLY | O_CLOEXEC);
  try {
    // Comes last because the thread reads the descriptors without taking lock_.
    thread_ = std::make_unique<Common::Thread>(&UeventMonitor::ThreadMain, this);
  } catch (...) {
    return false;
  }
  return true;
}

bool UeventMonitor::Register(UeventCallback callback, void* context) {
  RecursiveLockHold hold(lock_);
  // Only state 1 leads to a start, so a failure is remembered and not tried again.
  if (state_ == 1) state_ = Start() ? 0 : 2;
  if (state_ != 0) return false;
  MutexHold list_hold(list_mutex_);
  callbacks_.push_back({callback, context});
  return true;
}

void UeventMonitor::Unregister(UeventCallback callback) {
  RecursiveLockHold hold(lock_);
  if (state_ != 0) return;
  MutexHold list_hold(list_mutex_);
  std::erase_if(callbacks_, [callback](const Entry& e) { return e.callback == callback; });
}

void UeventMonitor::Shutdown() {
  RecursiveLockHold hold(lock_);
  // State 2 goes on, so that the descriptors of a failed start are closed.
  if (state_ == 1 || state_ == 3) return;
  if (thread_) {
    const char stop = 0;
    // The zero byte makes Run return. The join comes before the closing below, since the thread
    // polls these descriptors until it ends.
    if (write(stop_pipe_[1], &stop, 1) == 1) thread_->Join();
    thread_.reset();
  }
  CloseIfOpen(stop_pipe_[0]);
  CloseIfOpen(stop_pipe_[1]);
  CloseIfOpen(socket_);
  CloseIfOpen(mdstat_);
  state_ = 3;
}

uint32_t UeventMonitor::ThreadMain(void* self) {
  static_cast<UeventMonitor*>(self)->Run();
  return 0;
}

// The list stays locked during the calls, so once Unregister returns its callback is not running.
// A callback must not call Register, Unregister or State: Shutdown holds lock_ while it joins this
// thread, and each would wait for the other.
void UeventMonitor::Notify(const UeventRecord* records) {
  MutexHold hold(list_mutex_);
  for (const Entry& entry : callbacks_) entry.callback(records, entry.context);
}

// Events that come together are handed on together: after each message
// the monitor waits up to kGatherMs for the next, but never longer than
// kGatherMs after the batch's first, so that devices that keep changing
// (other programs attaching and detaching loop devices) cannot hold a
// removal back for as long as their events go on.
void UeventMonitor::ReceiveBatch() {
  constexpr int64_t kGatherMs = 250;
  batch_.Clear();
  const int64_t deadline = Common::MonotonicMs() + kGatherMs;
  int64_t left = kGatherMs;
  do {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof(sender);
    // Does not block when nothing is there to read after all; the loop condition then does the
    // waiting.
    const ssize_t length = recvfrom(socket_, batch_.Space(), batch_.SpaceSize(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (length > 0) batch_.Add(static_cast<size_t>(length), sender.nl_pid);
    // The wait shrinks as time passes: 100 ms after the start, at most 150 ms are left for the
    // next message.
    left = deadline - Common::MonotonicMs();
  } while (batch_.HasRoom() && left > 0 && WaitReadable(socket_, static_cast<int>(left)));
  if (batch_.Count() > 0) Notify(batch_.Records());
}

void UeventMonitor::Run() {
  for (;;) {
    pollfd fds[3] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}, {mdstat_, POLLPRI, 0}};
    const nfds_t count = mdstat_ != -1 ? 3 : 2;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) ReceiveBatch();
    if (count == 3 && (fds[2].revents & POLLPRI)) {
      char byte;
      // Reading marks the change as seen, without which poll would report it again at once; the
      // seek lets the next read start at the beginning.
      if (read(mdstat_, &byte, 1) >= 0) lseek(mdstat_, 0, SEEK_SET);
      UeventRecord records[2];
      // records[1] stays empty and serves as the end record.
      records[0] = {"add", "/proc/mdstat", "disk", "0", "0", "block"};
      Notify(records);
    }
    // Looked at after the events, so those reported by the same poll are still delivered. A closed
    // write end makes read return 0, which ends the thread too.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char byte = 1;
      if (read(stop_pipe_[0], &byte, 1) != 1 || byte == 0) return;
    }
  }
}

namespace {

UeventMonitor& ProcessMonitor() {
  static UeventMonitor* monitor = [] {
    auto* made = new UeventMonitor();
    // The monitor is never deleted, so calls made late during exit still find an object; after
    // Shutdown they are refused or do nothing.
    atexit([] { ProcessMonitor().Shutdown(); });
    return made;
  }();
  return *monitor;
}

}  // namespace

bool RegisterUeventCallback(UeventCallback callback, void* context) {
  return ProcessMonitor().Register(callback, context);
}

void UnregisterUeventCallback(UeventCallback callback) {
  ProcessMonitor().Unregister(callback);
}

}  // namespace LinuxEx
