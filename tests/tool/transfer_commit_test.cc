// Uploads of the built program that meet other runs or fail in their commit:
// two runs with one archive name at once, a run killed in the middle, a
// commit that fails or is cancelled part of the way. After every exit 0 the
// box's members, downloaded and checked by the independent scripts, are
// that run's own; a download never succeeds with members of two uploads;
// what a dead run left in the staging directory goes once its lock lapsed,
// never while it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "transfer_support.h"

namespace {

using namespace transfer_test;

// The image and journal of one backup, as the builder wrote them.
struct Parts {
  std::string image, journal;
};

// A run of the built program started in the background, its output going
// to files.
struct Started {
  pid_t pid = -1;
  fs::path out, err;
};

// The files of `store`'s staging directory, by their names there (after
// ".ovtmp/").
std::map<std::string, std::string> StagedFiles(const std::string& store) {
  std::map<std::string, std::string> staged;
  for (const auto& [name, bytes] : StoredFiles(store))
    if (name.rfind(".ovtmp/", 0) == 0) staged[name.substr(7)] = bytes;
  return staged;
}

class TransferCommitTest : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    if (HasFatalFailure()) return;
    a_ = Parts{image_, journal_};
    other_ = tmp_.path() / "other";
    MakeSample(other_, "BackupD.ybk", 200000, "--seed=1");
    b_ = Parts{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
    ASSERT_NE(a_.image, b_.image);
    store_ = (tmp_.path() / "store").string();
    fs::create_directories(store_);
  }

  std::vector<std::string> Args(const char* mode, uint16_t port, const fs::path& path,
                                const std::string& box = "MyBox") {
    std::vector<std::string> words = Words(mode, port, path, "127.0.0.1", box);
    words.erase(words.begin());
    return words;
  }

  // The box's earlier backup: the source uploaded through a simulator
  // without faults.
  void UploadSourceInto(const std::string& box) {
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(RunTool(Args("--ov", sim.port(), source_, box), pem_).code, 0);
  }

  // The other backup uploaded into `box` through a simulator started with
  // `sim_args`, whose fault has another client of the account rewrite a
  // member; fails unless that client did write.
  void UploadWhileAnotherClientRewrites(const std::vector<std::string>& sim_args,
                                        const std::string& box, ProgramRun* run) {
    SimTest::Sim sim(sim_args, store_);
    ASSERT_NE(sim.port(), 0);
    *run = RunTool(Args("--ov", sim.port(), other_, box), pem_);
    sim.Stop();
    const std::string log = sim.Log();
    ASSERT_NE(log.find("rewritten"), std::string::npos) << "the other client wrote nothing\n"
                                                        << log;
  }

  // The box's earlier backup (the source) and a commit of the other
  // backup into it that could be put back neither way: exit 15, a record
  // of the box left in the staging directory.
  void LeaveBoxMixed(const std::string& box) {
    ASSERT_NO_FATAL_FAILURE(UploadSourceInto(box));
    SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2-99,status=0x98041A"}, store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, box), pem_);
    ASSERT_EQ(run.code, 15) << run.err;
  }

  // The other backup uploaded into `box` on the simulator at `port`, and
  // canceled (SIGINT) 1.5 s after its commit began, while the simulator
  // holds a request of the commit up.
  void UploadCanceledInTheCommit(uint16_t port, const std::string& box, ProgramRun* run) {
    bool sent = false;
    *run = RunTool(Args("--ov", port, other_, box), pem_,
                   [&](const std::string& out, const std::string&, pid_t pid) {
                     if (sent || out.find("Making the Orvane backup") == std::string::npos) return;
                     std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                     sent = true;
                     kill(pid, SIGINT);
                   });
    ASSERT_TRUE(sent) << run->err;
  }

