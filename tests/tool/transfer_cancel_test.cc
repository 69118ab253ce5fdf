// SIGINT or SIGTERM during a transfer of the built program: the run ends
// with exit code 14 "The operation was canceled.", leaves no partial file
// (no volume of an unfinished archive locally, nothing staged or committed
// in the storage), and releases the storage's locks, so the next run goes
// through at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "transfer_support.h"

namespace {

using namespace transfer_test;

constexpr char kCanceled[] = "\nThe operation was canceled.\n";

// Sends `signal_number` once, when standard output first holds `marker`.
std::function<void(const std::string&, const std::string&, pid_t)> SignalAt(std::string marker,
                                                                            int signal_number,
                                                                            bool* sent) {
  return [marker, signal_number, sent](const std::string& out, const std::string&, pid_t pid) {
    if (!*sent && out.find(marker) != std::string::npos) {
      *sent = true;
      kill(pid, signal_number);
    }
  };
}

class TransferCancelTest : public TransferFixture {
 protected:
  std::vector<std::string> Args(const char* mode, uint16_t port, const fs::path& path) {
    std::vector<std::string> words = Words(mode, port, path);
    words.erase(words.begin());
    return words;
  }
  const std::string pem_ = SimTest::Pki() + "/user.bundle.pem";
};

TEST_F(TransferCancelTest, CanceledDownloadLeavesNoPartialArchiveAndNoLocks) {
  const std::string store = UploadedStore();
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    // The image arrives; the journal's read (the second) is held up, and the
    // signal comes while the archive has its image but not its journal.
    SimTest::Sim sim({"--fault", "method=ReadFile,nth=2,delay=3000"}, store);
    ASSERT_NE(sim.port(), 0);
    bool sent = false;
    const ProgramRun run = RunTool(Args("--vsd", sim.port(), local_), pem_,
                                   SignalAt("Copying file BackupD.ybk.jrnl", signal_number, &sent));
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.code, 14) << run.err;
    EXPECT_TRUE(
        run.err.size() >= sizeof kCanceled - 1 &&
        run.err.compare(run.err.size() - (sizeof kCanceled - 1), std::string::npos, kCanceled) == 0)
        << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos);
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
    // The locks went with the canceled run: the next download from the same
    // gateway, at once, is not told that the files are locked.
    const ProgramRun again = RunTool(Args("--vsd", sim.port(), local_), pem_);
    EXPECT_EQ(again.code, 0) << again.err;
    ExpectDownloadedArchive();
    fs::remove_all(local_);
    fs::create_directories(local_);
  }
}

// While a download runs, a user writes a file of their own into the
// target directory, another archive arrives there, and the download's own
// unfinished volume is moved away and a user's file put under its name.
// The canceled download removes none of them: only what it made, and only
// while it is still the file it made.
TEST_F(TransferCancelTest, CanceledDownloadRemovesOnlyWhatItMadeAndStillIsItsOwn) {
  // An image larger than the archive writer's cache, so its volume is on
  // the disk while the journal is read.
  MakeSample(source_, "BackupD.ybk", 6000000);
  const std::string store = UploadedStore();
  SimTest::Sim sim({"--fault", "method=ReadFile,nth=2,delay=3000"}, store);
  ASSERT_NE(sim.port(), 0);
  const fs::path volume = local_ / "BackupD1.ybk";
  bool sent = false;
  bool hadVolume = false;
  const ProgramRun run =
      RunTool(Args("--vsd", sim.port(), local_), pem_,
              [&](const std::string& out, const std::string&, pid_t pid) {
                if (sent || out.find("Copying file BackupD.ybk.jrnl") == std::string::npos) return;
                sent = true;
                Spill(local_ / "notes.txt", "my notes");
                Spill(local_ / "Other.ybk", "another download's archive");
                hadVolume = fs::exists(volume);
                fs::rename(volume, local_ / "moved.ybk");
                Spill(volume, "the user's file");
                kill(pid, SIGINT);
              });
  ASSERT_TRUE(sent) << run.out << run.err;
  ASSERT_TRUE(hadVolume) << "the download's volume was not where the test looked for it";
  EXPECT_EQ(run.code, 14) << run.err;
  EXPECT_EQ(LocalNames(local_),
            (std::set<std::string>{"BackupD1.ybk", "Other.ybk", "moved.ybk", "notes.txt"}));
  EXPECT_EQ(Slurp(local_ / "notes.txt"), "my notes");
  EXPECT_EQ(Slurp(local_ / "Other.ybk"), "another download's archive");
  EXPECT_EQ(Slurp(volume), "the user's file");
}

