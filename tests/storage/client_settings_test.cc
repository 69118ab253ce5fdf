// The client's settings record, its counters and the capability checks on
// the gateways.
#include "storage/client_settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../network/trace_capture.h"
#include "storage/capability_checker.h"
#include "storage/statistics.h"

namespace {

using namespace QStorage;

// The initializer runs before main, so the variable is set before a test can write the first
// storage trace line. The constant exists for this side effect, which the trace checks below
// depend on.
const bool kClientSettingsTraceOn = [] {
  setenv("QSC_TRACE_LEVEL", "debug", 1);
  return true;
}();

// Members ending in Ms are milliseconds, so 300000 is five minutes and 20000 is twenty seconds;
// 67108864 bytes are 64 MiB. Changing a default means changing it here as well.
TEST(ClientSettings, DefaultsAreTheProductsTimings) {
  const Settings s;
  EXPECT_EQ(s.requestTimeoutMs, 300000u);
  EXPECT_EQ(s.reserved1, 5000u);
  EXPECT_EQ(s.connectTimeoutMs, 20000u);
  EXPECT_EQ(s.sampleTimeoutMs, 180000u);
  EXPECT_EQ(s.poolIdleTimeMs, 180000u);
  EXPECT_EQ(s.maxIdleConnections, 8u);
  EXPECT_EQ(s.maxRetries, 10u);
  EXPECT_EQ(s.retryDelayMs, 10000u);
  EXPECT_EQ(s.reserved2, 2u);
  EXPECT_EQ(s.lockRefreshMs, 150000u);
  EXPECT_EQ(s.flushPeriodMs, 300000u);
  EXPECT_EQ(s.appendRetryBufferBytes, 67108864u);
}

// The getter reads the store at each call, so code holding it sees later changes without being
// told.
TEST(ClientSettings, GetterSeesTheCurrentSettings) {
  Settings first;
  first.maxRetries = 0;
  auto storage = std::make_shared<SettingsStorage>(first);
  SettingsGetter getter = MakeSettingsGetter(storage);
  Settings copy = getter();
  EXPECT_EQ(copy.maxRetries, 0u);
  Settings second;
  second.retryDelayMs = 7;
  storage->Set(second);
  EXPECT_EQ(getter().retryDelayMs, 7u);
  // Set replaces the whole record and merges nothing: the second record did not touch maxRetries,
  // so its default of 10 takes the place of the earlier 0.
  EXPECT_EQ(getter().maxRetries, 10u);
  EXPECT_EQ(copy.maxRetries, 0u);  // a copy taken earlier stays as it was
  storage.reset();
  EXPECT_EQ(getter().retryDelayMs, 7u);  // the getter keeps the store alive
}

// Success is decided by the error's code, so the empty error and the one with code 0 both count:
// three short requests give two successes and one failure.
TEST(ClientStatistics, CountsAndTakeResetsAllButTheRetryingCount) {
  StatisticStorage stats;
  const Common::Error failure(0x980003, OV_PLACE("Test"));
  const Common::Error zero_code(0, OV_PLACE("Test"));
  stats.AddBytesRead(10);
  stats.AddBytesRead(5);
  stats.AddBytesWritten(7);
  stats.CountShortRequest(Common::Error());
  stats.CountShortRequest(zero_code);  // code 0 is success
  stats.CountShortRequest(failure);
  stats.CountStreamRequest(failure);
  stats.CountStreamRequest(Common::Error());
  stats.CountConnection(Common::Error());
  stats.CountConnection(failure);
  stats.CountConnection(failure);
  stats.BeginRetrying();
  stats.BeginRetrying();
  stats.EndRetrying();

  Statistics s = stats.Take();
  EXPECT_EQ(s.bytesRead, 15u);
  EXPECT_EQ(s.bytesWritten, 7u);
  EXPECT_EQ(s.shortRequestsSucceeded, 2u);
  EXPECT_EQ(s.shortRequestsFailed, 1u);
  EXPECT_EQ(s.streamRequestsSucceeded, 1u);
  EXPECT_EQ(s.streamRequestsFailed, 1u);
  EXPECT_EQ(s.connectionsSucceeded, 1u);
  EXPECT_EQ(s.connectionsFailed, 2u);
  // Two begins and one end leave one request retrying. This is a current level and not a total;
  // resetting it in Take would let the outstanding EndRetrying push it below zero.
  EXPECT_EQ(stats.GetRetryingCount(), 1u);

  Statistics again = stats.Take();
  EXPECT_EQ(again.bytesRead, 0u);
  EXPECT_EQ(again.bytesWritten, 0u);
  // The counters are unsigned, so a sum of zero shows in one check that all six were reset.
  EXPECT_EQ(again.shortRequestsSucceeded + again.shortRequestsFailed +
                again.streamRequestsSucceeded + again.streamRequestsFailed +
                again.connectionsSucceeded + again.connectionsFailed,
            0u);
  EXPECT_EQ(stats.GetRetryingCount(), 1u);
}

// Four threads of 10000 rounds must give exactly 40000; increments that were not atomic could
// overwrite each other and fall short.
TEST(ClientStatistics, ConcurrentUpdatesAreNotLost) {
  StatisticStorage stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        stats.AddBytesRead(1);
        stats.CountShortRequest(Common::Error());
      }
    });
  // Joining comes before Take so that no update is still under way, and before the counters go out
  // of scope, since the threads hold them by reference.
  for (auto& t : threads) t.join();
  Statistics s = stats.Take();
  EXPECT_EQ(s.bytesRead, 40000u);
  EXPECT_EQ(s.shortRequestsSucceeded, 40000u);
}

