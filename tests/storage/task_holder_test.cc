// The delayed work of one owner: cancelled together, waited for, and silent
// once cancelled.
#include "storage/task_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "network/task_manager.h"

namespace {

using namespace std::chrono_literals;
using QStorage::TaskHolder;

// Counts Cancel calls of a thread-pool task manager.
class CountingTaskManager : public Network::Storage::TaskManager {
 public:
  // Everything is passed on to a real thread pool, so tasks run on other threads with real delays
  // and only the Cancel calls are observed.
  void Execute(Network::Storage::Task task) override { inner_->Execute(std::move(task)); }
  uint64_t ExecuteDelayed(Network::Storage::Task task, int64_t delay_ms,
                          Network::Storage::TaskIdSet* ids) override {
    return inner_->ExecuteDelayed(std::move(task), delay_ms, ids);
  }
  uint64_t Cancel(const Network::Storage::TaskIdSet& ids) override {
    ++cancels;
    return inner_->Cancel(ids);
  }
  void SetThreadCount(uint64_t count) override { inner_->SetThreadCount(count); }
  void ReleaseDelayed() override { inner_->ReleaseDelayed(); }

  std::atomic<int> cancels{0};

 private:
  std::shared_ptr<Network::Storage::TaskManager> inner_ =
      Network::Storage::CreateThreadPoolTaskManager();
};

TEST(TaskHolder, CancelAllWithNothingScheduledCallsNoCancel) {
  auto manager = std::make_shared<CountingTaskManager>();
  TaskHolder holder(manager);
  holder.CancelAll();
  holder.CancelAll();  // a second call returns at once too
  EXPECT_EQ(manager->cancels, 0);
}

TEST(TaskHolder, CancelledTasksNeverRunAndLaterSchedulesAreIgnored) {
  auto manager = std::make_shared<CountingTaskManager>();
  // Declared outside the holder's block because the tasks capture it by reference and must not
  // outlive it.
  std::atomic<int> runs{0};
  {
    TaskHolder holder(manager);
    holder.Schedule([&] { ++runs; }, 200);
    holder.Schedule([&] { ++runs; }, 300);
    holder.CancelAll();
    // Two pending tasks are cancelled by one call, as the manager takes a whole set of ids.
    EXPECT_EQ(manager->cancels, 1);
    holder.Schedule([&] { ++runs; }, 0);  // closed: nothing happens, no error
    holder.Schedule([&] { ++runs; }, 1);
  }
  // Past the longest delay of 300 ms, so a task that had escaped the cancel would have run by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(runs, 0);
}

TEST(TaskHolder, ScheduledTasksRun) {
  auto manager = std::make_shared<CountingTaskManager>();
  TaskHolder holder(manager);
  std::promise<void> ran_now, ran_later;
  holder.Schedule([&] { ran_now.set_value(); }, 0);
  holder.Schedule([&] { ran_later.set_value(); }, 20);
  // The 20 s limit only keeps a lost task from hanging the test; normally the wait ends as soon as
  // the task has run.
  EXPECT_EQ(ran_now.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran_later.get_future().wait_for(20s), std::future_status::ready);
  // The promises are declared after the holder and so are destroyed before it. Waiting here makes
  // sure no task is still inside set_value by then.
  holder.CancelAll();
}

TEST(TaskHolder, CancelAllWaitsForARunningTask) {
  auto manager = std::make_shared<CountingTaskManager>();
  TaskHolder holder(manager);
  std::promise<void> started;
  std::atomic<bool> finished{false};
  holder.Schedule(
      [&] {
        started.set_value();
        std::this_thread::sleep_for(300ms);
        finished = true;
      },
      0);
  // The task must be running before CancelAll is called; one still pending would be dropped and
  // finished would stay false.
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  holder.CancelAll();
  EXPECT_TRUE(finished);
}

TEST(TaskHolder, ATaskMayScheduleAnotherOfItsHolder) {
  auto manager = std::make_shared<CountingTaskManager>();
  TaskHolder holder(manager);
  std::promise<void> second;
  // The outer task calls Schedule on a pool thread while it is itself one of the holder's running
  // tasks, so Schedule must not wait for running tasks to end.
  holder.Schedule([&] { holder.Schedule([&] { second.set_value(); }, 5); }, 0);
  EXPECT_EQ(second.get_future().wait_for(20s), std::future_status::ready);
  holder.CancelAll();
}

}  // namespace
