// Locks: the recursive lock for static objects (recursion, exclusion under
// contention, closing) and the recursive pthread mutex.
#include "common/recursive_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/mutex.h"
#include "support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Usable before its constructor and after its destructor: constant
// initialised, nothing to do at destruction.
constinit RecursiveLock g_static_lock;
static_assert(std::is_trivially_destructible_v<RecursiveLock>);

using TestSupport::Eventually;

TEST(RecursiveLockTest, OtherThreadWaitsForTheLastUnlock) {
  RecursiveLock lock;
  lock.Lock();
  lock.Lock();
  lock.Lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    lock.Lock();
    entered = true;
    lock.Unlock();
  });
  lock.Unlock();
  lock.Unlock();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(entered);
  lock.Unlock();
  EXPECT_TRUE(Eventually([&] { return entered.load(); }));
  other.join();
  lock.Close();  // frees the semaphore made by the contention
}

// Many threads take the lock, some recursively, and check that nobody else is
// inside; a plain counter guarded by the lock must come out exact.
void HammerLock(RecursiveLock& lock, int threads, milliseconds run) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int64_t counter = 0;
  std::atomic<int64_t> expected{0};
  auto end = Clock::now() + run;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      int64_t mine = 0;
      for (int n = 0; Clock::now() < end; ++n) {
        int depth = 1 + (n + i) % 3;
        for (int d = 0; d < depth; ++d) lock.Lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        ++mine;
        if (n % 64 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        for (int d = 0; d < depth; ++d) lock.Unlock();
      }
      expected += mine;
    });
  for (auto& t : pool) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, expected.load());
  EXPECT_GT(counter, 0);
}

TEST(RecursiveLockTest, StressMutualExclusionUnderContention) {
  RecursiveLock lock;
  HammerLock(lock, 8, milliseconds(1200));
  lock.Close();
}

TEST(RecursiveLockTest, KeepsWorkingAfterClose) {
  // After Close each Lock frees the semaphore again when nobody waits; the
  // lock must still exclude and hand over correctly.
  g_static_lock.Close();
  HammerLock(g_static_lock, 4, milliseconds(600));
  g_static_lock.Lock();
  g_static_lock.Unlock();
}

TEST(MutexTest, RecursiveAndExclusive) {
  Mutex m;
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_TRUE(m.TryLock());  // the owner may lock again
  bool other_got_it = true;
  std::thread([&] { other_got_it = m.TryLock(); }).join();
  EXPECT_FALSE(other_got_it);
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(m.Unlock(), 0);
  std::thread([&] {
    other_got_it = m.TryLock();
    if (other_got_it) m.Unlock();
  }).join();
  EXPECT_TRUE(other_got_it);
}

}  // namespace
