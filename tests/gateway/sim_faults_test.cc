// The gateway simulator's TLS side and its injected faults: only clients
// with a certificate from the test CA get in, rejections carry the alert a
// client renews its certificate for, and each fault hits exactly the call it
// names.
#include <gtest/gtest.h>

#include "sim_harness.h"

namespace {

using SimTest::Bytes;
using SimTest::Peer;
using SimTest::Sim;

// Reasons of the TLS library for alerts received from the server.
constexpr int kAlertHandshakeFailure = 1040;
constexpr int kAlertCertificateRevoked = 1044;
constexpr int kAlertCertificateExpired = 1045;
constexpr int kAlertBadCertificate = 1042;
constexpr int kAlertUnknownCa = 1048;

TEST(GatewaySimTls, OnlyCertificatesOfTheTestCaGetIn) {
  Sim sim({});
  ASSERT_NE(sim.port(), 0);
  struct Case {
    const char* cert;
    int reason;
  };
  const Case refused[] = {
      {"", kAlertHandshakeFailure},
      {"foreign", kAlertUnknownCa},
      {"expired", kAlertCertificateExpired},
  };
  for (const Case& c : refused) {
    SimTest::Client client;
    EXPECT_FALSE(client.Connect(sim.port(), c.cert)) << c.cert;
    EXPECT_EQ(client.tls_reason(), c.reason) << c.cert;
  }

  // The server name a client sends and its subject are recorded.
  SimTest::Client client;
  std::string sni = "127.0.0.1:" + std::to_string(sim.port());
  ASSERT_TRUE(client.Connect(sim.port(), "enterprise", sni));
  ASSERT_TRUE(client.Send(Bytes::Short(SimTest::kGetFileSize, 9).str("a").str("b")));
  client.Read(12);
  // Stopped, every connection thread has finished its counting.
  EXPECT_EQ(sim.Stop(), 0);
  auto stats = sim.Stats();
  EXPECT_EQ(stats["tls_failed"], "3");
  EXPECT_EQ(stats["requests"], "1");
  EXPECT_EQ(stats["tls_ok"], "1");
  EXPECT_EQ(stats["last_sni"], sni);
  EXPECT_EQ(stats["last_subject"], "/O=Orvane Test/CN=1234#alice::team");
  EXPECT_EQ(stats["connections"], "4");
}

TEST(GatewaySimTls, RejectionFaultsSendTheirAlerts) {
  struct Case {
    const char* mode;
    int reason;
  };
  const Case cases[] = {
      {"expired", kAlertCertificateExpired},
      {"revoked", kAlertCertificateRevoked},
      {"unknown-ca", kAlertUnknownCa},
      // A certificate refused outright: no renewal follows.
      {"bad-certificate", kAlertBadCertificate},
  };
  for (const Case& c : cases) {
    Sim sim({"--fault", std::string("method=Connect,nth=1,reject=") + c.mode});
    SimTest::Client first;
    EXPECT_FALSE(first.Connect(sim.port(), "user")) << c.mode;
    EXPECT_EQ(first.tls_reason(), c.reason) << c.mode;
    SimTest::Client second;
    EXPECT_TRUE(second.Connect(sim.port(), "user")) << c.mode;
  }
}

TEST(GatewaySimTls, TlsThirteenOnRequestAndCloseBeforeTls) {
  Sim sim({"--tls-max", "1.3", "--fault", "method=Connect,nth=1,close=before-header"});
  SimTest::Client first;
  EXPECT_FALSE(first.Connect(sim.port(), "user"));
  // The harness client is pinned to TLS 1.2; the server still accepts it.
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  EXPECT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str("a").str("b")), 0x980028u);
}

