// The disk-change notifier: passes over the client list, suspension with the
// held notifications released in their order, translation of device events,
// and the reader thread over a control descriptor.
#include "linux/disk_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"

namespace linux_test {
namespace {

using LinuxEx::hook_message;

// Hands messages to a LinuxEx::DiskNotifier, directly through TranslateMessage or, in the last
// test, over a socket pair that the notifier's own thread reads. Each callback gets an array
// closed by a message of code 0, together with the context pointer given at registration, and
// appends what it got to a Seen. The tests then compare that record with an expected list, so both
// content and order count. Message builds inputs and expectations alike and sets the fields left
// out to 0.
hook_message Message(uint32_t code, uint32_t major = 0, uint32_t minor = 0, uint64_t value = 0) {
  hook_message m;
  m.code = code;
  m.major = major;
  m.minor = minor;
  m.value1 = value;
  return m;
}

// What the callbacks saw: a name and the messages of each call.
struct Seen {
  // In the last test Add runs on the reader thread while the test polls messages, so both take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<hook_message> messages;
  void Add(const std::string& name, const hook_message* array) {
    std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(name);
    // No length comes with the array: code 0 ends it, so a message to be recorded needs a nonzero
    // code. A call adds one name but as many messages as it carried, which lets a test tell one
    // call with two messages from two calls.
    for (; array->code != 0; ++array) messages.push_back(*array);
  }
};

// The context of ClientA and ClientB. The notifier gets its address, so it must outlive the
// deliveries; notifier has to be set where unregister_self is true.
struct Client {
  std::string name;
  Seen* seen;
  LinuxEx::DiskNotifier* notifier = nullptr;
  bool unregister_self = false;
};

// Unregisters from inside the callback, while the notifier is still passing over its clients.
// Unregistering goes by function address alone, which is why the second client is a function of
// its own and not ClientA with another context.
void ClientA(const hook_message* m, void* c) {
  auto* client = static_cast<Client*>(c);
  client->seen->Add(client->name, m);
  if (client->unregister_self) client->notifier->UnregisterBlkHookCallback(&ClientA);
}
void ClientB(const hook_message* m, void* c) {
  auto* client = static_cast<Client*>(c);
  client->seen->Add(client->name, m);
}

TEST(DiskNotifierTest, AClientUnregisteringItselfMidPassLeavesTheOthersCalled) {
  LinuxEx::DiskNotifier notifier;
  Seen seen;
  Client a{"a", &seen, &notifier, true};
  Client b{"b", &seen};
  notifier.RegisterBlkHookCallback(&ClientA, &a);
  notifier.RegisterBlkHookCallback(&ClientB, &b);
  EXPECT_TRUE(seen.calls.empty());  // nothing delivered yet
  notifier.TranslateMessage(Message(1));
  notifier.TranslateMessage(Message(2));
  // Message 1 reaches a, which removes itself, and still reaches b in the same pass; message 2
  // finds b alone.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"a", "b", "b"}));
}

TEST(DiskNotifierTest, HeldNotificationsAreReleasedInTheirOrder) {
  LinuxEx::DiskNotifier notifier;
  Seen seen;
  Client b{"b", &seen};
  notifier.RegisterBlkHookCallback(&ClientB, &b);
  notifier.TranslateMessage(Message(LinuxEx::kHookSuspend));
  notifier.TranslateMessage(Message(5, 8, 32));
  // Same code and device, differing only in value: the last one replaces the others, so value 3
  // alone comes out. The code 3 message for 8:0 is kept as an entry of its own.
  for (uint64_t v = 1; v <= 3; ++v) notifier.TranslateMessage(Message(3, 8, 16, v));
  notifier.TranslateMessage(Message(3, 8, 0));
  // Code 4 is not merged as code 3 is: both messages for 8:48 come out, values 1 and 2 in the
  // order they arrived.
  notifier.TranslateMessage(Message(4, 8, 48, 1));
  notifier.TranslateMessage(Message(4, 8, 48, 2));
  notifier.TranslateMessage(Message(4, 8, 1));
  // Code 1 is merged as well, leaving value 2.
  notifier.TranslateMessage(Message(1, 0, 0, 1));
  notifier.TranslateMessage(Message(1, 0, 0, 2));
  notifier.TranslateMessage(Message(2));
  notifier.TranslateMessage(Message(6));  // not held: lost
  EXPECT_TRUE(seen.messages.empty());
  notifier.TranslateMessage(Message(LinuxEx::kHookResume));
  // Eleven messages are held and eight released, grouped by code as 2, 1, 4, 3, 5 whatever their
  // arrival. Within a code the devices are sorted: 8:1 goes before 8:48 and 8:0 before 8:16,
  // though each arrived later.
  const std::vector<hook_message> expected = {
      Message(2),           Message(1, 0, 0, 2), Message(4, 8, 1),     Message(4, 8, 48, 1),
      Message(4, 8, 48, 2), Message(3, 8, 0),    Message(3, 8, 16, 3), Message(5, 8, 32)};
  EXPECT_EQ(seen.messages, expected);
  EXPECT_EQ(seen.calls.size(), expected.size());  // one message a call
}

TEST(DiskNotifierTest, NestedSuspensionsAndAResumeWithoutSuspension) {
  LinuxEx::DiskNotifier notifier;
  Seen seen;
  Client b{"b", &seen};
  notifier.RegisterBlkHookCallback(&ClientB, &b);
  notifier.TranslateMessage(Message(LinuxEx::kHookSuspend));
  notifier.TranslateMessage(Message(LinuxEx::kHookSuspend));
  // Two suspensions are open, so the first resume leaves one and this message stays held; the
  // second resume lets it out.
  notifier.TranslateMessage(Message(3, 8, 0));
  notifier.TranslateMessage(Message(LinuxEx::kHookResume));
  EXPECT_TRUE(seen.messages.empty());
  notifier.TranslateMessage(Message(LinuxEx::kHookResume));
  EXPECT_EQ(seen.messages, std::vector<hook_message>{Message(3, 8, 0)});
  // A resume at count 0 is ignored: later notifications still go at once.
  notifier.TranslateMessage(Message(LinuxEx::kHookResume));
  notifier.TranslateMessage(Message(6));
  // Code 6 is lost during a suspension, so a count of 2 shows that none was in force.
  EXPECT_EQ(seen.messages.size(), 2u);
}

TEST(DiskNotifierTest, DeviceEventsBecomeHookMessages) {
  const struct {
    LinuxEx::UeventRecord record;
    bool made;
    uint32_t code;
  } cases[] = {
      {{"add", "/devices/x/sdz", "disk", "8", "0", "block"}, true, 256},
      {{"remove", "/devices/x/sdz", nullptr, "8", "0", "block"}, true, 257},
      {{"change", "/devices/x/sdz1", "partition", "8", "1", "block"}, true, 261},
      {{"add", "/devices/x/sdz1", "partition", "8", "1", "block"}, true, 259},
      {{"add", "/devices/x/sr0", "disk", "11", "0", "cdrom"}, true, 256},
      {{"move", "/devices/x/sdz", "disk", "8", "0", "block"}, false, 0},
      {{"add", "/devices/x/eth0", nullptr, "1", "2", "net"}, false, 0},
      {{"add", "/devices/x/sdz", "disk", nullptr, "0", "block"}, false, 0},
  };
  for (const auto& c : cases) {
    hook_message message;
    EXPECT_EQ(LinuxEx::UeventToHookMessage(c.record, message), c.made) << c.record.action;
    if (c.made) {
      // Reached only for rows that make a message: the last row has a null major, which atoi must
      // not be given.
      EXPECT_EQ(message, Message(c.code, atoi(c.record.major), atoi(c.record.minor)));
    }
  }
}

void KernelCallback(const hook_message* m, void* c) {
  static_cast<Seen*>(c)->Add("kernel", m);
}

TEST(DiskNotifierTest, ReaderDeliversControlMessagesAndStopsPromptly) {
  int pair[2];
  // SOCK_SEQPACKET keeps the bounds of each write. On a byte stream the 5 short bytes would run
  // into the next message and shift everything after them.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  LinuxEx::UeventMonitor monitor("/nonexistent/mdstat");
  LinuxEx::NotifierSetup setup;
  // Atomic because the reader thread asks for it through control_fd while the test changes it; -1
  // stands for no open device.
  std::atomic<int> control{-1};
  setup.control_fd = [&control] { return control.load(); };
  setup.monitor = &monitor;
  LinuxEx::DiskNotifier notifier(setup);
  Seen seen;
  ASSERT_TRUE(notifier.RegisterKernCallBack(&KernelCallback, &seen));
  // Lets the reader meet -1 first, so the test also covers a control device that turns up later.
  Common::Sleep(50);
  control = pair[0];
  hook_message sent = Message(42, 8, 16, 0x1122334455667788ull);
  sent.value2 = 7;
  sent.last = 9;
  unsigned char bytes[LinuxEx::kHookMessageSize];
  LinuxEx::EncodeHookMessage(sent, bytes);
  ASSERT_EQ(write(pair[1], bytes, sizeof(bytes)), 32);
  ASSERT_EQ(write(pair[1], bytes, 5), 5);  // a short message is passed over
  // A stopper's wake-all left in a FIFO is read back by a later reader and
  // dropped there.
  unsigned char wake[LinuxEx::kHookMessageSize];
  LinuxEx::EncodeHookMessage(Message(LinuxEx::kHookAwakeAll), wake);
  ASSERT_EQ(write(pair[1], wake, sizeof(wake)), 32);
  // The same message again, after the short one and the wake-all: its arrival shows that the
  // reader dropped those two and went on reading.
  ASSERT_EQ(write(pair[1], bytes, sizeof(bytes)), 32);
  const int64_t deadline = Common::MonotonicMs() + 5000;
  for (;;) {
    {
      // The lock ends with the inner block, before the sleep; held across it, it would keep the
      // reader waiting in Add.
      std::lock_guard<std::mutex> hold(seen.mutex);
      if (seen.messages.size() >= 2 || Common::MonotonicMs() > deadline) break;
    }
    Common::Sleep(10);
  }
  // Time for a wrongly delivered extra message to arrive and spoil the comparison.
  Common::Sleep(50);
  EXPECT_EQ(seen.messages, (std::vector<hook_message>{sent, sent}));

  // Stopped while no control device is open: within about one 200 ms wait.
  control = -1;
  Common::Sleep(50);
  const int64_t start = Common::MonotonicMs();
  notifier.Uninitialize(&KernelCallback);
  EXPECT_LT(Common::MonotonicMs() - start, 400);
  EXPECT_EQ(notifier.ReaderState(), 1);
  EXPECT_FALSE(notifier.ReaderRunning());
  // Closed after the reader has stopped, so it cannot read from a descriptor number that has since
  // been reused.
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace linux_test
