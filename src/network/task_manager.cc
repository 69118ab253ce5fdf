// The thread-pool task manager: a run queue served by workers, and delayed
// tasks that a timer thread moves into it when they fall due.
//
// Due times run on the monotonic clock, so setting the system clock neither
// fires delayed tasks early nor holds them back.
#include "network/task_manager.h"

#include <openssl/crypto.h>
#include <stdio.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/path.h"
#include "common/semaphore.h"
#include "common/thread_pool.h"
#include "network/qsc_trace.h"

namespace Network::Storage {
namespace {

constexpr int kNormalPriority = 2;

class ThreadPoolTaskManager : public TaskManager {
 public:
  ThreadPoolTaskManager() = default;
  ~ThreadPoolTaskManager() override;

  void Execute(Task task) override {
    if (task) Schedule(std::move(task), 0, nullptr);
  }
  uint64_t ExecuteDelayed(Task task, int64_t delay_ms, TaskIdSet* ids) override {
    if (!task) return 0;
    return Schedule(std::move(task), delay_ms, ids);
  }
  uint64_t Cancel(const TaskIdSet& ids) override;
  void SetThreadCount(uint64_t count) override;
  void ReleaseDelayed() override;
  void Stop() override;

  void StartThreads();

 private:
  uint64_t Schedule(Task task, int64_t delay_ms, TaskIdSet* ids);
  void TimerLoop();
  void WorkerLoop();
  static uint32_t TimerEntry(void* self);
  static uint32_t WorkerEntry(void* self);

  Semaphore work_{0};   // one unit per task put into the run queue
  Semaphore timer_{0};  // wakes the timer to recompute its wait

  Mutex queue_mutex_;  // guards the fields up to id_counter_
  std::deque<Task> run_queue_;
  std::multimap<int64_t, uint64_t> due_;  // monotonic due time -> id, in insertion order
  std::map<uint64_t, Task> delayed_;      // pending delayed tasks
  bool release_ = false;
  uint64_t id_counter_ = 0;

