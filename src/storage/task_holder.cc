// Delayed tasks of one owner.
#include "storage/task_holder.h"

#include <utility>

namespace QStorage {

TaskHolder::TaskHolder(std::shared_ptr<Network::Storage::TaskManager> task_manager)
    : task_manager_(std::move(task_manager)), event_(std::make_shared<Event>(true, false)) {
  std::shared_ptr<Event> event = event_;
  // The guard points at the event but has a reference count of its own. Its deleter frees nothing
  // and only sets the event, once the last strong reference is gone.
  guard_ = std::shared_ptr<Event>(event.get(), [event](Event* e) { e->Set(); });
}

TaskHolder::~TaskHolder() = default;

void TaskHolder::Schedule(std::function<void()> function, int64_t delay_ms) {
  Add(std::move(function), delay_ms, false);
}

void TaskHolder::ScheduleOnOwnThread(std::function<void()> function, int64_t delay_ms) {
  Add(std::move(function), delay_ms, true);
}

void TaskHolder::Add(std::function<void()> function, int64_t delay_ms, bool own_thread) {
  MutexHold hold(mutex_);
  if (!guard_) return;
  // A pending task holds the guard weakly, so it does not keep CancelAll waiting.
  std::weak_ptr<Event> weak = guard_;
  auto task = [weak, own_thread, function = std::move(function)] {
    std::shared_ptr<Event> strong = weak.lock();
    if (!strong) return;
    if (!own_thread) {
      function();
      return;
    }
    // The new thread keeps the guard until the function has returned.
    Network::Storage::ExecuteInNewThread([strong, function] { function(); });
  };
  // Still under the mutex, so CancelAll cannot take the set of ids before this task's id is in it.
  task_manager_->ExecuteDelayed(std::move(task), delay_ms, &ids_);
}

void TaskHolder::CancelAll() {
  std::shared_ptr<Event> guard;
  Network::Storage::TaskIdSet ids;
  {
    MutexHold hold(mutex_);
    guard = std::move(guard_);
    guard_.reset();
    ids.swap(ids_);
  }
  // Released outside the mutex, as is the wait below, so a running task that calls Schedule can
  // still get the mutex and finish. With one task running and two pending, the event is set when
  // the running one ends.
  guard.reset();
  if (!ids.empty()) task_manager_->Cancel(ids);
  event_->WaitForever();
}

}  // namespace QStorage
