// Cancels taken from signals: a cancel that was taken back (as between runs)
// can be asked for again and is seen again; a shield keeps any cut away.
#include "tool/cancellation.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

bool SeenWithin(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Tool::CancelRequested() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Tool::CancelRequested();
}

TEST(Cancellation, ASecondCancelAfterResetIsSeen) {
  Tool::InstallCancelSignals();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Tool::ResetCancel();
    ASSERT_FALSE(Tool::CancelRequested());
    kill(getpid(), SIGINT);
    EXPECT_TRUE(SeenWithin(std::chrono::seconds(10)));
  }
  Tool::ResetCancel();
}

// A shield raised before the last look at the cancel: a cancel that comes
// at any moment around it is either seen by that look or cuts nothing.
TEST(Cancellation, ShieldRaisedBeforeTheLookLeavesNoWindow) {
  Tool::InstallCancelSignals();
  // The hook outlives the test: what it counts lives as long.
  static std::atomic<int> cut{0};
  Tool::OnCancel([] { ++cut; });
  for (int round = 0; round < 50; ++round) {
    Tool::ResetCancel();
    const int before = cut.load();
    std::thread signal([] { kill(getpid(), SIGINT); });
    bool seen = false;
    {
      Tool::CommitShield shield;
      seen = Tool::CancelRequested();
      // Cut after the look: the shield was up, so nothing may be cut now.
      if (!seen) {
        ASSERT_TRUE(SeenWithin(std::chrono::seconds(10)));
        EXPECT_EQ(cut.load(), before) << "a cancel cut requests behind a raised shield";
      }
    }
    signal.join();
    SeenWithin(std::chrono::seconds(10));
  }
  Tool::ResetCancel();
}

// A cut asked for by a thread that waits after a cancel runs the hooks as
// the signal's own cut does, and cuts nothing behind a raised shield.
TEST(Cancellation, CutOnRequestRunsTheHooksUnlessShielded) {
  // The hook outlives the test: what it counts lives as long.
  static std::atomic<int> cut{0};
  Tool::OnCancel([] { ++cut; });
  const int before = cut.load();
  Tool::CutRequestsInFlight();
  EXPECT_EQ(cut.load(), before + 1);
  {
    Tool::CommitShield shield;
    Tool::CutRequestsInFlight();
  }
  EXPECT_EQ(cut.load(), before + 1);
}

}  // namespace