  // Starts ov_tool with `args` in the background (from this thread only:
  // the test process has no other threads that fork could catch mid-way).
  Started Start(const std::vector<std::string>& args, const std::string& tag) {
    Started s;
    s.out = tmp_.path() / (tag + ".out");
    s.err = tmp_.path() / (tag + ".err");
    const std::string program = ToolProgram();
    const std::string ca = SimTest::Pki() + "/ca.pem";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("QUANDOR_TLS_CA_FILE", ca.c_str(), 1);
    s.pid = fork();
    if (s.pid == 0) {
      const int in = open(pem_.c_str(), O_RDONLY);
      const int out = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return s;
  }
  // Waits until the started run's standard output holds `marker` (false
  // after 60 s or when the run ended first).
  bool AwaitOutput(const Started& s, const std::string& marker) {
    for (int i = 0; i < 6000; ++i) {
      if (Slurp(s.out).find(marker) != std::string::npos) return true;
      if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit code of a started run (-1 for a signal), its error text in `err`.
  int Finish(const Started& s, std::string* err = nullptr) {
    int status = 0;
    waitpid(s.pid, &status, 0);
    if (err != nullptr) *err = Slurp(s.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A download of `box` (of the files `listed`, or all) into local_, made
  // anew for it.
  ProgramRun DownloadFresh(uint16_t port, const std::string& box,
                           const std::vector<std::string>& listed = {}) {
    fs::remove_all(local_);
    fs::create_directories(local_);
    std::vector<std::string> args = Args("--vsd", port, local_, box);
    for (const std::string& name : listed) args.insert(args.end(), {"--file", name});
    return RunTool(args, pem_);
  }
  // Downloads `box` into a fresh directory: the exit code, and on exit 0
  // the check that image and journal are `want`'s, by their sha-512.
  int DownloadAndCheck(uint16_t port, const std::string& box, const Parts& want) {
    const ProgramRun run = DownloadFresh(port, box);
    if (run.code == 0) {
      const Parts got = Downloaded();
      EXPECT_TRUE(got.image == want.image) << "the box's image is not the one uploaded";
      EXPECT_TRUE(got.journal == want.journal) << "the box's journal is not the one uploaded";
    }
    return run.code;
  }
  // Image and journal of the downloaded archive, by the independent scripts.
  Parts Downloaded() {
    const fs::path out = UnpackDownloadedArchive();
    return Parts{Slurp(out / "image"), Slurp(out / "journal")};
  }
  // The staged names left in the store (suffix ".ovtmp").
  std::vector<std::string> Staged() {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : StoredFiles(store_))
      if (name.rfind(".ovtmp/", 0) == 0) names.push_back(name);
    return names;
  }

  // The token of the run whose commit record the store's staging
  // directory holds (the run LeaveBoxMixed left).
  std::string RecordToken() {
    std::string token;
    for (const auto& [name, bytes] : StagedFiles(store_))
      if (name.find(".ovcommit.") != std::string::npos) token = name.substr(0, name.find('.'));
    EXPECT_FALSE(token.empty()) << ::testing::PrintToString(Staged());
    return token;
  }
  // The staged names of the run `token`.
  std::vector<std::string> StagedOf(const std::string& token) {
    std::vector<std::string> names;
    for (const std::string& name : Staged())
      if (name.find(token) != std::string::npos) names.push_back(name);
    return names;
  }
  // On the simulator at `port`, whose listings leave out the record of the
  // dead run `token` that left the box W mixed: downloads of the box are
  // refused and write nothing, uploads into another box and of the archive
  // `another` into the box pass, and none of them changes the dead run's
  // names.
  void ExpectTheHiddenRecordHolds(uint16_t port, const fs::path& another,
                                  const std::string& token) {
    const std::vector<std::string> kept = StagedOf(token);
    const struct {
      const char* what;
      std::function<ProgramRun()> run;
      int code;
    } rows[] = {
        {"download of the box", [&] { return DownloadFresh(port, "W"); }, 15},
        {"download with --file", [&] { return DownloadFresh(port, "W", {"BackupD.ybk"}); }, 15},
        {"upload into another box",
         [&] { return RunTool(Args("--ov", port, source_, "W2"), pem_); }, 0},
        {"upload of another archive into the box",
         [&] { return RunTool(Args("--ov", port, another, "W"), pem_); }, 0},
        {"download of the box after them", [&] { return DownloadFresh(port, "W"); }, 15},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      const ProgramRun run = row.run();
      EXPECT_EQ(run.code, row.code) << run.err;
      if (row.code == 15) {
        EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(local_ / "BackupD.ybk"));
      }
      EXPECT_EQ(StagedOf(token), kept) << "the dead run's names changed";
    }
  }

  const std::string pem_ = SimTest::Pki() + "/user.bundle.pem";
  Parts a_, b_;
  fs::path other_;
  std::string store_;
};

// Two runs upload archives of one name at once, into two boxes or into one.
// Each ends with exit 0, or is refused with exit 5 (the box is locked by the
// other's commit); every box a run reported done holds that run's backup
// whole, and a box both wrote holds one of them whole.
TEST_F(TransferCommitTest, ConcurrentUploadsOfOneArchiveNameNeverMix) {
  const struct {
    const char* what;
    const char* box_a;
    const char* box_b;
  } cases[] = {{"two boxes", "C2", "C3"}, {"one box", "C4", "C4"}};
  // Every member's upload waits before its final status, so the runs overlap.
  SimTest::Sim sim({"--fault", "method=ReplaceFile,sample-delay=300"}, store_);
  ASSERT_NE(sim.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Started a = Start(Args("--ov", sim.port(), source_, c.box_a), "a");
    ASSERT_TRUE(AwaitOutput(a, "Copying file BackupD.ybk.jrnl")) << Slurp(a.err);
    const Started b = Start(Args("--ov", sim.port(), other_, c.box_b), "b");
    std::string err_a, err_b;
    const int code_a = Finish(a, &err_a), code_b = Finish(b, &err_b);
    EXPECT_TRUE(code_a == 0 || code_a == 5) << err_a;
    EXPECT_TRUE(code_b == 0 || code_b == 5) << err_b;
    EXPECT_TRUE(code_a == 0 || code_b == 0) << err_a << err_b;
    if (std::string(c.box_a) != c.box_b) {
      if (code_a == 0) {
        EXPECT_EQ(DownloadAndCheck(sim.port(), c.box_a, a_), 0);
      }
      if (code_b == 0) {
        EXPECT_EQ(DownloadAndCheck(sim.port(), c.box_b, b_), 0);
      }
    } else {
      // The box holds the backup of a run that reported success, whole.
      EXPECT_EQ(DownloadFresh(sim.port(), c.box_a).code, 0);
      const Parts got = Downloaded();
      const bool whole_a = code_a == 0 && got.image == a_.image && got.journal == a_.journal;
      const bool whole_b = code_b == 0 && got.image == b_.image && got.journal == b_.journal;
      EXPECT_TRUE(whole_a || whole_b) << "the box holds no successful run's backup whole";
    }
    EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
  }
}

// A run killed in the middle of its upload leaves its staged members; a run
// that starts while the dead run's lock lives does not touch them, and the
// first run after the lock lapsed removes them.
TEST_F(TransferCommitTest, DeadRunsMembersGoOnlyOnceItsLockLapsed) {
  {
    SimTest::Sim sim({"--fault", "method=ReplaceFile,nth=3,sample-delay=5000"}, store_);
    ASSERT_NE(sim.port(), 0);
    const Started dead = Start(Args("--ov", sim.port(), other_), "dead");
    ASSERT_TRUE(AwaitOutput(dead, "Copying file BackupD.ybk [")) << Slurp(dead.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(dead.pid, SIGKILL);
    EXPECT_EQ(Finish(dead), -1);
    const std::vector<std::string> left = Staged();
    ASSERT_FALSE(left.empty());
    // Its lock lives on (the simulator's lease is minutes): the next run
    // succeeds beside the leftovers and leaves them.
    const ProgramRun next = RunTool(Args("--ov", sim.port(), source_), pem_);
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(Staged(), left);
    EXPECT_EQ(DownloadAndCheck(sim.port(), "MyBox", a_), 0);
  }
  // A new simulator on the same store has no locks: the dead run's have lapsed.
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun next = RunTool(Args("--ov", sim.port(), other_), pem_);
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
  EXPECT_EQ(DownloadAndCheck(sim.port(), "MyBox", b_), 0);
}

// A commit whose second exchange fails puts the first back: the box keeps
// the earlier upload whole, for a download during the retry pause and
// after the run is cancelled (SIGINT) in that pause. A commit refused for
// good ends the run with the earlier upload in place too.
TEST_F(TransferCommitTest, FailedCommitPutsThePreviousBackupBack) {
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  {
    SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2,status=0x9800E0"}, store_);
    ASSERT_NE(sim.port(), 0);
    bool sent = false;
    int during = -1;
    const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, "WB"), pem_,
                                   [&](const std::string&, const std::string& err, pid_t pid) {
                                     if (sent || err.find("Next attempt in") == std::string::npos)
                                       return;
                                     during = DownloadAndCheck(sim.port(), "WB", a_);
                                     sent = true;
                                     kill(pid, SIGINT);
                                   });
    ASSERT_TRUE(sent) << run.err;
    EXPECT_EQ(during, 0);
    EXPECT_EQ(run.code, 14) << run.err;
    // The run that ends in the pause still says, after the pause, what is
    // known of the record of its commit.
    EXPECT_NE(
        run.err.find(") is removed: downloads of BackupD.ybk", run.err.find("Next attempt in")),
        std::string::npos)
        << run.err;
    EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", a_), 0);
    EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
  }
  SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2,status=0x98041A"}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, "WB"), pem_);
  EXPECT_EQ(run.code, 6) << run.err;
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", a_), 0);
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
}

// A cancel (SIGINT, SIGTERM or SIGHUP) that arrives while the commit's
// second exchange is held up: both are put back and the run ends with
// exit 14; a download meanwhile is refused (the box is locked) or gets the
// earlier backup whole, never members of two uploads.
TEST_F(TransferCommitTest, CancelledCommitPutsThePreviousBackupBack) {
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2,delay=6000"}, store_);
    ASSERT_NE(sim.port(), 0);
    fs::remove_all(local_);
    fs::create_directories(local_);
    Started during;
    const ProgramRun run =
        RunTool(Args("--ov", sim.port(), other_, "WB"), pem_,
                [&](const std::string& out, const std::string&, pid_t pid) {
                  if (during.pid > 0 || out.find("Making the Orvane backup") == std::string::npos)
                    return;
                  during = Start(Args("--vsd", sim.port(), local_, "WB"), "during");
                  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                  kill(pid, signal_number);
                });
    ASSERT_GT(during.pid, 0) << run.err;
    EXPECT_EQ(run.code, 14) << run.err;
    std::string err;
    const int code = Finish(during, &err);
    EXPECT_TRUE(code == 0 || code == 5) << err;
    if (code == 0) {
      const Parts got = Downloaded();
      EXPECT_TRUE(got.image == a_.image && got.journal == a_.journal);
    }
    EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", a_), 0);
    EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
  }
}

// A cancel that comes while a failed exchange is on its way: the commit
// puts the box back, and the run ends canceled, without announcing another
// attempt it will not make.
TEST_F(TransferCommitTest, CancelDuringAFailedCommitAnnouncesNoOtherAttempt) {
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2,delay=4000,status=0x9800E0"}, store_);
  ASSERT_NE(sim.port(), 0);
  ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(UploadCanceledInTheCommit(sim.port(), "WB", &run));
  EXPECT_EQ(run.code, 14) << run.err;
  EXPECT_EQ(run.err.find("Next attempt"), std::string::npos) << run.err;
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", a_), 0);
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
}

// A cancel that comes once the box can no longer be put back as it was:
// while the moves back are refused for good, or once every member is in the
// box (here while the removal of the commit's record waits). The commit is
// finished instead, the run says so after the cancel's own line and
// succeeds, and the box holds this upload whole.
TEST_F(TransferCommitTest, CommitFinishedAfterACancelSaysSo) {
  const struct {
    const char* what;
    std::vector<std::string> faults;
  } rows[] = {
      {"the moves back refused",
       {"--fault", "method=SwapFiles,nth=2,delay=4000", "--fault",
        "method=SwapFiles,nth=3-9,status=0x98ab12"}},
      {"every member moved, the record's removal slow",
       {"--fault", "method=DeleteFile,match=.ovcommit.,nth=1,delay=4000"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from the box holding the first upload.
    ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
    SimTest::Sim sim(row.faults, store_);
    ASSERT_NE(sim.port(), 0);
    ProgramRun run;
    ASSERT_NO_FATAL_FAILURE(UploadCanceledInTheCommit(sim.port(), "WB", &run));
    EXPECT_EQ(run.code, 0) << run.err;
    const size_t canceling = run.err.find("\nCanceling the operation...\n");
    const size_t finished = run.err.find(
        "the commit was finished instead, so the box holds this "
        "backup whole.\n");
    const size_t completed = run.err.find("Completed successfully.\n");
    EXPECT_NE(canceling, std::string::npos) << run.err;
    EXPECT_NE(finished, std::string::npos) << run.err;
    EXPECT_TRUE(canceling < finished && finished < completed) << run.err;
    // The commit carried through ends as one that went forward: its record
    // is gone, and the run says so before its last line.
    const size_t removed = run.err.find(
        ") is removed: downloads of BackupD.ybk from the box are not refused for it.\n", finished);
    EXPECT_TRUE(removed != std::string::npos && removed < completed) << run.err;
    EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", b_), 0);
  }
}

// Member names beyond Latin-1 are written whole (as UTF-8) in the lines of
// a commit that left the box mixed and of the download it refuses.
TEST_F(TransferCommitTest, MessagesWriteMemberNamesWhole) {
  const std::string archive =
      "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB1\xD0\xB0"
      "D.ybk";  // ПробаD.ybk
  const fs::path first = tmp_.path() / "first", second = tmp_.path() / "second";
  MakeSample(first, archive, 60000, "--seed=5");
  MakeSample(second, archive, 60000, "--seed=6");
  {
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(RunTool(Args("--ov", sim.port(), first, "WU"), pem_).code, 0);
  }
  SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2-99,status=0x98ab12"}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun run = RunTool(Args("--ov", sim.port(), second, "WU"), pem_);
  EXPECT_EQ(run.code, 15) << run.err;
  EXPECT_NE(run.err.find("may now hold members of two uploads: " + archive + " of this upload, " +
                         archive + ".jrnl of the previous upload. The previous " + archive +
                         " is kept in the storage as .ovtmp/"),
            std::string::npos)
      << run.err;
  const ProgramRun download = RunTool(Args("--vsd", sim.port(), local_, "WU"), pem_);
  EXPECT_EQ(download.code, 15) << download.err;
  EXPECT_NE(download.err.find("of an upload's commit of " + archive + " into the box WU stands"),
            std::string::npos)
      << download.err;
}

}  // namespace

namespace {

using namespace transfer_test;

// A commit whose move back fails as well as its second move: the run ends
// with exit code 15 and a line that names the box, what it may hold and
// where the previous image is kept. Downloads of the archive from the box
// are refused; the kept image survives an upload into another box and an
// upload of another archive into the box (whose download is not refused
// for it: a download of the whole box writes it and refuses only the
// first, with that one's exit code), and goes once an upload of the archive
// into the box completes, which makes the box whole again.
TEST_F(TransferCommitTest, FailedUndoSaysSoAndKeepsThePreviousMemberUntilTheBoxIsWhole) {
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  {
    // Every exchange of the journal, and every exchange of the image after
    // the first, is refused for good.
    SimTest::Sim sim(
        {"--fault", "method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\",status=0x98041A",
         "--fault", "method=SwapFiles,match=twoName=\"BackupD.ybk\",nth=2-99,status=0x98041A"},
        store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, "WB"), pem_);
    EXPECT_EQ(run.code, 15) << run.err;
    EXPECT_NE(run.err.find("\nThe box may now hold members of two uploads of the backup, so it "
                           "may hold no whole backup of it."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Reason: The box WB may now hold members of two uploads: BackupD.ybk "
                           "of this upload, BackupD.ybk.jrnl of the previous upload. The previous "
                           "BackupD.ybk is kept in the storage as .ovtmp/"),
              std::string::npos)
        << run.err;
    // Only an upload of the archive clears it, not any upload into the box.
    EXPECT_NE(run.err.find(". Downloads of BackupD.ybk from the box are refused until it is "
                           "uploaded into the box again."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(") stands: downloads of BackupD.ybk from the box are refused"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("These backups will be skipped"), std::string::npos) << run.err;
  }
  // The kept image is the earlier upload's.
  auto kept_image = [&] {
    for (const auto& [name, bytes] : StagedFiles(store_))
      if (name.size() > 12 && name.substr(name.size() - 12) == ".BackupD.ybk") return bytes;
    return std::string();
  };
  EXPECT_TRUE(kept_image() == a_.image);
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  auto expect_refused = [&](const char* when, const std::set<std::string>& written = {}) {
    SCOPED_TRACE(when);
    const ProgramRun download = DownloadFresh(sim.port(), "WB");
    EXPECT_EQ(download.code, 15) << download.err;
    EXPECT_NE(download.err.find("Skipped BackupD.ybk: The record .ovtmp/"), std::string::npos)
        << download.err;
    EXPECT_NE(download.err.find("into the box WB stands: that commit may not have ended, so the "
                                "box may hold members of two uploads of BackupD.ybk. The names "
                                "its upload left, which may hold the members the box held "
                                "before, are .ovtmp/"),
              std::string::npos)
        << download.err;
    EXPECT_EQ(LocalNames(local_), written);
  };
  expect_refused("after the failed commit");
  // Another box's upload leaves the kept image alone.
  EXPECT_EQ(RunTool(Args("--ov", sim.port(), source_, "WC"), pem_).code, 0);
  EXPECT_TRUE(kept_image() == a_.image);
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WC", a_), 0);
  // So does the upload of another archive into the box; that archive
  // downloads, the first stays refused.
  const fs::path another = tmp_.path() / "another";
  MakeSample(another, "OtherD.ybk", 120000, "--seed=7");
  const Parts o{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
  const ProgramRun other_archive = RunTool(Args("--ov", sim.port(), another, "WB"), pem_);
  EXPECT_EQ(other_archive.code, 0) << other_archive.err;
  EXPECT_TRUE(kept_image() == a_.image);
  {
    const ProgramRun download = DownloadFresh(sim.port(), "WB", {"OtherD.ybk"});
    EXPECT_EQ(download.code, 0) << download.err;
    const fs::path out = UnpackDownloadedArchive("OtherD.ybk");
    EXPECT_TRUE(Slurp(out / "image") == o.image && Slurp(out / "journal") == o.journal);
  }
  // A download of the whole box writes that archive whole and refuses the
  // first only, ending with its exit code.
  expect_refused("after another archive's upload into the box", {"OtherD.ybk"});
  {
    const fs::path out = UnpackDownloadedArchive("OtherD.ybk");
    EXPECT_TRUE(Slurp(out / "image") == o.image && Slurp(out / "journal") == o.journal);
  }
  // An upload of the archive into the box makes it whole, and what was
  // kept for it goes.
  const ProgramRun again = RunTool(Args("--ov", sim.port(), other_, "WB"), pem_);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", b_), 0);
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
}

// Renames every commit record in `store` to the form records had before
// they named their archive (token.ovcommit.BOXHEX).
bool StripArchiveFromRecords(const std::string& store) {
  bool renamed = false;
  for (const auto& [name, bytes] : StagedFiles(store)) {
    const size_t record = name.find(".ovcommit.");
    const size_t last = name.rfind('.');
    if (record == std::string::npos || last <= record + 9) continue;
    PlaceInStore(store, ".ovtmp", name.substr(0, last), bytes);
    std::vector<fs::path> old_entry;
    for (const auto& entry : fs::directory_iterator(store))
      if (entry.path().extension() == ".meta" &&
          Slurp(entry.path()).find("name " + Hex(name) + "\n") != std::string::npos)
        old_entry.push_back(entry.path());
    for (fs::path path : old_entry) {
      fs::remove(path);
      fs::remove(path.replace_extension(".data"));
    }
    renamed = true;
  }
  return renamed;
}

// A record left by an earlier version names its box but not its archive,
// and here its run left no other name: it refuses downloads of every
// archive of the box until each has been uploaded whole. The box holds
// OtherD.ybk whole and BackupD.ybk mixed; a whole upload of BackupD.ybk
// (the box typed in other letter case) makes it downloadable, but
// OtherD.ybk stays refused (the record becomes one record for it) until it
// is uploaded whole too, which clears the last. An upload that cannot list
// the box whole (the gateway leaves BackupD.ybk out of the listing) keeps
// the record as it is.
TEST_F(TransferCommitTest, RecordThatNamesNoArchiveRefusesEveryArchiveUntilEachIsUploaded) {
  const fs::path another = tmp_.path() / "another";
  MakeSample(another, "OtherD.ybk", 120000, "--seed=7");
  const Parts o{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
  {
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(RunTool(Args("--ov", sim.port(), another, "WB"), pem_).code, 0);
  }
  ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("WB"));
  ASSERT_TRUE(StripArchiveFromRecords(store_));
  // Only the record is left of its run.
  for (const auto& [name, bytes] : StagedFiles(store_)) {
    if (name.find(".ovcommit.") != std::string::npos) continue;
    for (const auto& entry : fs::directory_iterator(store_))
      if (entry.path().extension() == ".meta" &&
          Slurp(entry.path()).find("name " + Hex(name) + "\n") != std::string::npos) {
        fs::path path = entry.path();
        fs::remove(path);
        fs::remove(path.replace_extension(".data"));
      }
  }
  {
    // Listings leave out the names of BackupD.ybk's files (the download's
    // listings of the box are not needed here: the files are named).
    SimTest::Sim sim({"--fault", "method=GetFileInfoList,omit=BackupD.ybk"}, store_);
    ASSERT_NE(sim.port(), 0);
    auto download = [&](const char* archive) { return DownloadFresh(sim.port(), "WB", {archive}); };
    EXPECT_EQ(download("OtherD.ybk").code, 15);
    EXPECT_EQ(download("BackupD.ybk").code, 15);
    const ProgramRun backup = RunTool(Args("--ov", sim.port(), other_, "wb"), pem_);
    EXPECT_EQ(backup.code, 0) << backup.err;
    EXPECT_EQ(download("BackupD.ybk").code, 15) << "the record was cleared by a partial listing";
    EXPECT_EQ(download("OtherD.ybk").code, 15);
  }
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  auto download = [&](const char* archive) { return DownloadFresh(sim.port(), "WB", {archive}); };
  const ProgramRun backup = RunTool(Args("--ov", sim.port(), other_, "wb"), pem_);
  EXPECT_EQ(backup.code, 0) << backup.err;
  EXPECT_EQ(download("BackupD.ybk").code, 0);
  EXPECT_TRUE(Downloaded().image == b_.image && Downloaded().journal == b_.journal);
  const ProgramRun refused = download("OtherD.ybk");
  EXPECT_EQ(refused.code, 15) << "an archive of the box not uploaded since was let through\n"
                              << refused.err;
  const ProgramRun other_archive = RunTool(Args("--ov", sim.port(), another, "WB"), pem_);
  EXPECT_EQ(other_archive.code, 0) << other_archive.err;
  EXPECT_EQ(download("OtherD.ybk").code, 0);
  const fs::path out = UnpackDownloadedArchive("OtherD.ybk");
  EXPECT_TRUE(Slurp(out / "image") == o.image && Slurp(out / "journal") == o.journal);
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
}

// A listing that leaves names out (the simulator's omit= fault: a reply
// that ends normally without them) never proves a record gone. With the
// record of a commit that left the box mixed left out, or the record, the
// run's keep and its run file (".ov" of the token), a download of the box,
// with and without --file, is refused with exit 15 and writes nothing;
// every upload start that clears what dead runs left (into another box,
// another archive of the box) keeps the dead run's names; the whole upload
// of the archive makes the box whole and leaves no record without the
// members it keeps.
TEST_F(TransferCommitTest, ListingThatLeavesTheRecordOutNeitherPassesAMixNorRemovesItsMembers) {
  const fs::path another = tmp_.path() / "another";
  MakeSample(another, "OtherD.ybk", 120000, "--seed=7");
  for (const std::string hidden : {".ovcommit", ".ov"}) {
    SCOPED_TRACE("omitted: <token>" + hidden);
    store_ = (tmp_.path() / ("store" + hidden)).string();
    fs::create_directories(store_);
    ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("W"));
    const std::string token = RecordToken();
    ASSERT_FALSE(token.empty());
    SimTest::Sim sim({"--fault", "method=GetFileInfoList,omit=" + token + hidden}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectTheHiddenRecordHolds(sim.port(), another, token));
    // The whole upload of the archive makes the box whole: it downloads, and
    // the dead run keeps its members as long as its record stands.
    const ProgramRun whole = RunTool(Args("--ov", sim.port(), other_, "W"), pem_);
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(DownloadAndCheck(sim.port(), "W", b_), 0);
    const std::vector<std::string> left = StagedOf(token);
    bool record = false, member = false;
    for (const std::string& name : left) {
      record = record || name.find(".ovcommit.") != std::string::npos;
      member = member || name.find(".BackupD.ybk") != std::string::npos;
    }
    EXPECT_TRUE(!record || member) << ::testing::PrintToString(left);
  }
}

// Removes from `store` the staged names for which `drop` holds.
void RemoveStaged(const std::string& store, const std::function<bool(const std::string&)>& drop) {
  for (const auto& [name, bytes] : StagedFiles(store)) {
    if (!drop(name)) continue;
    for (const auto& entry : fs::directory_iterator(store))
      if (entry.path().extension() == ".meta" &&
          Slurp(entry.path()).find("name " + Hex(name) + "\n") != std::string::npos) {
        fs::path path = entry.path();
        fs::remove(path);
        fs::remove(path.replace_extension(".data"));
      }
  }
}

// The rules of a record that a listing leaves out hold for records of the
// earlier form too: a box left mixed by a release that wrote its commit
// record but no keep and no guard (the record of a run of this version with
// its keep and the guard taken away), under listings that leave out its
// record or every record. Downloads are
// refused (exit 15) and write nothing; uploads into another box and of
// another archive into the box keep the dead run's names (its staged names
// hold the box's previous members); the whole upload of the archive makes
// the box whole and removes the record, asked for by its name, so that a
// download with a whole listing then gets the box.
TEST_F(TransferCommitTest, EarlierFormRecordThatAListingLeavesOutIsNeverTakenAsAbsent) {
  const fs::path another = tmp_.path() / "another";
  MakeSample(another, "OtherD.ybk", 120000, "--seed=7");
  for (const std::string hidden : {"<token>.ovcommit", ".ovcommit"}) {
    SCOPED_TRACE("omitted: " + hidden);
    store_ = (tmp_.path() / ("store-earlier" + std::to_string(hidden.size()))).string();
    fs::create_directories(store_);
    ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("W"));
    const std::string token = RecordToken();
    ASSERT_FALSE(token.empty());
    RemoveStaged(store_, [&](const std::string& name) {
      return name == token + ".ovkeep" || name.rfind("mixed.", 0) == 0;
    });
    std::string omit = hidden;
    if (omit.rfind("<token>", 0) == 0) omit = token + omit.substr(7);
    SimTest::Sim sim({"--fault", "method=GetFileInfoList,omit=" + omit}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectTheHiddenRecordHolds(sim.port(), another, token));
    const ProgramRun whole = RunTool(Args("--ov", sim.port(), other_, "W"), pem_);
    EXPECT_EQ(whole.code, 0) << whole.err;
    for (const std::string& name : StagedOf(token))
      EXPECT_EQ(name.find(".ovcommit."), std::string::npos) << "the record stands: " << name;
    SimTest::Sim listed({}, store_);
    ASSERT_NE(listed.port(), 0);
    EXPECT_EQ(DownloadAndCheck(listed.port(), "W", b_), 0);
  }
}

// A repair (the whole upload of the archive into a box a dead run left
// mixed) whose listing of the staging directory leaves the dead run's record
// out still finds it, by the name the box's guard holds, and removes it: the
// box is then downloaded. Where the gateway will not remove it, the repair
// says that the record of an earlier commit stands and refuses downloads
// until the next upload, with exit code 16, never "Completed successfully.".
TEST_F(TransferCommitTest, RepairFindsTheDeadRunsRecordTheListingLeavesOut) {
  const struct {
    const char* what;
    bool removal_refused;
  } rows[] = {{"record removed", false}, {"its removal refused", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    store_ =
        (tmp_.path() / (std::string("store-repair-") + (row.removal_refused ? "r" : "o"))).string();
    fs::create_directories(store_);
    ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("W"));
    std::string record;
    for (const auto& [name, bytes] : StagedFiles(store_))
      if (name.find(".ovcommit.") != std::string::npos) record = name;
    ASSERT_FALSE(record.empty()) << ::testing::PrintToString(Staged());
    const std::string token = record.substr(0, record.find('.'));
    std::vector<std::string> faults = {"--fault", "method=GetFileInfoList,omit=" + token};
    if (row.removal_refused)
      faults.insert(faults.end(),
                    {"--fault", "method=DeleteFile,match=" + record + "\",status=0x98041A"});
    {
      SimTest::Sim sim(faults, store_);
      ASSERT_NE(sim.port(), 0);
      const ProgramRun repair = RunTool(Args("--ov", sim.port(), other_, "W"), pem_);
      if (row.removal_refused) {
        EXPECT_EQ(repair.code, 16) << repair.err;
        EXPECT_EQ(repair.err.find("Completed successfully."), std::string::npos) << repair.err;
        EXPECT_NE(repair.err.find("The record of an earlier commit of BackupD.ybk into the box W "
                                  "(.ovtmp/" +
                                  record + ") stands"),
                  std::string::npos)
            << repair.err;
      } else {
        EXPECT_EQ(repair.code, 0) << repair.err;
      }
    }
    SimTest::Sim listed({}, store_);
    ASSERT_NE(listed.port(), 0);
    EXPECT_EQ(StagedFiles(store_).count(record), row.removal_refused ? 1u : 0u);
    EXPECT_EQ(DownloadAndCheck(listed.port(), "W", b_), row.removal_refused ? 15 : 0);
  }
}

// The download's look at the commit records fails closed: a listing of
// the staging directory that answers "not found" (or anything but a whole
// listing) refuses the download with that reason, and nothing is written.
TEST_F(TransferCommitTest, DownloadIsRefusedWhenTheRecordsCannotBeListed) {
  ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("WB"));
  // A download lists the box twice (the box's check, the files to copy),
  // then the staging directory.
  SimTest::Sim sim({"--fault", "method=GetFileInfoList,nth=3,status=0x980028"}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun download = RunTool(Args("--vsd", sim.port(), local_, "WB"), pem_);
  EXPECT_NE(download.code, 0);
  EXPECT_NE(download.err.find("The staging directory .ovtmp, which holds the records of uploads' "
                              "commits, could not be listed"),
            std::string::npos)
      << download.err;
  EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
}

// A commit that made the box whole but whose record the gateway will not
// remove: the removal is tried again after pauses, then the run says so
// and ends with exit code 16 (the backup is in the box). Downloads of the
// archive are refused with a reason that says only what is known: the
// record stands and the commit may not have ended (nothing is claimed to be
// kept). The next upload of the archive into the box removes the record.
TEST_F(TransferCommitTest, RecordThatCannotBeRemovedIsReportedAndRefusesDownloads) {
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  {
    SimTest::Sim sim({"--fault", "method=DeleteFile,match=.ovcommit.,nth=1-99,status=0x98ab12"},
                     store_);
    ASSERT_NE(sim.port(), 0);
    RecordingSleeper sleeper;
    const ProgramRun run =
        RunProgramHere(Words("--ov", sim.port(), other_, "127.0.0.1", "WB"), sleeper);
    EXPECT_EQ(run.code, 16) << run.err;
    EXPECT_NE(run.err.find("\nThe backup was made available, but the record of its commit could "
                           "not be removed from the storage"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("holds BackupD.ybk of this upload whole, but the record of its commit"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
    const uint32_t pause = Tool::Timings().restorePauseMs;
    EXPECT_EQ(sleeper.pauses, std::vector<uint32_t>({pause, pause}));
  }
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  {
    const ProgramRun download = RunTool(Args("--vsd", sim.port(), local_, "WB"), pem_);
    EXPECT_EQ(download.code, 15) << download.err;
    EXPECT_NE(download.err.find(" stands: that commit may not have ended, so the box may hold "
                                "members of two uploads of BackupD.ybk."),
              std::string::npos)
        << download.err;
    for (const char* claim : {"did not end", "kept", "The names its upload left"})
      EXPECT_EQ(download.err.find(claim), std::string::npos) << claim << "\n" << download.err;
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
  }
  // The box holds the upload whole; its next upload removes the record.
  const ProgramRun again = RunTool(Args("--ov", sim.port(), other_, "WB"), pem_);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", b_), 0);
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
}

// A whole upload clears the record a failed commit left, and the members
// that run kept, only in that order: while the gateway refuses to remove
// the record, the members it names stay, downloads stay refused with the
// kept names they give, and the upload says that the record stands (exit
// code 16); once the record goes, so do they.
TEST_F(TransferCommitTest, KeptMembersStayWhileTheirRecordStands) {
  ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("WB"));
  std::string token;
  for (const auto& [name, bytes] : StagedFiles(store_))
    if (name.find(".ovcommit.") != std::string::npos) token = name.substr(0, name.find('.'));
  ASSERT_FALSE(token.empty()) << ::testing::PrintToString(Staged());
  // The dead run's names stay; the box's guard goes, as the box is whole.
  std::vector<std::string> left;
  for (const std::string& name : Staged())
    if (name.find(token) != std::string::npos) left.push_back(name);
  {
    SimTest::Sim sim(
        {"--fault", "method=DeleteFile,match=" + token + ".ovcommit.,nth=1-99,status=0x98ab12"},
        store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun run = RunTool(Args("--ov", sim.port(), source_, "WB"), pem_);
    // The box is whole, but the dead run's record stands: the run says so
    // and does not claim success.
    EXPECT_EQ(run.code, 16) << run.err;
    EXPECT_NE(
        run.err.find("The record of an earlier commit of BackupD.ybk into the box WB (.ovtmp/" +
                     token + ".ovcommit."),
        std::string::npos)
        << run.err;
    EXPECT_EQ(Staged(), left);
    const ProgramRun download = DownloadFresh(sim.port(), "WB");
    EXPECT_EQ(download.code, 15) << download.err;
  }
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun again = RunTool(Args("--ov", sim.port(), source_, "WB"), pem_);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", a_), 0);
}

// The reply to the record's removal is lost after the gateway removed it:
// whatever the run then does with the members, no record is left standing,
// the box downloads whole, and nothing of that run outlasts the next run's
// start.
TEST_F(TransferCommitTest, LostReplyToARecordsRemovalLeavesItsMembersToTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("WB"));
  std::string token;
  for (const auto& [name, bytes] : StagedFiles(store_))
    if (name.find(".ovcommit.") != std::string::npos) token = name.substr(0, name.find('.'));
  ASSERT_FALSE(token.empty()) << ::testing::PrintToString(Staged());
  {
    SimTest::Sim sim(
        {"--fault", "method=DeleteFile,match=" + token + ".ovcommit.,nth=1,close=after-reply"},
        store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun run = RunTool(Args("--ov", sim.port(), source_, "WB"), pem_);
    EXPECT_EQ(run.code, 0) << run.err;
    for (const std::string& name : Staged())
      EXPECT_EQ(name.find(".ovcommit."), std::string::npos) << name;
    EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", a_), 0);
  }
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  EXPECT_EQ(RunTool(Args("--ov", sim.port(), other_, "WC"), pem_).code, 0);
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
}

// A run whose lock lapses while the gateway holds it up (its first look at
// the staged image waits until the test lets it go, well past the lease) is
// taken for ended by a run into another box, which removes its staged
// journal. Before its first move the run finds its staged members not as
// it staged them and ends without changing its box: no image without its
// journal.
TEST_F(TransferCommitTest, RunThatLostItsStagedMembersMovesNothing) {
  constexpr int kLeaseMs = 1500;
  const std::string release = (tmp_.path() / "release").string();
  SimTest::Sim sim(
      {"--lease-ms", std::to_string(kLeaseMs), "--fault",
       "method=GetFileSize,match=.BackupD.ybk\" suffix=\".ovtmp\",nth=1,hold=" + release},
      store_);
  ASSERT_NE(sim.port(), 0);
  const Started a = Start(Args("--ov", sim.port(), other_, "WA"), "a");
  bool held = false;
  for (int i = 0; i < 12000 && !held; ++i) {
    held = fs::exists(release + ".held");
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held) << Slurp(a.err);
  // The run's requests wait behind the held one, so its lock is not
  // renewed: once a lease has passed, it has lapsed.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseMs + 500));
  const ProgramRun b = RunTool(Args("--ov", sim.port(), source_, "WZ"), pem_);
  Spill(release, "");
  EXPECT_EQ(b.code, 0) << b.err;
  std::string err;
  EXPECT_EQ(Finish(a, &err), 8) << err;
  EXPECT_NE(err.find(" of this upload is gone or not as it was staged"), std::string::npos) << err;
  for (const auto& [name, bytes] : StoredFiles(store_))
    EXPECT_NE(name.rfind("WA/", 0), 0u) << "the box got " << name;
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WZ", a_), 0);
}

// The journal's exchange is carried out but its reply is lost (the
// connection closes before it, or a refusal comes over a connection that
// lives on), and what it did cannot be learned (the gateway refuses every
// question about the box's journal): nothing is moved further in either
// direction, so the box, in fact whole with this upload, stays so; the
// image is not put back to sit beside a journal whose place is unknown
// (nor put back and carried through again, where one more refused
// exchange would leave it so).
// The run ends with exit code 15, its record kept and said, and the box is
// refused to downloads until the next upload of the archive, which makes
// it whole.
TEST_F(TransferCommitTest, StepWhoseOutcomeIsUnknownIsNotGambledOn) {
  const struct {
    const char* box;
    const char* lost;  // how the journal exchange's reply is lost
  } kRows[] = {{"WB", "close=before-header"}, {"WC", "done-status=0x98041A"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.lost);
    ASSERT_NO_FATAL_FAILURE(UploadSourceInto(row.box));
    {
      SimTest::Sim sim(
          {"--fault",
           std::string("method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\",nth=1,") + row.lost,
           // The first match opens the box's journal to hold it.
           "--fault",
           std::string("method=GetFileSize,match=name=\"BackupD.ybk.jrnl\" suffix=\"") + row.box +
               "\",nth=2-99,status=0x98ab12",
           // Were the image put back and carried through again, the second
           // would fail: the box would keep the previous image.
           "--fault", "method=SwapFiles,match=twoName=\"BackupD.ybk\",nth=3-99,status=0x98041A"},
          store_);
      ASSERT_NE(sim.port(), 0);
      const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, row.box), pem_);
      EXPECT_EQ(run.code, 15) << run.err;
      EXPECT_NE(run.err.find("BackupD.ybk of this upload, BackupD.ybk.jrnl of this upload or "
                             "of the previous one (what the gateway did could not be learned)"),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(") stands: downloads of BackupD.ybk from the box are refused"),
                std::string::npos)
          << run.err;
      const auto files = StoredFiles(store_);
      const std::string box(row.box);
      EXPECT_TRUE(files.at(box + "/BackupD.ybk") == b_.image) << "the image was moved back";
      EXPECT_TRUE(files.at(box + "/BackupD.ybk.jrnl") == b_.journal);
    }
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun download = RunTool(Args("--vsd", sim.port(), local_, row.box), pem_);
    EXPECT_EQ(download.code, 15) << download.err;
    EXPECT_EQ(RunTool(Args("--ov", sim.port(), other_, row.box), pem_).code, 0);
    EXPECT_EQ(DownloadAndCheck(sim.port(), row.box, b_), 0);
  }
}

// The outcome becomes unknown while the failed commit is being put back:
// the journal's exchange is refused (the box keeps its journal), the
// image's exchange back is carried out but its reply is lost, and what it
// did cannot be learned. Nothing moves after that in either direction: the
// journal is not carried through to sit beside an image that is, in fact,
// the previous one again. The box stays whole with the previous backup,
// the run ends with exit code 15 and its record kept.
TEST_F(TransferCommitTest, OutcomeLostWhilePuttingBackStopsEveryFurtherMove) {
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  SimTest::Sim sim(
      {"--fault", "method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\",nth=1,status=0x98041A",
       "--fault", "method=SwapFiles,match=twoName=\"BackupD.ybk\",nth=2,close=before-header",
       // The first match opens the box's image to hold it.
       "--fault",
       "method=GetFileSize,match=name=\"BackupD.ybk\" suffix=\"WB\",nth=2-99,status=0x98ab12"},
      store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, "WB"), pem_);
  EXPECT_EQ(run.code, 15) << run.err;
  EXPECT_NE(run.err.find("BackupD.ybk of this upload or of the previous one (what the gateway did "
                         "could not be learned), BackupD.ybk.jrnl of the previous upload"),
            std::string::npos)
      << run.err;
  const auto files = StoredFiles(store_);
  EXPECT_TRUE(files.at("WB/BackupD.ybk") == a_.image);
  EXPECT_TRUE(files.at("WB/BackupD.ybk.jrnl") == a_.journal) << "the journal was carried through";
}

// The text after the run's line about its commit record, from the start of
// that line; empty when no such line was written. The line must be among
// the run's last: nothing of another attempt follows it.
std::string RecordSaid(const std::string& err) {
  size_t at = std::string::npos;
  for (const char* start : {"\nThe record of this upload's commit", "\nWhether the record of"}) {
    const size_t found = err.rfind(start);
    if (found != std::string::npos && (at == std::string::npos || found > at)) at = found;
  }
  if (at == std::string::npos) return std::string();
  const std::string said = err.substr(at + 1);
  for (const char* later : {"\nAttempt ", "Retrying", "Making the Orvane"})
    if (said.find(later) != std::string::npos) return std::string();
  return said;
}

// Every way a commit ends, each run by the built program into a box of its
// own that held the earlier backup: the run's last lines say what is known
// of its commit record (removed, standing, or not known), and a download
// of the archive then gives one upload's backup whole (this run's after
// exit 0, the earlier one after a put-back), or a refusal that the run
// announced. The next upload of the archive makes the box whole for every
// row. Rows without a signal run the program in this process, their pauses
// recorded rather than waited out.
TEST_F(TransferCommitTest, EveryEndOfACommitSaysWhetherItsRecordStands) {
  // Every removal of the record is refused.
  const std::string kKept = "method=DeleteFile,match=.ovcommit.,status=0x98ab12";
  const struct {
    const char* box;
    const char* what;
    std::vector<std::string> faults;
    int signal;  // sent 1.5 s after the commit began
    int code;
    const char* said;   // the record line's verdict
    int download;       // the download's exit code
    const Parts* pair;  // what the box holds
  } rows[] = {
      {"E1", "forward", {}, 0, 0, "is removed: downloads", 0, &b_},
      {"E2",
       "put back after a refused exchange, the record kept",
       {"method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\",nth=1,status=0x98ab12", kKept},
       0,
       8,
       "stands: downloads of BackupD.ybk from the box are refused",
       15,
       &a_},
      {"E3",
       "put back after a refused exchange",
       {"method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\",nth=1,status=0x98ab12"},
       0,
       8,
       "is removed: downloads",
       0,
       &a_},
      {"E4",
       "failed before any move, the record kept",
       // The second removal of the image's mark is the one before the moves.
       {"method=DeleteFile,match=.BackupD.ybk.ovsum\",nth=2,status=0x98ab12", kKept},
       0,
       8,
       "stands: downloads of BackupD.ybk from the box are refused",
       15,
       &a_},
      {"E5",
       "SIGTERM before any move, the record kept",
       {"method=DeleteFile,match=.BackupD.ybk.ovsum\",nth=2,delay=4000", kKept},
       SIGTERM,
       14,
       "stands: downloads of BackupD.ybk from the box are refused",
       15,
       &a_},
      {"E6",
       "SIGINT during the moves, the record kept",
       {"method=SwapFiles,nth=2,delay=4000", kKept},
       SIGINT,
       14,
       "stands: downloads of BackupD.ybk from the box are refused",
       15,
       &a_},
      {"E7",
       "SIGTERM during the moves",
       {"method=SwapFiles,nth=2,delay=4000"},
       SIGTERM,
       14,
       "is removed: downloads",
       0,
       &a_},
      {"E8",
       "forward, the record kept",
       {kKept},
       0,
       16,
       "stands: downloads of BackupD.ybk from the box are refused",
       15,
       &b_},
      {"E9",
       "forward, every look at the record refused after its removal",
       // The looks at this box's records (its path "E9/" in hexadecimal);
       // the first two come before the record is made.
       {"method=GetFileSize,match=.ovcommit.00450039002f.,nth=3-99,status=0x98ab12"},
       0,
       8,
       "still stands could not be learned: downloads of BackupD.ybk from the box may be refused",
       0,
       &b_},
      {"E10",
       "forward, SIGINT while the removal's reply is lost",
       {"method=DeleteFile,match=.ovcommit.,nth=1,delay=6000,close=before-header"},
       SIGINT,
       0,
       "is removed: downloads",
       0,
       &b_},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.box) + ": " + row.what);
    ASSERT_NO_FATAL_FAILURE(UploadSourceInto(row.box));
    ProgramRun run;
    {
      std::vector<std::string> args;
      for (const std::string& fault : row.faults) args.insert(args.end(), {"--fault", fault});
      SimTest::Sim sim(args, store_);
      ASSERT_NE(sim.port(), 0);
      if (row.signal == 0) {
        // The whole program in this process: its pauses are recorded, not
        // waited out.
        RecordingSleeper sleeper;
        run = RunProgramHere(Words("--ov", sim.port(), other_, "127.0.0.1", row.box), sleeper);
      } else {
        bool sent = false;
        run = RunTool(Args("--ov", sim.port(), other_, row.box), pem_,
                      [&](const std::string& out, const std::string&, pid_t pid) {
                        if (sent || out.find("Making the Orvane backup") == std::string::npos)
                          return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                        sent = true;
                        kill(pid, row.signal);
                      });
        EXPECT_TRUE(sent);
      }
    }
    EXPECT_EQ(run.code, row.code) << run.err;
    const std::string said = RecordSaid(run.err);
    EXPECT_NE(said.find(std::string(" into the box ") + row.box + " (.ovtmp/"), std::string::npos)
        << run.err;
    EXPECT_NE(said.find(row.said), std::string::npos) << run.err;
    const auto files = StoredFiles(store_);
    const std::string box = row.box;
    EXPECT_TRUE(files.at(box + "/BackupD.ybk") == row.pair->image &&
                files.at(box + "/BackupD.ybk.jrnl") == row.pair->journal)
        << "the box holds no whole backup of the one expected";
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun download = DownloadFresh(sim.port(), row.box, {"BackupD.ybk"});
    EXPECT_EQ(download.code, row.download) << download.err;
    if (download.code == 0) {
      const Parts got = Downloaded();
      EXPECT_TRUE(got.image == row.pair->image && got.journal == row.pair->journal);
    } else {
      EXPECT_NE(download.err.find(" stands: that commit may not have ended"), std::string::npos)
          << download.err;
    }
    EXPECT_EQ(RunTool(Args("--ov", sim.port(), other_, row.box), pem_).code, 0);
    EXPECT_EQ(DownloadAndCheck(sim.port(), row.box, b_), 0);
  }
}

// The storage compares names without regard to letter case, and so do the
// simulator and the tool. A download that names a mixed archive in other
// letter case meets its record; an upload of BACKUPD.ybk
// into a box left mixed for BackupD.ybk replaces both of its members (the
// box keeps their spelling), so the box holds that upload whole and the
// record goes; a download then gives that upload's backup whole.
TEST_F(TransferCommitTest, NamesInOtherLetterCaseAreTheSameFiles) {
  ASSERT_NO_FATAL_FAILURE(LeaveBoxMixed("WB"));
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  {
    const ProgramRun download = DownloadFresh(sim.port(), "WB", {"backupd.YBK"});
    EXPECT_EQ(download.code, 15) << download.err;
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
  }
  const fs::path upper = tmp_.path() / "upper";
  MakeSample(upper, "BACKUPD.ybk", 150000, "--seed=9");
  const Parts u{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
  const ProgramRun run = RunTool(Args("--ov", sim.port(), upper, "WB"), pem_);
  EXPECT_EQ(run.code, 0) << run.err;
  std::vector<std::string> in_box;
  for (const auto& [name, bytes] : StoredFiles(store_))
    if (name.rfind("WB/", 0) == 0) in_box.push_back(name);
  EXPECT_EQ(in_box, (std::vector<std::string>{"WB/BackupD.ybk", "WB/BackupD.ybk.jrnl"}));
  const ProgramRun download = DownloadFresh(sim.port(), "WB", {"BackupD.ybk"});
  EXPECT_EQ(download.code, 0) << download.err;
  if (download.code == 0) {
    const Parts got = Downloaded();
    EXPECT_TRUE(got.image == u.image && got.journal == u.journal)
        << "the box holds members of two uploads";
  }
}

// Names beyond Latin-1 are written whole (as UTF-8) in the progress lines of
// an upload and in the line of a member a download skips.
TEST_F(TransferCommitTest, LinesWriteNonLatinNamesWhole) {
  const std::string key = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";  // Ключ
  PlaceInStore(store_, "WK", key + "D.ybk.jrnl", journal_);
  const fs::path source = tmp_.path() / "key";
  MakeSample(source, key + "D.ybk", 60000, "--seed=5");
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun up = RunTool(Args("--ov", sim.port(), source, "WU"), pem_);
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find("Copying file " + key + "D.ybk ["), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("Copying file " + key + "D.ybk.jrnl ["), std::string::npos) << up.out;
  const ProgramRun down = DownloadFresh(sim.port(), "WK");
  EXPECT_EQ(down.code, 15) << down.err;
  EXPECT_NE(down.err.find("Skipped " + key + "D.ybk.jrnl: its image " + key +
                          "D.ybk is not in the box.\n"),
            std::string::npos)
      << down.err;
}

// The data files of `store` whose name (in the staging directory) ends with
// `end`.
std::vector<fs::path> StagedDataEndingWith(const std::string& store, const std::string& end) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(store)) {
    if (entry.path().extension() != ".meta") continue;
    const std::string meta = Slurp(entry.path());
    if (meta.find("suffix " + Hex(".ovtmp") + "\n") == std::string::npos) continue;
    const size_t at = meta.find("name ");
    const std::string name_hex = meta.substr(at + 5, meta.find('\n', at) - at - 5);
    const std::string end_hex = Hex(end);
    if (name_hex.size() > end_hex.size() &&
        name_hex.compare(name_hex.size() - end_hex.size(), end_hex.size(), end_hex) == 0) {
      fs::path data = entry.path();
      found.push_back(data.replace_extension(".data"));
    }
  }
  return found;
}

