// ov_disks watch over this machine: a loop device attached and detached is
// seen coming and going, devices attached for a moment are told both ways
// or not at all, and three detached back to back are each reported as a
// removal within a bound. The bound measures how fast the support
// hands on events, so these cases run alone: other tests attaching and
// detaching loop devices at the same time queue their own events first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "device_test_support.h"
#include "linux_test_support.h"
#include "ov_disks_output.h"
#include "support/eventually.h"

namespace {

using device_test::LoopDevice;
using ov_disks_output::OvDisks;
using ov_disks_output::Value;

class OvDisksWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the disk support's start-up needs root here";
  }
  linux_test::TempDir dir{"ov_disks_watch"};
};

// A loop device attached and detached again, as a disk plugged in and pulled
// out: the kernel sends only changes for it (its node stays, its size goes to
// 0), and the watch sees it come into the lists and go from them.
TEST_F(OvDisksWatchTest, WatchPrintsTheAddAndRemoveOfALoopDevice) {
  const std::string out_path = dir / "watch.out";
  FILE* watch = popen((OvDisks() + " watch 8 > " + out_path + " 2>&1").c_str(), "w");
  ASSERT_NE(watch, nullptr);
  for (int i = 0; i < 100 && linux_test::ReadFile(out_path).find("watching=") == std::string::npos;
       ++i)
    usleep(50000);
  usleep(300000);
  std::string minor;
  {
    LoopDevice loop(dir / "backing", 1 << 20, 512, false);
    if (!loop.Ok()) {
      pclose(watch);
      GTEST_SKIP() << loop.WhyNot();
    }
    minor = std::to_string(loop.Minor());
    usleep(2000000);
  }
  usleep(2000000);
  EXPECT_EQ(pclose(watch), 0);
  const std::string out = linux_test::ReadFile(out_path);
  // What happened to our device, in order (another run may take the same
  // loop device after us and add its own events at the end).
  std::vector<std::string> changes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (Value(line, "major") == "7" && Value(line, "minor") == minor)
      changes.push_back(Value(line, "change"));
  if (changes.empty() && out.find("event=") == std::string::npos)
    GTEST_SKIP() << "no kernel device events reach this container";
  const auto added = std::find(changes.begin(), changes.end(), "added");
  ASSERT_NE(added, changes.end()) << out;
  EXPECT_NE(std::find(added, changes.end(), "removed"), changes.end()) << out;
  // Its arrival and its removal come as a volume's (code 2), as for a
  // volume added and removed.
  std::istringstream again(out);
  for (std::string line; std::getline(again, line);)
    if (Value(line, "major") == "7" && Value(line, "minor") == minor &&
        Value(line, "change") != "changed") {
      EXPECT_EQ(Value(line, "code"), "2") << line;
    }
}

// Loop devices attached and detached one after the other, some for less
// than a batch of kernel events takes to gather (250 ms), some for longer,
// under the watch (each apart from the next, which may reuse its number).
// Whatever the timing, what a client hears of a device stays true to the
// lists: an arrival (code 2) when the device came into them, a removal
// (code 2) when it left them, only after its arrival, and a change (code 5)
// only while it stays; a loop device is never told as a disk that changed
// (code 3). A device that came and went is told both or neither.
TEST_F(OvDisksWatchTest, ShortLivedDevicesAreToldBothWaysOrNotAtAll) {
  const std::string out_path = dir / "watch.out";
  FILE* watch = popen((OvDisks() + " watch 9 > " + out_path + " 2>&1").c_str(), "w");
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(TestSupport::Eventually(
      [&] { return linux_test::ReadFile(out_path).find("watching=") != std::string::npos; }));
  std::set<std::string> minors;
  int round = 0;
  for (const int lifetime_ms : {0, 0, 30, 100, 200, 400, 1000}) {
    {
      LoopDevice loop(dir / ("short" + std::to_string(round++)), 1 << 20, 512, false);
      if (!loop.Ok()) {
        pclose(watch);
        GTEST_SKIP() << loop.WhyNot();
      }
      minors.insert(std::to_string(loop.Minor()));
      usleep(static_cast<useconds_t>(lifetime_ms) * 1000);
    }
    // Apart from the next, which may take the same loop device.
    usleep(400000);
  }
  EXPECT_EQ(pclose(watch), 0);
  const std::string out = linux_test::ReadFile(out_path);
  if (out.find("event=") == std::string::npos)
    GTEST_SKIP() << "no kernel device events reach this container";
  for (const std::string& minor : minors) {
    SCOPED_TRACE("loop minor " + minor);
    bool listed = false;
    int arrivals = 0, removals = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (Value(line, "major") != "7" || Value(line, "minor") != minor) continue;
      const std::string code = Value(line, "code");
      const std::string change = Value(line, "change");
      if (code == "2") {
        EXPECT_EQ(change, listed ? "removed" : "added") << line << "\n" << out;
        (listed ? removals : arrivals) += 1;
        listed = !listed;
      } else {
        EXPECT_EQ(code, "5") << line << "\n" << out;
        EXPECT_TRUE(listed) << line << "\n" << out;
      }
    }
    // Another program may have taken the device after us and kept it.
    const std::string size = linux_test::ReadFile("/sys/block/loop" + minor + "/size");
    if (size.empty() || std::stoll(size) == 0) {
      EXPECT_EQ(arrivals, removals) << out;
    }
  }
}

