// The task manager: immediate and delayed tasks, due order, cancellation by
// id, the id sets, release of delayed tasks, and the stop protocol.
#include "network/task_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace {

using Network::Storage::CreateThreadPoolTaskManager;
using Network::Storage::TaskIdSet;
using Network::Storage::TaskManager;

using Clock = std::chrono::steady_clock;
// The steady clock is not moved by changes to the system time, so the measured spans hold.
int64_t TaskElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A one-shot gate and a counter the tasks report to.
class Latch {
 public:
  // The gate stays open for good, so a task that arrives later passes without waiting.
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    // WaitOpen and WaitCount share one condition variable, so all waiters are woken; waking a
    // single one could pick a thread whose condition is still false.
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return open_; });
  }
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> l(m_);
    log_.push_back(name);
    cv_.notify_all();
  }
  // Waits up to 10 s until `n` names were added.
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    // The limit turns a task that never runs into a false result instead of a hanging test.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return log_.size() >= n; });
  }
  // Returns a copy taken under the lock, so the caller can compare it while tasks still add names.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> l(m_);
    return log_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> log_;
};

// Occupies three of the four workers until the gate opens, so the one left
// runs the other tasks one by one in queue order.
void OccupyThreeWorkers(TaskManager& manager, Latch& gate, Latch& started) {
  // The blockers hold references to both latches, which must therefore outlive the manager's
  // tasks.
  for (int i = 0; i < 3; ++i)
    manager.Execute([&] {
      started.Add("blocker");
      gate.WaitOpen();
    });
  // Returning before all three blockers run would leave more than one worker free, and the order
  // of the other tasks would no longer be fixed.
  ASSERT_TRUE(started.WaitCount(3));
}

TEST(TaskManagerTest, DelayedTasksRunInDueOrderThenInIdOrder) {
  // Declared outside the inner block so that they still exist while the manager shuts down and its
  // last tasks finish.
  Latch gate, started, ran;
  {
    auto manager = CreateThreadPoolTaskManager();
    OccupyThreeWorkers(*manager, gate, started);
    auto log = [&](const char* name) { return [&ran, name] { ran.Add(name); }; };
    // The task due last is given first, so running in the order of submission would fail the
    // comparison below.
    manager->ExecuteDelayed(log("late"), 400, nullptr);
    manager->ExecuteDelayed(log("first"), 100, nullptr);
    // Three equal delays given one after another: their ids grow in this order, and they must run
    // in it.
    manager->ExecuteDelayed(log("mid-1"), 250, nullptr);
    manager->ExecuteDelayed(log("mid-2"), 250, nullptr);
    manager->ExecuteDelayed(log("mid-3"), 250, nullptr);
    manager->Execute(log("now"));
    ASSERT_TRUE(ran.WaitCount(6));
    // The blockers wait for this. Were the gate still closed at the end of the block, the
    // manager's shutdown would wait for them forever.
    gate.Open();
  }
  EXPECT_EQ(ran.Log(),
            (std::vector<std::string>{"now", "first", "mid-1", "mid-2", "mid-3", "late"}));
}

TEST(TaskManagerTest, IdsStartAtOneAndImmediateOnesTouchNoSet) {
  auto manager = CreateThreadPoolTaskManager();
  // 77 belongs to no task and serves as a marker: calls that schedule nothing delayed must leave
  // it in the set.
  TaskIdSet ids = {77};
  // No delay, a negative delay and a null function all return 0, which is why 0 can never be a
  // delayed task's id.
  EXPECT_EQ(manager->ExecuteDelayed([] {}, 0, &ids), 0u);
  EXPECT_EQ(manager->ExecuteDelayed([] {}, -5, &ids), 0u);
  EXPECT_EQ(manager->ExecuteDelayed(nullptr, 100, &ids), 0u);
  EXPECT_EQ(ids, TaskIdSet{77});
  manager->Execute(nullptr);  // ignored

  // The first delayed id is 1; stale ids leave the set before the new one joins.
  EXPECT_EQ(manager->ExecuteDelayed([] {}, 3600000, &ids), 1u);
  EXPECT_EQ(ids, TaskIdSet{1});
  EXPECT_EQ(manager->ExecuteDelayed([] {}, 3600000, &ids), 2u);
  EXPECT_EQ(ids, (TaskIdSet{1, 2}));
  // Cancelling through a separate set leaves `ids` holding 1. The next ExecuteDelayed finds 1 no
  // longer pending, removes it and adds 3, which gives {2, 3}.
  EXPECT_EQ(manager->Cancel(TaskIdSet{1}), 1u);
  EXPECT_EQ(manager->ExecuteDelayed([] {}, 3600000, &ids), 3u);
  EXPECT_EQ(ids, (TaskIdSet{2, 3}));
}