// The digest half of the look at the staged members before the first move:
// a staged member of the right size whose bytes another writer changed,
// its mark rewritten to the digest of those bytes (so that only the
// comparison with this upload's own digest tells) or left alone (so that
// only the bytes tell, read back once the storage's stamp of the member
// moved), ends the run before any move, with the box unchanged.
TEST_F(TransferCommitTest, StagedMemberOfTheRightSizeWhoseBytesDifferMovesNothing) {
  for (const bool rewrite_mark : {true, false}) {
    SCOPED_TRACE(rewrite_mark ? "mark rewritten" : "mark left alone");
    const std::string box = rewrite_mark ? "WB" : "WC";
    // A store of the row's own: the staged names it looks for are its run's.
    store_ = (tmp_.path() / ("store-" + box)).string();
    fs::create_directories(store_);
    ASSERT_NO_FATAL_FAILURE(UploadSourceInto(box));
    // The look at the staged image's stamp before the first move (after the
    // two as its upload ended) is held up until the staged journal has been
    // changed.
    const fs::path release = tmp_.path() / ("release-" + box);
    SimTest::Sim sim({"--fault",
                      "method=GetFileInfo,match=.BackupD.ybk\" suffix=\".ovtmp\",nth=3,"
                      "hold=" +
                          release.string()},
                     store_);
    ASSERT_NE(sim.port(), 0);
    const auto change_journal = [&] {
      const std::vector<fs::path> journal = StagedDataEndingWith(store_, ".BackupD.ybk.jrnl");
      const std::vector<fs::path> mark = StagedDataEndingWith(store_, ".BackupD.ybk.jrnl.ovsum");
      ASSERT_EQ(journal.size(), 1u);
      ASSERT_EQ(mark.size(), 1u);
      std::string bytes = Slurp(journal[0]);
      ASSERT_EQ(bytes.size(), b_.journal.size());
      for (size_t i = 100; i < 140 && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
      unsigned char digest[SHA512_DIGEST_LENGTH];
      SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
      const std::string hex = Hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
      ASSERT_EQ(Slurp(mark[0]).size(), hex.size());
      Spill(journal[0], bytes);
      if (rewrite_mark) Spill(mark[0], hex);
    };
    bool changed = false;
    const ProgramRun run =
        RunTool(Args("--ov", sim.port(), other_, box), pem_,
                [&](const std::string& out, const std::string&, pid_t) {
                  if (changed || out.find("Making the Orvane backup") == std::string::npos) return;
                  changed = true;
                  change_journal();
                  Spill(release, "");
                });
    EXPECT_TRUE(changed) << run.err;
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find(" of this upload is gone or not as it was staged"), std::string::npos)
        << run.err;
    const auto files = StoredFiles(store_);
    EXPECT_TRUE(files.at(box + "/BackupD.ybk") == a_.image &&
                files.at(box + "/BackupD.ybk.jrnl") == a_.journal)
        << "the box was changed";
    EXPECT_EQ(DownloadAndCheck(sim.port(), box, a_), 0);
  }
}

