// The connection manager against the local gateway simulator over real TLS
// with the test PKI: the handshake on new connections, redirects, the
// fallback for gateways older than the handshake, the idle pools, time-outs,
// certificate renewal after the gateway's rejection, and shutdown.
#include "storage/connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "client_support.h"
#include "common/text_conversion.h"
#include "storage/fes_requests.h"
#include "storage/request_manager.h"
#include "storage/sampled_stream.h"
#include "storage/server_error.h"

namespace {

using namespace std::chrono_literals;
using namespace QStorage;
using client_test::Chain;
using client_test::ChainText;
using client_test::ConnOf;
using client_test::LogLines;
using client_test::Rig;
using Clock = std::chrono::steady_clock;
using Stream = std::shared_ptr<NetworkStream>;

// A short request that every gateway answers: the size of a missing file
// (0x40011 after conversion). The connection stays usable.
Common::Error Probe(const Stream& connection, uint32_t timeout_ms = 20000) {
  // An error status sent by the gateway comes back as the return value. A broken connection or a
  // time-out is thrown instead, which is why the tests that expect one wrap the call in try.
  auto request = FesClient::GetFileSizeRequest::Create("missing", "", [](const uint64_t&) {});
  return ExecuteRequestInConnection(connection, *request, nullptr, timeout_ms);
}

// When the argument is a temporary from GetConnection, the connection is given back at the end of
// the calling statement. The next statement can then be lent the same one, and many tests below
// count on that.
void ExpectProbe(const Stream& connection) {
  EXPECT_EQ(Probe(connection).Code(), 0x40011u);
}

// Stores `data` under `name` with a replace stream on the connection.
void Upload(const Stream& connection, const std::string& name, const std::string& data) {
  // The reply callback hands over the stream once the gateway has accepted the request; the data
  // is written only after that. A failed ASSERT leaves this function but not the calling test.
  std::shared_ptr<SampledOutputStream> out;
  auto request = FesClient::ReplaceFileRequest::Create(
      name, "", 0,
      [&](const FesClient::ReplaceFileRequest::ReplaceFileReply& r) { out = r.stream; }, 20000);
  ASSERT_TRUE(ExecuteRequestInConnection(connection, *request, nullptr, 20000).Empty());
  ASSERT_TRUE(out);
  out->Write(data.data(), data.size());
  // The stream is finished before the caller puts its next request on the same connection.
  out->Finish();
}

// The connection numbers that served the probes, in the order the gateway
// received them. Its log is written once each reply has gone, so two
// connections' lines may come in either order: each line's "nth=" is
// counted on receipt.
std::vector<int> ProbeConnections(SimTest::Sim& sim) {
  // Stopping the gateway completes its log, but also means that no request can follow. Call this
  // last in a test, after the last probe and the last look at the counters.
  sim.Stop();
  std::map<long, int> by_arrival;
  for (const std::string& line : LogLines(sim.Log(), "GetFileSize")) {
    const size_t at = line.find(" nth=");
    // The five characters of " nth=" are skipped and the digits after them become the key. If the
    // line with nth=2 was written before the one with nth=1, the map still yields nth=1 first.
    // Lines without the mark would share the key -1 and overwrite each other.
    by_arrival[at == std::string::npos ? -1 : std::atol(line.c_str() + at + 5)] = ConnOf(line);
  }
  std::vector<int> conns;
  for (const auto& [nth, conn] : by_arrival) conns.push_back(conn);
  return conns;
}

TEST(ConnectionManager, NewConnectionsAreGreetedOncePooledOnesAreNot) {
  testing_network::TraceCapture capture;
  SimTest::Sim sim({});
  Rig rig(sim.port());
  // Each connection returns to the pool before the next turn asks for one, so three probes need
  // one connection and one handshake.
  for (int i = 0; i < 3; ++i) ExpectProbe(rig.connections->GetConnection(false));
  EXPECT_EQ(sim.Stat("connections"), 1);
  EXPECT_EQ(sim.Stat("handshakes"), 1);
  EXPECT_EQ(sim.Stats()["last_sni"], "127.0.0.1:" + std::to_string(sim.port()));
  EXPECT_EQ(sim.Stats()["last_subject"], "/O=Orvane Test/CN=alice/emailAddress=alice@example.com");
  Statistics s = rig.statistics->Take();
  // Take is called once and its record kept, so the four checks look at the same set of counters.
  EXPECT_EQ(s.connectionsSucceeded, 1u);
  EXPECT_EQ(s.connectionsFailed, 0u);
  EXPECT_GT(s.bytesRead, 0u);
  EXPECT_GT(s.bytesWritten, 0u);
  const std::string address = "'127.0.0.1:" + std::to_string(sim.port()) + "'";
  EXPECT_EQ(capture.Find("Will now make TCP connection to " + address).size(), 1u);
  EXPECT_EQ(capture.Find("Connected to " + address + " successfully.").size(), 1u);
  EXPECT_EQ(capture
                .Find("RECV Handshake(serverVersion = {name = 'ov_gateway_sim', ver = 1.7.0}, "
                      "serverCaps = [1, 2, 3, ], redirectType = 0)")
                .size(),
            1u);
  // The handshake counter was read above while the gateway ran; the log is read after the stop,
  // when it is complete.
  sim.Stop();
  auto handshakes = LogLines(sim.Log(), "Handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_NE(handshakes[0].find("client=\"Orvane\""), std::string::npos) << handshakes[0];
}

