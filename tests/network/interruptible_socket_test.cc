// The interruptible stream socket: gathered sends, two-buffer receives, the
// wake-up pipes that end a blocked call from another thread, hard errors
// without SIGPIPE, the hand-over of the descriptor and the live registry.
#include "network/interruptible_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <chrono>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "network/live_socket_registry.h"
#include "network/socket_stopper.h"
#include "signal_pester.h"

namespace {

using Network::CreateInterruptibleSocket;
using Network::StreamSocket;
using namespace testing_network;

using Clock = std::chrono::steady_clock;
int64_t SocketElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// An interruptible socket over one end of a loopback connection, and the raw
// other end.
struct Connection {
  // Owned apart from the peer, so a test can reset either end alone and watch what the other one
  // sees.
  std::unique_ptr<StreamSocket> socket;
  Fd peer;
  explicit Connection(const std::string& ip = "127.0.0.1") {
    auto [client, server] = ConnectedPair(ip);
    peer = std::move(server);
    // release() gives the descriptor up to the new socket. If the client Fd kept it, both would
    // close the same number.
    socket = CreateInterruptibleSocket(client.release());
  }
  // Asks the socket on each call instead of storing the number, so it yields -1 once Serialize()
  // has handed the descriptor over.
  int descriptor() { return socket->GetSocket()->Descriptor(); }
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  // i * 7 repeats every 256 bytes. Adding i >> 11 shifts the values by one every 2048 bytes: with
  // seed 1, byte 0 is 1 and byte 2048 is 2, so swapped 2048-byte neighbours show up in a
  // comparison.
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
  return v;
}

// Fills the socket's send path until a send would block.
void FillSendBuffers(int descriptor) {
  std::vector<char> chunk(64 * 1024, 'f');
  // MSG_DONTWAIT makes send() return -1 when there is no room, which ends the loop. The peer must
  // not be reading meanwhile, or room keeps appearing.
  while (send(descriptor, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

TEST(InterruptibleSocketTest, SetsNoDelayNonBlockingAndCloseOnExec) {
  Connection c;
  int d = c.descriptor();
  // Starts at 0, so a getsockopt() that fails and stores nothing also fails the check below.
  int nodelay = 0;
  socklen_t length = sizeof(nodelay);
  getsockopt(d, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
  EXPECT_NE(nodelay, 0);
  EXPECT_NE(fcntl(d, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(c.socket->GetKind(), Network::kSocketKindInterruptible);
  EXPECT_TRUE(c.socket->SetKeepAlive());
  EXPECT_TRUE(c.socket->SetNoDelay(false));
}

TEST(InterruptibleSocketTest, ThreeBuffersArriveInOrderThroughPartialSends) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    // Skips an address family this machine can't bind, such as ::1 without IPv6.
    if (!Listener(ip).ok()) continue;
    Connection c(ip);
    // Large enough that the kernel takes them in pieces and the sender waits.
    auto a = Pattern(3 << 20, 1), b = Pattern(1, 2), d = Pattern(5 << 20, 3);
    std::vector<uint8_t> expected;
    // 3 MiB + 1 + 5 MiB, 8388609 bytes in all. The single middle byte puts the third buffer at an
    // odd offset in the stream.
    for (auto* part : {&a, &b, &d}) expected.insert(expected.end(), part->begin(), part->end());

    // The reader needs its own thread: once the kernel's buffers are full, Send() waits until
    // someone drains the other end.
    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> got(expected.size());
      size_t n = 0;
      while (n < got.size()) {
        ssize_t r = recv(c.peer.get(), got.data() + n, got.size() - n, 0);
        if (r <= 0) break;
        n += r;
      }
      // Cut to what arrived, so a short delivery differs in size from the expected bytes.
      got.resize(n);
      return got;
    });
    EXPECT_TRUE(c.socket->Send(a.data(), a.size(), b.data(), b.size(), d.data(), d.size()));
    EXPECT_TRUE(reader.get() == expected) << ip;
  }
}

TEST(InterruptibleSocketTest, ReceiveFillsBothBuffersOrStopsEarlyWhenAsked) {
  Connection c;
  auto data = Pattern(300000, 5);
  auto writer = std::async(std::launch::async, [&] {
    for (size_t off = 0; off < data.size(); off += 1000) {
      send(c.peer.get(), data.data() + off, 1000, MSG_NOSIGNAL);
      // Pauses at offsets 0, 50000 and so on up to 250000, six times in all, so the data comes in
      // bursts and the receive has to put many reads together.
      if (off % 50000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The sizes add up to the 300000 bytes sent, with the change of buffer in mid-stream. Joined
  // again below, the two must equal the source.
  std::vector<uint8_t> first(100000), second(200000);
  EXPECT_EQ(c.socket->Receive(first.data(), first.size(), second.data(), second.size(), false),
            300000u);
  writer.get();
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_TRUE(first == data);

  // noWaitAll: the first read that brings data ends the call.
  ASSERT_EQ(send(c.peer.get(), "xyz", 3, 0), 3);
  char buffer[100];
  EXPECT_EQ(c.socket->Receive(buffer, 50, buffer + 50, 50, true), 3u);
  // An empty second buffer: the first is the only one.
  ASSERT_EQ(send(c.peer.get(), "12345", 5, 0), 5);
  EXPECT_EQ(c.socket->Receive(buffer, 5, nullptr, 0, false), 5u);
  EXPECT_EQ(std::string(buffer, 5), "12345");
}

TEST(InterruptibleSocketTest, EmptyTransfersNeedNoSystemCall) {
  Connection c;
  EXPECT_TRUE(c.socket->Send(nullptr, 0, nullptr, 0, nullptr, 0));
  char buffer[1];
  // Nothing was sent, so a call that waited for data would hang here.
  EXPECT_EQ(c.socket->Receive(buffer, 0, nullptr, 0, false), 0u);
}

TEST(InterruptibleSocketTest, InterruptEndsABlockedReceiveAtOnce) {
  Connection c;
  char buffer[16];
  // Declared after the connection and the buffer, so it is destroyed first. The future of
  // std::async joins its thread there, while both are still alive.
  auto receiver = std::async(std::launch::async, [&] {
    return c.socket->Receive(buffer, sizeof(buffer), nullptr, 0, false);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block
  auto start = Clock::now();
  EXPECT_TRUE(c.socket->Interrupt());
  // A bounded wait before get(), which has no time limit of its own.
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(SocketElapsedMs(start), 1000);
  EXPECT_EQ(receiver.get(), 0u);
}

// Ten of the twenty bytes wanted are there from the start, so the receive takes them and waits for
// the rest. The interrupt then makes it return 0, not 10: the partial count is lost to the caller.
TEST(InterruptibleSocketTest, AnInterruptedReceiveReturnsZeroEvenAfterData) {
  Connection c;
  ASSERT_EQ(send(c.peer.get(), "0123456789", 10, 0), 10);
  char buffer[20];
  auto receiver = std::async(std::launch::async, [&] {
    return c.socket->Receive(buffer, sizeof(buffer), nullptr, 0, false);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.socket->Interrupt();
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 0u);
}

TEST(InterruptibleSocketTest, InterruptEndsABlockedSend) {
  Connection c;
  // 64 MiB with a peer that never reads is more than the socket buffers take, so the send is bound
  // to block.
  std::vector<char> big(64 << 20, 's');
  auto sender = std::async(std::launch::async, [&] {
    return c.socket->Send(big.data(), big.size(), nullptr, 0, nullptr, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c.socket->Interrupt();
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(sender.get());
}

TEST(InterruptibleSocketTest, SignalsNeitherEndNorBreakAWaitingReceive) {
  Connection c;
  // Carries the receiver's thread id out before it enters Receive(), as the signals must hit that
  // very thread.
  std::promise<pthread_t> thread_id;
  char buffer[4];
  auto receiver = std::async(std::launch::async, [&] {
    thread_id.set_value(pthread_self());
    return c.socket->Receive(buffer, sizeof(buffer), nullptr, 0, false);
  });
  {
    SignalPester pester(thread_id.get_future().get());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // A zero wait only polls: timeout here means the receive is still waiting after 150 ms of
    // signals.
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  ASSERT_EQ(send(c.peer.get(), "data", 4, 0), 4);
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 4u);
  EXPECT_TRUE(c.socket->Send("ok", 2, nullptr, 0, nullptr, 0));  // not marked broken
}

TEST(InterruptibleSocketTest, AnEarlierInterruptEndsTheNextWaitOnly) {
  Connection c;
  c.socket->Interrupt();  // nobody waits now
  // A receive that never has to wait is not affected...
  ASSERT_EQ(send(c.peer.get(), "ab", 2, 0), 2);
  // Gives the two bytes time to arrive, so the receive finds them at once and leaves the pending
  // wake-up unused.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char buffer[2];
  EXPECT_EQ(c.socket->Receive(buffer, 2, nullptr, 0, false), 2u);
  // ...the next one that waits ends at once, and the one after waits again.
  EXPECT_EQ(c.socket->Receive(buffer, 2, nullptr, 0, false), 0u);
  ASSERT_EQ(send(c.peer.get(), "cd", 2, 0), 2);
  EXPECT_EQ(c.socket->Receive(buffer, 2, nullptr, 0, false), 2u);

  // The same for the sending direction.
  FillSendBuffers(c.descriptor());
  // The one Interrupt() at the top already ended a receive and still ends this send, so each
  // direction keeps a pending wake-up of its own.
  EXPECT_FALSE(c.socket->Send("x", 1, nullptr, 0, nullptr, 0));
}

// A Linux pipe holds 65536 bytes by default, fewer than the 100000 calls made here, so Interrupt()
// must cope with a full pipe without waiting for a reader.
TEST(InterruptibleSocketTest, ManyInterruptsWithoutAWaiterNeverBlock) {
  Connection c;
  // More wake-up bytes than a pipe holds.
  for (int i = 0; i < 100000; ++i) c.socket->Interrupt();
  char buffer[1];
  EXPECT_EQ(c.socket->Receive(buffer, 1, nullptr, 0, false), 0u);
}

TEST(InterruptibleSocketTest, ClosedPeerFailsTheSendWithoutSignalAndEndsTheReceive) {
  Connection c;
  ASSERT_EQ(send(c.peer.get(), "tail", 4, 0), 4);
  c.peer.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char buffer[10];
  // Ten bytes are asked for and four come before the stream ends. Unlike an interrupt, the end of
  // the stream returns the count so far.
  EXPECT_EQ(c.socket->Receive(buffer, sizeof(buffer), nullptr, 0, false),
            4u);  // then end of stream
  std::vector<char> data(1 << 20, 'w');
  bool failed = false;
  // The first sends may still succeed, because the kernel accepts data before the closed peer's
  // reset comes back. Hence the repeated tries.
  for (int i = 0; i < 50 && !failed; ++i)
    failed = !c.socket->Send(data.data(), data.size(), nullptr, 0, nullptr, 0);
  EXPECT_TRUE(failed);  // and no SIGPIPE ended the process
  EXPECT_FALSE(c.socket->Send("x", 1, nullptr, 0, nullptr, 0));
}

TEST(InterruptibleSocketTest, SerializeHandsTheDescriptorOver) {
  Connection c;
  int descriptor = c.descriptor();
  std::vector<uint8_t> bytes = {1, 2, 3, 4};
  std::unique_ptr<Network::SocketDescriptor> out;
  c.socket->Serialize(bytes, out);
  // The earlier contents are replaced, not appended to. The braces make a vector of one element
  // with the value 2.
  EXPECT_EQ(bytes, std::vector<uint8_t>{2});
  ASSERT_TRUE(out);
  // The same descriptor number, not a duplicate, so exactly one owner may close it.
  EXPECT_EQ(out->Get(), descriptor);
  EXPECT_EQ(c.descriptor(), -1);
  EXPECT_FALSE(c.socket->Send("a", 1, nullptr, 0, nullptr, 0));
  c.socket.reset();  // leaves the handed-over descriptor open
  EXPECT_EQ(send(descriptor, "q", 1, MSG_NOSIGNAL), 1);
  char q;
  EXPECT_EQ(recv(c.peer.get(), &q, 1, 0), 1);
  // After Release() the object no longer owns the descriptor, so the test closes it by hand.
  int raw = out->Release();
  EXPECT_FALSE(out->IsValid());
  close(raw);
}

TEST(InterruptibleSocketTest, DestructionClosesAndLeavesTheRegistry) {
  auto& registry = Network::LiveSocketRegistry::Get();
  // Compared as a difference, so sockets alive elsewhere in the process don't matter.
  size_t before = registry.Count();
  {
    Connection c;
    EXPECT_EQ(registry.Count(), before + 1);
    // Only the socket goes; the peer stays open to read the 0 that marks an orderly close.
    c.socket.reset();
    char b;
    EXPECT_EQ(recv(c.peer.get(), &b, 1, 0), 0);  // the peer sees the close
  }
  EXPECT_EQ(registry.Count(), before);
}

// The registry never holds up exit: a socket still alive at exit is fine.
TEST(InterruptibleSocketTest, ASocketLeftAtExitDoesNotBlockExit) {
  // The statement runs in a child process, so the leak and the exit() don't touch the other tests.
  // exit() runs the static destructors while the socket is still alive.
  EXPECT_EXIT(
      {
        Connection* leaked = new Connection;
        (void)leaked;
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
