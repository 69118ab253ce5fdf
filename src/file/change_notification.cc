// The notification thread, its ring of queued directories and the
// notification operations of posix_dir.
//
// One mutex guards the ring, the count, every record, the directories'
// record pointers, the thread handle and the stop flag. The callback runs
// without it, so it may queue its directory again itself.
#include "file/change_notification.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "file/posix_dir.h"

struct PosixNotificationRecord {
  std::string path;                       // the watched directory's path
  DirChangeCallback* callback = nullptr;  // one reference held
  // The last modification time seen: (0, -1) not read yet, (0, -2) stat failed.
  int64_t seconds = 0;
  int64_t nanoseconds = -1;
  bool queued = false;
  // The watching directory plus each temporary directory of a running callback.
  uint32_t refs = 1;
  PosixNotificationRecord* previous = nullptr;
  PosixNotificationRecord* next = nullptr;
};

namespace {

struct NotificationState {
  std::mutex mutex;
  std::condition_variable wake;
  PosixNotificationRecord* head = nullptr;  // the ring's next record to look at
  uint32_t count = 0;                       // queued records
  pthread_t thread{};
  bool running = false;
  bool stop = false;
};

// Never destroyed: directories destroyed during static destruction still
// find it.
NotificationState& State() {
  static NotificationState* state = new NotificationState;
  return *state;
}

// Stops the thread when the process exits.
struct ExitHandler {
  ~ExitHandler() { StopPosixNotificationThread(); }
} g_exit_handler;

// Both with the mutex held.
void Queue(NotificationState& s, PosixNotificationRecord* r) {
  if (r->queued) return;
  ++s.count;
  r->queued = true;
  if (s.head == nullptr) {
    r->previous = r;
    r->next = r;
    s.head = r;
    s.wake.notify_all();
    return;
  }
  // Just before the head: the end of the current turn.
  r->next = s.head;
  r->previous = s.head->previous;
  s.head->previous->next = r;
  s.head->previous = r;
}

void Unqueue(NotificationState& s, PosixNotificationRecord* r) {
  --s.count;
  r->queued = false;
  if (r->next == r) {
    s.head = nullptr;
  } else {
    r->previous->next = r->next;
    r->next->previous = r->previous;
    if (s.head == r) s.head = r->next;
  }
  r->previous = nullptr;
  r->next = nullptr;
}

}  // namespace

int64_t NotificationPauseMs(uint32_t queued) {
  if (queued == 0) return 1000;
  return std::max<int64_t>(1000 / queued, 100);
}

void* PosixNotificationThread(void*) {
  NotificationState& s = State();
  std::unique_lock<std::mutex> hold(s.mutex);
  while (!s.stop) {
    if (s.head == nullptr) {
      s.wake.wait(hold);
      continue;
    }
    PosixNotificationRecord* r = s.head;
    s.head = r->next;
    struct stat st;
    int64_t seconds = 0;
    int64_t nanoseconds = -2;
    if (stat(r->path.c_str(), &st) == 0) {
      seconds = st.st_mtim.tv_sec;
      nanoseconds = st.st_mtim.tv_nsec;
    }
    if (seconds != r->seconds || nanoseconds != r->nanoseconds) {
      const bool first_look = r->seconds == 0 && r->nanoseconds == -1;
      r->seconds = seconds;
      r->nanoseconds = nanoseconds;
      if (!first_look) {
        if (r->queued) Unqueue(s, r);
        posix_dir* changed = nullptr;
        try {
          changed = new posix_dir(r->path);
        } catch (const std::bad_alloc&) {
        }
        if (changed != nullptr) {
          ++r->refs;
          changed->notification_ = r;
          DirChangeCallback* callback = r->callback;
          callback->AddRef();
          hold.unlock();
          try {
            callback->OnChange(changed);
          } catch (...) {
            // A callback's failure must not end the thread of every directory.
          }
          callback->Release();
          delete changed;  // drops its share of the record
          hold.lock();
        }
        if (s.stop) break;
        if (s.head == nullptr) continue;
      }
    }
    s.wake.wait_for(hold, std::chrono::milliseconds(NotificationPauseMs(s.count)));
  }
  return nullptr;
}

void StopPosixNotificationThread() {
  NotificationState& s = State();
  std::unique_lock<std::mutex> hold(s.mutex);
  if (!s.running) return;
  s.stop = true;
  s.running = false;
  const pthread_t thread = s.thread;
  s.wake.notify_all();
  hold.unlock();
  pthread_join(thread, nullptr);
}

void posix_dir::EnableNotification(DirChangeCallback* callback) {
  NotificationState& s = State();
  std::unique_lock<std::mutex> hold(s.mutex);
  if (callback != nullptr) {
    if (notification_ == nullptr) {
      if (!s.running) {
        if (pthread_create(&s.thread, nullptr, PosixNotificationThread, nullptr) != 0) {
          hold.unlock();
          SetFileError(kFileOpenError, OV_PLACE("EnableNotification"));
          return;
        }
        s.running = true;
      }
      PosixNotificationRecord* record = nullptr;
      try {
        record = new PosixNotificationRecord;
        record->path = path_;
      } catch (const std::bad_alloc&) {
        delete record;
        hold.unlock();
        SetFileError(kFileNoMemory, OV_PLACE("EnableNotification"));
        return;
      }
      notification_ = record;
    }
    // The new reference first: the old and the new callback may be one.
    callback->AddRef();
    if (notification_->callback != nullptr) notification_->callback->Release();
    notification_->callback = callback;
    Queue(s, notification_);
  } else if (notification_ != nullptr) {
    PosixNotificationRecord* record = notification_;
    notification_ = nullptr;
    if (--record->refs == 0) {
      if (record->queued) Unqueue(s, record);
      if (record->callback != nullptr) record->callback->Release();
      delete record;
    }
  }
  hold.unlock();
  error = Common::NoError();
}

void posix_dir::CheckForChanges() {
  NotificationState& s = State();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (notification_ != nullptr) Queue(s, notification_);
}