TEST(ConnectionManager, IdleConnectionsAreReusedLastInFirstOut) {
  SimTest::Sim sim({});
  Rig rig(sim.port());
  {
    // Both must be lent at the same time. Were the first given back before the second request, the
    // pool would hand it out again and there would be no B.
    Stream a = rig.connections->GetConnection(false);
    Stream b = rig.connections->GetConnection(false);
    ExpectProbe(a);  // connection A
    ExpectProbe(b);  // connection B
    // The order of these two resets is what the test is about: B goes back after A and so lies on
    // top of the pool.
    a.reset();
    b.reset();  // returned last
  }
  // B is taken from the top and put back there, so the next block still gets B first and A second.
  ExpectProbe(rig.connections->GetConnection(false));  // B again
  {
    Stream first = rig.connections->GetConnection(false);
    Stream second = rig.connections->GetConnection(false);
    ExpectProbe(first);   // B: returned last
    ExpectProbe(second);  // A
  }
  // The gateway numbers connections as it accepts them, which under load
  // need not be the order the two were asked for: compare with the numbers
  // the first two probes saw.
  const std::vector<int> conns = ProbeConnections(sim);
  ASSERT_EQ(conns.size(), 5u);
  EXPECT_NE(conns[0], conns[1]);
  // If A has number 1 and B number 2, the expected list is 1, 2, 2, 2, 1. If the gateway accepted
  // them the other way round, it is 2, 1, 1, 1, 2.
  EXPECT_EQ(conns, (std::vector<int>{conns[0], conns[1], conns[1], conns[1], conns[0]}));
}

TEST(ConnectionManager, StreamAndShortConnectionsKeepToTheirPools) {
  SimTest::Sim sim({});
  Rig rig(sim.port());
  ExpectProbe(rig.connections->GetConnection(false));  // connection 1, short pool
  // Connection 1 lies idle at this moment. A pool shared by both kinds would lend it here, and the
  // count below would be 1.
  ExpectProbe(rig.connections->GetConnection(true));   // connection 2, stream pool
  ExpectProbe(rig.connections->GetConnection(true));
  ExpectProbe(rig.connections->GetConnection(false));
  EXPECT_EQ(sim.Stat("connections"), 2);
  // The last two probes ask in the opposite order, stream before short, and each finds the
  // connection of its own kind.
  EXPECT_EQ(ProbeConnections(sim), (std::vector<int>{1, 2, 2, 1}));
}

