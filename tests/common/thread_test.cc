// Threads: exit codes, joins and timed waits, termination from another thread
// and by the thread itself, priorities, detaching, the blocked signal mask and
// sleeping through interruptions.
#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/event.h"

namespace {

using Clock = std::chrono::steady_clock;
using Common::Thread;
using std::chrono::milliseconds;

// GetExitCode gives this value both while a thread runs and after it was terminated, so the tests
// below pair it with Wait or GetHandle to tell the two states apart.
constexpr uint32_t kNoThreadExitCode = 0xFFFFFFFFu;

// Holds a thread at a known point, so that a test can examine it while it certainly has not
// finished. A test that keeps the gate on its stack must open it and join before leaving the
// scope.
struct Gate {
  Event open{true, false};
  std::atomic<bool> after{false};  // set when the function went past the gate
};

uint32_t WaitAtGateReturn5(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->open.WaitForever();
  gate->after = true;
  return 5;
}

TEST(ThreadTest, ExitCodeJoinAndWait) {
  Gate gate;
  Thread t(WaitAtGateReturn5, &gate);
  EXPECT_NE(t.GetHandle(), pthread_t{0});
  EXPECT_EQ(t.GetExitCode(), kNoThreadExitCode);
  auto t0 = Clock::now();
  // The gate is still closed, so the thread cannot have ended and a zero timeout has to report
  // false at once. The five-second bound only separates a poll from a blocking wait, with ample
  // room for a slow machine.
  EXPECT_FALSE(t.Wait(0));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(t.Wait(30));
  EXPECT_NE(t.GetHandle(), pthread_t{0});

  gate.open.Set();
  // The timeout is just an upper limit for a hang. A successful wait also joins, which is why the
  // handle is zero afterwards and the exit code is final.
  EXPECT_TRUE(t.Wait(60000));
  EXPECT_TRUE(gate.after);
  EXPECT_EQ(t.GetExitCode(), 5u);
  EXPECT_EQ(t.GetHandle(), pthread_t{0}) << "Wait joined the finished thread";
  t.Join();       // a second join does nothing
  t.Terminate();  // nor does terminating a finished thread
  EXPECT_EQ(t.GetExitCode(), 5u);
  EXPECT_EQ(t.GetPriority(), 2) << "a finished thread reports normal priority";
}

// The pointer itself carries the number and is never dereferenced: 77 goes in as a void* and comes
// back as exit code 77.
uint32_t ReturnArgument(void* argument) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
}

TEST(ThreadTest, JoinWaitsForTheEnd) {
  Thread t(ReturnArgument, reinterpret_cast<void*>(uintptr_t{77}));
  t.Join();
  EXPECT_EQ(t.GetExitCode(), 77u);
  EXPECT_EQ(t.GetHandle(), pthread_t{0});
  // The thread was already joined, so even a zero timeout reports success.
  EXPECT_TRUE(t.Wait(0));
}

// State shared between a looping thread and its test. The loops have no way out, so returned turns
// true only if control somehow gets past them; rounds shows whether the thread is still making
// progress.
struct Loop {
  std::atomic<bool> running{false};
  std::atomic<int64_t> rounds{0};
  std::atomic<bool> returned{false};
  std::atomic<Thread*> self{nullptr};
};

// Loops until terminated, reaching a cancellation point each round.
uint32_t LoopWithSleeps(void* argument) {
  auto* loop = static_cast<Loop*>(argument);
  loop->running = true;
  for (;;) {
    ++loop->rounds;
    Common::Sleep(1);
  }
  loop->returned = true;
  return 1;
}

// Loops through its own state's lock (priority reads) and blocking waits.
uint32_t LoopOnStateLockAndEvent(void* argument) {
  auto* loop = static_cast<Loop*>(argument);
  // Nobody sets this event, so the wait below ends by timeout after 1 ms or by cancellation.
  Event never(false, false);
  while (loop->self == nullptr) pthread_testcancel();
  // Reached only after the test has stored the Thread pointer, so the calls through self below
  // never meet null.
  loop->running = true;
  for (;;) {
    ++loop->rounds;
    loop->self.load()->GetPriority();
    loop->self.load()->SetPriority(2);
    never.Wait(1);
  }
  loop->returned = true;
  return 1;
}

