// Name resolution: the system's name service, the NetBIOS fallback, the
// lookup with a time-out, and address text.
#include "network/name_resolution.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "loopback.h"
#include "network/netbios_resolver.h"
#include "trace_capture.h"

namespace {

using Network::AddressList;
using Network::AddressToString;
using Network::GetAddressList;
using Network::ResolveWithTimeout;
using Network::SocketAddress;
using namespace testing_network;

// Resolves numeric, local and unresolvable names and reads family, port and text back from the
// resulting addresses. The NetBIOS fallback is reached through a plain function pointer, so the
// fake's answer and call count live in globals, and the fixture installs and removes it around its
// tests. The time-out test swaps in a resolver that blocks on a gate. It must open that gate and
// wait for the lookup to finish before it removes the resolver, because the lookup outlives the
// call that started it.
std::string Text(const SocketAddress& a) {
  char buffer[128];
  return AddressToString(a, buffer, sizeof(buffer), false) ? buffer : "<none>";
}

int64_t ResolutionElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// A name that the name service refuses without sending a query (an empty
// label), so the fallback is reached at once even without a DNS server.
constexpr const char* kUnknownName = "nbhost..invalid";

// A NetBIOS resolver that records its calls and answers from a fixed text.
std::atomic<int> g_netbios_calls{0};
// Chosen by each fallback test before its lookup; empty makes FakeNetBIOS report failure and leave
// the output text alone. The fixture does not reset it.
std::string g_netbios_answer;
bool FakeNetBIOS(const std::string& host, std::string& text) {
  ++g_netbios_calls;
  if (g_netbios_answer.empty()) return false;
  text = g_netbios_answer;
  return true;
}

class NetBIOSFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    g_netbios_calls = 0;
    Network::SetNetBIOSResolver(&FakeNetBIOS);
  }
  void TearDown() override { Network::SetNetBIOSResolver(nullptr); }
};

TEST(GetAddressListTest, NumericHostsKeepThePortAndReadBack) {
  struct Case {
    const char* host;
    int family;
  } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
  for (const Case& c : cases) {
    AddressList list;
    // The final true forbids the NetBIOS fallback. SOCK_STREAM keeps the result to one entry,
    // where a lookup without that hint would return one for each socket type.
    ASSERT_TRUE(GetAddressList(list, c.host, 0, SOCK_STREAM, 0, 4433, true)) << c.host;
    ASSERT_EQ(list.size(), 1u) << c.host;
    EXPECT_EQ(list.front().Family(), c.family);
    EXPECT_EQ(PortOf(list.front()), 4433);
    EXPECT_EQ(Text(list.front()), c.host);
  }
}

TEST(GetAddressListTest, PortZeroResolvesWithoutService) {
  AddressList list;
  ASSERT_TRUE(GetAddressList(list, "localhost", 0, 0, 0, 0, true));
  for (const SocketAddress& a : list) EXPECT_EQ(PortOf(a), 0);
  // Without hints every socket type comes back; with them only streams.
  AddressList streams;
  ASSERT_TRUE(GetAddressList(streams, "localhost", 0, SOCK_STREAM, 0, 0, true));
  EXPECT_LE(streams.size(), list.size());
}

TEST(GetAddressListTest, EmptyOrUnknownHostGivesFalseAndEmptyList) {
  AddressList list;
  // Fills the list first, so that the empty list after the next call shows that a failed lookup
  // clears old results.
  ASSERT_TRUE(GetAddressList(list, "127.0.0.1", 0, SOCK_STREAM, 0, 1, true));
  EXPECT_FALSE(GetAddressList(list, "", 0, SOCK_STREAM, 0, 1, true));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(GetAddressList(list, nullptr, 0, SOCK_STREAM, 0, 1, true));
  EXPECT_FALSE(GetAddressList(list, kUnknownName, 0, SOCK_STREAM, 0, 1, true));
  EXPECT_TRUE(list.empty());
}

TEST(GetAddressListTest, UnixPathIsCutTo107Bytes) {
  std::string path(200, 'p');
  AddressList list;
  ASSERT_TRUE(GetAddressList(list, path.c_str(), AF_UNIX, 0, 0, 0, true));
  ASSERT_EQ(list.size(), 1u);
  const SocketAddress& a = list.front();
  // Two bytes of family plus the whole 108-byte sun_path; 107 bytes of path leave room for the
  // closing zero.
  EXPECT_EQ(a.length, 110u);
  EXPECT_EQ(a.Family(), AF_UNIX);
  const auto* un = reinterpret_cast<const sockaddr_un*>(a.address);
  EXPECT_EQ(std::string(un->sun_path), path.substr(0, 107));

  char buffer[108];
  ASSERT_TRUE(AddressToString(a, buffer, 108, false));
  EXPECT_EQ(std::string(buffer), path.substr(0, 107));
  // One byte too short: fails and writes nothing.
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_FALSE(AddressToString(a, buffer, 107, false));
  EXPECT_EQ(buffer[0], 'x');
}

