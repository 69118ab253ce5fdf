// The upload's commit when a request of it fails, its reply is cut or lost:
// every step of the commit (the commit lock, the box file and staged member
// held, the record, each exchange or rename, the move back, the removal of
// the record, a release) by its place among the requests of its kind, times
// a refusal (a transient status) and the three ways a reply gets lost (the
// connection closes before the reply header, in the middle of the reply,
// after it). Each row runs the whole program in this process, its pauses
// recorded rather than waited out: once cancelled by SIGINT in its
// ten-minute pause (the signal taken as the shipped program takes it) and,
// where the step moves members, once letting the retry run, each run into a
// box of its own on one simulator. After a run, whatever its exit code, a
// download of its box gives one upload's image and journal whole (compared
// by SHA-512 with the sources) or fails; after exit 0 it is the run's own
// backup; never members of two uploads with exit 0. (The built program
// cancelled in that pause is the commit tests' concern.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tool/cancellation.h"
#include "tool/command_line.h"
#include "tool/product_modes.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

// The kinds of failure of one request.
const char* const kKinds[] = {"status=0x9800E0", "close=before-header", "close=mid-body",
                              "close=after-reply"};

// One step of the commit: the faults that reach it (the last one gets the
// kind appended; the others set up the failure the step answers). In them
// "{box}" stands for the run's box and "{hex}" for its path ("box/") in
// the hexadecimal form of the staging directory's commit names, so that
// the faults of each run meet only that run's requests.
struct Step {
  const char* name;
  bool into_new_box;  // the box holds nothing yet: renames instead of exchanges
  std::vector<std::string> faults;
  // The step moves members (or may have, or puts them back): the retry
  // that follows must not trust what the failed attempt left.
  bool moves = false;
};

// Rows are named by their step and kind (RowName); this keeps the
// parameter's printed form short too.
void PrintTo(const Step& step, std::ostream* out) {
  *out << step.name;
}

const Step kSteps[] = {
    {"CommitLock", false, {"method=LockFile,match=name=\"commit.{hex}\",nth=1"}},
    {"HoldBoxImage",
     false,
     {"method=LockFile,match=name=\"BackupD.ybk\" suffix=\"{box}\",match=LOCK_EXCLUSIVE,nth=1"}},
    {"HoldStagedJournal",
     false,
     // The staged journal is locked exclusively once when it is made.
     {"method=LockFile,match=.BackupD.ybk.jrnl\" suffix=\".ovtmp\",match=LOCK_EXCLUSIVE,nth=2"}},
    {"CommitRecord", false, {"method=ExtendedOpenCreate,match=.ovcommit.{hex},nth=1"}},
    {"SwapImage",
     false,
     {"method=SwapFiles,match=twoName=\"BackupD.ybk\" twoSuffix=\"{box}\",nth=1"},
     true},
    {"SwapJournal",
     false,
     {"method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\" twoSuffix=\"{box}\",nth=1"},
     true},
    {"SwapImageBack",
     false,
     {"method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\" twoSuffix=\"{box}\",nth=1,"
      "status=0x9800E0",
      "method=SwapFiles,match=twoName=\"BackupD.ybk\" twoSuffix=\"{box}\",nth=2"},
     true},
    {"RemoveRecord", false, {"method=DeleteFile,match=.ovcommit.{hex},nth=1"}, true},
    {"ReleaseBoxImage",
     false,
     {"method=UnlockFile,match=name=\"BackupD.ybk\" suffix=\"{box}\",nth=1"}},
    {"RenameImage",
     true,
     {"method=RenameFile,match=newName=\"BackupD.ybk\" newSuffix=\"{box}\",nth=1"},
     true},
    {"RenameJournal",
     true,
     {"method=RenameFile,match=newName=\"BackupD.ybk.jrnl\" newSuffix=\"{box}\",nth=1"},
     true},
    {"RenameImageBack",
     true,
     {"method=RenameFile,match=newName=\"BackupD.ybk.jrnl\" newSuffix=\"{box}\",nth=1,"
      "status=0x9800E0",
      "method=RenameFile,match=oldName=\"BackupD.ybk\" oldSuffix=\"{box}\",nth=1"},
     true},
};

// The image and journal of one backup.
struct Pair {
  std::string image, journal;
};

// The two sample backups of the table, v0 (in the box before) and v1 (the
// upload), made once per build tree by the independent builder: each row
// runs in a test program of its own. Their images differ in size and their
// journals do not, so a commit tells the members of the two uploads apart
// by size (the image) and by digest (the journal).
struct Samples {
  fs::path v0, v1;  // the archives' directories
  Pair pair0, pair1;
};