TEST(ThreadTest, TerminateEndsALoopingThread) {
  for (auto function : {LoopWithSleeps, LoopOnStateLockAndEvent}) {
    Loop loop;
    Thread t(function, &loop);
    // The thread may already be running, since its object has to exist before its address can be
    // stored. Waiting for three rounds afterwards makes sure that Terminate hits the loop and not
    // the start-up.
    loop.self = &t;
    while (loop.rounds.load() < 3) std::this_thread::sleep_for(milliseconds(1));
    t.Terminate();
    EXPECT_TRUE(loop.running);
    EXPECT_FALSE(loop.returned);
    EXPECT_EQ(t.GetExitCode(), kNoThreadExitCode);
    EXPECT_EQ(t.GetHandle(), pthread_t{0});
    EXPECT_TRUE(t.Wait(0));
    // An idle counter shows that the thread is really gone: with waits of about 1 ms per round, a
    // surviving thread would move it within the 20 ms pause.
    int64_t rounds = loop.rounds.load();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(loop.rounds.load(), rounds) << "the thread still runs";
    t.Terminate();  // already ended: nothing
  }
}

// Repeated terminations while the thread takes its state's lock and sits in
// event waits: the terminator must never block on the lock, and the event's
// waiter list must not keep a waiter of a cancelled thread.
TEST(ThreadTest, StressTerminateDuringLockedAndWaitingStretches) {
  // Lives across all rounds, so a waiter left behind by any cancelled thread would still be in it
  // when the final Set comes.
  Event shared(false, false);
  auto end = Clock::now() + milliseconds(1000);
  int terminated = 0;
  while (Clock::now() < end) {
    Loop loop;
    auto t = std::make_unique<Thread>(
        [](void* argument) -> uint32_t {
          auto* l = static_cast<Loop*>(argument);
          while (l->self == nullptr) pthread_testcancel();
          for (;;) {
            ++l->rounds;
            l->self.load()->GetPriority();
            // Gives each round a sure cancellation point, whatever GetPriority does inside.
            pthread_testcancel();
          }
          return 0;
        },
        &loop);
    loop.self = t.get();
    Thread waiter(
        [](void* argument) -> uint32_t {
          static_cast<Event*>(argument)->Wait(-1);
          return 0;
        },
        &shared);
    // The delay cycles through 0, 1 and 2 ms, so the terminations catch threads that have barely
    // started as well as threads well into their loop or wait.
    std::this_thread::sleep_for(milliseconds(terminated % 3));
    t->Terminate();
    waiter.Terminate();
    ++terminated;
  }
  // A Set after all those cancelled waits reaches no stale waiter.
  shared.Set();
  EXPECT_TRUE(shared.Wait(0));
  // Fails if the terminations were so slow that the one-second run had room for only a few of
  // them.
  EXPECT_GT(terminated, 5);
}

struct SelfEnd {
  Event start{true, false};
  std::atomic<Thread*> self{nullptr};
  std::atomic<bool> after_terminate{false};
  std::atomic<bool> unwound{false};
};

// Its destructor is the probe: the flag turns true only if the stack frame holding it is left by
// return or by unwinding, not if the thread just vanishes.
struct SetOnUnwind {
  std::atomic<bool>* flag;
  ~SetOnUnwind() { *flag = true; }
};

uint32_t TerminateItself(void* argument) {
  auto* s = static_cast<SelfEnd*>(argument);
  // Holds the thread back until the test has stored self, which is dereferenced two lines further
  // down.
  s->start.WaitForever();
  SetOnUnwind guard{&s->unwound};
  s->self.load()->Terminate();
  // Runs only if Terminate came back to its caller, which a thread ending itself must not see.
  s->after_terminate = true;
  return 3;
}

TEST(ThreadTest, ThreadTerminatesItself) {
  // Declared before the Thread, so that it is destroyed after it.
  auto s = std::make_unique<SelfEnd>();
  auto t = std::make_unique<Thread>(TerminateItself, s.get());
  s->self = t.get();
  s->start.Set();
  EXPECT_TRUE(t->Wait(60000));
  EXPECT_FALSE(s->after_terminate);
  EXPECT_TRUE(s->unwound) << "the thread's stack was unwound";
  EXPECT_EQ(t->GetExitCode(), kNoThreadExitCode);
  EXPECT_EQ(t->GetPriority(), 2);
  t->Terminate();
  t.reset();  // destruction from another thread does not block

  // Also when the object is destroyed without a wait.
  s = std::make_unique<SelfEnd>();
  t = std::make_unique<Thread>(TerminateItself, s.get());
  s->self = t.get();
  s->start.Set();
  ASSERT_TRUE(t->Wait(60000));
  t.reset();
}

