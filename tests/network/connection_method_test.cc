// Connection methods over loopback listeners: the direct method by address
// and by host, and the attaching method's shuffled address list, to which a
// connection sticks until it fails.
#include "network/connection_method.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text_conversion.h"
#include "loopback.h"
#include "network/attaching_direct_connection.h"

namespace {

using Network::AddressList;
using Network::AttachingDirectConnection;
using Network::StreamSocket;
using namespace testing_network;

using Clock = std::chrono::steady_clock;
int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string Message(const Common::Error& e) {
  return Common::ToUtf8(e.Text());
}

std::string PeerOf(const std::unique_ptr<StreamSocket>& socket) {
  return PeerText(socket->GetSocket()->Descriptor());
}

bool HaveIPv6() {
  return Listener("::1").ok();
}

TEST(DirectConnectionTest, ByAddressConnectsOrReportsTheAddress) {
  auto method = Network::CreateDirectConnection();
  Listener listener("127.0.0.1");
  std::unique_ptr<StreamSocket> socket;
  ASSERT_FALSE(method->ConnectTo(listener.address, 3000, socket));
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->GetKind(), Network::kSocketKindInterruptible);
  EXPECT_EQ(PeerOf(socket), "127.0.0.1");

  std::unique_ptr<StreamSocket> other;
  Common::Error e =
      method->ConnectTo(MakeAddress("127.0.0.1", RefusedPort("127.0.0.1")), 3000, other);
  EXPECT_EQ(e.Code(), 0x3043Du);
  EXPECT_EQ(Message(e), "Failed to make a TCP socket connected to 127.0.0.1");
  EXPECT_FALSE(other);
}

TEST(DirectConnectionTest, ByHostConnectsOrReportsTheHost) {
  auto method = Network::CreateDirectConnection();
  Listener listener("127.0.0.1");
  std::unique_ptr<StreamSocket> socket;
  ASSERT_FALSE(method->ConnectTo("localhost", listener.port, 3000, socket));
  ASSERT_TRUE(socket);
  // The descriptor moved into the interruptible socket and is still connected.
  Fd peer = listener.Accept();
  ASSERT_TRUE(socket->Send("hi", 2, nullptr, 0, nullptr, 0));
  char got[2];
  EXPECT_EQ(recv(peer.get(), got, 2, MSG_WAITALL), 2);

  Common::Error e = method->ConnectTo("localhost", RefusedPort("127.0.0.1"), 3000, socket);
  EXPECT_EQ(e.Code(), 0x3043Du);
  EXPECT_EQ(Message(e), "Failed to make a TCP socket connected to localhost");
  EXPECT_TRUE(socket);  // a failure leaves `out` alone
}

TEST(AttachingConnectionTest, ByAddressThrowsItsError) {
  auto method = Network::CreateAttachingDirectConnection(3);
  std::unique_ptr<StreamSocket> socket;
  try {
    method->ConnectTo(MakeAddress("127.0.0.1", RefusedPort("127.0.0.1")), 3000, socket);
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x3043Du);
    EXPECT_EQ(Message(e), "Failed to connect to 127.0.0.1");
  }
  Listener listener("127.0.0.1");
  EXPECT_FALSE(method->ConnectTo(listener.address, 3000, socket));
  EXPECT_TRUE(socket);
}

TEST(AttachingConnectionTest, ResolvesThroughTheNameServiceWithItsTimeOut) {
  auto method = Network::CreateAttachingDirectConnection(3);
  Listener listener("127.0.0.1");
  std::unique_ptr<StreamSocket> socket;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(method->ConnectTo("localhost", listener.port, 5000, socket)) << i;
    EXPECT_EQ(PeerOf(socket), "127.0.0.1");
  }
  Common::Error e = method->ConnectTo("no-such-host.invalid", listener.port, 5000, socket);
  EXPECT_EQ(e.Code(), 0x30067u);
  EXPECT_EQ(Message(e), "Failed to resolve hostname no-such-host.invalid");
}

// A resolver that answers from a list the test sets, counting its calls.
struct FakeResolver {
  AddressList answer;
  int calls = 0;
  int delay_ms = 0;
  Network::AddressResolver Get() {
    return [this](AddressList& out, uint32_t, const char* host, uint32_t) {
      ++calls;
      if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (answer.empty() || std::string(host) == "unknown") return false;
      out = answer;
      return true;
    };
  }
};