const Samples& SharedSamples() {
  static const Samples samples = [] {
    Samples s;
    const fs::path root = fs::path(TestSupport::BinaryDir()) / "commit_table_samples_2";
    fs::create_directories(root);
    const int lock = open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(lock, LOCK_EX);
    for (int n = 0; n < 2; ++n) {
      const fs::path dir = root / ("v" + std::to_string(n));
      const fs::path parts = root / ("parts" + std::to_string(n));
      if (!fs::exists(parts / "done")) {
        fs::remove_all(dir);
        fs::remove_all(parts);
        std::string said;
        EXPECT_EQ(
            RunCommand("python3 " + TestSupport::SourcePath("testing/online/sample_backup.py") +
                           " " + parts.string() + " " + dir.string() + " BackupD.ybk " +
                           (n == 0 ? "200000" : "230000") +
                           " 3000 70000 70000 --seed=" + std::to_string(n) + " 2>&1",
                       &said),
            0)
            << said;
        Spill(parts / "done", "");
      }
      (n == 0 ? s.v0 : s.v1) = dir;
      (n == 0 ? s.pair0 : s.pair1) = Pair{Slurp(parts / "image"), Slurp(parts / "journal")};
    }
    flock(lock, LOCK_UN);
    close(lock);
    return s;
  }();
  return samples;
}

// Records the pauses of a run; with `cancel` set, the pause before a new
// attempt is ended by SIGINT to this process, taken by the cancel signal
// thread as in the shipped program, and waits until the run sees the
// cancel, as the shipped sleeper does.
class PauseSleeper : public Tool::Sleeper {
 public:
  void Sleep(uint32_t milliseconds) override {
    pauses.push_back(milliseconds);
    if (!cancel || milliseconds != Tool::Timings().attemptPauseMs) return;
    canceled = true;
    kill(getpid(), SIGINT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Tool::CancelRequested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool cancel = false;
  bool canceled = false;  // a pause was ended by the signal
  std::vector<uint32_t> pauses;
};

// The box path's 16-bit units as four lower-case hexadecimal digits each,
// as the staging directory's commit names carry it (ASCII boxes only).
std::string BoxHex(const std::string& box) {
  std::string hex;
  char unit[8];
  for (unsigned char c : box + "/") {
    std::snprintf(unit, sizeof unit, "%04x", c);
    hex += unit;
  }
  return hex;
}

// The fault `fault` with "{box}" and "{hex}" filled in for `box`.
std::string ForBox(std::string fault, const std::string& box) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{box}", box},
                                    std::pair<std::string, std::string>{"{hex}", BoxHex(box)}}) {
    for (size_t at = fault.find(mark); at != std::string::npos; at = fault.find(mark))
      fault.replace(at, mark.size(), value);
  }
  return fault;
}

class CommitTable : public ::testing::TestWithParam<std::tuple<Step, const char*>> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimTest::Pki().empty());
    const std::string ca = SimTest::Pki() + "/ca.pem";
    setenv("QUANDOR_TLS_CA_FILE", ca.c_str(), 1);
    // The gateway's only trust anchor is the test CA: the system's bundle,
    // which every new process would read, is not needed.
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    // Signals are taken as the shipped program takes them; each row runs
    // in a test program of its own.
    Tool::InstallCancelSignals();
    Tool::ResetCancel();
    const Samples& samples = SharedSamples();
    v0_ = samples.pair0;
    v1_ = samples.pair1;
    v1_dir_ = samples.v1;
    ASSERT_FALSE(v0_.image.empty() || v1_.image.empty());
    ASSERT_NE(v0_.image.size(), v1_.image.size());
    ASSERT_EQ(v0_.journal.size(), v1_.journal.size());
    ASSERT_NE(v0_.journal, v1_.journal);
  }
  void TearDown() override { Tool::ResetCancel(); }

  // The whole program's work in this process (entry, exit code and
  // message): the upload of v1 into `box` on the simulator at `port`, its
  // pauses going to `sleeper`.
  int RunHere(uint16_t port, const std::string& box, PauseSleeper& sleeper, std::string* err) {
    std::vector<std::string> words = {"ov_tool",   "--ov",
                                      "--server",  "127.0.0.1",
                                      "--port",    std::to_string(port),
                                      "--brand",   "0",
                                      "--account", "acct",
                                      "--box",     box,
                                      "--vault",   v1_dir_.string()};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    CapturedConsole console;
    Tool::Timings timings;
    timings.sleeper = &sleeper;
    Tool::TransferModes modes = Tool::ProductTransferModes(timings, console.console);
    const Tool::Console out = console.console;
    modes.connectToStorage = [timings, out](char** argv) {
      std::ifstream pem(SimTest::Pki() + "/user.bundle.pem", std::ios::binary);
      return Tool::ConnectToStorage(argv, pem, timings, out);
    };
    const int code =
        Tool::RunMain(static_cast<int>(words.size()), argv.data(), modes, console.console);
    *err = console.Err();
    return code;
  }

  // What a download of `box` gives after an upload that ended with `code`,
  // read from the simulator's store: one upload's backup whole, the run's
  // own after exit 0; or nothing a download would take (no archive, an
  // image alone, or a commit record of the box left, which makes a
  // download refuse it) after a failure.
  void ExpectWholeOrRefused(const std::string& store, const std::string& box, int code,
                            const std::string& err) {
    const std::map<std::string, std::string> files = StoredFiles(store);
    bool record = false;
    for (const auto& [name, bytes] : files) {
      record = record || (name.rfind(".ovtmp/", 0) == 0 &&
                          name.find(".ovcommit." + BoxHex(box)) != std::string::npos);
    }
    const auto image = files.find(box + "/BackupD.ybk");
    const auto journal = files.find(box + "/BackupD.ybk.jrnl");
    if (record || image == files.end() || journal == files.end()) {
      EXPECT_NE(code, 0) << "the upload succeeded, yet its box cannot be downloaded\n" << err;
      return;
    }
    const bool whole0 = image->second == v0_.image && journal->second == v0_.journal;
    const bool whole1 = image->second == v1_.image && journal->second == v1_.journal;
    EXPECT_TRUE(whole0 || whole1) << "the box holds members of two uploads\n" << err;
    if (code == 0) {
      EXPECT_TRUE(whole1) << "exit 0, yet the box is not this upload's\n" << err;
    }
  }

  TempDir tmp_;
  Pair v0_, v1_;
  fs::path v1_dir_;
};