TEST(ConnectionManager, ExpiredAndSurplusIdleConnectionsAreDropped) {
  // The first round opens three connections, and the second opens as many as the pool did not
  // keep. With an idle time of 0 none is kept, 3 + 3 = 6; with a limit of one, 3 + 2 = 5. A limit
  // of 0 means no limit, so all three are reused, as they are under a limit of 8.
  struct Case {
    const char* what;
    uint32_t idle_ms;
    uint32_t max_idle;
    int connections;  // after lending three, returning them and lending three again
  } cases[] = {
      {"expiry equal to now", 0, 8, 6},
      {"one kept", 180000, 1, 5},
      {"no count limit", 180000, 0, 3},
      {"default", 180000, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimTest::Sim sim({});
    Settings settings;
    settings.poolIdleTimeMs = c.idle_ms;
    settings.maxIdleConnections = c.max_idle;
    Rig rig(sim.port(), settings);
    for (int round = 0; round < 2; ++round) {
      std::vector<Stream> lent;
      // All three are taken before any is given back, which forces three separate connections in
      // the first round. They return together when the vector goes out of scope at the end of the
      // round.
      for (int i = 0; i < 3; ++i) lent.push_back(rig.connections->GetConnection(false));
      for (auto& s : lent) ExpectProbe(s);
    }
    EXPECT_EQ(sim.Stat("connections"), c.connections);
  }
}

TEST(ConnectionManager, IdleConnectionsExpireAfterTheIdleTime) {
  SimTest::Sim sim({});
  Settings settings;
  // The second probe follows the first at once and reuses its connection. The sleep of 600 ms is
  // twice the idle time, so the third probe needs a new one.
  settings.poolIdleTimeMs = 300;
  Rig rig(sim.port(), settings);
  ExpectProbe(rig.connections->GetConnection(false));
  ExpectProbe(rig.connections->GetConnection(false));
  EXPECT_EQ(sim.Stat("connections"), 1);
  std::this_thread::sleep_for(600ms);
  ExpectProbe(rig.connections->GetConnection(false));
  EXPECT_EQ(sim.Stat("connections"), 2);
}

TEST(ConnectionManager, ClosedOrBrokenConnectionsAreNotPooled) {
  // The second size request that the gateway receives is the one sent over connection 2; the
  // gateway closes that connection instead of answering.
  SimTest::Sim sim({"--fault", "method=GetFileSize,nth=2,close=before-header"});
  Rig rig(sim.port());
  {
    Stream s = rig.connections->GetConnection(false);
    ExpectProbe(s);
    // Closed by the client while lent. The stream is given back at the end of the block all the
    // same, and the pool must not take it.
    s->Shutdown();
  }
  {
    Stream s = rig.connections->GetConnection(false);  // connection 2
    try {
      // The lost connection is thrown, not returned, so going past this call is itself a failure.
      Probe(s);
      ADD_FAILURE() << "the probe did not fail";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), 0x2030003u);
    }
    // The failed request has already closed the stream, while it is still lent. A read of zero
    // bytes into no buffer needs no data, so what it throws comes from the closed state.
    EXPECT_THROW(s->Read(nullptr, 0), Common::Error);  // closed: 0x2030006
  }
  ExpectProbe(rig.connections->GetConnection(false));
  // Three probes over three connections: neither the one closed by the client nor the one closed
  // by the gateway was lent again.
  EXPECT_EQ(ProbeConnections(sim), (std::vector<int>{1, 2, 3}));
}

TEST(ConnectionManager, ARedirectMovesTheClientToAnotherGateway) {
  testing_network::TraceCapture capture;
  // The target has to run first, because its port is written into the fault of the gateway that
  // redirects to it.
  SimTest::Sim target({});
  const std::string to = "127.0.0.1:" + std::to_string(target.port());
  SimTest::Sim sim({"--fault", "method=Handshake,redirect=" + to});
  Rig rig(sim.port());
  Stream first = rig.connections->GetConnection(false);
  // The first connection is still lent, so this one is new. It goes straight to the target, which
  // is why the first gateway sees one connection and the target two.
  Stream second = rig.connections->GetConnection(false);  // later connections go there too
  ExpectProbe(first);
  ExpectProbe(second);
  EXPECT_EQ(sim.Stat("connections"), 1);
  EXPECT_EQ(target.Stat("connections"), 2);
  // The connection made after a redirect is greeted like any other: the target takes part in a
  // handshake for both streams.
  EXPECT_EQ(target.Stat("handshakes"), 2);
  EXPECT_EQ(target.Stat("method.GetFileSize"), 2);
  // The server name stays the one the client was given.
  EXPECT_EQ(target.Stats()["last_sni"], "127.0.0.1:" + std::to_string(sim.port()));
  EXPECT_EQ(capture.Find("Redirected to " + to).size(), 1u);
}