// The lines of the simulator's request log `log` for `method` on the staged
// name ending with `end`.
int StagedRequests(const std::string& log, const std::string& method, const std::string& end) {
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" method=" + method + " ") != std::string::npos &&
        line.find(end + "\" suffix=\".ovtmp\"") != std::string::npos)
      ++count;
  return count;
}

// The stamp half of the look at the staged members before the first move:
// a member whose storage stamp is still the one taken as its upload ended
// is not read back (the upload costs no second transfer); one whose stamp
// could not be taken then (while the upload held it, or once it was
// closed), cannot be had now, or moved while its bytes stayed (written
// again, unchanged, by another writer) is read back, and its bytes, this
// upload's, let the commit go on: a stamp alone never refuses.
TEST_F(TransferCommitTest, StagedMemberIsReadBackOnlyWhereItsStampCannotVouch) {
  const std::string journal_info =
      "method=GetFileInfo,match=.BackupD.ybk.jrnl\" suffix=\".ovtmp\",status=0x98001F,nth=";
  struct Row {
    const char* name;
    std::string fault;  // none when empty
    bool rewrite;       // the staged journal is written again, unchanged, before the look
    bool readBack;      // the staged journal is read back
  };
  const Row rows[] = {
      {"stamps unchanged", "", false, false},
      {"no stamp while the upload held it", journal_info + "1", false, true},
      {"no stamp once it was closed", journal_info + "2", false, true},
      {"no stamp before the first move", journal_info + "3", false, true},
      {"stamp moved, bytes the same", "", true, true},
      // The connection of the stamp taken while the upload held the member
      // closes after its reply: the release of the member's lock that
      // follows meets the closed connection and is sent again, so the
      // run's own lock never refuses its commit ("locked", exit 5).
      {"connection closed after the stamp's reply",
       "method=GetFileInfo,match=.BackupD.ybk.jrnl\" suffix=\".ovtmp\",nth=1,close=after-reply",
       false, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string box = "WS" + std::to_string(index++);
    store_ = (tmp_.path() / ("store-" + box)).string();
    fs::create_directories(store_);
    ASSERT_NO_FATAL_FAILURE(UploadSourceInto(box));
    std::vector<std::string> faults;
    if (!row.fault.empty()) faults = {"--fault", row.fault};
    const fs::path release = tmp_.path() / ("release-" + box);
    if (row.rewrite) {
      // The look at the staged image's stamp before the first move (after
      // the two as its upload ended) is held up until the staged journal
      // has been written again.
      faults.insert(faults.end(), {"--fault",
                                   "method=GetFileInfo,match=.BackupD.ybk\" "
                                   "suffix=\".ovtmp\",nth=3,hold=" +
                                       release.string()});
    }
    const auto rewrite_journal = [&] {
      const std::vector<fs::path> journal = StagedDataEndingWith(store_, ".BackupD.ybk.jrnl");
      ASSERT_EQ(journal.size(), 1u);
      const std::string bytes = Slurp(journal[0]);
      ASSERT_EQ(bytes, b_.journal);
      Spill(journal[0], bytes);
    };
    SimTest::Sim sim(faults, store_);
    ASSERT_NE(sim.port(), 0);
    bool rewritten = false;
    const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, box), pem_,
                                   [&](const std::string& out, const std::string&, pid_t) {
                                     if (!row.rewrite || rewritten ||
                                         out.find("Making the Orvane backup") == std::string::npos)
                                       return;
                                     rewritten = true;
                                     rewrite_journal();
                                     Spill(release, "");
                                   });
    EXPECT_EQ(rewritten, row.rewrite);
    EXPECT_EQ(run.code, 0) << run.err;
    const auto files = StoredFiles(store_);
    EXPECT_TRUE(files.at(box + "/BackupD.ybk") == b_.image &&
                files.at(box + "/BackupD.ybk.jrnl") == b_.journal)
        << "the box does not hold this upload";
    sim.Stop();
    const std::string log = sim.Log();
    EXPECT_EQ(StagedRequests(log, "ReadFile", ".BackupD.ybk.jrnl") > 0, row.readBack) << log;
    // The image's stamp vouches for it in every row.
    EXPECT_EQ(StagedRequests(log, "ReadFile", ".BackupD.ybk"), 0) << log;
  }
}