TEST(GatewaySimFaults, StatusForTheNthCallOfAMethod) {
  Sim sim({"--fault", "method=GetFileSize,nth=2,status=0x980410", "--fault",
           "method=any,nth=4,status=0x980003"});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  std::vector<uint32_t> statuses;
  for (int i = 0; i < 5; ++i) {
    statuses.push_back(p.Short(SimTest::kGetFileSize, Bytes().str("a").str("b")));
    EXPECT_TRUE(p.last_echo_ok);
  }
  EXPECT_EQ(statuses, (std::vector<uint32_t>{0x980028, 0x980410, 0x980028, 0x980003, 0x980028}));
  // Stream requests get the status alone, 4 bytes, and the connection goes on.
  Sim streams({"--fault", "method=ReadFile,status=0x98005c"});
  Peer q;
  ASSERT_TRUE(q.Connect(streams.port()));
  EXPECT_EQ(q.ReadFile("a", "b", 0, 1), "<status 0x98005c>");
  EXPECT_EQ(q.Short(SimTest::kGetFileSize, Bytes().str("a").str("b")), 0x980028u);
}

TEST(GatewaySimFaults, WrongInvokeIdAndClosedConnections) {
  Sim sim({"--fault", "method=GetFileSize,nth=1,invoke-id=wrong", "--fault",
           "method=GetFileSize,nth=2,close=before-header", "--fault",
           "method=GetQuota,nth=1,close=mid-body", "--fault",
           "method=GetFileSize,nth=3,close=after-reply"});
  {
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    EXPECT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str("a").str("b")), 0x980028u);
    EXPECT_FALSE(p.last_echo_ok);
    // The next call gets no reply at all.
    ASSERT_TRUE(p.c.Send(Bytes::Short(SimTest::kGetFileSize, 2).str("a").str("b")));
    EXPECT_TRUE(p.c.ServerClosed());
  }
  {
    // A quota reply is 12 + 48 bytes; the connection ends half-way.
    SimTest::Client c;
    ASSERT_TRUE(c.Connect(sim.port(), "user"));
    ASSERT_TRUE(c.Send(Bytes::Short(SimTest::kGetQuota, 1).str("")));
    std::vector<uint8_t> got;
    EXPECT_FALSE(c.Read(60, &got));
    EXPECT_EQ(got.size(), 30u);
  }
  {
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    EXPECT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str("a").str("b")), 0x980028u);
    EXPECT_TRUE(p.c.ServerClosed());
  }
  EXPECT_EQ(sim.Stat("connections"), 3);
  EXPECT_EQ(sim.Stat("method.GetFileSize"), 3);
}