TEST(ConnectionManager, RedirectWithoutPortKeepsThePort) {
  // Only the first handshake redirects. The client keeps the port and changes the host to
  // localhost, which leads back to this same simulator, so both connections and both handshakes
  // are counted here.
  SimTest::Sim sim({"--fault", "method=Handshake,nth=1,redirect=localhost"});
  Rig rig(sim.port());
  ExpectProbe(rig.connections->GetConnection(false));
  EXPECT_EQ(sim.Stat("connections"), 2);
  EXPECT_EQ(sim.Stat("handshakes"), 2);
}

TEST(ConnectionManager, ASecondRedirectInARowFails) {
  // With no nth, every handshake redirects. The client follows the first redirect, meets the
  // second on the new connection and gives up, which makes two connections.
  SimTest::Sim sim({"--fault", "method=Handshake,redirect=localhost"});
  Rig rig(sim.port());
  Common::Error error = rig.LendError();
  EXPECT_EQ(error.Code(), 0x2030012u) << ChainText(error);
  EXPECT_EQ(Common::ToUtf8(error.Text()), "Redirected");
  EXPECT_EQ(sim.Stat("connections"), 2);
}

TEST(ConnectionManager, MalformedRedirectsAreRefusedAndChangeNothing) {
  // The port is in turn not a number, missing, zero, above 65535 and negative; in the last case
  // the host is missing.
  for (const char* to :
       {"127.0.0.1:http", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:-1", ":443"}) {
    SCOPED_TRACE(to);
    // The first two handshakes (one lending and its repeat) redirect badly.
    SimTest::Sim sim({"--fault", std::string("method=Handshake,nth=1-2,redirect=") + to});
    Rig rig(sim.port());
    Common::Error error = rig.LendError();
    EXPECT_EQ(error.Code(), 0x2030013u) << ChainText(error);
    ExpectProbe(rig.connections->GetConnection(false));  // still the first gateway
    // Two connections for the refused redirects and one for the probe. The third handshake is
    // answered normally, and it is reached only because the client kept its old address.
    EXPECT_EQ(sim.Stat("connections"), 3);
  }
}

TEST(ConnectionManager, HandshakeErrorsRefuseTheGateway) {
  // The fault is added to the handshake fault of the gateway. chain lists the error codes from the
  // outermost inward, and text belongs to the outermost error. A status sent by the gateway stays
  // in the chain as the cause, as 0x980003 does in the first case.
  struct Case {
    std::string fault;
    std::string text;
    std::vector<uint32_t> chain;
  } cases[] = {
      {"status=0x980003",
       "Server has sent an error in response to the handshake",
       {0x2030013, 0x980003}},
      {"redirect-type=2", "Unsupported redirect type.", {0x2030013}},
      {"redirect-type=0,redirect=127.0.0.1:1",
       "Handshake response incosistent: no redirect requested, yet redirect address is "
       "non-empty",
       {0x2030013}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SimTest::Sim sim({"--fault", "method=Handshake," + c.fault});
    Rig rig(sim.port());
    Common::Error error = rig.LendError();
    EXPECT_EQ(Chain(error), c.chain);
    EXPECT_EQ(Common::ToUtf8(error.Text()), c.text);
    EXPECT_EQ(sim.Stat("connections"), 2);  // one more lending, then the error
    // The counter is about the connection below the handshake, so both connections count as
    // succeeded although their handshakes were refused.
    EXPECT_EQ(rig.statistics->Take().connectionsSucceeded, 2u);
  }
}

TEST(ConnectionManager, AGatewayWithFewerCapabilitiesIsRefused) {
  testing_network::TraceCapture capture;
  // The first handshake gives the client the full list to compare with. The second offers fewer
  // and is refused; the third is normal again.
  SimTest::Sim sim({"--fault", "method=Handshake,nth=2,fewer-caps"});
  Rig rig(sim.port());
  Stream first = rig.connections->GetConnection(false);   // capabilities 1, 2, 3 accepted
  Stream second = rig.connections->GetConnection(false);  // refused once, then accepted
  ExpectProbe(second);
  // One connection for the first stream, then the refused one and its replacement for the second.
  EXPECT_EQ(sim.Stat("connections"), 3);
  EXPECT_EQ(capture.Find("Picked a gw server that has fewer capabilities").size(), 1u);
}

TEST(ConnectionManager, GatewaysOlderThanTheHandshakeAreRemembered) {
  for (const char* mode : {"status", "close"}) {
    SCOPED_TRACE(mode);
    testing_network::TraceCapture capture;
    SimTest::Sim sim({"--legacy", mode});
    Rig rig(sim.port());
    // This lending takes two connections: one on which the handshake fails, and another used
    // without a handshake.
    Stream first = rig.connections->GetConnection(false);
    Stream second = rig.connections->GetConnection(false);  // no handshake tried
    ExpectProbe(first);
    ExpectProbe(second);
    // Two connections for the first stream and one for the second, which goes without a handshake
    // because the client remembers the gateway's age. The single handshake in the log confirms it.
    EXPECT_EQ(sim.Stat("connections"), 3);
    EXPECT_EQ(capture
                  .Find("Connected to an ancient gateway that does not support handshakes. "
                        "Falling back to the old protocol")
                  .size(),
              1u);
    sim.Stop();
    EXPECT_EQ(LogLines(sim.Log(), "Handshake").size(), 1u);
  }
}

TEST(ConnectionManager, ConnectFailuresPassWithoutRetry) {
  // A loopback port with nobody listening.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind lets the system choose a free one and getsockname reads it back.
  // The socket never listens and is closed before the client connects.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  testing_network::TraceCapture capture;
  Rig rig(ntohs(address.sin_port));
  EXPECT_FALSE(rig.LendError().Empty());
  Statistics s = rig.statistics->Take();
  // Exactly one attempt. A refused handshake is tried once more, as the tests above show, but a
  // failed connect goes to the caller at once.
  EXPECT_EQ(s.connectionsFailed, 1u);
  EXPECT_EQ(s.connectionsSucceeded, 0u);
  EXPECT_EQ(capture.Find("has failed.").size(), 1u);
}

TEST(ConnectionManager, TcpAndTlsTogetherStayWithinTheConnectTimeout) {
  // The delay is far longer than the 300 ms allowed for connecting, and it hits the first
  // connection only.
  SimTest::Sim sim({"--fault", "method=Connect,nth=1,delay=10000"});
  Settings settings;
  settings.connectTimeoutMs = 300;
  Rig rig(sim.port(), settings);
  const auto start = Clock::now();
  Common::Error error = rig.LendError();
  EXPECT_FALSE(error.Empty());
  // The limit leaves a slow machine plenty of room above 300 ms, yet stays below the delay, so a
  // client that simply waited the delay out would not pass.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            8000);
  EXPECT_EQ(rig.statistics->Take().connectionsFailed, 1u);
  // The next connection is not delayed; the new time-out applies to it.
  rig.settings->Set(Settings());
  ExpectProbe(rig.connections->GetConnection(false));
}

TEST(ConnectionManager, RequestAndSampleTimeoutsCloseTheConnection) {
  // The first fault holds back the answer to the first size request. The second lets a read
  // request be answered but holds back its data, so that the two kinds of time-out are met
  // separately.
  SimTest::Sim sim({"--fault", "method=GetFileSize,nth=1,delay=10000", "--fault",
                    "method=ReadFile,sample-delay=10000"});
  Rig rig(sim.port());
  const auto start = Clock::now();
  {
    Stream s = rig.connections->GetConnection(false);
    try {
      Probe(s, 300);
      ADD_FAILURE() << "no request time-out";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), 0x2030009u);
      EXPECT_EQ(Common::ToUtf8(error.Text()), "Request timeout");
    }
  }
  {
    // A stream connection, so it does not come from the pool that the first block used. The upload
    // gives the read request a file of ten bytes to ask for.
    Stream s = rig.connections->GetConnection(true);
    Upload(s, "file", "0123456789");
    std::shared_ptr<SampledInputStream> in;
    // The 300 given here limits the wait for each sample, while the 20000 given on execution
    // limits the wait for the reply. The request therefore succeeds, and it is the later Read that
    // times out.
    auto request = FesClient::ReadFileRequest::Create(
        "file", "", 0, 10, [&](const std::shared_ptr<SampledInputStream>& i) { in = i; }, 300);
    ASSERT_TRUE(ExecuteRequestInConnection(s, *request, nullptr, 20000).Empty());
    char buffer[10];
    uint64_t count = 0;
    try {
      in->Read(buffer, sizeof buffer, count);
      ADD_FAILURE() << "no sample time-out";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), 0x2030008u);
    }
  }
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            15000);
  ExpectProbe(rig.connections->GetConnection(false));  // both timed-out connections were dropped
  // One connection for the size request, one for the stream and a fresh one for the last probe.
  // That probe is the second size request, so the delay no longer applies to it.
  EXPECT_EQ(sim.Stat("connections"), 3);
}