TEST(TaskManagerTest, CancelRemovesOnlyPendingTasks) {
  Latch ran;
  auto manager = CreateThreadPoolTaskManager();
  TaskIdSet ids;
  uint64_t quick = manager->ExecuteDelayed([&] { ran.Add("quick"); }, 1, &ids);
  // Once it has run, its id is stale and must disappear from the set at the next scheduling.
  ASSERT_TRUE(ran.WaitCount(1));
  uint64_t a = manager->ExecuteDelayed([&] { ran.Add("a"); }, 400, &ids);
  uint64_t b = manager->ExecuteDelayed([&] { ran.Add("b"); }, 400, &ids);
  uint64_t c = manager->ExecuteDelayed([&] { ran.Add("c"); }, 400, &ids);
  EXPECT_EQ(ids, (TaskIdSet{a, b, c}));  // `quick` had run

  TaskIdSet cancel = {quick, a, c, 999};
  EXPECT_EQ(manager->Cancel(cancel), 2u);  // ran and unknown ids count nothing
  EXPECT_EQ(cancel, (TaskIdSet{quick, a, c, 999}));
  // The set still holds the ids, but their tasks are gone, so cancelling again finds nothing.
  EXPECT_EQ(manager->Cancel(cancel), 0u);
  ASSERT_TRUE(ran.WaitCount(2));
  // The cancelled tasks had the same delay as "b"; the extra wait gives them time to show up if
  // they were still scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ran.Log(), (std::vector<std::string>{"quick", "b"}));
}

TEST(TaskManagerTest, CancelledFunctionsAreDestroyedAndNeverRun) {
  // The use count tells whether the stored function still exists, since its capture holds the
  // second reference. It falls back to 1 only when the function is destroyed, not merely marked as
  // cancelled.
  auto token = std::make_shared<int>(0);
  auto manager = CreateThreadPoolTaskManager();
  TaskIdSet ids;
  manager->ExecuteDelayed([token] { ++*token; }, 3600000, &ids);
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(manager->Cancel(ids), 1u);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskManagerTest, ShutdownWithAnHourDelayedTaskIsImmediate) {
  auto token = std::make_shared<int>(0);
  Latch ran;
  auto start = Clock::now();
  {
    // Leaving this block destroys the manager, and that shutdown is what the elapsed time covers.
    auto manager = CreateThreadPoolTaskManager();
    manager->ExecuteDelayed([token] { ++*token; }, 3600000, nullptr);
    for (int i = 0; i < 20; ++i) manager->Execute([&] { ran.Add("queued"); });
  }
  EXPECT_LT(TaskElapsedMs(start), 3000);
  EXPECT_EQ(ran.Log().size(), 20u);  // tasks already queued ran
  EXPECT_EQ(*token, 0);              // the delayed one never did
  EXPECT_EQ(token.use_count(), 1);   // and was destroyed
}