// Three loop devices detached back to back, while the watch runs: each is
// reported as a removal (code 2, the volumes changed: a loop device is a
// volume here), promptly. The bound is generous for a loaded machine; the
// fault it guards against took 1.7 to 3.7 s there, under the code of a disk
// that changed.
TEST_F(OvDisksWatchTest, WatchReportsLoopsDetachedTogetherEachAsARemoval) {
  constexpr int64_t kBoundMs = 1500;
  std::vector<std::unique_ptr<LoopDevice>> loops;
  for (int i = 0; i < 3; ++i) {
    loops.push_back(
        std::make_unique<LoopDevice>(dir / ("detach" + std::to_string(i)), 1 << 20, 512, false));
    if (!loops.back()->Ok()) GTEST_SKIP() << loops.back()->WhyNot();
  }
  const std::string out_path = dir / "watch.out";
  FILE* watch = popen((OvDisks() + " watch 6 > " + out_path + " 2>&1").c_str(), "w");
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(TestSupport::Eventually(
      [&] { return linux_test::ReadFile(out_path).find("watching=") != std::string::npos; }));
  std::map<std::string, int64_t> detached_at;  // minor -> monotonic ms after the detach
  const int64_t first_detach = Common::MonotonicMs();
  for (auto& loop : loops) {
    const std::string minor = std::to_string(loop->Minor());
    loop.reset();
    detached_at[minor] = Common::MonotonicMs();
  }
  EXPECT_EQ(pclose(watch), 0);
  const std::string out = linux_test::ReadFile(out_path);
  if (out.find("event=") == std::string::npos)
    GTEST_SKIP() << "no kernel device events reach this container";
  // The first event of each device since the detaching began.
  for (const auto& [minor, at] : detached_at) {
    SCOPED_TRACE("loop minor " + minor);
    std::string first;
    std::istringstream lines(out);
    for (std::string line; first.empty() && std::getline(lines, line);)
      if (Value(line, "major") == "7" && Value(line, "minor") == minor &&
          std::stoll("0" + Value(line, "at_ms")) >= first_detach)
        first = line;
    ASSERT_FALSE(first.empty()) << out;
    EXPECT_EQ(Value(first, "code"), "2") << out;
    EXPECT_EQ(Value(first, "change"), "removed") << out;
    EXPECT_LT(std::stoll(Value(first, "at_ms")) - at, kBoundMs) << out;
  }
}

// A reader that goes (`ov_disks watch | head -1`) stops the watch by
// SIGPIPE at the first event it would tell after, as the README says: not
// at the end of its time with a failure over lines it could not write (the
// events are told from the notifier's thread, where signals are blocked).
TEST_F(OvDisksWatchTest, ReaderThatGoesStopsTheWatchBySigpipe) {
  const std::string status_path = dir / "status", err_path = dir / "err";
  const int64_t started = Common::MonotonicMs();
  FILE* watch = popen(("{ " + OvDisks() + " watch 20 2>'" + err_path + "'; echo $? > '" +
                       status_path + "'; } | head -1 > /dev/null")
                          .c_str(),
                      "w");
  ASSERT_NE(watch, nullptr);
  usleep(1500000);
  // Devices come and go until the watch has ended (or its time is nearly
  // up): each is an event it would tell.
  for (int i = 0; i < 24 && linux_test::ReadFile(status_path).empty(); ++i) {
    LoopDevice loop(dir / ("gone" + std::to_string(i)), 1 << 20, 512, false);
    if (!loop.Ok()) {
      pclose(watch);
      GTEST_SKIP() << loop.WhyNot();
    }
    usleep(300000);
  }
  pclose(watch);
  const std::string status = linux_test::ReadFile(status_path);
  if (status == "0\n") GTEST_SKIP() << "no kernel device events reach this container";
  EXPECT_EQ(status, std::to_string(128 + SIGPIPE) + "\n") << linux_test::ReadFile(err_path);
  EXPECT_EQ(linux_test::ReadFile(err_path), "");
  EXPECT_LT(Common::MonotonicMs() - started, 18000);
}

}  // namespace
