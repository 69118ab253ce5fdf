// The delayed work of one owner on the storage client's task manager (a
// stream's time-out checks, a file's periodic flush, a lock's refresh), so
// that the owner can cancel all of it in one call, wait until none of it is
// still running, and be sure that tasks coming due afterwards do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/event.h"
#include "common/mutex.h"
#include "network/task_manager.h"

namespace QStorage {

class TaskHolder {
 public:
  explicit TaskHolder(std::shared_ptr<Network::Storage::TaskManager> task_manager);
  // Cancels nothing: owners call CancelAll first.
  ~TaskHolder();
  TaskHolder(const TaskHolder&) = delete;
  TaskHolder& operator=(const TaskHolder&) = delete;

  // Runs `function` on a worker after `delay_ms` (below 1: at once) unless
  // CancelAll comes first; does nothing after CancelAll.
  void Schedule(std::function<void()> function, int64_t delay_ms);
  // As Schedule, but when due `function` runs on a thread of its own, so
  // that work which waits for other requests of the same client never holds
  // one of the task manager's workers. CancelAll waits for it all the same.
  void ScheduleOnOwnThread(std::function<void()> function, int64_t delay_ms);
  // Drops the pending tasks, waits until no task of this holder runs, and
  // accepts no more. A task of the holder must not call it.
  void CancelAll();

 private:
  void Add(std::function<void()> function, int64_t delay_ms, bool own_thread);

  std::shared_ptr<Network::Storage::TaskManager> task_manager_;
  // Set when the last strong reference to the guard goes. Shared with the
  // guard's deleter, so a task finishing late never touches a freed event.
  std::shared_ptr<Event> event_;
  Mutex mutex_;  // guards guard_ and ids_
  // The token by which tasks know that the holder still accepts work; its
  // deleter sets the event. Empty after CancelAll.
  std::shared_ptr<Event> guard_;
  Network::Storage::TaskIdSet ids_;
};

}  // namespace QStorage