TEST(AddressToStringTest, AbstractUnixNameSkipsItsLeadingZero) {
  SocketAddress a;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  memcpy(un.sun_path, "\0abstract", 9);
  memcpy(a.address, &un, sizeof(un));
  // An abstract name has no terminator, so the length marks its end: 9 is the leading zero plus
  // the eight letters.
  a.length = offsetof(sockaddr_un, sun_path) + 9;
  char buffer[32];
  ASSERT_TRUE(AddressToString(a, buffer, sizeof(buffer), false));
  EXPECT_STREQ(buffer, "abstract");
}

TEST(AddressToStringTest, NumericTextAndShortBuffer) {
  SocketAddress v6 = MakeAddress("::1", 80);
  char buffer[4];
  EXPECT_TRUE(AddressToString(v6, buffer, sizeof(buffer), false));
  EXPECT_STREQ(buffer, "::1");
  EXPECT_FALSE(AddressToString(MakeAddress("127.0.0.1", 80), buffer, sizeof(buffer), false));
  char name[256];
  EXPECT_TRUE(AddressToString(MakeAddress("127.0.0.1", 80), name, sizeof(name), true));
}

TEST_F(NetBIOSFallback, UnknownNameYieldsOneIPv4AddressWithThePort) {
  g_netbios_answer = "127.0.0.9";
  AddressList list;
  ASSERT_TRUE(GetAddressList(list, kUnknownName, 0, SOCK_STREAM, 0, 0x12345, false));
  EXPECT_EQ(g_netbios_calls, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().Family(), AF_INET);
  EXPECT_EQ(list.front().length, 16u);
  EXPECT_EQ(PortOf(list.front()), 0x2345);  // the low 16 bits of the port
  EXPECT_EQ(Text(list.front()), "127.0.0.9");
}

TEST_F(NetBIOSFallback, NotAskedWhenForbiddenOrWhenTheNameServiceAnswers) {
  g_netbios_answer = "127.0.0.9";
  AddressList list;
  EXPECT_FALSE(GetAddressList(list, kUnknownName, 0, SOCK_STREAM, 0, 1, true));
  // The fallback is allowed here, but a numeric host resolves without it, so the counter stays at
  // 0.
  EXPECT_TRUE(GetAddressList(list, "127.0.0.1", 0, SOCK_STREAM, 0, 1, false));
  EXPECT_EQ(g_netbios_calls, 0);
}

TEST_F(NetBIOSFallback, AnswersThatAreNoIPv4AddressGiveFalse) {
  for (const char* answer : {"", "255.255.255.255", "not-an-address", "::1"}) {
    g_netbios_answer = answer;
    AddressList list;
    EXPECT_FALSE(GetAddressList(list, kUnknownName, 0, SOCK_STREAM, 0, 1, false)) << answer;
    EXPECT_TRUE(list.empty());
  }
}

TEST(ResolveWithTimeoutTest, LocalhostResolvesAndInvalidFailsWithinTheTimeOut) {
  TraceCapture trace;
  AddressList list;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ResolveWithTimeout(list, 5000, "localhost", 443));
  ASSERT_FALSE(list.empty());
  for (const SocketAddress& a : list) EXPECT_EQ(PortOf(a), 443);

  AddressList kept = list;
  EXPECT_FALSE(ResolveWithTimeout(list, 5000, "no-such-host.invalid", 443));
  // One start time covers both lookups: twice the 5000 ms limit plus 1000 ms of slack.
  EXPECT_LT(ResolutionElapsedMs(start), 11000);
  EXPECT_EQ(list.size(), kept.size());  // a failure leaves the output alone
  auto failed = trace.Find("DNS resolve");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 4);
  EXPECT_EQ(failed[0].module, 3u);
}

// A NetBIOS lookup that hangs until the test lets it go.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
std::atomic<bool> g_slow_done{false};
// Waiting with a predicate means that a gate opened before the lookup arrives here is still seen.
// The done flag is set only after the text is filled in.
bool SlowNetBIOS(const std::string&, std::string& text) {
  std::unique_lock<std::mutex> lock(g_gate_mutex);
  g_gate_cv.wait(lock, [] { return g_gate_open; });
  text = "127.0.0.1";
  g_slow_done = true;
  return true;
}

TEST(ResolveWithTimeoutTest, ALookupThatHangsEndsAtTheTimeOutAndItsLateResultIsDropped) {
  TraceCapture trace;
  g_gate_open = false;
  g_slow_done = false;
  Network::SetNetBIOSResolver(&SlowNetBIOS);
  AddressList list;
  auto start = std::chrono::steady_clock::now();
  // The empty label makes the name service fail at once, so the time is spent in the blocked
  // resolver.
  EXPECT_FALSE(ResolveWithTimeout(list, 200, "slow..invalid", 80));
  int64_t elapsed = ResolutionElapsedMs(start);
  // Ten milliseconds of tolerance below the limit of 200; the upper bound shows that the call did
  // not wait for the gate.
  EXPECT_GE(elapsed, 190);
  EXPECT_LT(elapsed, 5000);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(trace.Find("DNS resolve timed out").size(), 1u);

  {
    // Changing the flag under the mutex keeps the waiter from missing the wake-up between its
    // check and its sleep.
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
  while (!g_slow_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The flag is set before the resolver returns, so this pause gives the lookup time to deliver
  // its result. A late write to the list would show in the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(list.empty());
  Network::SetNetBIOSResolver(nullptr);
}

}  // namespace
