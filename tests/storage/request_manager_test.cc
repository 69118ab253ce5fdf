// The request manager against the local gateway simulator over real TLS:
// retries with their exact pauses (recorded, not waited for), final errors,
// renewal when the account is full, invoke-id checks, old gateways, request
// time-outs, completions and the counters, and cancels that reach a request
// at every stage before its reply.
#include "storage/request_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client_support.h"
#include "common/text_conversion.h"
#include "storage/fes_requests.h"
#include "storage/sampled_stream.h"
#include "storage/server_error.h"

namespace {

using namespace QStorage;
using client_test::Chain;
using client_test::ChainText;
using client_test::ConnOf;
using client_test::LogLines;
using client_test::Rig;

constexpr int64_t kDefaultRetryDelay = 10000;

// Runs the default retry pauses at once (they are still recorded).
bool ShortenRetries(int64_t delay) {
  return delay == kDefaultRetryDelay;
}

std::shared_ptr<Request> SizeOf(const std::string& name, uint64_t* size = nullptr) {
  return FesClient::GetFileSizeRequest::Create(name, "", [size](const uint64_t& s) {
    if (size) *size = s;
  });
}

// Stores `data` under `name` through the request manager.
Common::Error Upload(RequestManager& requests, const std::string& name, const std::string& data) {
  std::shared_ptr<SampledOutputStream> out;
  auto request = FesClient::ReplaceFileRequest::Create(
      name, "", 0,
      [&](const FesClient::ReplaceFileRequest::ReplaceFileReply& r) { out = r.stream; }, 20000);
  Common::Error error = requests.Execute(request);
  if (!error.Empty()) return error;
  out->Write(data.data(), data.size());
  out->Finish();
  return Common::Error();
}

std::shared_ptr<Request> Quota() {
  return FesClient::GetQuotaRequest::Create(
      "", [](const FesClient::GetQuotaRequest::GetQuotaReply&) {});
}

Settings WithRetries(uint32_t retries) {
  Settings settings;
  settings.maxRetries = retries;
  return settings;
}

TEST(RequestManager, ARequestThatSucceedsIsReportedOnce) {
  SimTest::Sim sim({});
  Rig rig(sim.port(), WithRetries(0));
  ASSERT_TRUE(Upload(*rig.requests, "file", "abcdef").Empty());
  uint64_t size = 0;
  EXPECT_TRUE(rig.requests->Execute(SizeOf("file", &size)).Empty());
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(rig.requests->GetTaskManager(), rig.tasks);
  Statistics s = rig.statistics->Take();
  EXPECT_EQ(s.shortRequestsSucceeded, 1u);
  EXPECT_EQ(s.streamRequestsSucceeded, 1u);
  EXPECT_EQ(s.shortRequestsFailed + s.streamRequestsFailed, 0u);
  EXPECT_GT(s.bytesWritten, 6u);
}

TEST(RequestManager, RetriesAfterTheDelayAndReportsTheLastError) {
  struct Case {
    uint32_t retries;
    const char* fault;
    uint32_t code;
    int connections;  // a server status keeps the connection, a broken one is replaced
  } cases[] = {
      {0, "status=0x980003", 0x980003, 1},
      {2, "status=0x980003", 0x980003, 1},
      {2, "close=before-header", 0x2030003, 3},
      {3, "invoke-id=wrong", 0x2030002, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " retries " + std::to_string(c.retries));
    testing_network::TraceCapture capture;
    SimTest::Sim sim({"--fault", std::string("method=GetFileSize,") + c.fault});
    Rig rig(sim.port(), WithRetries(c.retries), nullptr, ShortenRetries);
    std::vector<uint32_t> waiting;  // requests waiting for a retry, seen at each pause
    rig.tasks->on_delay = [&](int64_t delay) {
      if (delay == kDefaultRetryDelay) waiting.push_back(rig.statistics->GetRetryingCount());
    };
    Common::Error error = rig.requests->Execute(SizeOf("file"));
    EXPECT_EQ(error.Code(), c.code) << ChainText(error);
    EXPECT_EQ(sim.Stat("method.GetFileSize"), static_cast<int>(c.retries + 1));
    EXPECT_EQ(sim.Stat("connections"), c.connections);
    EXPECT_EQ(rig.tasks->CountDelays(kDefaultRetryDelay), c.retries);
    EXPECT_EQ(capture.Find("Will retry request 0x4b77d3a9f86546f7 due to Error: ").size(),
              c.retries);
    // The waiting count rises at the first retry and falls at the report.
    EXPECT_EQ(waiting, std::vector<uint32_t>(c.retries, 1));
    EXPECT_EQ(rig.statistics->GetRetryingCount(), 0u);
    Statistics s = rig.statistics->Take();
    EXPECT_EQ(s.shortRequestsFailed, 1u);
    EXPECT_EQ(s.shortRequestsSucceeded, 0u);
  }
}

TEST(RequestManager, ARetryThatSucceedsReportsSuccess) {
  SimTest::Sim sim({"--fault", "method=GetFileSize,nth=1-2,close=mid-body"});
  Rig rig(sim.port(), Settings(), nullptr, ShortenRetries);
  ASSERT_TRUE(Upload(*rig.requests, "file", "xyz").Empty());
  uint64_t size = 0;
  EXPECT_TRUE(rig.requests->Execute(SizeOf("file", &size)).Empty());
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(sim.Stat("method.GetFileSize"), 3);
  EXPECT_EQ(rig.tasks->CountDelays(kDefaultRetryDelay), 2u);
  EXPECT_EQ(rig.statistics->GetRetryingCount(), 0u);
  EXPECT_EQ(rig.statistics->Take().shortRequestsSucceeded, 1u);
}

TEST(RequestManager, FinalErrorsAreNotRetried) {
  for (const char* status : {"0x980028", "0x980410", "0x98041A", "0x98005C"}) {
    SCOPED_TRACE(status);
    SimTest::Sim sim({"--fault", std::string("method=GetFileSize,status=") + status});
    Rig rig(sim.port(), Settings(), nullptr, ShortenRetries);
    Common::Error error = rig.requests->Execute(SizeOf("file"));
    EXPECT_TRUE(IsFinalError(error)) << ChainText(error);
    EXPECT_EQ(sim.Stat("method.GetFileSize"), 1);
    EXPECT_EQ(rig.tasks->CountDelays(kDefaultRetryDelay), 0u);
  }
}

TEST(RequestManager, RequestTimeoutIsRetriedOnANewConnection) {
  SimTest::Sim sim({"--fault", "method=GetFileSize,nth=1,delay=10000"});
  Settings settings = WithRetries(1);
  settings.requestTimeoutMs = 300;
  Rig rig(sim.port(), settings, nullptr, ShortenRetries);
  Common::Error error = rig.requests->Execute(SizeOf("missing"));
  EXPECT_EQ(error.Code(), 0x40011u) << ChainText(error);  // the second attempt's answer
  EXPECT_EQ(sim.Stat("connections"), 2);
  EXPECT_EQ(rig.tasks->CountDelays(kDefaultRetryDelay), 1u);

  settings.maxRetries = 0;
  SimTest::Sim slow({"--fault", "method=GetFileSize,delay=10000"});
  Rig once(slow.port(), settings);
  EXPECT_EQ(once.requests->Execute(SizeOf("missing")).Code(), 0x2030009u);
}

TEST(RequestManager, AFullAccountRenewsTheCertificateAndSendsAgainAtOnce) {
  testing_network::TraceCapture capture;
  SimTest::Sim sim({"--fault", "method=GetFileSize,nth=1,status=0x98005D"});
  auto counts = std::make_shared<client_test::CountingCertificateStorage::Counts>();
  Rig rig(sim.port(), WithRetries(0),
          std::make_unique<client_test::CountingCertificateStorage>(
              std::vector<std::string>{"user", "unstructured"}, counts));
  Common::Error error = rig.requests->Execute(SizeOf("missing"));
  EXPECT_EQ(error.Code(), 0x40011u) << ChainText(error);
  EXPECT_EQ(counts->renewals, std::vector<RenewReason>{kRenewQuotaExceeded});
  EXPECT_EQ(sim.Stat("method.GetFileSize"), 2);
  // The renewing connection was closed; the second attempt made a new one
  // with the renewed certificate.
  EXPECT_EQ(sim.Stat("connections"), 2);
  EXPECT_EQ(sim.Stats()["last_subject"], "/O=Orvane Test/CN=bob/unstructuredName=sub1");
  EXPECT_TRUE(capture.Find("Will retry").empty());
  EXPECT_EQ(rig.statistics->GetRetryingCount(), 0u);
}

TEST(RequestManager, AFullAccountWithoutRenewalIsDiskFull) {
  SimTest::Sim sim({"--fault", "method=GetFileSize,status=0x98005D"});
  Rig rig(sim.port(), Settings(), nullptr, ShortenRetries);
  Common::Error error = rig.requests->Execute(SizeOf("missing"));
  EXPECT_EQ(Chain(error), (std::vector<uint32_t>{0x40004, 0x2030010, 0x4000E}));
  EXPECT_EQ(Common::ToUtf8(error.Text()), "The disk is full.");
  EXPECT_EQ(sim.Stat("method.GetFileSize"), 1);
}

TEST(RequestManager, OnlyAnUploadConfirmsAQuotaRenewal) {
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload between" : "no upload");
    SimTest::Sim sim({"--fault", "method=GetFileSize,nth=1,status=0x98005D", "--fault",
                      "method=GetFileSize,nth=3,status=0x98005D"});
    auto counts = std::make_shared<client_test::CountingCertificateStorage::Counts>();
    Rig rig(sim.port(), WithRetries(0),
            std::make_unique<client_test::CountingCertificateStorage>(
                std::vector<std::string>{"user", "unstructured", "user_rsa"}, counts));
    EXPECT_EQ(rig.requests->Execute(SizeOf("missing")).Code(), 0x40011u);  // calls 1 and 2
    if (upload) {
      ASSERT_TRUE(Upload(*rig.requests, "file", "data").Empty());
    }
    Common::Error error = rig.requests->Execute(SizeOf("missing"));  // call 3: full again
    if (upload) {
      EXPECT_EQ(error.Code(), 0x40011u) << ChainText(error);
      EXPECT_EQ(counts->renewals.size(), 2u);
    } else {
      // The renewed certificate was never confirmed: the gateway rejects it.
      EXPECT_EQ(Chain(error), (std::vector<uint32_t>{0x40004, 0x2030011, 0x40004, 0x98005D}));
      EXPECT_EQ(counts->renewals.size(), 1u);
    }
  }
}

