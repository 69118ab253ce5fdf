// What the upload commits is what the local archive holds: a flipped bit in
// the archive's data ends the upload with exit code 12 before anything
// reaches the box, and a staged member is reused only when its mark proves
// its own bytes, never for a copy that differs but carries the same label.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tool/exit_codes.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

constexpr char kCorrupted[] = "\nThe backup is corrupted.\n";

class TransferIntegrityTest : public TransferFixture {
 protected:
  // Flips one bit of the image inside the second volume.
  void DamageSource() {
    const fs::path volume = source_ / "BackupD2.ybk";
    std::string bytes = Slurp(volume);
    ASSERT_GT(bytes.size(), 1000u);
    bytes[1000] = static_cast<char>(bytes[1000] ^ 0x10);
    Spill(volume, bytes);
  }
  Common::Error TryUpload(uint16_t port, CapturedConsole& console) {
    try {
      Upload(port, console);
    } catch (const Common::Error& e) {
      return e;
    }
    return Common::Error();
  }
};

TEST_F(TransferIntegrityTest, DamagedArchiveIsRefusedBeforeTheBoxSeesIt) {
  DamageSource();
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  CapturedConsole console;
  const Common::Error e = TryUpload(sim.port(), console);
  ASSERT_TRUE(e);
  const Tool::ExitOutcome outcome = Tool::ExitOutcomeFor(e);
  EXPECT_EQ(outcome.code, 12);
  EXPECT_STREQ(outcome.message, kCorrupted);
  EXPECT_EQ(console.Out().find("Making the Orvane backup available"), std::string::npos);
  EXPECT_TRUE(sleeper_.pauses.empty());
  sim.Stop();
  // Nothing renamed into the box, and what was staged is gone again.
  EXPECT_TRUE(StoredFiles(sim.store()).empty())
      << ::testing::PrintToString(Names(StoredFiles(sim.store())));
}

TEST_F(TransferIntegrityTest, ProgramEndsDamagedUploadWithExitCode12) {
  DamageSource();
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  std::vector<std::string> words = Words("--ov", sim.port(), source_);
  words.erase(words.begin());
  const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
  EXPECT_EQ(run.code, 12) << run.err;
  EXPECT_NE(run.err.find(kCorrupted), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
  sim.Stop();
  EXPECT_TRUE(StoredFiles(sim.store()).empty());
}

// A sleeper that runs a test's step in place of the first pause.
class HookedSleeper : public Tool::Sleeper {
 public:
  explicit HookedSleeper(std::function<void()> step) : step_(std::move(step)) {}
  void Sleep(uint32_t milliseconds) override {
    pauses.push_back(milliseconds);
    if (pauses.size() == 1) step_();
  }
  std::vector<uint32_t> pauses;

 private:
  std::function<void()> step_;
};

// Flips one bit of the journal where it lies in the archive's volumes; the
// stored digest (the archive's label) stays as it was.
void DamageJournal(const fs::path& dir, const std::string& journal) {
  const std::string piece = journal.substr(1000, 64);
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string bytes = Slurp(entry.path());
    const size_t at = bytes.find(piece);
    if (at == std::string::npos) continue;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    Spill(entry.path(), bytes);
    return;
  }
  FAIL() << "the journal was not found in the volumes";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// A later attempt of a run reuses a staged member only when the mark
// written beside it holds the digest of the member's own bytes: a copy
// whose journal differs by one bit (same label, same sizes) staged by the
// first attempt is sent again once the good archive is in place, while
// members the first attempt staged from the same archive are not. A commit
// that failed dropped the marks before it moved anything (an exchange
// changes the staged bytes), so the next attempt goes through every member
// again.
TEST_F(TransferIntegrityTest, StagedMemberIsReusedOnlyWhenItsMarkProvesItsBytes) {
  const fs::path good = tmp_.path() / "good";
  fs::copy(source_, good);
  const struct {
    const char* what;
    bool damaged_first;  // the first attempt reads a copy with a damaged journal
    const char* fault;   // ends the first attempt with a transient error
    size_t journal_copies;
  } cases[] = {
      {"damaged journal staged first", true, "method=ReplaceFile,nth=3,status=0x9800E0", 2},
      {"same archive in both attempts", false, "method=ReplaceFile,nth=3,status=0x9800E0", 1},
      {"commit refused once", false, "method=RenameFile,nth=1,status=0x9800E0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(source_);
    fs::copy(good, source_);
    if (c.damaged_first) DamageJournal(source_, journal_);
    const std::string store = (tmp_.path() / "store").string();
    fs::remove_all(store);
    fs::create_directories(store);
    SimTest::Sim sim({"--fault", c.fault}, store);
    ASSERT_NE(sim.port(), 0);
    HookedSleeper sleeper([&] {
      fs::remove_all(source_);
      fs::copy(good, source_);
    });
    timings_.sleeper = &sleeper;
    CapturedConsole console;
    EXPECT_NO_THROW(Upload(sim.port(), console)) << console.Err();
    EXPECT_EQ(sleeper.pauses.size(), 1u) << console.Err();
    EXPECT_EQ(Count(console.Out(), "Copying file BackupD.ybk.jrnl "), c.journal_copies)
        << console.Out();
    sim.Stop();
    std::map<std::string, std::string> files = StoredFiles(store);
    EXPECT_TRUE(files["MyBox/BackupD.ybk"] == image_);
    EXPECT_TRUE(files["MyBox/BackupD.ybk.jrnl"] == journal_);
    EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(Names(files));
  }
}

// The same through the built program: an upload of the damaged copy killed
// after it staged the journal, then the good archive's upload, whose box
// the independent scripts check after a download.
TEST_F(TransferIntegrityTest, ProgramNeverCommitsAKilledRunsDamagedMember) {
  const fs::path damaged = tmp_.path() / "damaged";
  fs::copy(source_, damaged);
  DamageJournal(damaged, journal_);
  const std::string store = (tmp_.path() / "store").string();
  fs::create_directories(store);
  const std::string pem = SimTest::Pki() + "/user.bundle.pem";
  SimTest::Sim sim({"--fault", "method=ReplaceFile,nth=3,sample-delay=3000"}, store);
  ASSERT_NE(sim.port(), 0);
  std::vector<std::string> words = Words("--ov", sim.port(), damaged);
  words.erase(words.begin());
  bool killed = false;
  RunTool(words, pem, [&](const std::string& out, const std::string&, pid_t pid) {
    if (!killed && out.find("Copying file BackupD.ybk [") != std::string::npos) {
      killed = true;
      kill(pid, SIGKILL);
    }
  });
  ASSERT_TRUE(killed);
  std::vector<std::string> up = Words("--ov", sim.port(), source_);
  up.erase(up.begin());
  const ProgramRun uploaded = RunTool(up, pem);
  EXPECT_EQ(uploaded.code, 0) << uploaded.err;
  EXPECT_NE(uploaded.err.find("Completed successfully.\n"), std::string::npos);
  std::vector<std::string> down = Words("--vsd", sim.port(), local_);
  down.erase(down.begin());
  const ProgramRun downloaded = RunTool(down, pem);
  EXPECT_EQ(downloaded.code, 0) << downloaded.err;
  ExpectDownloadedArchive();
}

}  // namespace