// Pairs the way the gateway rejects a certificate with the reason that the certificate storage
// must then be given.
struct Renewal {
  const char* reject;
  RenewReason reason;
};
const Renewal kRenewals[] = {{"expired", kRenewCertificateExpired},
                             {"revoked", kRenewCertificateRevoked},
                             {"unknown-ca", kRenewAuthorityNotTrusted}};

TEST(ConnectionManager, ARejectedCertificateIsRenewedAndTheNewOneConfirmed) {
  for (const Renewal& r : kRenewals) {
    SCOPED_TRACE(r.reject);
    testing_network::TraceCapture capture;
    SimTest::Sim sim({"--fault", std::string("method=Connect,nth=1,reject=") + r.reject});
    // The counts are shared with the storage, which is moved into the rig, so the test can still
    // read them afterwards.
    auto counts = std::make_shared<client_test::CountingCertificateStorage::Counts>();
    Rig rig(sim.port(), Settings(),
            std::make_unique<client_test::CountingCertificateStorage>(
                std::vector<std::string>{"user", "unstructured"}, counts));
    // One lending covers the rejected connection, the renewal and the second connection with the
    // new certificate; the caller sees no error.
    ExpectProbe(rig.connections->GetConnection(false));
    EXPECT_EQ(counts->renewals, std::vector<RenewReason>{r.reason});
    // The second name in the storage's list has become the certificate in use, and the gateway has
    // seen it.
    EXPECT_EQ(sim.Stats()["last_subject"], "/O=Orvane Test/CN=bob/unstructuredName=sub1");
    Statistics s = rig.statistics->Take();
    EXPECT_EQ(s.connectionsFailed, 1u);
    EXPECT_EQ(s.connectionsSucceeded, 1u);
    EXPECT_EQ(capture.Find("Found OpenSSL error: lib = 20, func = 0, reason = ").size(), 1u);
    // Confirmed: a later rejection for the same reason renews again.
    auto current = rig.certificates->Get();
    rig.certificates->Renew(current, r.reason, Common::Error());
    EXPECT_EQ(counts->renewals.size(), 2u);
  }
}