TEST(RequestManager, MethodsUnknownToOldGatewaysAreNotSupported) {
  auto quota = [] { return FesClient::GetQuotaRequest::Create("", [](const auto&) {}); };
  struct Case {
    std::vector<std::string> args;
    bool legacy_method;
    std::vector<uint32_t> chain;
  } cases[] = {
      {{"--legacy", "status"}, false, {0x4000E, 0x988072}},
      {{"--legacy", "close"}, false, {0x4000E, 0x980004}},
      {{"--fault", "method=GetFileSize,status=0x9800E0"}, true, {0x9800E0}},
      {{"--fault", "method=GetFileSize,close=before-header"}, true, {0x2030003}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    SimTest::Sim sim(c.args);
    Rig rig(sim.port(), WithRetries(0));
    Common::Error error = rig.requests->Execute(c.legacy_method ? SizeOf("x") : quota());
    EXPECT_EQ(Chain(error), c.chain);
  }
}

TEST(RequestManager, ACompletionThatThrowsIsNotCalledAgain) {
  testing_network::TraceCapture capture;
  SimTest::Sim sim({});
  Rig rig(sim.port(), WithRetries(3), nullptr, ShortenRetries);
  ASSERT_TRUE(Upload(*rig.requests, "file", "x").Empty());
  std::atomic<int> calls{0};
  std::promise<void> called;
  rig.requests->ExecuteAsync(SizeOf("file"), [&](const Common::Error& error) {
    ++calls;
    called.set_value();
    throw Common::Error(0x40003, u"completion failed", OV_PLACE("Completion"));
  });
  called.get_future().wait();
  // The request is done once the trace line is written.
  for (int i = 0; i < 2000 && capture.Find("Another error after result").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(capture
                .Find("Another error after result for request 0x4b77d3a9f86546f7 is already "
                      "reported: Error: 0x00040003")
                .size(),
            1u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sim.Stat("method.GetFileSize"), 1);
}

TEST(RequestManager, ManyCallersAtOnce) {
  SimTest::Sim sim({});
  Rig rig(sim.port(), WithRetries(0));
  ASSERT_TRUE(Upload(*rig.requests, "file", "0123456789").Empty());
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        uint64_t size = 0;
        if (rig.requests->Execute(SizeOf("file", &size)).Empty() && size == 10) ++right;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(right, 60);
  EXPECT_EQ(rig.statistics->Take().shortRequestsSucceeded, 60u);
  // At most one connection per worker thread, all pooled again.
  EXPECT_LE(sim.Stat("connections"), 5);
}

// A cancel fails every request that started before it at once, wherever
// the request is: still queued for a worker, with the gateway holding its
// new connection before TLS, in the connection's greeting, or waiting for
// the reply. A request started after the cancel goes on as usual.
TEST(RequestManager, ACancelEndsEveryEarlierRequestWhereverItWaits) {
  using namespace std::chrono_literals;
  constexpr int kWorkers = 4;  // the thread-pool task manager's
  const Common::Error kCancel(0x4000F, "The operation was canceled.", OV_PLACE("Cancel"));
  const struct {
    const char* stage;
    const char* fault;    // holds the request for a minute at that stage
    const char* reached;  // the counter that shows the request is held; "" for queued
    int sent;             // times the gateway got the request before the later one
  } cases[] = {
      {"queued", "", "", 0},
      {"connecting", "method=Connect,nth=1,delay=60000", "connections", 0},
      {"greeting", "method=Handshake,nth=1,delay=60000", "handshakes", 0},
      {"waiting for the reply", "method=GetQuota,nth=1,delay=60000", "method.GetQuota", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    std::vector<std::string> args;
    if (*c.fault) args = {"--fault", c.fault};
    SimTest::Sim sim(args);
    Settings settings = WithRetries(3);
    settings.connectTimeoutMs = 120000;
    Rig rig(sim.port(), settings);

    // Queued: every worker is busy until after the cancel.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> busy{0};
    if (!*c.reached) {
      for (int i = 0; i < kWorkers; ++i)
        rig.tasks->Execute([&busy, released] {
          ++busy;
          released.wait();
        });
      while (busy < kWorkers) std::this_thread::sleep_for(1ms);
    }

    auto outcome = std::make_shared<std::promise<Common::Error>>();
    std::future<Common::Error> done = outcome->get_future();
    rig.requests->ExecuteAsync(Quota(),
                               [outcome](const Common::Error& e) { outcome->set_value(e); });
    if (*c.reached) {
      ASSERT_EQ(sim.StatWhen(c.reached, 1, 20000), 1);
    }
    rig.connections->CancelLent(kCancel);
    release.set_value();

    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const Common::Error error = done.get();
    EXPECT_EQ(error.Code(), 0x4000Fu) << ChainText(error);
    // A canceled request is not tried again.
    EXPECT_EQ(sim.Stat("method.GetQuota"), c.sent);
    // Started after the cancel: not failed by it.
    const Common::Error later = rig.requests->Execute(Quota());
    EXPECT_TRUE(later.Empty()) << ChainText(later);
  }
}

}  // namespace