// The owner stops the manager while another reference (held by a task, as a
// storage request holds its client's) keeps it alive: the stop waits for the
// running task, its function destroyed, and nothing given later runs.
TEST(TaskManagerTest, StopWaitsForTheRunningTaskWhileOthersStillHoldTheManager) {
  auto manager = CreateThreadPoolTaskManager();
  Latch started;
  std::atomic<bool> destroyed{false};
  // Its destructor is slow and sets the flag at its end, so the flag shows whether Stop waited for
  // the function's destruction and not just for its body to return.
  struct Teardown {
    std::atomic<bool>* destroyed = nullptr;
    ~Teardown() {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      destroyed->store(true);
    }
  };
  auto teardown = std::make_shared<Teardown>();
  teardown->destroyed = &destroyed;
  // Capturing the manager in its own task keeps it alive until the function is destroyed, so
  // stopping cannot depend on the last reference going away.
  manager->Execute([&started, teardown, held = manager] {
    started.Add("running");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // The task now holds the only reference, so Teardown runs when the worker destroys the function:
  // about 100 ms of body and then 200 ms of destructor before Stop may return.
  teardown.reset();
  ASSERT_TRUE(started.WaitCount(1));
  manager->Stop();
  EXPECT_TRUE(destroyed.load());
  std::atomic<bool> later{false};
  // Giving a task to a stopped manager does not throw; the task is dropped.
  manager->Execute([&later] { later.store(true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(later.load());
  manager->Stop();  // a second stop has nothing to do
}

TEST(TaskManagerTest, ReleaseDelayedMakesEveryDelayedTaskDue) {
  Latch ran;
  auto manager = CreateThreadPoolTaskManager();
  manager->ExecuteDelayed([&] { ran.Add("a"); }, 3600000, nullptr);
  manager->ReleaseDelayed();
  ASSERT_TRUE(ran.WaitCount(1));
  TaskIdSet ids;
  // The release lasts: a task scheduled afterwards is due at once too, whatever its delay. Its id
  // is still not 0, unlike that of a task given without a delay.
  EXPECT_NE(manager->ExecuteDelayed([&] { ran.Add("b"); }, 3600000, &ids), 0u);  // still an id
  EXPECT_TRUE(ran.WaitCount(2));
}

TEST(TaskManagerTest, FailingTasksLeaveTheWorkersAlive) {
  Latch ran;
  auto manager = CreateThreadPoolTaskManager();
  // Sixteen throwing tasks are more than the four workers, so if each exception cost a worker,
  // none would be left for the tasks below.
  for (int i = 0; i < 8; ++i) {
    manager->Execute([] { throw Common::Error(0x30001, OV_PLACE("Task")); });
    manager->Execute([] { throw std::runtime_error("boom"); });
  }
  for (int i = 0; i < 8; ++i) manager->Execute([&] { ran.Add("ok"); });
  EXPECT_TRUE(ran.WaitCount(8));
}

TEST(TaskManagerTest, TasksMayScheduleAndCancelOnTheirManager) {
  Latch ran;
  auto manager = CreateThreadPoolTaskManager();
  TaskIdSet ids;
  // The outer and the nested task may run on different workers, and both use `ids`.
  std::mutex ids_mutex;
  manager->Execute([&] {
    std::lock_guard<std::mutex> l(ids_mutex);
    manager->ExecuteDelayed([&] { ran.Add("never"); }, 3600000, &ids);
    manager->ExecuteDelayed([&] { ran.Add("inner"); }, 10, nullptr);
    // Given while the mutex is held, so Execute must queue the task and not run it on the spot,
    // which would lock the same mutex twice on one thread. The nested task proceeds once the outer
    // one releases it.
    manager->Execute([&] {
      std::lock_guard<std::mutex> l2(ids_mutex);
      // Only the hour-long task was given the set, so exactly one is cancelled; "inner" is not in
      // it and runs.
      ran.Add(manager->Cancel(ids) == 1 ? "cancelled" : "not cancelled");
    });
  });
  ASSERT_TRUE(ran.WaitCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto log = ran.Log();
  // The two names come from tasks that may finish in either order, so the log is sorted before
  // comparing.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"cancelled", "inner"}));
}

TEST(TaskManagerTest, MoreWorkersRunMoreTasksAtOnce) {
  Latch gate, started;
  auto manager = CreateThreadPoolTaskManager();
  // With the default four workers only four tasks could reach the gate together, and the wait for
  // six would time out.
  manager->SetThreadCount(6);
  for (int i = 0; i < 6; ++i)
    manager->Execute([&] {
      started.Add("x");
      gate.WaitOpen();
    });
  // Not an ASSERT, so that the gate is opened even on failure and the blocked tasks can end.
  EXPECT_TRUE(started.WaitCount(6));
  gate.Open();
}

TEST(TaskManagerTest, ExecuteInNewThreadRunsACopy) {
  Latch ran;
  {
    std::string word = "copied";
    // The string is captured by value because its block may end before the new thread gets to run.
    Network::Storage::ExecuteInNewThread([&ran, word] { ran.Add(word); });
  }
  ASSERT_TRUE(ran.WaitCount(1));
  EXPECT_EQ(ran.Log()[0], "copied");
}

TEST(TaskManagerTest, SafeExecuteKeepsErrorsAndRethrowsTheRest) {
  EXPECT_NO_THROW(Network::Storage::SafeExecute([] { throw Common::Error(1, OV_PLACE("T")); }));
  EXPECT_NO_THROW(Network::Storage::SafeExecute([] { throw std::logic_error("x"); }));
  EXPECT_NO_THROW(Network::Storage::SafeExecute(nullptr));  // a standard exception
  // Something that is neither a Common::Error nor a standard exception passes through with its
  // type kept.
  EXPECT_THROW(Network::Storage::SafeExecute([] { throw 42; }), int);
}

}  // namespace
