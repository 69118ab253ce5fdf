// Events: polling, timed and unlimited waits, auto vs manual reset, and a
// stress run that counts hand-overs between one setter and many waiters.
#include "common/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/semaphore.h"
#include "support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using TestSupport::Eventually;

TEST(EventTest, PollingConsumesOrKeepsTheSignal) {
  struct Case {
    bool manual;
    bool initial;
    bool second_poll;  // what a second Wait(0) after a successful one returns
  };
  for (Case c : {Case{false, true, false}, Case{true, true, true}}) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    Event e(c.manual, c.initial);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_EQ(e.Wait(0), c.second_poll);
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Set();  // already signalled: nothing changes
    EXPECT_TRUE(e.Wait(0));
    EXPECT_EQ(e.Wait(0), c.second_poll);
  }
}

TEST(EventTest, TimedWaitRunsOutWithoutSignal) {
  Event e(false, false);
  auto t0 = Clock::now();
  EXPECT_FALSE(e.Wait(60));
  EXPECT_GE(Clock::now() - t0, milliseconds(60));
  // The timed-out waiter left: a later Set stays for the next caller.
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, TimedAndUnlimitedWaitsWakeOnSet) {
  for (int64_t limit : {int64_t{-1}, int64_t{60000}}) {
    SCOPED_TRACE(limit);
    Event e(false, false);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = e.Wait(limit) ? 1 : 0; });
    std::this_thread::sleep_for(milliseconds(20));
    e.Set();
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(e.Wait(0)) << "the waiter consumed the signal";
  }
}

TEST(EventTest, ManualResetWakesEveryWaiterAndStaysSignalled) {
  Event e(true, false);
  constexpr int kWaiters = 6;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      if (e.Wait(-1)) ++woken;
    });
  std::this_thread::sleep_for(milliseconds(30));
  e.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, kWaiters);
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, AutoResetWakesOneWaiterPerSet) {
  Event e(false, false);
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      if (e.Wait(-1)) ++woken;
    });
  for (int n = 1; n <= kWaiters; ++n) {
    // Each Set hands the signal to exactly one waiter, or, when none was
    // waiting yet, leaves it for the next one to come.
    e.Set();
    ASSERT_TRUE(Eventually([&] { return woken.load() == n; })) << n;
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(woken, n);
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(e.Wait(0));
}

// One setter, many waiters with short time-outs and polls: each signal must
// reach exactly one waiter, whether it finds a waiter on the list, a waiter
// that is just timing out, or nobody. A lost signal shows as a missing
// acknowledgement, a doubled one as an extra.
TEST(EventTest, StressEverySignalReachesExactlyOneWaiter) {
  Event e(false, false);
  Semaphore acks(0);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  constexpr int kWaiters = 8;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      unsigned pick = static_cast<unsigned>(i);
      while (!stop.load()) {
        pick = pick * 1103515245u + 12345u;
        int64_t limit = (pick >> 16) % 4;  // 0 polls, 1..3 ms time out
        if (e.Wait(limit)) {
          ++received;
          acks.Signal();
        }
      }
    });
  int64_t sent = 0;
  auto end = Clock::now() + milliseconds(1500);
  bool lost = false;
  while (Clock::now() < end && sent < 200000) {
    e.Set();
    ++sent;
    if (!acks.Wait(10000)) {
      lost = true;
      break;
    }
  }
  stop = true;
  for (auto& t : waiters) t.join();
  EXPECT_FALSE(lost) << "a signal was lost after " << sent;
  EXPECT_EQ(received.load(), sent);
  EXPECT_FALSE(acks.Wait(0)) << "a signal was received twice";
  EXPECT_FALSE(e.Wait(0));
  EXPECT_GT(sent, 100);
}

// Waiters with and without limits, some timing out as Set comes, on a
// manual-reset event that is set and reset repeatedly: nothing may hang or
// touch a waiter that has left.
TEST(EventTest, StressManualResetWithLeavingWaiters) {
  Event e(true, false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i)
    waiters.emplace_back([&, i] {
      while (!stop.load()) e.Wait(i % 3 == 0 ? 1 : 50);
    });
  auto end = Clock::now() + milliseconds(800);
  while (Clock::now() < end) {
    e.Set();
    e.Reset();
  }
  stop = true;
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(e.Wait(0));
}

}  // namespace
