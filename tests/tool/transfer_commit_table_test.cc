// The upload's commit when a request of it fails, its reply is cut or lost:
// every step of the commit (the commit lock, the box file and staged member
// held, the record, each exchange or rename, the move back, the removal of
// the record, a release) by its place among the requests of its kind, times
// a refusal (a transient status) and the three ways a reply gets lost (the
// connection closes before the reply header, in the middle of the reply,
// after it). Each row runs twice: once letting the retry run (the drivers in
// this process, with the pauses recorded rather than waited out), once with
// the built program given SIGINT in its ten-minute pause. After the run,
// whatever its exit code, a download gives one upload's image and journal
// whole (compared by SHA-512 with the sources) or fails; after exit 0 it is
// the run's own backup; never members of two uploads with exit 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tool/command_line.h"
#include "tool/product_modes.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

// The kinds of failure of one request.
const char* const kKinds[] = {"status=0x9800E0", "close=before-header", "close=mid-body",
                              "close=after-reply"};

// One step of the commit: the faults that reach it (the last one gets the
// kind appended; the others set up the failure the step answers).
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
    {"CommitLock", false, {"method=LockFile,match=name=\"commit.,nth=1"}},
    {"HoldBoxImage",
     false,
     {"method=LockFile,match=name=\"BackupD.ybk\" suffix=\"WB\",match=LOCK_EXCLUSIVE,nth=1"}},
    {"HoldStagedJournal",
     false,
     // The staged journal is locked exclusively once when it is made.
     {"method=LockFile,match=.BackupD.ybk.jrnl\" suffix=\".ovtmp\",match=LOCK_EXCLUSIVE,nth=2"}},
    {"CommitRecord", false, {"method=ExtendedOpenCreate,match=.ovcommit.,nth=1"}},
    {"SwapImage", false, {"method=SwapFiles,match=twoName=\"BackupD.ybk\",nth=1"}, true},
    {"SwapJournal", false, {"method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\",nth=1"}, true},
    {"SwapImageBack",
     false,
     {"method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\",nth=1,status=0x9800E0",
      "method=SwapFiles,match=twoName=\"BackupD.ybk\",nth=2"},
     true},
    {"RemoveRecord", false, {"method=DeleteFile,match=.ovcommit.,nth=1"}, true},
    {"ReleaseBoxImage",
     false,
     {"method=UnlockFile,match=name=\"BackupD.ybk\" suffix=\"WB\",nth=1"}},
    {"RenameImage", true, {"method=RenameFile,match=newName=\"BackupD.ybk\",nth=1"}, true},
    {"RenameJournal", true, {"method=RenameFile,match=newName=\"BackupD.ybk.jrnl\",nth=1"}, true},
    {"RenameImageBack",
     true,
     {"method=RenameFile,match=newName=\"BackupD.ybk.jrnl\",nth=1,status=0x9800E0",
      "method=RenameFile,match=oldName=\"BackupD.ybk\",nth=1"},
     true},
};

// The image and journal of one backup.
struct Pair {
  std::string image, journal;
};

// The two sample backups of the table, v0 (in the box before) and v1 (the
// upload), made once per build tree by the independent builder: each row
// runs in a test program of its own.
struct Samples {
  fs::path v0, v1;  // the archives' directories
  Pair pair0, pair1;
};