  Mutex thread_mutex_;  // guards the thread handles, the worker count and the stop
  std::vector<std::shared_ptr<Common::ThreadAccessor>> workers_;
  std::shared_ptr<Common::ThreadAccessor> timer_thread_;
  uint64_t worker_count_ = 4;
  bool stopped_ = false;  // no threads are started any more
};

uint64_t ThreadPoolTaskManager::Schedule(Task task, int64_t delay_ms, TaskIdSet* ids) {
  MutexHold hold(queue_mutex_);
  if (delay_ms < 1) {
    run_queue_.push_back(std::move(task));
    work_.Signal();
    return 0;
  }
  id_counter_ = id_counter_ == UINT64_MAX ? 1 : id_counter_ + 1;
  const uint64_t id = id_counter_;
  delayed_[id] = std::move(task);
  const int64_t now = Common::MonotonicMs();
  const int64_t due = delay_ms > INT64_MAX - now ? INT64_MAX : now + delay_ms;
  due_.emplace(due, id);  // after any entries with the same due time
  if (ids != nullptr) {
    std::erase_if(*ids, [this](uint64_t old) { return delayed_.count(old) == 0; });
    ids->insert(id);
  }
  timer_.Signal();
  return id;
}

uint64_t ThreadPoolTaskManager::Cancel(const TaskIdSet& ids) {
  std::vector<Task> removed;
  {
    MutexHold hold(queue_mutex_);
    for (uint64_t id : ids) {
      auto it = delayed_.find(id);
      if (it == delayed_.end()) continue;
      removed.push_back(std::move(it->second));
      delayed_.erase(it);  // its due entry is dropped by the timer
    }
    if (!removed.empty()) timer_.Signal();
  }
  return removed.size();  // the functions are destroyed outside the lock
}

void ThreadPoolTaskManager::ReleaseDelayed() {
  MutexHold hold(queue_mutex_);
  release_ = true;
  timer_.Signal();
}

void ThreadPoolTaskManager::SetThreadCount(uint64_t count) {
  MutexHold hold(thread_mutex_);
  worker_count_ = count;
  StartThreads();
}

void ThreadPoolTaskManager::StartThreads() {
  MutexHold hold(thread_mutex_);
  if (stopped_) return;
  while (workers_.size() < worker_count_)
    workers_.push_back(CreateThread(&WorkerEntry, this, kNormalPriority));
  if (!timer_thread_) timer_thread_ = CreateThread(&TimerEntry, this, kNormalPriority);
}

uint32_t ThreadPoolTaskManager::TimerEntry(void* self) {
  static_cast<ThreadPoolTaskManager*>(self)->TimerLoop();
  return 0;
}

uint32_t ThreadPoolTaskManager::WorkerEntry(void* self) {
  static_cast<ThreadPoolTaskManager*>(self)->WorkerLoop();
  return 0;
}

void ThreadPoolTaskManager::TimerLoop() {
  for (;;) {
    const int64_t now = Common::MonotonicMs();
    int64_t wait_ms = -1;  // none: nothing delayed
    bool stop_seen = false;
    {
      MutexHold hold(queue_mutex_);
      unsigned moved = 0;
      while (!due_.empty()) {
        auto entry = due_.begin();
        auto pending = delayed_.find(entry->second);
        if (pending == delayed_.end()) {  // cancelled
          due_.erase(entry);
          continue;
        }
        if (!release_ && now < entry->first) {
          wait_ms = entry->first - now;
          break;
        }
        if (!pending->second) stop_seen = true;
        run_queue_.push_back(std::move(pending->second));
        delayed_.erase(pending);
        due_.erase(entry);
        ++moved;
      }
      if (moved != 0) work_.SignalMany(moved);
    }
    if (stop_seen) return;
    if (wait_ms < 0)
      timer_.Wait();
    else
      timer_.Wait(static_cast<uint32_t>(wait_ms > INT32_MAX ? INT32_MAX : wait_ms));
  }
}

void ThreadPoolTaskManager::WorkerLoop() {
  bool stopping = false;
  for (;;) {
    // Once stopping, take a unit when there is one but do not wait for it.
    if (stopping)
      work_.Wait(0u);
    else
      work_.Wait();
    Task task;
    {
      MutexHold hold(queue_mutex_);
      if (run_queue_.empty()) {
        if (!stopping) continue;
        // Pass the stop on to the next worker.
        Schedule(Task(), 0, nullptr);
        return;
      }
      task = std::move(run_queue_.front());
      run_queue_.pop_front();
    }
    if (task)
      SafeExecute(task);
    else
      stopping = true;
  }
}

ThreadPoolTaskManager::~ThreadPoolTaskManager() {
  Stop();
}

void ThreadPoolTaskManager::Stop() {
  std::shared_ptr<Common::ThreadAccessor> timer;
  std::vector<std::shared_ptr<Common::ThreadAccessor>> workers;
  {
    MutexHold hold(thread_mutex_);
    if (stopped_) return;
    stopped_ = true;
    timer = timer_thread_;
    workers = workers_;
  }
  if (timer) {
    // The stop marker: a delayed empty task due in 1 ms. The timer forwards
    // what is due with it, then ends; the workers pass it on to each other.
    Schedule(Task(), 1, nullptr);
    timer->Join();
  } else {
    Schedule(Task(), 0, nullptr);  // no timer was started: stop the workers directly
  }
  for (auto& worker : workers) worker->Join();
}

}  // namespace

std::shared_ptr<TaskManager> CreateThreadPoolTaskManager() {
  auto manager = std::make_shared<ThreadPoolTaskManager>();
  manager->StartThreads();
  return manager;
}

int64_t GetTimeMs() {
  return Common::CurrentTimeMs();
}

namespace {

uint32_t RunDetached(void* argument) {
  std::unique_ptr<Task> task(static_cast<Task*>(argument));
  SafeExecute(*task);
  task.reset();
  // The thread goes back to the process's pool: the TLS library's state of
  // this thread is released now rather than left behind in an idle thread.
  OPENSSL_thread_stop();
  return 0;
}

}  // namespace

void ExecuteInNewThread(const Task& task) {
  auto copy = std::make_unique<Task>(task);
  CreateThread(&RunDetached, copy.get(), kNormalPriority);  // handle dropped: nobody waits
  copy.release();                                           // the thread owns it now
}

void SafeExecute(const Task& task) {
  try {
    task();
  } catch (const Common::Error& error) {
    Common::ErrorPlace place;
    if (error.Record() != nullptr) place = error.Record()->Place();
    char text[1024];
    snprintf(text, sizeof(text), "Error: 0x%08x, tag: %s", error.Code(),
             Common::FormatErrorPlace(place).c_str());
    QscTrace(OV_PLACE("SafeExecute"), "Unexpected: '%s'", text);
  } catch (const std::exception& exception) {
    QscTrace(OV_PLACE("SafeExecute"), "Unexpected std::exception: '%s'", exception.what());
  } catch (...) {
    QscTrace(OV_PLACE("SafeExecute"), "Unknown exception, rethrowing");
    throw;
  }
}

}  // namespace Network::Storage
