// The transfer tool against the local gateway simulator: a backup archive
// is uploaded with the connection set-up and the upload driver, downloaded
// back into a local directory with the download driver, and the archive
// made there holds the same image and journal. Fault cases: a member the
// storage reports locked, and a read whose connection breaks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include "../gateway/sim_harness.h"
#include "online_test_util.h"
#include "support/captured_console.h"
#include "support/recording_sleeper.h"
#include "support/source_paths.h"
#include "tool/ov_mode.h"
#include "tool/storage_setup.h"
#include "tool/vsd_mode.h"

namespace {

using namespace online_test;
using TestSupport::CapturedConsole;
using TestSupport::RecordingSleeper;

// Small chunks, and downloads of more than 8 KiB read over several
// connections at once.
Tool::CopyGeometry SmallChunks() {
  Tool::CopyGeometry g;
  g.chunkSize = 4096;
  g.bufferCount = 4;
  g.multiStreamThreshold = 8192;
  return g;
}

class TransferE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimTest::Pki().empty());
    setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
    source_ = tmp_.path() / "source";
    local_ = tmp_.path() / "local";
    fs::create_directories(source_);
    fs::create_directories(local_);
    // 200 000 image bytes in three volumes, by the independent builders.
    const fs::path parts = tmp_.path() / "parts";
    std::string said;
    ASSERT_EQ(RunCommand("python3 " + TestSupport::SourcePath("testing/online/sample_backup.py") +
                             " " + parts.string() + " " + source_.string() +
                             " BackupD.ybk 200000 3000 70000 70000 2>&1",
                         &said),
              0)
        << said;
    image_ = Slurp(parts / "image");
    journal_ = Slurp(parts / "journal");
    timings_.sleeper = &sleeper_;
  }

  // The command line of a run against `port`; position 13 is `path`.
  std::vector<std::string> Words(const char* mode, uint16_t port, const fs::path& path) {
    return {"ov_tool", mode,         "--server",  "127.0.0.1", "--port", std::to_string(port),
            "--brand", "0",          "--account", "acct",      "--box",  "MyBox",
            "--vault", path.string()};
  }
  static std::vector<char*> Argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
  }
  std::pair<std::unique_ptr<rio_dir>, WString> Connect(std::vector<char*>& argv) {
    std::ifstream pem(SimTest::Pki() + "/user.bundle.pem", std::ios::binary);
    return Tool::ConnectToStorage(argv.data(), pem, timings_);
  }

  int64_t Upload(uint16_t port, CapturedConsole& console) {
    std::vector<std::string> words = Words("--ov", port, source_);
    std::vector<char*> argv = Argv(words);
    auto [root, box] = Connect(argv);
    EXPECT_EQ(box, u"MyBox/");
    return Tool::RunOvMode(argv.data(), *root, box, timings_, console.console, SmallChunks());
  }

  int64_t Download(uint16_t port, CapturedConsole& console) {
    std::vector<std::string> words = Words("--vsd", port, local_);
    std::vector<char*> argv = Argv(words);
    auto [root, box_path] = Connect(argv);
    std::unique_ptr<i_dir> box(root->OpenDir(box_path.c_str()));
    EXPECT_EQ(root->TakeError().Code(), 0u);
    EXPECT_NE(box, nullptr);
    if (box == nullptr) return -1;
    return Tool::RunVsdMode(static_cast<int>(words.size()), argv.data(), std::move(box),
                            console.console, SmallChunks());
  }

  // The local archive's image and journal, by the independent scripts.
  void ExpectDownloadedArchive() {
    const fs::path out = tmp_.path() / "check";
    fs::create_directories(out);
    std::string said;
    ASSERT_EQ(
        RunCommand("python3 " + TestSupport::SourcePath("testing/archive/volume_fixtures.py") +
                       " check " + local_.string() + " BackupD.ybk " + (out / "c.bin").string() +
                       " 2>&1",
                   &said),
        0)
        << said;
    RunCommand(PackedStreamScript() + " parse " + (out / "c.bin").string() + " " + out.string(),
               &said);
    EXPECT_EQ(said.substr(0, 3), "ok ") << said;
    EXPECT_EQ(Slurp(out / "image"), image_);
    EXPECT_EQ(Slurp(out / "journal"), journal_);
  }

  TempDir tmp_;
  fs::path source_, local_;
  std::string image_, journal_;
  RecordingSleeper sleeper_;
  Tool::Timings timings_;
};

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
  std::string store;
  {
    SimTest::Sim sim({});
    ASSERT_NE(sim.port(), 0);
    CapturedConsole up;
    Upload(sim.port(), up);
    store = sim.store();
    sim.Stop();
    // Keep the store beyond this simulator.
    fs::copy(store, tmp_.path() / "store", fs::copy_options::recursive);
  }
  store = (tmp_.path() / "store").string();
  {
    SimTest::Sim sim({"--fault", "method=LockFile,nth=1,status=0x980410"}, store);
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