TEST(ThreadTest, DestroyingTheObjectDetachesARunningThread) {
  auto gate = std::make_shared<Gate>();
  // A heap copy of the shared_ptr is the only way to pass ownership through a void*. It raises the
  // use count to 2 and keeps the gate alive without the test.
  auto* keep = new std::shared_ptr<Gate>(gate);  // the thread's own reference
  auto t = std::make_unique<Thread>(
      [](void* argument) -> uint32_t {
        // Takes over the heap copy, so that returning from the function deletes it and lowers the
        // use count.
        std::unique_ptr<std::shared_ptr<Gate>> mine(static_cast<std::shared_ptr<Gate>*>(argument));
        (*mine)->open.WaitForever();
        (*mine)->after = true;
        return 0;
      },
      keep);
  // The thread is still held at the gate, which opens only on the next line, so a destructor that
  // joined would hang here.
  t.reset();
  gate->open.Set();
  // One deadline serves both polling loops below, so together they take at most about ten seconds.
  auto end = Clock::now() + std::chrono::seconds(10);
  while (!gate->after && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(gate->after) << "the detached thread ran to its end";
  // The thread drops its copy as it ends.
  while (gate.use_count() > 1 && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(gate.use_count(), 1);
}

TEST(ThreadTest, TimeSharingPriorityReportsLowest) {
  Gate gate;
  Thread t(WaitAtGateReturn5, &gate);
  int policy;
  sched_param param;
  // The closed gate keeps the thread alive, so its handle is valid for this call.
  ASSERT_EQ(pthread_getschedparam(t.GetHandle(), &policy, &param), 0);
  if (policy == SCHED_OTHER) {
    // Minimum and maximum are both 0 under the time-sharing policy.
    EXPECT_EQ(t.GetPriority(), 0);
    t.SetPriority(3);
    EXPECT_EQ(t.GetPriority(), 0);
  }
  gate.open.Set();
  t.Join();
}

struct RealTime {
  Event ready{true, false};
  Event release{true, false};
  // Stays -1 until the thread stores the result of its policy change: 0 for success, otherwise an
  // error number.
  std::atomic<int> switched{-1};
};

TEST(ThreadTest, RealTimePriorities) {
  RealTime rt;
  Thread t(
      [](void* argument) -> uint32_t {
        auto* r = static_cast<RealTime*>(argument);
        sched_param p{};
        // Starting at the lowest FIFO priority is what makes the first GetPriority below report 0.
        p.sched_priority = sched_get_priority_min(SCHED_FIFO);
        r->switched = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        r->ready.Set();
        r->release.WaitForever();
        return 0;
      },
      &rt);
  rt.ready.WaitForever();
  if (rt.switched != 0) {
    // The thread waits on release, so it must be set before the join on this early exit too.
    rt.release.Set();
    t.Join();
    GTEST_SKIP() << "no permission for real-time scheduling here";
  }
  EXPECT_EQ(t.GetPriority(), 0);
  t.SetPriority(3);
  EXPECT_EQ(t.GetPriority(), 3);
  t.SetPriority(1);
  EXPECT_EQ(t.GetPriority(), 1);
  t.SetPriority(2);
  EXPECT_EQ(t.GetPriority(), 2);
  t.SetPriority(9);  // unknown: keeps the current priority
  EXPECT_EQ(t.GetPriority(), 2);
  rt.release.Set();
  t.Join();
}

TEST(ThreadTest, CreatedThreadsBlockEverySignal) {
  sigset_t seen;
  sigemptyset(&seen);
  Thread t(
      [](void* argument) -> uint32_t {
        // With a null new set the first argument is ignored and the current mask is only written
        // out. The test reads it after Join, so there is no race on seen.
        pthread_sigmask(SIG_BLOCK, nullptr, static_cast<sigset_t*>(argument));
        return 0;
      },
      &seen);
  t.Join();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD})
    EXPECT_EQ(sigismember(&seen, sig), 1) << sig;
  // The creator's own mask is restored.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGUSR1), 0);
}

// An empty handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the sleep.
void IgnoreSignal(int) {}

TEST(ThreadTest, SleepResumesAfterInterruptions) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  // Signals are sent to this very thread, as one sent to the whole process could be taken by
  // another thread.
  pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // Five signals about 30 ms apart arrive at roughly 30 to 150 ms, well inside the 300 ms sleep.
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(milliseconds(30));
      if (!done) pthread_kill(sleeper, SIGUSR1);
    }
  });
  auto t0 = Clock::now();
  Common::Sleep(300);
  auto slept = Clock::now() - t0;
  done = true;
  interrupter.join();
  // Restored only after the interrupter was joined, because a later SIGUSR1 would meet the old
  // action, which may end the process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, milliseconds(300));
}

TEST(ThreadTest, CurrentThreadId) {
  EXPECT_TRUE(pthread_equal(Common::GetCurrentThreadId(), pthread_self()));
  pthread_t seen = 0;
  Thread t(
      [](void* argument) -> uint32_t {
        *static_cast<pthread_t*>(argument) = Common::GetCurrentThreadId();
        return 0;
      },
      &seen);
  // Read before the join, which resets the handle to zero.
  pthread_t handle = t.GetHandle();
  t.Join();
  EXPECT_TRUE(pthread_equal(seen, handle));
}

}  // namespace
