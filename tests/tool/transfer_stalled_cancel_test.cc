// A cancel of the built program while a storage request waits for a gateway
// that has stopped answering, or just before the request is sent: the run
// says at once that it is canceling, ends the waiting request instead of
// sitting out its time-out, and exits with 14, leaving no partial file
// behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "transfer_support.h"

namespace {

using namespace transfer_test;

class TransferStalledCancelTest : public TransferFixture {};

TEST_F(TransferStalledCancelTest, CancelEndsARequestTheGatewayHoldsUp) {
  const std::string uploaded = UploadedStore();
  const struct {
    const char* what;
    const char* mode;
    const char* fault;  // holds a request up for two minutes
    const char* marker;
    // From the marker to the signal: time for the request to reach the
    // gateway, or none, so that the signal comes before the request is
    // sent and its cut finds nothing in flight.
    useconds_t settle_us;
  } cases[] = {
      {"upload", "--ov", "method=ReplaceFile,nth=1,sample-delay=120000",
       "Copying file BackupD.ybk.jrnl", 500000},
      {"download", "--vsd", "method=ReadFile,nth=1,delay=120000", "Copying file BackupD.ybk",
       500000},
      {"download, signal before the read", "--vsd", "method=ReadFile,nth=1,delay=120000",
       "Copying file BackupD.ybk", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string store = (tmp_.path() / (std::string("store-") + c.what)).string();
    fs::copy(uploaded, store, fs::copy_options::recursive);
    SimTest::Sim sim({"--fault", c.fault}, store);
    ASSERT_NE(sim.port(), 0);
    std::vector<std::string> args =
        Words(c.mode, sim.port(), std::string(c.mode) == "--ov" ? source_ : local_);
    args.erase(args.begin());
    std::chrono::steady_clock::time_point sent_at;
    bool sent = false;
    const ProgramRun run = RunTool(args, SimTest::Pki() + "/user.bundle.pem",
                                   [&](const std::string& out, const std::string&, pid_t pid) {
                                     if (sent || out.find(c.marker) == std::string::npos) return;
                                     usleep(c.settle_us);
                                     sent = true;
                                     sent_at = std::chrono::steady_clock::now();
                                     kill(pid, SIGINT);
                                   });
    const auto waited = std::chrono::steady_clock::now() - sent_at;
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.code, 14) << run.err;
    EXPECT_NE(run.err.find("\nCanceling the operation...\n"), std::string::npos) << run.err;
    // The cut of the waiting request is the cancel, not a broken connection,
    // and no reason for another attempt.
    EXPECT_EQ(run.err.find("Reconnecting"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Next attempt"), std::string::npos) << run.err;
    // Far below the two minutes the gateway holds the request.
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
    sim.Stop();
    for (const auto& [name, bytes] : StoredFiles(store))
      EXPECT_NE(name.rfind(".ovtmp/", 0), 0u) << name;
  }
}

// A second signal while the first is being handled: the user does not want
// to wait for the clean end, and the process ends by that signal at once.
TEST_F(TransferStalledCancelTest, ASecondSignalEndsTheRunAtOnce) {
  const fs::path store = tmp_.path() / "store";
  fs::create_directories(store);
  SimTest::Sim sim({"--fault", "method=ReplaceFile,nth=1,sample-delay=120000"}, store.string());
  ASSERT_NE(sim.port(), 0);
  std::vector<std::string> args = Words("--ov", sim.port(), source_);
  args.erase(args.begin());
  bool sent = false;
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun run =
      RunTool(args, SimTest::Pki() + "/user.bundle.pem",
              [&](const std::string& out, const std::string&, pid_t pid) {
                if (sent || out.find("Copying file BackupD.ybk.jrnl") == std::string::npos) return;
                usleep(500000);
                sent = true;
                // Two kinds, so that the two are not merged into one.
                kill(pid, SIGINT);
                kill(pid, SIGTERM);
              });
  ASSERT_TRUE(sent) << run.out << run.err;
  EXPECT_TRUE(run.signal == SIGINT || run.signal == SIGTERM)
      << "exit " << run.code << ", signal " << run.signal << "\n"
      << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