TEST(GatewaySimFaults, ReadStreamFaults) {
  struct Case {
    const char* fault;
    std::vector<uint32_t> prefixes;  // the sample prefixes the client sees
    bool closed;                     // the connection ends after them
    uint32_t final_status;
  };
  const Case cases[] = {
      {"", {4, 4, 0x80000002u}, false, 0},
      {"short-read=3", {0x80000003u}, false, 0},
      {"short-read=0", {0x80000000u}, false, 0},
      {"last-empty", {4, 4, 2, 0x80000000u}, false, 0},
      {"final-status=0x98001f", {4, 4, 0x80000002u}, false, 0x98001f},
      {"oversize-sample", {5}, true, 0},
      {"close=mid-sample", {4}, true, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--read-sample-size", "4"};
    if (*c.fault) {
      args.push_back("--fault");
      args.push_back(std::string("method=ReadFile,nth=1,") + c.fault);
    }
    Sim sim(args);
    Peer p;
    ASSERT_TRUE(p.Connect(sim.port()));
    ASSERT_EQ(p.Replace("f", "s", 0, "abcdefghij"), 0u);
    ASSERT_EQ(p.Stream(SimTest::kReadFile, Bytes().str("f").str("s").u64(0).u64(10)), 0u);
    EXPECT_EQ(p.c.ReadU32(), 4u);
    std::vector<uint32_t> prefixes;
    for (size_t i = 0; i < c.prefixes.size(); ++i) {
      std::vector<uint8_t> head;
      ASSERT_TRUE(p.c.Read(4, &head)) << c.fault;
      prefixes.push_back(SimTest::Cursor{head}.u32());
      uint32_t n = prefixes.back() & 0x7fffffffu;
      std::vector<uint8_t> data;
      bool got = p.c.Read(n, &data);
      EXPECT_EQ(got, !c.closed || c.prefixes[i] == 5u) << c.fault;
    }
    EXPECT_EQ(prefixes, c.prefixes) << c.fault;
    if (c.closed) {
      EXPECT_TRUE(p.c.ServerClosed()) << c.fault;
    } else {
      EXPECT_EQ(p.c.ReadU32(), c.final_status) << c.fault;
      // The connection serves the next request.
      EXPECT_EQ(p.Short(SimTest::kGetFileSize, Bytes().str("f").str("s")), 0u) << c.fault;
      EXPECT_EQ(p.c.ReadU64(), 10u);
    }
  }
}

TEST(GatewaySimFaults, UploadStreamFaults) {
  Sim sim({"--sample-size", "4", "--fault",
           "method=AppendFile,nth=1,start-offset=999,first-sample-size=2", "--fault",
           "method=AppendFile,nth=2,close=mid-sample", "--fault",
           "method=AppendFile,nth=3,final-status=0x980003"});
  Peer p;
  ASSERT_TRUE(p.Connect(sim.port()));
  ASSERT_EQ(p.Replace("f", "s", 0, "abc"), 0u);
  ASSERT_EQ(p.Stream(SimTest::kAppendFile, Bytes().str("f").str("s").u64(0)), 0u);
  EXPECT_EQ(p.c.ReadU32(), 4u);
  EXPECT_EQ(p.c.ReadU32(), 2u);
  EXPECT_EQ(p.c.ReadU64(), 999u);
  p.c.ReadU64();
  ASSERT_TRUE(p.SendSamples("defgh", 2, 4));
  EXPECT_EQ(p.c.ReadU32(), 0u);
  EXPECT_EQ(p.ReadFile("f", "s", 0, 100), "abcdefgh");

  // Closed in the middle of the first sample: that sample is not stored.
  ASSERT_EQ(p.Stream(SimTest::kAppendFile, Bytes().str("f").str("s").u64(0)), 0u);
  p.c.Read(24);
  p.SendSamples("ijklm", 4, 4);
  EXPECT_TRUE(p.c.ServerClosed());

  Peer q;
  ASSERT_TRUE(q.Connect(sim.port()));
  EXPECT_EQ(q.ReadFile("f", "s", 0, 100), "abcdefgh");
  ASSERT_EQ(q.Stream(SimTest::kAppendFile, Bytes().str("f").str("s").u64(0)), 0u);
  q.c.Read(24);
  ASSERT_TRUE(q.SendSamples("xy", 4, 4));
  EXPECT_EQ(q.c.ReadU32(), 0x980003u);
}

TEST(GatewaySimFaults, StopsCleanlyWithIdleAndDelayedConnections) {
  Sim sim({"--fault", "method=GetFileSize,delay=600000"});
  Peer idle, waiting;
  ASSERT_TRUE(idle.Connect(sim.port()));
  ASSERT_TRUE(waiting.Connect(sim.port()));
  ASSERT_TRUE(waiting.c.Send(Bytes::Short(SimTest::kGetFileSize, 1).str("a").str("b")));
  // The delayed reply does not hold the stop up.
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(waiting.c.ServerClosed());
}

TEST(GatewaySimOptions, BadOptionsAreRefused) {
  for (const char* bad :
       {"--fault method=Nope,status=1", "--fault method=ReadFile,bogus=1",
        "--fault method=ReadFile,status=0", "--tls-max 1.1", "--sample-size 0", "--port 70000"}) {
    std::string command = "'" + SimTest::RunDir() + "/ov_gateway_sim' --pki '" + SimTest::Pki() +
                          "' " + bad + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
  }
  std::string help = "'" + SimTest::RunDir() + "/ov_gateway_sim' --help >/dev/null";
  EXPECT_EQ(std::system(help.c_str()), 0);
}

}  // namespace
