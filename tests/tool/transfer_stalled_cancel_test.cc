// A cancel of the built program while a storage request waits for a gateway
// that has stopped answering: the run says at once that it is canceling,
// ends the waiting request instead of sitting out its time-out, and exits
// with 14, leaving no partial file behind.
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
  } cases[] = {
      {"upload", "--ov", "method=ReplaceFile,nth=1,sample-delay=120000",
       "Copying file BackupD.ybk.jrnl"},
      {"download", "--vsd", "method=ReadFile,nth=1,delay=120000", "Copying file BackupD.ybk"},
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
                                     // Let the request reach the gateway and wait there.
                                     usleep(500000);
                                     sent = true;
                                     sent_at = std::chrono::steady_clock::now();
                                     kill(pid, SIGINT);
                                   });
    const auto waited = std::chrono::steady_clock::now() - sent_at;
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.code, 14) << run.err;
    EXPECT_NE(run.err.find("\nCanceling the operation...\n"), std::string::npos) << run.err;
    // Far below the two minutes the gateway holds the request.
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
    sim.Stop();
    for (const auto& [name, bytes] : StoredFiles(store))
      EXPECT_NE(name.rfind(".ovtmp/", 0), 0u) << name;
  }
}

}  // namespace
