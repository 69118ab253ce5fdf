// The bounded job queue and the progress reporter, run under the sanitizer
// build: accounting, refusals, a poisoned queue, shutdown, report steps.
#include "fs/framework/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/semaphore.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/progress.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

// Jobs are integers; a job blocks until the gate opens; a negative job
// fails; job -2 calls the new-handler as an exhausted heap would.
struct Shared {
  Semaphore gate{0};
  Semaphore started{0};
  std::atomic<int> processed{0};
  // Counts refused jobs as well as finished and failed ones, so a test can show that no job leaks.
  std::atomic<int> released{0};
  bool blocking = false;
};

class Worker : public JobQueue::Thread {
 public:
  explicit Worker(Shared* s) : s_(s) {}
  void Process(void* job) override {
    const int v = *static_cast<int*>(job);
    // Signalled before the gate, so a test that waits on it knows the worker has taken the job off
    // the ring.
    s_->started.Signal();
    if (s_->blocking) s_->gate.Wait();
    // Were the handler to return, the next line would throw UnsupportedFS and the test would see
    // the wrong code for -2.
    if (v == -2) std::get_new_handler()();
    if (v < 0) throw UnsupportedFS(OV_PLACE("Worker"));
    ++s_->processed;
  }
  void ReleaseJob(void* job) override {
    delete static_cast<int*>(job);
    ++s_->released;
  }

 private:
  // Not owned: each test declares its Shared before the queue, so it outlives the worker thread.
  Shared* s_;
};

TEST(JobQueue, RunsEveryJobAndWaitsForThemAll) {
  Shared s;
  {
    StandaloneJobQueue q(new Worker(&s), 4);
    EXPECT_EQ(q.WorkerCount(), 1u);
    for (int i = 0; i < 1000; ++i) {
      // Waits for one free slot; without it this loop could outrun the single worker and overflow
      // the four slots.
      q.GetController()->Wait(1);
      q.NewJob(new int(i));
    }
    // All four slots free means nothing is queued or in hand, so the counts below are final.
    q.GetController()->Wait(4);
    EXPECT_EQ(s.processed, 1000);
    EXPECT_EQ(q.GetController()->Outstanding(), 0u);
  }
  EXPECT_EQ(s.released, 1000);
}

TEST(JobQueue, RefusalsOfWaitAndNewJob) {
  Shared s;
  s.blocking = true;
  StandaloneJobQueue q(new Worker(&s), 1);
  JobQueue::Controller* c = q.GetController();
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { c->Wait(2); })),
            "Internal error: queue wait count is too big");
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { q.NewJob(nullptr); })),
            "Internal error: empty job is not allowed");
  q.NewJob(new int(1));
  s.started.Wait();  // the worker holds job 1; the ring is empty again
  // Fills the only slot while job 1 is still in hand, so job 3 has no room: two outstanding, one
  // refused.
  q.NewJob(new int(2));
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { q.NewJob(new int(3)); })),
            "Internal error: queue overflowed");
  EXPECT_EQ(c->Outstanding(), 2u);
  // Job 3 alone: NewJob owns its argument even when it throws, so the caller must not delete it.
  EXPECT_EQ(s.released, 1);
  // One waiter at a time.
  Common::Error waiterError;
  std::thread waiter([&] { waiterError = fstest::Catch([&] { c->Wait(1); }); });
  while (!c->HasWaiter()) std::this_thread::yield();
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { c->Wait(1); })),
            "Internal error: parallel queue wait is not supported");
  // One permit each for jobs 1 and 2; with fewer the worker would stay blocked at the gate.
  s.gate.SignalMany(2);
  waiter.join();
  EXPECT_FALSE(waiterError);
}