TEST(ConnectionManager, RejectionsEndWhenTheRenewedCertificateIsRejectedToo) {
  // With no nth the gateway rejects each connection, so the renewed certificate fails for the same
  // reason as the old one.
  SimTest::Sim sim({"--fault", "method=Connect,reject=expired"});
  auto counts = std::make_shared<client_test::CountingCertificateStorage::Counts>();
  Rig rig(sim.port(), Settings(),
          std::make_unique<client_test::CountingCertificateStorage>(
              std::vector<std::string>{"user", "unstructured"}, counts));
  Common::Error error = rig.LendError();
  // The check of the length must come first and end the test, because the next line reads an
  // element of the chain.
  ASSERT_GE(Chain(error).size(), 2u) << ChainText(error);
  EXPECT_EQ(Chain(error)[0], 0x2030011u);
  EXPECT_TRUE(error.HasCode(0x30411));  // the gateway's alert is the cause
  // One renewal between two TLS failures: the second rejection ends the attempt and does not ask
  // the storage again.
  EXPECT_EQ(counts->renewals.size(), 1u);
  EXPECT_EQ(sim.StatWhen("tls_failed", 2), 2);
}

TEST(ConnectionManager, AStorageThatCannotRenewEndsAtTheFirstRejection) {
  SimTest::Sim sim({"--fault", "method=Connect,reject=revoked"});
  Rig rig(sim.port());
  Common::Error error = rig.LendError();
  // The outer code says that the renewal failed, and the inner one is the storage's own "not
  // supported" error. No second connection follows, since there is no other certificate to try.
  EXPECT_EQ(Chain(error), (std::vector<uint32_t>{0x2030010, 0x4000E}));
  EXPECT_EQ(Common::ToUtf8(error.Text()),
            "Failed to renew certificate, reason is \"certificate revoked\"");
  EXPECT_EQ(sim.Stat("connections"), 1);
}

