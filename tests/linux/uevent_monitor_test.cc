// The kernel device event monitor: which received messages become event
// records, the batch limits, and real events of loop devices attached and
// detached with losetup.
#include "linux/uevent_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "linux_test_support.h"

namespace linux_test {
namespace {

// Puts `message` where the batch receives and adds it.
void Receive(LinuxEx::UeventBatch& batch, const std::string& message, uint32_t port = 0) {
  // A message longer than the space left is cut to fit, so the copy stays inside the batch's
  // buffer.
  const size_t length = std::min(message.size(), batch.SpaceSize());
  memcpy(batch.Space(), message.data(), length);
  batch.Add(length, port);
}

// Builds a message as the action@path header and then the fields, with a NUL between parts. With
// `devtype` false it ends in the NUL after MINOR=3; otherwise it ends without one.
std::string KernelMessage(const std::string& action, const std::string& name, bool devtype = true) {
  std::string m = action + "@/devices/virtual/block/" + name;
  m += '\0';
  for (std::string field :
       {"ACTION=" + action, "DEVPATH=/devices/virtual/block/" + name,
        std::string("SUBSYSTEM=block"), std::string("MAJOR=7"), std::string("MINOR=3")}) {
    m += field;
    m += '\0';
  }
  if (devtype) m += "DEVTYPE=disk";  // the last field, without its NUL
  return m;
}

TEST(UeventBatchTest, OnlyKernelMessagesBecomeRecords) {
  auto batch = std::make_unique<LinuxEx::UeventBatch>();
  // Sent with port 0, like the accepted messages below, so the prefix alone has to get it refused.
  Receive(*batch, "udev-" + KernelMessage("add", "loop3"));
  Receive(*batch, KernelMessage("add", "loop3"), 4321);  // from another process
  Receive(*batch, "abcd");
  // The explicit length keeps the embedded NULs: 9 + 1 + 10 + 1 + 15, plus the closing NUL, is 37.
  // The "remove" in the header does not stand in for an ACTION field.
  Receive(*batch, std::string("remove@/x\0DEVPATH=/x\0SUBSYSTEM=block", 37));  // no action
  EXPECT_EQ(batch->Count(), 0u);
  Receive(*batch, KernelMessage("add", "loop3"));
  Receive(*batch, KernelMessage("remove", "loop4", false));
  ASSERT_EQ(batch->Count(), 2u);
  const LinuxEx::UeventRecord* records = batch->Records();
  EXPECT_STREQ(records[0].action, "add");
  EXPECT_STREQ(records[0].devpath, "/devices/virtual/block/loop3");
  EXPECT_STREQ(records[0].devtype, "disk");  // NUL-ended in the buffer
  EXPECT_STREQ(records[0].major, "7");
  EXPECT_STREQ(records[0].subsystem, "block");
  EXPECT_STREQ(records[1].action, "remove");
  EXPECT_EQ(records[1].devtype, nullptr);
  EXPECT_EQ(records[2].action, nullptr);  // the end record
}

TEST(UeventBatchTest, BatchHoldsAtMost64RecordsAndKeepsRoomForAMessage) {
  auto batch = std::make_unique<LinuxEx::UeventBatch>();
  size_t taken = 0;
  // These messages are about 125 bytes, so 64 take some 8 KB and the record limit is reached long
  // before the buffer fills.
  while (batch->HasRoom()) {
    Receive(*batch, KernelMessage("add", "loop" + std::to_string(taken)));
    ++taken;
  }
  EXPECT_EQ(taken, 64u);
  batch->Clear();
  const std::string large(8000, 'x');
  taken = 0;
  // Each message is 10 + 1 + 8000 = 8011 bytes. Three leave 8735 bytes free, enough for another;
  // four leave 724, below 4096, and the loop ends.
  while (batch->HasRoom()) {
    Receive(*batch, "ACTION=add" + std::string(1, '\0') + large);
    ++taken;
  }
  EXPECT_EQ(taken, 4u);  // 32768 bytes, with 4096 free before each receive
}

// Filled by OnEvents while the test waits; `mutex` guards both vectors.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<size_t> batches;
  std::vector<std::string> loop_events;  // "action name" of loop devices
};

void OnEvents(const LinuxEx::UeventRecord* records, void* context) {
  auto* events = static_cast<Events*>(context);
  std::lock_guard<std::mutex> hold(events->mutex);
  size_t count = 0;
  // The record with a null action ends the array. Records skipped below still count towards the
  // batch size.
  for (; records[count].action != nullptr; ++count) {
    const char* path = records[count].devpath;
    if (path == nullptr || records[count].subsystem == nullptr) continue;
    const char* name = strrchr(path, '/');
    // Comparing with the slash means the last path component must begin with "loop".
    if (strcmp(records[count].subsystem, "block") == 0 && name && strncmp(name, "/loop", 5) == 0)
      events->loop_events.push_back(std::string(records[count].action) + " " + (name + 1));
  }
  events->batches.push_back(count);
  events->changed.notify_all();
}

// Returns the output without trailing newlines. A failed command gives an empty string, just like
// one that prints nothing.
std::string Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out = ReadStream(pipe);
  if (pclose(pipe) != 0) return std::string();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(UeventMonitorTest, LoopDevicesAttachedAndDetached) {
  TempDir dir;
  LinuxEx::UeventMonitor monitor(dir / "no-mdstat");
  Events events;
  // Registered before the first losetup run, so that the attach events are not missed.
  if (!monitor.Register(&OnEvents, &events)) GTEST_SKIP() << "no kernel event netlink socket here";
  std::vector<std::string> files;
  std::vector<std::string> loops;
  for (int i = 0; i < 24; ++i) {
    files.push_back(dir / ("image" + std::to_string(i)));
    WriteFile(files.back(), std::string(64 << 10, '\0'));
    const std::string loop = Shell("losetup -f --show " + files.back() + " 2>/dev/null");
    // The first failed attach ends the loop, and the test goes on with the devices it already has.
    if (loop.empty()) break;
    loops.push_back(loop.substr(loop.rfind('/') + 1));
  }
  // Detached before any later skip or failure can end the test, so no loop device stays attached.
  for (const std::string& loop : loops) Shell("losetup -d /dev/" + loop);
  if (loops.empty()) GTEST_SKIP() << "no loop device can be attached here";

  std::unique_lock<std::mutex> hold(events.mutex);
  auto all_seen = [&] {
    for (const std::string& loop : loops) {
      bool seen = false;
      // One event of any action is enough for a device.
      for (const std::string& e : events.loop_events) seen = seen || e.ends_with(" " + loop);
      if (!seen) return false;
    }
    return true;
  };
  if (!events.changed.wait_for(hold, std::chrono::seconds(5), all_seen)) {
    // No batch at all means events do not arrive here and the test is skipped; some batches with a
    // device missing is a failure.
    if (events.batches.empty()) {
      hold.unlock();
      GTEST_SKIP() << "kernel device events do not reach this network namespace";
    }
    ADD_FAILURE() << "not every loop device was reported";
  }
  size_t total = 0;
  for (size_t count : events.batches) {
    total += count;
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, 64u);
  }
  RecordProperty("events", std::to_string(total));
  RecordProperty("batches", std::to_string(events.batches.size()));
  // OnEvents locks the same mutex, so keeping it during Shutdown would block a callback still
  // running.
  hold.unlock();
  monitor.Shutdown();
  EXPECT_EQ(monitor.State(), 3);
  // Once shut down, the monitor refuses a new registration.
  EXPECT_FALSE(monitor.Register(&OnEvents, &events));
}

}  // namespace
}  // namespace linux_test
