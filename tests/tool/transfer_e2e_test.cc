// The transfer tool against the local gateway simulator: a backup archive
// is uploaded with the connection set-up and the upload driver, downloaded
// back into a local directory with the download driver, and the archive
// made there holds the same image and journal. Fault cases: a member the
// storage reports locked, and a read whose connection breaks.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "transfer_support.h"

namespace {

using namespace transfer_test;

using TransferE2eTest = TransferFixture;

TEST_F(TransferE2eTest, UploadThenDownloadGivesTheSameBackup) {
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  CapturedConsole up, down;
  const int64_t expected = static_cast<int64_t>(image_.size() + journal_.size());
  EXPECT_EQ(Upload(sim.port(), up), expected);
  EXPECT_NE(up.Out().find("Making the Orvane backup available for the user....done.\n"),
            std::string::npos)
      << up.Out() << up.Err();
  EXPECT_EQ(Download(sim.port(), down), expected);
  EXPECT_EQ(down.Err(), "Performing Vessadra operations...\n");
  ExpectDownloadedArchive();
  EXPECT_TRUE(sleeper_.pauses.empty());
  // The image was read over a second connection as well (a client may also
  // take a fresh pooled connection, so more than two may show).
  sim.Stop();
  std::set<std::string> readers;
  std::istringstream log(sim.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(" method=ReadFile ") != std::string::npos &&
        line.find(" name=\"BackupD.ybk\" ") != std::string::npos) {
      readers.insert(line.substr(0, line.find(' ')));
    }
  }
  EXPECT_GE(readers.size(), 2u) << sim.Log();
}

TEST_F(TransferE2eTest, LockedMemberIsWaitedForAndBrokenReadIsResumed) {
  // Uploaded once without faults into a store the faulty runs share.
  const std::string store = UploadedStore();
  {
    // The first two locks are the run file's (taken, then lowered once it
    // exists); the third is the first member's.
    SimTest::Sim sim({"--fault", "method=LockFile,nth=3,status=0x980410"}, store);
    ASSERT_NE(sim.port(), 0);
    CapturedConsole up;
    Upload(sim.port(), up);
    EXPECT_NE(up.Err().find(" is locked. Waiting for it to be released. 41 attempt(s) left.\n"),
              std::string::npos)
        << up.Err();
  }
  {
    sleeper_.pauses.clear();
    SimTest::Sim sim({"--fault", "method=ReadFile,nth=1,close=mid-sample"}, store);
    ASSERT_NE(sim.port(), 0);
    CapturedConsole down;
    Download(sim.port(), down);
    ExpectDownloadedArchive();
    EXPECT_EQ(sleeper_.pauses, std::vector<uint32_t>{10000});
  }
}

}  // namespace

namespace {

// The box path follows the certificate's kind; no request is sent before
// the first directory operation, so no gateway is needed here.
TEST(ConnectToStorageTest, BoxPathByCertificateKindAndUnreadableCertificate) {
  ASSERT_FALSE(SimTest::Pki().empty());
  std::vector<std::string> words = {"ov_tool", "--ov",    "--server", "127.0.0.1", "--port",
                                    "1",       "--brand", "B",        "--account", "A",
                                    "--box",   "X",       "--vault",  "."};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const struct {
    const char* cert;
    const char16_t* box;
  } cases[] = {{"user", u"X/"}, {"admin", u"B#A::X::"}};
  for (const auto& c : cases) {
    std::ifstream pem(SimTest::Pki() + "/" + c.cert + ".bundle.pem", std::ios::binary);
    auto [root, box] = Tool::ConnectToStorage(argv.data(), pem);
    EXPECT_NE(root, nullptr);
    EXPECT_EQ(box, c.box) << c.cert;
  }
  std::istringstream empty("");
  try {
    Tool::ConnectToStorage(argv.data(), empty);
    ADD_FAILURE() << "an empty certificate was accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x303EBu);
  }
}

}  // namespace
