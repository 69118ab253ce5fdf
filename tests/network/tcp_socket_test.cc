// The plain TCP socket: timed connect over IPv4 and IPv6 loopback, refused
// and silent addresses, single-call transfers, and the hand-over of its
// descriptor.
#include "network/tcp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback.h"
#include "signal_pester.h"

namespace {

using Network::TCPSocket;
using namespace testing_network;

int64_t TcpElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

class TcpSocketTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running on machines without the address, such as
    // those without IPv6.
    if (!Listener(GetParam()).ok()) GTEST_SKIP() << GetParam() << " cannot be bound here";
  }
};

// Test names may hold only letters, digits and underscores, so the addresses cannot serve as names
// themselves.
INSTANTIATE_TEST_SUITE_P(Loopback, TcpSocketTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "v6" : "v4"; });

TEST_P(TcpSocketTest, ConnectsWithAndWithoutTimeOut) {
  Listener listener(GetParam());
  // 0 stands for connecting without a time-out; both ways must leave the descriptor in the same
  // state.
  for (int timeout : {0, 3000}) {
    TCPSocket socket(listener.address, timeout);
    ASSERT_NE(socket.Descriptor(), -1) << timeout;
    Fd peer = listener.Accept();
    EXPECT_EQ(PeerText(peer.get()), GetParam());
    // The connection is blocking again once made.
    EXPECT_EQ(fcntl(socket.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    // The descriptor must not be inherited by programs the process starts.
    EXPECT_NE(fcntl(socket.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_P(TcpSocketTest, RefusedPortIsAFailureNotAConnection) {
  // A refused non-blocking connect reports POLLOUT with POLLERR.
  Network::SocketAddress refused = MakeAddress(GetParam(), RefusedPort(GetParam()));
  for (int timeout : {0, 3000}) {
    auto start = std::chrono::steady_clock::now();
    TCPSocket socket(refused, timeout);
    EXPECT_EQ(socket.Descriptor(), -1) << timeout;
    // Below the 3000 ms time-out, so a refusal that was noticed only by waiting out the limit
    // would fail here.
    EXPECT_LT(TcpElapsedMs(start), 2000);
  }
}

TEST_P(TcpSocketTest, SilentAddressTimesOutAtTheConnectTimeOut) {
  SilentListener silent(GetParam());
  ASSERT_TRUE(silent.listener.ok());
  auto start = std::chrono::steady_clock::now();
  TCPSocket socket(silent.listener.address, 300);
  int64_t elapsed = TcpElapsedMs(start);
  EXPECT_EQ(socket.Descriptor(), -1);
  // The lower bound leaves 10 ms for rounding, while the upper one is wide enough for a busy
  // machine.
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 5000);
}

TEST(TcpSocketSignalTest, SignalsDoNotCutTheConnectTimeOutShort) {
  SilentListener silent("127.0.0.1");
  ASSERT_TRUE(silent.listener.ok());
  // A signal makes a blocking wait return early with EINTR. The connect has to resume for the time
  // that remains: giving up would end before 390 ms, and starting over with the full limit each
  // time could run far past it.
  SignalPester pester(pthread_self());
  auto start = std::chrono::steady_clock::now();
  TCPSocket socket(silent.listener.address, 400);
  int64_t elapsed = TcpElapsedMs(start);
  EXPECT_EQ(socket.Descriptor(), -1);
  EXPECT_GE(elapsed, 390);
  EXPECT_LT(elapsed, 5000);
  // Shows that signals really arrived during the wait; without them the timing above would prove
  // nothing.
  EXPECT_GT(pester.sent(), 3);
}

TEST(TcpSocketHostTest, HostAndPortTriesTheAddressesInTurn) {
  Listener listener("127.0.0.1");
  // The name may resolve to the IPv6 address first, where this listener does not answer, so the
  // connect has to go on to the next address.
  TCPSocket socket("localhost", listener.port, 3000);
  ASSERT_NE(socket.Descriptor(), -1);
  TCPSocket refused("localhost", RefusedPort("127.0.0.1"), 3000);
  EXPECT_EQ(refused.Descriptor(), -1);
  // A name that cannot be resolved is reported like a refused connection, by descriptor -1 and not
  // by an exception.
  TCPSocket unknown("no-such-host..invalid", listener.port, 3000);
  EXPECT_EQ(unknown.Descriptor(), -1);
  Network::SocketAddress none;
  TCPSocket empty(none, 3000);
  EXPECT_EQ(empty.Descriptor(), -1);
}

TEST(TcpSocketIoTest, GatheredSendAndReceiveInTwoBuffers) {
  Listener listener("127.0.0.1");
  TCPSocket socket(listener.address, 3000);
  Fd peer = listener.Accept();
  EXPECT_TRUE(socket.SetNoDelay(true));
  EXPECT_TRUE(socket.SetKeepAlive());
  EXPECT_FALSE(socket.Interrupt());

  // An empty part in the middle adds nothing: 2 + 0 + 3 bytes arrive as "abcde".
  ASSERT_TRUE(socket.Send("ab", 2, "", 0, "cde", 3));
  char got[5];
  // TCP keeps no message boundaries, so the peer waits for all five bytes instead of trusting one
  // read to return them.
  ASSERT_EQ(recv(peer.get(), got, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "abcde");

  ASSERT_EQ(send(peer.get(), "0123456789", 10, 0), 10);
  char first[4], second[6];
  // One call fills the buffers in order: the first four digits go to `first`, the other six to
  // `second`, and the result is their sum.
  EXPECT_EQ(socket.Receive(first, 4, second, 6, false), 10u);
  EXPECT_EQ(std::string(first, 4) + std::string(second, 6), "0123456789");

  peer.Reset();
  EXPECT_EQ(socket.Receive(first, 4, nullptr, 0, false), 0u);  // end of stream
}

TEST(TcpSocketIoTest, WritingToAClosedPeerRaisesNoSignal) {
  Listener listener("127.0.0.1");
  TCPSocket socket(listener.address, 3000);
  listener.Accept().Reset();
  std::vector<char> data(64 * 1024, 'x');
  bool failed = false;
  // The first sends can succeed because the kernel accepts data before it learns that the peer is
  // gone. Up to 100 rounds of 64 KiB leave time for the failure to appear.
  for (int i = 0; i < 100 && !failed; ++i)
    failed = !socket.Send(data.data(), data.size(), nullptr, 0, nullptr, 0);
  EXPECT_TRUE(failed);  // and the process is still here
}

TEST(TcpSocketIoTest, SerializeHandsTheDescriptorOver) {
  Listener listener("127.0.0.1");
  TCPSocket socket(listener.address, 3000);
  int descriptor = socket.Descriptor();
  // Filled beforehand to show that Serialize replaces the content instead of appending to it.
  std::vector<uint8_t> bytes = {9, 9, 9};
  std::unique_ptr<Network::SocketDescriptor> out =
      std::make_unique<Network::SocketDescriptorDefault>(-1);
  socket.Serialize(bytes, out);
  EXPECT_EQ(bytes, std::vector<uint8_t>{0});
  ASSERT_TRUE(out->IsValid());
  EXPECT_EQ(out->Get(), descriptor);
  EXPECT_EQ(out->GetHandle(), descriptor);
  // The socket gives up ownership, so exactly one object is left to close the descriptor.
  EXPECT_EQ(socket.Descriptor(), -1);
  EXPECT_FALSE(socket.Send("a", 1, nullptr, 0, nullptr, 0));
  socket.Close();  // must not touch the handed-over descriptor
  Fd peer = listener.Accept();
  // A byte getting through proves that Close left the connection open. MSG_NOSIGNAL makes a broken
  // connection fail this check instead of ending the process.
  EXPECT_EQ(send(out->Get(), "z", 1, MSG_NOSIGNAL), 1);
  char c;
  EXPECT_EQ(recv(peer.get(), &c, 1, 0), 1);
}

}  // namespace