TEST(JobQueue, AWorkerErrorPoisonsTheQueue) {
  for (int failing : {-1, -2}) {
    Shared s;
    StandaloneJobQueue q(new Worker(&s), 4);
    q.NewJob(new int(failing));
    Common::Error e = fstest::Catch([&] { q.GetController()->Wait(4); });
    EXPECT_EQ(e.Code(), failing == -1 ? kErrUnsupportedFS : kErrNotEnoughMemory);
    // The first error is kept and given again to later calls, whether they add a job or wait.
    EXPECT_EQ(fstest::Catch([&] { q.NewJob(new int(5)); }).Code(), e.Code());
    EXPECT_EQ(fstest::Catch([&] { q.GetController()->Wait(1); }).Code(), e.Code());
    EXPECT_EQ(s.released, 2);  // the failed job and the refused one
  }
}

TEST(JobQueue, ShutdownDropsQueuedJobsAndFinishesTheOneInHand) {
  Shared s;
  s.blocking = true;
  auto q = std::make_unique<StandaloneJobQueue>(new Worker(&s), 4);
  for (int i = 0; i < 4; ++i) q->NewJob(new int(i));
  s.started.Wait();
  // Opened from another thread because reset() blocks until the worker ends. The delay lets
  // shutdown begin first, and the single permit covers only the job in hand.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.gate.Signal();  // lets the job in hand finish
  });
  q.reset();
  opener.join();
  EXPECT_EQ(s.processed, 1);
  // One job finished and three dropped from the ring, each released once.
  EXPECT_EQ(s.released, 4);
}

class Recorder : public ProgressCallback {
 public:
  void Report(int32_t position, int32_t scale, uint64_t bytes, uint64_t) override {
    std::lock_guard<std::mutex> hold(m);
    positions.push_back(position);
    byteCounts.push_back(bytes);
    EXPECT_EQ(scale, 1000);
  }
  std::mutex m;
  std::vector<int32_t> positions;
  std::vector<uint64_t> byteCounts;
};

TEST(Progress, StepsOfTheScaleAndTheFinalReport) {
  {
    Recorder r;
    Progress p;
    p.callback = &r;
    p.Start(1, 512);
    p.Advance(1);
    EXPECT_EQ(r.positions, (std::vector<int32_t>{0, 1000}));
  }
  {
    Recorder r;
    Progress p;
    p.callback = &r;
    // 2000 units over 1000 steps is one report per two units, plus the one at 0 from Start: 1001.
    p.Start(2000, 512);
    for (uint64_t i = 1; i <= 2000; ++i) p.Advance(i);
    ASSERT_EQ(r.positions.size(), 1001u);
    for (int32_t k = 0; k <= 1000; ++k) EXPECT_EQ(r.positions[k], k);
    EXPECT_EQ(r.byteCounts[1], 2u * 512);  // the first step at the second unit
    EXPECT_EQ(r.byteCounts.back(), 2000u * 512);
  }
  {
    // Huge totals: positions only grow and end at the last value.
    Recorder r;
    // Starts above zero to show that progress is added to the counter, not stored over it.
    uint64_t shared = 100;
    {
      Progress p;
      p.callback = &r;
      p.counter = &shared;
      p.first = 200;
      p.last = 700;
      // So large that multiplying it by the 500 steps between first and last would overflow 64
      // bits.
      const uint64_t total = ~uint64_t{0} / 3;
      p.Start(total, 1);
      // Divides before multiplying, so the product stays below total.
      for (uint64_t i = 1; i < 400; ++i) p.Advance(total / 400 * i);
      p.Advance(total);
      EXPECT_TRUE(std::is_sorted(r.positions.begin(), r.positions.end()));
      EXPECT_EQ(r.positions.back(), 700);
      EXPECT_GE(r.positions.front(), 200);
    }
    EXPECT_EQ(shared, 100 + ~uint64_t{0} / 3);
  }
  Progress inert;
  inert.Start(100, 512);
  // With neither callback nor counter, the threshold stays at the greatest value, which ordinary
  // counts do not reach.
  EXPECT_EQ(inert.threshold, ~uint64_t{0});
}

}  // namespace
}  // namespace resizer