// A stamp vouches only for bytes the run held, and what the commit moves is
// proven unchanged at its move. Another client of the account (played by
// the simulator, through the gateway's own locks) rewrites a staged member
// at the same size: where the run's lock on it lapsed as its upload ended
// (the reply to the lock change that ends it came later than the lease),
// or between the commit's last look at the staged members and their
// renames into a new box (a reply of the commit held up 3 s). The upload
// fails and leaves the box as it was; never exit 0, never a download of
// members of two writers.
TEST_F(TransferCommitTest, StagedMemberAnotherClientRewroteNeverReachesTheBox) {
  // The lease is short, yet long enough for a member's whole upload on a
  // loaded machine (a lock that lapsed before it ends fails the upload
  // before the other client comes); the reply comes 2 s past it.
  const auto lapse = [](const std::string& member) {
    return std::vector<std::string>{"--lease-ms", "4000", "--fault",
                                    "method=LockFile,match=." + member +
                                        "\" suffix=\".ovtmp\",match=LOCK_NORMAL,nth=1," +
                                        "delay=6000,other-writer=." + member};
  };
  const auto between = [](const std::string& member) {
    return std::vector<std::string>{
        "--fault",
        "method=DeleteFile,match=.BackupD.ybk.ovsum\",nth=2,delay=3000,other-writer=." + member};
  };
  const struct {
    const char* what;
    bool box_held_a_backup;  // else a new box: the members are renamed in
    std::vector<std::string> sim;
  } rows[] = {
      {"journal, its lock lapsed as its upload ended", true, lapse("BackupD.ybk.jrnl")},
      {"image, its lock lapsed as its upload ended", true, lapse("BackupD.ybk")},
      {"journal, between the last look and the moves", false, between("BackupD.ybk.jrnl")},
      {"image, between the last look and the moves", false, between("BackupD.ybk")},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string box = "OW" + std::to_string(index++);
    store_ = (tmp_.path() / ("store-" + box)).string();
    fs::create_directories(store_);
    if (row.box_held_a_backup) {
      ASSERT_NO_FATAL_FAILURE(UploadSourceInto(box));
    }
    ProgramRun run;
    ASSERT_NO_FATAL_FAILURE(UploadWhileAnotherClientRewrites(row.sim, box, &run));
    EXPECT_NE(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
    const auto files = StoredFiles(store_);
    if (row.box_held_a_backup) {
      EXPECT_TRUE(files.at(box + "/BackupD.ybk") == a_.image &&
                  files.at(box + "/BackupD.ybk.jrnl") == a_.journal)
          << "the box was changed";
    } else {
      EXPECT_EQ(files.count(box + "/BackupD.ybk") + files.count(box + "/BackupD.ybk.jrnl"), 0u)
          << "the new box holds a member";
    }
    SimTest::Sim after({}, store_);
    ASSERT_NE(after.port(), 0);
    const int code = DownloadAndCheck(after.port(), box, a_);
    EXPECT_EQ(code == 0, row.box_held_a_backup);
  }
}

// The members a commit renamed into a new box are its own until the box is
// declared whole: another client of the account that rewrites one of them
// at its size while the run removes the commit's record or the box's guard
// (a reply held up 1.5 s) finds it locked and leaves it, so the run's exit
// 0 means the box holds its backup whole.
TEST_F(TransferCommitTest, MembersRenamedIntoANewBoxAreHeldUntilItIsDeclaredWhole) {
  const struct {
    const char* what;
    const char* removal;  // the held-up removal, matched in its request
  } rows[] = {
      {"journal, while the record goes", ".ovcommit."},
      {"journal, while the guard goes", "mixed."},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string box = "HW" + std::to_string(index++);
    SimTest::Sim sim({"--fault", std::string("method=DeleteFile,match=") + row.removal +
                                     ",nth=1,delay=1500,other-writer=BackupD.ybk.jrnl"},
                     store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun run = RunTool(Args("--ov", sim.port(), other_, box), pem_);
    sim.Stop();
    const std::string log = sim.Log();
    ASSERT_NE(log.find("other writer: "), std::string::npos) << "no other client came\n" << log;
    EXPECT_EQ(log.find("rewritten"), std::string::npos) << log;
    EXPECT_EQ(run.code, 0) << run.err;
    SimTest::Sim after({}, store_);
    ASSERT_NE(after.port(), 0);
    EXPECT_EQ(DownloadAndCheck(after.port(), box, b_), 0);
  }
}

// A hold of the box's members that lapses while the commit ends (the lease
// is short and the reply to the removal of the commit's record comes 2 s
// past it) lets another client of the account rewrite a member at its
// size. The run finds its release refused and the member changed: it fails
// and leaves the box as a commit that could not be put back leaves it, its
// record and guard standing again, so the next download is refused (exit
// code 15) rather than taking members of two writers, and an upload of the
// archive into the box makes it whole.
TEST_F(TransferCommitTest, MemberRewrittenAsTheHoldLapsesLeavesTheBoxRefused) {
  const struct {
    const char* what;
    bool box_held_a_backup;  // else a new box: the members are renamed in
    const char* member;
  } rows[] = {
      {"image exchanged with the box's", true, "BackupD.ybk"},
      {"journal renamed into a new box", false, "BackupD.ybk.jrnl"},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string box = "LW" + std::to_string(index++);
    if (row.box_held_a_backup) {
      ASSERT_NO_FATAL_FAILURE(UploadSourceInto(box));
    }
    ProgramRun run;
    ASSERT_NO_FATAL_FAILURE(UploadWhileAnotherClientRewrites(
        {"--lease-ms", "4000", "--fault",
         std::string("method=DeleteFile,match=.ovcommit.,nth=1,delay=6000,other-writer=") +
             row.member},
        box, &run));
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find("another client of the account wrote it"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
    SimTest::Sim after({}, store_);
    ASSERT_NE(after.port(), 0);
    const ProgramRun download = DownloadFresh(after.port(), box);
    EXPECT_EQ(download.code, 15) << download.err;
    EXPECT_FALSE(fs::exists(local_ / "BackupD.ybk"));
    const ProgramRun repair = RunTool(Args("--ov", after.port(), other_, box), pem_);
    EXPECT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(DownloadAndCheck(after.port(), box, b_), 0);
  }
}

// A run killed (SIGKILL) between the commit's two exchanges leaves the box
// holding this upload's image with the earlier journal, and its commit
// record. Once its lock lapsed, a download of the box is refused with exit
// code 15, never a success with members of two uploads; the next upload
// into the box makes it whole and removes what the dead run kept.
TEST_F(TransferCommitTest, RunKilledBetweenTheExchangesLeavesTheBoxRefused) {
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  {
    // The first exchange (the image) is carried out; its reply is held up.
    SimTest::Sim sim({"--fault", "method=SwapFiles,nth=1,delay=60000"}, store_);
    ASSERT_NE(sim.port(), 0);
    const Started dead = Start(Args("--ov", sim.port(), other_, "WB"), "dead");
    bool swapped = false;
    for (int i = 0; i < 6000 && !swapped; ++i) {
      const auto files = StoredFiles(store_);
      const auto image = files.find("WB/BackupD.ybk");
      swapped = image != files.end() && image->second == b_.image;
      if (!swapped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(dead.pid, SIGKILL);
    EXPECT_EQ(Finish(dead), -1);
    ASSERT_TRUE(swapped) << Slurp(dead.err);
  }
  // A new simulator on the same store has no locks: the dead run's lapsed.
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun download = DownloadFresh(sim.port(), "WB");
  EXPECT_EQ(download.code, 15) << download.err;
  const ProgramRun again = RunTool(Args("--ov", sim.port(), other_, "WB"), pem_);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", b_), 0);
  // What the dead run kept goes with its record, its run file last.
  EXPECT_TRUE(Staged().empty()) << ::testing::PrintToString(Staged());
}

// A sleeper that waits for real (up to a bound) and runs a test's step in
// place of each pause of an attempt.
class StepSleeper : public Tool::Sleeper {
 public:
  explicit StepSleeper(std::function<void(int)> step) : step_(std::move(step)) {}
  void Sleep(uint32_t milliseconds) override {
    if (milliseconds == Tool::Timings().attemptPauseMs) step_(++pauses);
  }
  int pauses = 0;

 private:
  std::function<void(int)> step_;
};

// The simulator's lock lease is shorter than a run's pause: the run's lock
// on its run file lapses, and another run takes it for dead and removes its
// names. The run takes its lock anew before it touches a staged name, so a
// run that starts during its next pause leaves its names alone, and it ends
// with its own backup in the box.
TEST_F(TransferCommitTest, RunLockThatLapsedInAPauseIsTakenAgain) {
  constexpr int kLeaseMs = 10000;
  ASSERT_NO_FATAL_FAILURE(UploadSourceInto("WB"));
  // The first two exchanges of the image are refused: two pauses.
  SimTest::Sim sim({"--lease-ms", std::to_string(kLeaseMs), "--fault",
                    "method=SwapFiles,match=twoName=\"BackupD.ybk\",nth=1-2,status=0x9800E0"},
                   store_);
  ASSERT_NE(sim.port(), 0);
  auto run_files = [&] {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : StagedFiles(store_))
      if (name.size() > 6 && name.substr(name.size() - 6) == ".ovrun") names.push_back(name);
    return names;
  };
  std::vector<std::string> first_run_files;
  StepSleeper sleeper([&](int pause) {
    if (pause == 1) {
      // The lease lapses; a run into another box removes this run's names.
      first_run_files = run_files();
      std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseMs + 1500));
      EXPECT_EQ(RunTool(Args("--ov", sim.port(), source_, "WC"), pem_).code, 0);
      EXPECT_TRUE(run_files().empty()) << ::testing::PrintToString(run_files());
    } else if (pause == 2) {
      // The lock was taken anew: a run that starts now leaves this run's
      // names alone.
      const std::map<std::string, std::string> before = StagedFiles(store_);
      EXPECT_EQ(run_files(), first_run_files);
      EXPECT_EQ(RunTool(Args("--ov", sim.port(), source_, "WD"), pem_).code, 0);
      EXPECT_EQ(run_files(), first_run_files);
      const std::string token = first_run_files.empty() ? "?" : first_run_files[0].substr(0, 16);
      for (const auto& [name, bytes] : before) {
        if (name.rfind(token, 0) == 0) {
          EXPECT_EQ(StagedFiles(store_).count(name), 1u) << name;
        }
      }
    }
  });
  timings_.sleeper = &sleeper;
  CapturedConsole console;
  std::vector<std::string> words = Words("--ov", sim.port(), other_, "127.0.0.1", "WB");
  EXPECT_NO_THROW(UploadWords(words, console)) << console.Err();
  EXPECT_EQ(sleeper.pauses, 2);
  EXPECT_EQ(first_run_files.size(), 1u);
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WB", b_), 0);
  EXPECT_EQ(DownloadAndCheck(sim.port(), "WC", a_), 0);
}

}  // namespace
