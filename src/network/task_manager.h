// The task manager of a storage client: runs functions at once on one of its
// worker threads (four by default) or, through a timer thread, after a delay;
// delayed functions that have not started can be cancelled by their ids.
// Requests run on the workers while the caller waits; stream time-out checks,
// lock refreshes and other periodic work are delayed functions.
//
// The same unit gives the storage client its clock, a way to run a function
// on a thread of its own, and the guard every task runs under.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace Network::Storage {

// A function of no arguments; an empty one is never run as a task.
using Task = std::function<void()>;
// Ids of delayed tasks, owned by the caller.
using TaskIdSet = std::set<uint64_t>;

class TaskManager {
 public:
  // Stops the threads and waits for them; delayed tasks not yet due never run.
  virtual ~TaskManager() = default;
  // Runs `task` as soon as a worker is free; an empty task is ignored.
  virtual void Execute(Task task) = 0;
  // Runs `task` after `delay_ms`. A delay below 1 queues it at once and
  // returns 0; otherwise returns its id (never 0) and, when `ids` is given,
  // drops the ids that are no longer pending from it and adds the new one.
  virtual uint64_t ExecuteDelayed(Task task, int64_t delay_ms, TaskIdSet* ids) = 0;
  // Removes the pending delayed tasks named in `ids` (the set is not changed);
  // returns how many were removed. Tasks already queued or running stay.
  virtual uint64_t Cancel(const TaskIdSet& ids) = 0;
  // Starts workers up to `count`; a lower count stops none.
  virtual void SetThreadCount(uint64_t count) = 0;
  // From now on every delayed task is due at once.
  virtual void ReleaseDelayed() = 0;
  // Waits until the running tasks have ended (their functions destroyed) and
  // stops the threads, as the destructor does; tasks given later, and delayed
  // tasks not yet due, never run. Its owner calls it, never a task, so that
  // no task is still at work once the owner is done with what the tasks use:
  // the last reference may be dropped by a task on a worker, and a program
  // must not end while a worker still tears a connection down.
  virtual void Stop() {}
};

// Starts four workers and the timer on pooled threads. Throws Error(0x7)
// when a thread cannot be started.
std::shared_ptr<TaskManager> CreateThreadPoolTaskManager();

// Wall-clock milliseconds since 1970: the storage client's time stamps.
int64_t GetTimeMs();

// Runs a copy of `task` on a pooled thread nobody waits for. Throws Error(0x7)
// when no thread can be started.
void ExecuteInNewThread(const Task& task);

// Runs `task`; a Common::Error or standard exception leaving it is traced
// (see qsc_trace.h) and dropped, anything else is traced and thrown on.
void SafeExecute(const Task& task);

}  // namespace Network::Storage