HandshakeReply ReplyWith(std::vector<uint32_t> caps) {
  HandshakeReply reply;
  reply.capabilities = std::move(caps);
  return reply;
}

// Outcome of one check: empty for accepted, else the error's message.
std::string Check(CapabilityChecker& checker, std::vector<uint32_t> caps) {
  try {
    checker.CheckNegotiatedServerCaps(ReplyWith(std::move(caps)));
  } catch (const Common::Error& error) {
    // Both kinds of refusal share this code, so the tests tell them apart by the returned text.
    EXPECT_EQ(error.Code(), 0x2030013u);
    return Common::ToUtf8(error.Text());
  }
  return "";
}

TEST(CapabilityChecks, LaterGatewaysMayNotOfferFewerThanTheFirstAccepted) {
  testing_network::TraceCapture capture;
  const std::string fewer =
      "Picked a gw server that has fewer capabilities than a previously selected one; "
      "refusing the connection";
  CapabilityChecker checker({});
  struct Case {
    std::vector<uint32_t> caps;
    std::string outcome;
  } cases[] = {
      {{}, ""},                    // no capabilities: nothing is taken as the reference
      {{5}, ""},                   // so this one is the first accepted after all
      {{1, 3}, fewer},             // lacks 5
      {{3, 5, 9}, ""}, {{5}, ""},  // the reference list stays {5}
  };
  // The cases depend on their order, because the checker keeps its reference list from one call to
  // the next.
  for (const Case& c : cases) EXPECT_EQ(Check(checker, c.caps), c.outcome);
  // One of the five replies was refused, so one trace event is expected. The count is taken before
  // the second checker runs, as that one refuses with the same text.
  EXPECT_EQ(capture.Find(fewer).size(), 1u);

  CapabilityChecker second({});
  EXPECT_EQ(Check(second, {1, 3}), "");
  EXPECT_EQ(Check(second, {1, 3, 4}), "");
  // The reference is {1, 3}, not the larger {1, 3, 4} accepted afterwards; {1} is refused because
  // it lacks 3.
  EXPECT_EQ(Check(second, {1}), fewer);
}

TEST(CapabilityChecks, RequiredCapabilitiesAreNamedWhenMissing) {
  testing_network::TraceCapture capture;
  CapabilityChecker checker({9, 5, 2});
  // The reply {1, 2, 3} covers 2, which leaves 5 and 9. They are listed in ascending order
  // although the checker was given 9 first, and the separator after the last number is part of the
  // text.
  const std::string text = "Server is missing the following required capabilities: [5, 9, ]";
  EXPECT_EQ(Check(checker, {1, 2, 3}), text);
  EXPECT_EQ(capture.Find(text).size(), 1u);
  // Accepted although 1 and 3 are absent, so the refused reply before it did not become the
  // reference.
  EXPECT_EQ(Check(checker, {2, 5, 9, 11}), "");
  // With no required list only the comparison with the first gateway refuses.
  CapabilityChecker none({});
  EXPECT_EQ(Check(none, {}), "");
  EXPECT_EQ(Check(none, {}), "");
}

}  // namespace