const Samples& SharedSamples() {
  static const Samples samples = [] {
    Samples s;
    const fs::path root = fs::path(TestSupport::BinaryDir()) / "commit_table_samples";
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
                           " " + parts.string() + " " + dir.string() +
                           " BackupD.ybk 200000 3000 70000 70000 --seed=" + std::to_string(n) +
                           " 2>&1",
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

class CommitTable : public ::testing::TestWithParam<std::tuple<Step, const char*>> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimTest::Pki().empty());
    setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
    const Samples& samples = SharedSamples();
    v0_ = samples.pair0;
    v1_ = samples.pair1;
    v1_dir_ = samples.v1;
    ASSERT_FALSE(v0_.image.empty() || v1_.image.empty());
    ASSERT_NE(v0_.image, v1_.image);
    timings_.sleeper = &sleeper_;
    local_ = tmp_.path() / "local";
  }

  // A store whose box WB holds v0, or nothing.
  std::string Store(const std::string& tag, bool empty) {
    const fs::path store = tmp_.path() / ("store-" + tag);
    fs::create_directories(store);
    if (!empty) {
      PlaceInStore(store, "WB", "BackupD.ybk", v0_.image);
      PlaceInStore(store, "WB", "BackupD.ybk.jrnl", v0_.journal);
    }
    return store.string();
  }

  std::vector<std::string> Args(const char* mode, uint16_t port, const fs::path& path) {
    return {mode,      "--server", "127.0.0.1",  "--port", std::to_string(port),
            "--brand", "0",        "--account",  "acct",   "--box",
            "WB",      "--vault",  path.string()};
  }

  // The whole program's work in this process (entry, exit code and
  // message), with the pauses recorded instead of waited out.
  int RunHere(const std::vector<std::string>& args, std::string* err) {
    std::vector<std::string> words = {"ov_tool"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    CapturedConsole console;
    Tool::TransferModes modes = Tool::ProductTransferModes(timings_, console.console);
    const Tool::Timings timings = timings_;
    const Tool::Console out = console.console;
    modes.connectToStorage = [timings, out](char** argv) {
      std::ifstream pem(SimTest::Pki() + "/user.bundle.pem", std::ios::binary);
      return Tool::ConnectToStorage(argv, pem, timings, out);
    };
    const int code =
        Tool::RunMain(static_cast<int>(words.size()), argv.data(), modes, console.console);
    if (err != nullptr) *err = console.Err();
    return code;
  }

  // What a download of the box gives after an upload that ended with
  // `code`, read from the simulator's store (stopped): one upload's backup
  // whole, the run's own after exit 0; or nothing a download would take
  // (no archive, an image alone, or a commit record left, which makes a
  // download refuse the box) after a failure.
  void ExpectWholeOrRefused(const std::string& store, int code, const std::string& err) {
    const std::map<std::string, std::string> files = StoredFiles(store);
    bool record = false;
    for (const auto& [name, bytes] : files)
      record =
          record || (name.rfind(".ovtmp/", 0) == 0 && name.find(".ovcommit.") != std::string::npos);
    const auto image = files.find("WB/BackupD.ybk");
    const auto journal = files.find("WB/BackupD.ybk.jrnl");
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
  fs::path local_;
  RecordingSleeper sleeper_;
  Tool::Timings timings_;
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

TEST_P(CommitTable, BoxHoldsOneUploadWholeWhateverTheCommitMet) {
  const auto& [step, kind] = GetParam();
  std::vector<std::string> faults, want;
  for (size_t i = 0; i < step.faults.size(); ++i) {
    const bool last = i + 1 == step.faults.size();
    faults.push_back("--fault");
    faults.push_back(step.faults[i] + (last ? std::string(",") + kind : ""));
    std::string action = last ? kind : faults.back().substr(faults.back().rfind(',') + 1);
    for (char& c : action) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    want.push_back(action);
  }
  // Every fault met its request once: a match that names no request would
  // leave the row without its failure.
  std::sort(want.begin(), want.end());
  {
    SCOPED_TRACE("the built program, SIGINT in the pause");
    const std::string store = Store("sigint", step.into_new_box);
    ProgramRun run;
    bool sent = false;
    {
      SimTest::Sim sim(faults, store);
      ASSERT_NE(sim.port(), 0);
      run = RunTool(Args("--ov", sim.port(), v1_dir_), SimTest::Pki() + "/user.bundle.pem",
                    [&](const std::string&, const std::string& err, pid_t pid) {
                      if (sent || err.find("Next attempt in") == std::string::npos) return;
                      sent = true;
                      kill(pid, SIGINT);
                    });
      ASSERT_EQ(sim.Stop(), 0);
      EXPECT_EQ(FaultsMet(sim.Log()), want) << sim.Log();
    }
    if (sent) {
      EXPECT_EQ(run.code, 14) << run.err;
    }
    ExpectWholeOrRefused(store, run.code, run.err);
  }
  if (!step.moves) return;
  SCOPED_TRACE("the retry runs");
  const std::string store = Store("retry", step.into_new_box);
  std::string err;
  int code = -1;
  {
    SimTest::Sim sim(faults, store);
    ASSERT_NE(sim.port(), 0);
    code = RunHere(Args("--ov", sim.port(), v1_dir_), &err);
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_EQ(FaultsMet(sim.Log()), want) << sim.Log();
  }
  // A refusal or a lost reply is worth a new attempt, which ends whole.
  EXPECT_EQ(code, 0) << err;
  ExpectWholeOrRefused(store, code, err);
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
