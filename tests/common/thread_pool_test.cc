// The thread pool: reuse of idle workers, the limit of sixteen idle ones,
// handles dropped before their task ends, exit codes and joins through the
// task handle, and the pool's end at exit.
#include "common/thread_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/event.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kNormal = 2;
constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;

pid_t KernelThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Kernel thread ids of the live threads of this process.
std::set<pid_t> LiveThreads() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(atoi(entry->d_name)));
  closedir(dir);
  return ids;
}

struct Task {
  Event* gate = nullptr;  // when set, the task waits for it
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  uint32_t result = 0;
};

uint32_t RunTask(void* argument) {
  auto* task = static_cast<Task*>(argument);
  task->tid = KernelThreadId();
  if (task->gate != nullptr) task->gate->WaitForever();
  task->returned = true;
  return task->result;
}

TEST(ThreadPoolTest, IdleWorkerIsReused) {
  Task first;
  auto handle = CreateThread(RunTask, &first, kNormal);
  handle->Join();
  pthread_t first_handle = handle->GetHandle();
  handle.reset();

  Task second;
  handle = CreateThread(RunTask, &second, kNormal);
  handle->Join();
  EXPECT_EQ(second.tid.load(), first.tid.load());
  EXPECT_TRUE(pthread_equal(handle->GetHandle(), first_handle));
}

TEST(ThreadPoolTest, ExitCodeAndJoinThroughTheHandle) {
  Event gate(true, false);
  Task task;
  task.gate = &gate;
  task.result = 42;
  auto handle = CreateThread(RunTask, &task, kNormal);
  EXPECT_EQ(handle->GetExitCode(), kNoExitCode);
  EXPECT_FALSE(handle->Wait(0));
  EXPECT_FALSE(handle->Wait(20));
  EXPECT_EQ(handle->GetPriority(), kNormal);
  handle->Terminate();  // no effect on a pooled task
  handle->SetPriority(0);
  EXPECT_EQ(handle->GetPriority(), kNormal);
  EXPECT_FALSE(task.returned);

  std::thread opener([&] {
    std::this_thread::sleep_for(milliseconds(30));
    gate.Set();
  });
  handle->Join();
  EXPECT_TRUE(task.returned) << "Join returned before the task did";
  EXPECT_EQ(handle->GetExitCode(), 42u);
  EXPECT_TRUE(handle->Wait(0));
  opener.join();
}

TEST(ThreadPoolTest, TwentyTasksLeaveSixteenIdleThreads) {
  constexpr int kTasks = 20;
  auto run_batch = [](std::set<pid_t>& tids) {
    Event gate(true, false);
    std::vector<std::unique_ptr<Task>> tasks;
    std::vector<std::unique_ptr<Common::ThreadAccessor>> handles;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(std::make_unique<Task>());
      tasks.back()->gate = &gate;
      handles.push_back(CreateThread(RunTask, tasks.back().get(), kNormal));
    }
    // All twenty run at once, so each has a thread of its own.
    for (auto& t : tasks) {
      auto end = Clock::now() + std::chrono::seconds(10);
      while (t->tid == 0 && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
      tids.insert(t->tid);
    }
    gate.Set();
    for (auto& h : handles) h->Join();
    handles.clear();  // each handle's release returns its worker
  };

  std::set<pid_t> first;
  run_batch(first);
  ASSERT_EQ(first.size(), static_cast<size_t>(kTasks));
  // The replaced workers were joined; the kernel may list them a moment longer.
  auto alive = [&first] {
    std::set<pid_t> live = LiveThreads();
    int n = 0;
    for (pid_t tid : first) n += static_cast<int>(live.count(tid));
    return n;
  };
  auto end = Clock::now() + std::chrono::seconds(10);
  while (alive() > 16 && Clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(alive(), 16) << "sixteen stay idle, the others ended";

  std::set<pid_t> second;
  run_batch(second);
  ASSERT_EQ(second.size(), static_cast<size_t>(kTasks));
  int reused = 0;
  for (pid_t tid : second) reused += first.count(tid);
  EXPECT_EQ(reused, 16) << "the idle threads took tasks before new ones were made";
}

TEST(ThreadPoolTest, HandleDroppedBeforeTheTaskEnds) {
  Event gate(true, false);
  Task task;
  task.gate = &gate;
  auto handle = CreateThread(RunTask, &task, kNormal);
  while (task.tid == 0) std::this_thread::sleep_for(milliseconds(1));
  const pid_t worker = task.tid;
  handle.reset();
  gate.Set();
  auto end = Clock::now() + std::chrono::seconds(10);
  while (!task.returned && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(task.returned) << "dropping the handle stopped the task";

  // The worker goes back to the top of the idle stack once the task returned,
  // so a later task finds it.
  bool found = false;
  while (!found && Clock::now() < end) {
    Task probe;
    auto h = CreateThread(RunTask, &probe, kNormal);
    h->Join();
    found = probe.tid == worker;
    if (!found) std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_TRUE(found);
}

TEST(ThreadPoolTest, StressManyShortTasks) {
  // Tasks whose handles were dropped may still run after the test: the
  // counter they touch lives on.
  static std::atomic<int64_t> ran{0};
  ran = 0;
  std::vector<std::thread> starters;
  auto end = Clock::now() + milliseconds(1000);
  for (int s = 0; s < 4; ++s)
    starters.emplace_back([&, s] {
      for (int n = 0; Clock::now() < end; ++n) {
        auto h = CreateThread(
            [](void* argument) -> uint32_t {
              ++*static_cast<std::atomic<int64_t>*>(argument);
              return 7;
            },
            &ran, kNormal);
        if ((n + s) % 2 == 0) {
          h->Join();
          EXPECT_EQ(h->GetExitCode(), 7u);
        }
        // Otherwise the handle goes while the task may still run.
      }
    });
  for (auto& t : starters) t.join();
  EXPECT_GT(ran.load(), 0);
}

TEST(ThreadPoolDeathTest, AskingForThePoolAfterItsEndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Exit handlers run in reverse order: this one comes after the
        // pool's destructor, which is registered when the pool is made.
        atexit([] { Common::DefaultThreadPool::Get(); });
        Common::DefaultThreadPool::Get();
        exit(0);
      },
      testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