// The faults that the simulator's request log says it carried out, in the
// form of their actions ("status=0x9800e0", "close=mid-body"), sorted.
std::vector<std::string> FaultsMet(const std::string& log) {
  std::vector<std::string> met;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::string mark = " faults=\"";
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const size_t from = at + mark.size();
    met.push_back(line.substr(from, line.find('"', from) - from));
  }
  std::sort(met.begin(), met.end());
  return met;
}

// One simulator serves both runs of a row: each uploads into a box of its
// own, and the row's faults are given for each box, so that both runs meet
// the same failures. After both, every fault met its request once.
TEST_P(CommitTable, BoxHoldsOneUploadWholeWhateverTheCommitMet) {
  const auto& [step, kind] = GetParam();
  struct Run {
    const char* box;
    bool cancel;
    int code = -1;
    std::string err;
  };
  std::vector<Run> runs = {{"WB", true, -1, ""}};
  if (step.moves) runs.push_back({"WC", false, -1, ""});
  const fs::path store = tmp_.path() / "store";
  std::vector<std::string> args, want;
  for (const Run& run : runs) {
    if (!step.into_new_box) {
      PlaceInStore(store, run.box, "BackupD.ybk", v0_.image);
      PlaceInStore(store, run.box, "BackupD.ybk.jrnl", v0_.journal);
    }
    for (size_t i = 0; i < step.faults.size(); ++i) {
      const bool last = i + 1 == step.faults.size();
      args.push_back("--fault");
      args.push_back(ForBox(step.faults[i], run.box) + (last ? std::string(",") + kind : ""));
      std::string action = last ? kind : args.back().substr(args.back().rfind(',') + 1);
      for (char& c : action) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      want.push_back(action);
    }
  }
  fs::create_directories(store);
  SimTest::Sim sim(args, store.string());
  ASSERT_NE(sim.port(), 0);
  for (Run& run : runs) {
    PauseSleeper sleeper;
    sleeper.cancel = run.cancel;
    run.code = RunHere(sim.port(), run.box, sleeper, &run.err);
    Tool::ResetCancel();
    if (!run.cancel) {
      // A refusal or a lost reply is worth a new attempt, which ends whole.
      EXPECT_EQ(run.code, 0) << run.err;
    } else if (sleeper.canceled) {
      EXPECT_EQ(run.code, 14) << run.err;
    }
  }
  ASSERT_EQ(sim.Stop(), 0);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FaultsMet(sim.Log()), want) << sim.Log();
  for (const Run& run : runs) {
    SCOPED_TRACE(run.cancel ? "SIGINT in the pause" : "the retry runs");
    ExpectWholeOrRefused(store.string(), run.box, run.code, run.err);
  }
}

std::string RowName(const ::testing::TestParamInfo<CommitTable::ParamType>& info) {
  std::string kind = std::get<1>(info.param);
  std::string name = std::string(std::get<0>(info.param).name) + "_";
  for (char c : kind.substr(kind.find('=') + 1))
    if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryStepAndFailure, CommitTable,
                         ::testing::Combine(::testing::ValuesIn(kSteps),
                                            ::testing::ValuesIn(kKinds)),
                         RowName);

}  // namespace
