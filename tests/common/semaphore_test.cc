// Semaphores: counts, polls, time-outs, wake-ups and the errors of their
// system calls.
#include "common/semaphore.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/error.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(SemaphoreTest, CountsUnitsAndPolls) {
  Semaphore s(2);
  EXPECT_TRUE(s.Wait(0u));
  EXPECT_TRUE(s.Wait(0u));
  EXPECT_FALSE(s.Wait(0u));
  // Three units for three takers: the blocking Wait below and two polls. The poll after them must
  // find nothing.
  s.SignalMany(3);
  s.Wait();
  EXPECT_TRUE(s.Wait(0u));
  EXPECT_TRUE(s.Wait(0u));
  EXPECT_FALSE(s.Wait(0u));
}

TEST(SemaphoreTest, TimedWaitRunsOutAfterItsTime) {
  Semaphore s(0);
  auto t0 = Clock::now();
  EXPECT_FALSE(s.Wait(80u));
  // Only a lower bound is checked, as a busy machine may wake the thread late.
  EXPECT_GE(Clock::now() - t0, milliseconds(80));
}

TEST(SemaphoreTest, WaitsEndWhenAnotherThreadSignals) {
  Semaphore s(0);
  std::thread signaller([&] {
    // The pauses give the main thread time to block first. The result does not depend on it, since
    // a unit posted early is kept for the next wait.
    std::this_thread::sleep_for(milliseconds(20));
    s.Signal();
    std::this_thread::sleep_for(milliseconds(20));
    s.Signal();
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(s.Wait(60000u));
  s.Wait();
  signaller.join();
  // Far below the time-out: the wait ended on the signal.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
}

TEST(SemaphoreTest, StressUnitsAreNeitherLostNorDoubled) {
  Semaphore s(0);
  constexpr int kProducers = 4, kConsumers = 4, kEach = 20000;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kProducers; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) s.Signal();
    });
  for (int i = 0; i < kConsumers; ++i)
    threads.emplace_back([&, i] {
      // Consumers take exactly what the producers post, 4 * 20000 = 80000 units. A lost unit would
      // leave a consumer waiting and the join below would hang; a doubled one would be left over
      // for the last poll.
      for (int n = 0; n < kEach; ++n) {
        if (i % 2 == 0) {
          s.Wait();
        } else {
          // Short time-outs race with the posts: a wait that reports false must not have used up a
          // unit.
          while (!s.Wait(1u)) {
          }
        }
        ++taken;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, kProducers * kEach);
  EXPECT_FALSE(s.Wait(0u));
}

TEST(SemaphoreTest, SystemFailuresAreThrownWithTheirErrno) {
  struct Case {
    const char* function;
    Common::ErrorCode code;
    int errno_value;
  };
  // The outer error names the failing function and its own code; the errno is found one level
  // down, in the "code" parameter of the cause.
  auto check = [](const Common::Error& e, Case c) {
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_STREQ(e.Record()->function, c.function);
    EXPECT_TRUE(e.Text().empty());
    EXPECT_EQ(e.Cause().Code(), Common::kErrPosix);
    EXPECT_EQ(e.Cause().Record()->NumberParam("code"), static_cast<uint64_t>(c.errno_value));
  };

  // A count above the system's limit cannot be created.
  try {
    // The cast comes before the addition, because adding 1 to the largest int would overflow.
    Semaphore s(static_cast<unsigned>(SEM_VALUE_MAX) + 1u);
    ADD_FAILURE() << "created";
  } catch (const Common::Error& e) {
    check(e, {"Semaphore", Common::kErrSemaphoreCreate, EINVAL});
  }

  // A semaphore at its limit cannot be posted.
  Semaphore full(SEM_VALUE_MAX);
  try {
    full.Signal();
    ADD_FAILURE() << "posted";
  } catch (const Common::Error& e) {
    check(e, {"Signal", Common::kErrSemaphoreSignal, EOVERFLOW});
  }
  // The failed post must leave the semaphore usable.
  EXPECT_TRUE(full.Wait(0u));
}

}  // namespace