TEST(AttachingConnectionTest, StaysWithItsAddressAndMovesOnAfterARefusal) {
  if (!HaveIPv6()) GTEST_SKIP() << "no ::1 here";
  // Both families on one port number.
  Listener v4("127.0.0.1");
  Listener v6("::1", 16, v4.port);
  ASSERT_TRUE(v6.ok());
  FakeResolver resolver;
  resolver.answer = {MakeAddress("127.0.0.1", v4.port), MakeAddress("::1", v4.port)};
  AttachingDirectConnection method(3, resolver.Get());

  std::unique_ptr<StreamSocket> socket;
  ASSERT_FALSE(method.ConnectTo("server", v4.port, 3000, socket));
  const std::string first = PeerOf(socket);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(method.ConnectTo("server", v4.port, 3000, socket));
    EXPECT_EQ(PeerOf(socket), first);
  }
  EXPECT_EQ(resolver.calls, 1);

  // The attached address now refuses: the call fails with its address...
  (first == "::1" ? v6 : v4).fd.Reset();
  Common::Error e = method.ConnectTo("server", v4.port, 3000, socket);
  EXPECT_EQ(e.Code(), 0x3043Du);
  EXPECT_EQ(Message(e), "Failed to connect to " + first);
  // ...and the next call resolves again and goes on to the other address.
  const std::string second = first == "::1" ? "127.0.0.1" : "::1";
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(method.ConnectTo("server", v4.port, 3000, socket)) << i;
    EXPECT_EQ(PeerOf(socket), second);
  }
  EXPECT_EQ(resolver.calls, 2);
}

TEST(AttachingConnectionTest, ShuffleSpreadsClientsOverTheAddresses) {
  // Eight addresses; many fresh methods should not all pick the same first.
  std::vector<Listener> listeners;
  FakeResolver resolver;
  for (int i = 1; i <= 8; ++i) {
    listeners.emplace_back("127.0.0." + std::to_string(i));
    if (!listeners.back().ok()) GTEST_SKIP() << "127.0.0." << i << " cannot be bound";
    resolver.answer.push_back(listeners.back().address);
  }
  std::set<std::string> firsts;
  for (int i = 0; i < 40; ++i) {
    AttachingDirectConnection method(3, resolver.Get());
    std::unique_ptr<StreamSocket> socket;
    ASSERT_FALSE(method.ConnectTo("server", 1, 3000, socket));
    firsts.insert(PeerOf(socket));
  }
  EXPECT_GE(firsts.size(), 3u);  // 40 draws from 8: fewer than 3 is vanishingly rare
}

TEST(AttachingConnectionTest, AFailedLookupKeepsTheCacheAndAnotherPortResolves) {
  Listener listener("127.0.0.1");
  Listener other("127.0.0.1");
  FakeResolver resolver;
  resolver.answer = {listener.address};
  AttachingDirectConnection method(3, resolver.Get());
  std::unique_ptr<StreamSocket> socket;
  ASSERT_FALSE(method.ConnectTo("server", listener.port, 3000, socket));
  EXPECT_EQ(resolver.calls, 1);

  Common::Error e = method.ConnectTo("unknown", listener.port, 3000, socket);
  EXPECT_EQ(e.Code(), 0x30067u);
  EXPECT_EQ(Message(e), "Failed to resolve hostname unknown");
  EXPECT_EQ(resolver.calls, 2);
  // The earlier host is still cached: no new lookup.
  ASSERT_FALSE(method.ConnectTo("server", listener.port, 3000, socket));
  EXPECT_EQ(resolver.calls, 2);
  // Same host, another port: a different target.
  resolver.answer = {other.address};
  ASSERT_FALSE(method.ConnectTo("server", other.port, 3000, socket));
  EXPECT_EQ(resolver.calls, 3);
}

// Connects to a silent listener through a resolver that answers after
// `delay_ms`, with `timeout_ms` for lookup and connect together; returns
// the error and stores how long the attempt took.
Common::Error ConnectAfterASlowLookup(int delay_ms, uint32_t timeout_ms, int64_t* elapsed) {
  SilentListener silent("127.0.0.1");
  FakeResolver resolver;
  resolver.answer = {silent.listener.address};
  resolver.delay_ms = delay_ms;
  AttachingDirectConnection method(3, resolver.Get());
  std::unique_ptr<StreamSocket> socket;
  auto start = Clock::now();
  Common::Error e = method.ConnectTo("server", 1, timeout_ms, socket);
  *elapsed = ElapsedMs(start);
  return e;
}

TEST(AttachingConnectionTest, ALookupThatUsesUpTheTimeOutMakesNoAttempt) {
  int64_t elapsed = 0;
  Common::Error e = ConnectAfterASlowLookup(300, 250, &elapsed);
  EXPECT_EQ(e.Code(), 0x3043Du);
  EXPECT_EQ(Message(e), "Name resolution has timed out");
  EXPECT_LT(elapsed, 3000);
}

TEST(AttachingConnectionTest, TheConnectGetsWhatTheLookupLeft) {
  int64_t elapsed = 0;
  Common::Error e = ConnectAfterASlowLookup(200, 600, &elapsed);
  EXPECT_EQ(e.Code(), 0x3043Du);
  EXPECT_EQ(Message(e), "Failed to connect to 127.0.0.1");
  EXPECT_GE(elapsed, 580);
  EXPECT_LT(elapsed, 5000);
}

}  // namespace