TEST(ConnectionManager, OtherTlsFailuresAreNotRenewed) {
  SimTest::Sim sim({});
  auto counts = std::make_shared<client_test::CountingCertificateStorage::Counts>();
  // The gateway's certificate does not name this host: the client refuses it.
  Network::SSLSettings tls = MakeTlsSettings("wrong.example", sim.port());
  Rig rig(sim.port(), Settings(),
          std::make_unique<client_test::CountingCertificateStorage>(
              std::vector<std::string>{"user"}, counts),
          nullptr, &tls);
  Common::Error error = rig.LendError();
  // A rejection by the gateway carries this same code in the test of repeated rejections above.
  // The code alone must therefore not start a renewal.
  EXPECT_TRUE(error.HasCode(0x30411)) << ChainText(error);
  EXPECT_TRUE(counts->renewals.empty());
}

TEST(ConnectionManager, ShutdownCancelsLentConnectionsAndRefusesNewOnes) {
  testing_network::TraceCapture capture;
  // The first two probes make sure that both connections work. The third, sent over the busy one,
  // is left without an answer for the shutdown to interrupt.
  SimTest::Sim sim({"--fault", "method=GetFileSize,nth=3,delay=20000"});
  Rig rig(sim.port());
  Stream pooled = rig.connections->GetConnection(false);
  ExpectProbe(pooled);
  // Taken while the first is still lent, so that one connection can lie idle in the pool and the
  // other be in use when the shutdown comes.
  Stream busy = rig.connections->GetConnection(false);
  ExpectProbe(busy);
  pooled.reset();
  const auto start = Clock::now();
  // The probe runs in its own thread because it blocks. The cancellation may be thrown, so it is
  // caught there and handed back as a value to compare.
  auto blocked = std::async(std::launch::async, [&]() -> Common::Error {
    try {
      return Probe(busy);
    } catch (const Common::Error& error) {
      return error;
    }
  });
  // Gives the other thread time to send its request and start waiting.
  std::this_thread::sleep_for(200ms);
  const Common::Error reason(0x4000F, u"The operation was canceled.", OV_PLACE("Test"));
  rig.connections->Shutdown(reason);
  // The interrupted request ends with the very code given to Shutdown, not with a general
  // connection error.
  EXPECT_EQ(blocked.get().Code(), 0x4000Fu);
  // Both the delay and the probe's own time-out are 20000, so ending within 15000 shows that the
  // shutdown woke the request.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            15000);
  EXPECT_TRUE(rig.tasks->released);
  // The pooled connection is gone and new ones are refused.
  EXPECT_EQ(rig.LendError().Code(), 0x4000Fu);
  EXPECT_EQ(capture.Find("Shutdown due to '" + ErrorText(reason) + "'").size(), 1u);
  EXPECT_EQ(capture.Find("Shutdown complete").size(), 1u);
}

}  // namespace