// A run that ends while the reply granting one of its locks is on its way
// (the simulator holds the grant of the download's lock on the journal up
// until the test lets it go, half a second after the end was asked for)
// learns the grant and releases it before it exits, every way it ends: the
// journal can then be locked exclusively by another client of the account
// at once (a lock left behind would hold it for the whole lease, minutes).
TEST_F(TransferCancelTest, EndWhileALockGrantIsOnItsWayLeavesNoLock) {
  const std::string store = UploadedStore();
  const struct {
    const char* what;
    int signal;  // sent once the lock request arrived; 0: the reader goes
  } rows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"reader goes", 0}};
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path release = tmp_.path() / ("grant-" + std::to_string(index++));
    SimTest::Sim sim({"--fault", "method=LockFile,match=name=\"BackupD.ybk.jrnl\",nth=1,hold=" +
                                     release.string()},
                     store);
    ASSERT_NE(sim.port(), 0);
    std::atomic<pid_t> child{0};
    std::atomic<bool> asked{false};
    ToolRunOptions options;
    if (row.signal == 0) {
      // The reader goes once the run's first line came through.
      options.closeStream = 1;
      options.closeAfter = 1;
    }
    std::thread ender([&] {
      const fs::path held = release.string() + ".held";
      for (int i = 0; i < 3000 && !fs::exists(held); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fs::exists(held) && row.signal != 0 && child.load() > 0) {
        kill(child.load(), row.signal);
        asked = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Spill(release, "");
    });
    const ProgramRun run = RunTool(
        Args("--vsd", sim.port(), local_), pem_,
        [&](const std::string&, const std::string&, pid_t pid) { child = pid; }, options);
    ender.join();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(row.signal == 0 || asked.load()) << run.err;
    EXPECT_EQ(run.code, 14) << run.err;
    EXPECT_EQ(run.signal, 0);
    // Another client locks the journal exclusively within 2 s of the end.
    bool free = false;
    while (!free && std::chrono::steady_clock::now() - ended < std::chrono::seconds(2)) {
      SimTest::Peer other;
      ASSERT_TRUE(other.Connect(sim.port()));
      const uint32_t status = other.Short(
          SimTest::kLockFile, SimTest::Bytes().str("BackupD.ybk.jrnl").str("MyBox").u64(0).u8(2));
      free = status == 0;
      if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(free) << "the journal is still locked\n" << sim.Log();
    fs::remove_all(local_);
    fs::create_directories(local_);
  }
}

TEST_F(TransferCancelTest, CanceledUploadCommitsNothingAndLeavesNothingStaged) {
  const std::string store = (tmp_.path() / "store").string();
  fs::create_directories(store);
  // The image's upload is held up: it goes whole, as the third ReplaceFile
  // (after the journal and the journal's checksum).
  SimTest::Sim sim({"--fault", "method=ReplaceFile,nth=3,delay=3000"}, store);
  ASSERT_NE(sim.port(), 0);
  bool sent = false;
  const ProgramRun run = RunTool(Args("--ov", sim.port(), source_), pem_,
                                 SignalAt("Copying file BackupD.ybk [", SIGTERM, &sent));
  ASSERT_TRUE(sent) << run.out << run.err;
  EXPECT_EQ(run.code, 14) << run.err;
  EXPECT_NE(run.err.find(kCanceled), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Making the Orvane backup available"), std::string::npos) << run.out;
  size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(store))
    if (entry.path().extension() == ".data") ++stored;
  EXPECT_EQ(stored, 0u) << "the canceled upload left files in the storage";
  // The same gateway takes the next upload at once.
  const ProgramRun again = RunTool(Args("--ov", sim.port(), source_), pem_);
  EXPECT_EQ(again.code, 0) << again.err;
}

}  // namespace
