// The upload's commit when a request of it fails, its reply is cut or lost:
// every step of the commit (the commit lock, the box file and staged member
// held, the keep, the record and the guard written, the run's lock made sure of, the marks dropped,
// each exchange or rename, the move back, the removal of the record, the keep and the guard, a
// release) by its place among the requests of its kind, times a refusal (a transient status) and
// the three ways a reply gets lost (the connection closes before the reply header, in the middle of
// the reply, after it); and second faults that leave the commit with nothing to fall back on: the
// undo refused for good, the record that cannot be removed, the learning of a failed step refused.
// Each row runs the whole program in this process, its pauses recorded rather than waited out: once
// cancelled by SIGINT in its ten-minute pause (the signal taken as the shipped program takes it)
// and, where the step moves members, once letting the retry run, each run into a box of its own on
// one simulator. A fault that a retry cures ends the run whole (exit 0), or cancelled in the pause
// before the retry. After a run, whatever its exit code, and again after
// another archive is uploaded into its box, a download of the archive by
// the built program gives one upload's image and journal whole (compared
// by SHA-512 with the sources) or fails with its reason; after exit 0 it is
// the run's own backup; never members of two uploads, nor one member alone,
// with exit 0. (The built program cancelled in that pause is the commit
// tests' concern.)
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
// the hexadecimal form of the staging directory's commit records ("{lockhex}"
// case-folded, as the commit lock's name carries it), so that the faults of
// each run meet only that run's requests.
struct Step {
  const char* name;
  bool into_new_box;  // the box holds nothing yet: renames instead of exchanges
  std::vector<std::string> faults;
  // The step moves members (or may have, or puts them back): the retry
  // that follows must not trust what the failed attempt left.
  bool moves = false;
  // A retry cures the faults: the run ends whole, or is cancelled in the
  // pause before its retry. Otherwise any exit code may come, and only what
  // the box then gives is checked.
  bool curable = true;
  // Each fault reaches its request exactly once (not for ranges of calls).
  bool once = true;
  // After the run no lock of it is left: a download at once is not refused
  // as locked. Except where the faulted request is a lock's grant whose
  // reply is lost before it arrives whole: the gateway releases a lock by
  // the id its grant gave alone, so that lock holds for its lease.
  bool leaves_no_lock = false;
  bool grants = false;
};

// Rows are named by their step and kind (RowName); this keeps the
// parameter's printed form short too.
void PrintTo(const Step& step, std::ostream* out) {
  *out << step.name;
}

const Step kSteps[] = {
    {"CommitLock", false, {"method=LockFile,match=name=\"commit.{lockhex}\",nth=1"}},
    {"HoldBoxImage",
     false,
     {"method=LockFile,match=name=\"BackupD.ybk\" suffix=\"{box}\",match=LOCK_EXCLUSIVE,nth=1"}},
    {"HoldStagedJournal",
     false,
     // The staged journal is locked exclusively once when it is made.
     {"method=LockFile,match=.BackupD.ybk.jrnl\" suffix=\".ovtmp\",match=LOCK_EXCLUSIVE,nth=2"}},
    // The run's record added to its keep (made as the run began), first.
    {"KeepWrite", false, {"method=AppendFile,match=.ovkeep\",nth=1"}},
    {"CommitRecord", false, {"method=ExtendedOpenCreate,match=.ovcommit.{hex},nth=1"}},
    // The guard of the box and the archive, naming the record, written
    // after it (one replace makes it whole).
    {"GuardWrite", false, {"method=ReplaceFile,match=mixed.{lockhex}.,nth=1"}},
    // The run's lock made sure of before the first move (the first renewal
    // of the run file's lock; its taking is the first match).
    {"ConfirmLock", false, {"method=LockFile,match=.ovrun\",match=LOCK_NORMAL,nth=2"}},
    // The last look at the staged members before the first move: the
    // journal's mark found (its first three matches come while it is
    // staged); the marks' removal follows on the same connection.
    {"VerifyMark", false, {"method=GetFileSize,match=.BackupD.ybk.jrnl.ovsum\",nth=4"}},
    // The image's mark dropped before the first move (the first match is
    // the removal of a stale mark before the image is staged).
    {"DropMark", false, {"method=DeleteFile,match=.BackupD.ybk.ovsum\",nth=2"}},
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
    // The keep goes once the record is seen gone, then the guard.
    {"RemoveKeep", false, {"method=DeleteFile,match=.ovkeep\",nth=1"}},
    {"RemoveGuard", false, {"method=DeleteFile,match=mixed.{lockhex}.,nth=1"}, true},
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
    // A member renamed into the new box is locked against other writers at
    // once after its move, and released once the box is declared whole.
    {"HoldMovedImage",
     true,
     {"method=LockFile,match=name=\"BackupD.ybk\" suffix=\"{box}\",match=LOCK_NORMAL,nth=1"},
     true,
     true,
     true,
     true,
     true},
    {"ReleaseMovedImage",
     true,
     {"method=UnlockFile,match=name=\"BackupD.ybk\" suffix=\"{box}\",nth=1"},
     true,
     true,
     true,
     true},
    // Second faults. Every exchange after the first fails: the journal's,
    // the image's move back and the journal's carrying through; the box
    // may be left mixed, and another archive's upload into it must not
    // clear that.
    {"SwapsFailFromTheSecond",
     false,
     {"method=SwapFiles,match=twoSuffix=\"{box}\",nth=2-9"},
     true,
     false,
     false},
    // The commit is whole but its record cannot be removed.
    // (Each removal is tried three times.)
    {"RecordStays",
     false,
     {"method=DeleteFile,match=.ovcommit.{hex},nth=1-3"},
     false,
     false,
     false},
    // The journal's exchange is refused, and asking the gateway what the
    // box holds under its name fails every time: the image's move is put
    // back, and the journal's unknown outcome is not gambled on by moving
    // the image forward again.
    {"JournalLearnFails",
     false,
     {"method=SwapFiles,match=twoName=\"BackupD.ybk.jrnl\" twoSuffix=\"{box}\",nth=1,"
      "status=0x9800E0",
      // The first match opens the box's journal to hold it; each of the
      // three tries of learning asks once.
      "method=GetFileSize,match=name=\"BackupD.ybk.jrnl\" suffix=\"{box}\",nth=2-4"},
     true,
     false,
     false},
};

// The image and journal of one backup.
struct Pair {
  std::string image, journal;
};

// The two sample backups of the table, v0 (in the box before) and v1 (the
// upload), and another archive (OtherD.ybk) uploaded into the box after
// the run, made once per build tree by the independent builder: each row
// runs in a test program of its own. The images of v0 and v1 differ in
// size and their journals do not, so a commit tells the members of the two
// uploads apart by size (the image) and by digest (the journal).
struct Samples {
  fs::path v0, v1, other;  // the archives' directories
  Pair pair0, pair1;
};

const Samples& SharedSamples() {
  static const Samples samples = [] {
    Samples s;
    const fs::path root = fs::path(TestSupport::BinaryDir()) / "commit_table_samples_3";
    fs::create_directories(root);
    const int lock = open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(lock, LOCK_EX);
    struct Made {
      const char* tag;
      const char* name;
      const char* image_bytes;
      fs::path* dir;
      Pair* pair;
    };
    const Made made[] = {{"v0", "BackupD.ybk", "200000", &s.v0, &s.pair0},
                         {"v1", "BackupD.ybk", "230000", &s.v1, &s.pair1},
                         {"other", "OtherD.ybk", "90000", &s.other, nullptr}};
    int seed = 0;
    for (const Made& m : made) {
      const fs::path dir = root / m.tag;
      const fs::path parts = root / (std::string("parts_") + m.tag);
      if (!fs::exists(parts / "done")) {
        fs::remove_all(dir);
        fs::remove_all(parts);
        std::string said;
        EXPECT_EQ(
            RunCommand("python3 " + TestSupport::SourcePath("testing/online/sample_backup.py") +
                           " " + parts.string() + " " + dir.string() + " " + m.name + " " +
                           m.image_bytes + " 3000 70000 70000 --seed=" + std::to_string(seed) +
                           " 2>&1",
                       &said),
            0)
            << said;
        Spill(parts / "done", "");
      }
      ++seed;
      *m.dir = dir;
      if (m.pair != nullptr) *m.pair = Pair{Slurp(parts / "image"), Slurp(parts / "journal")};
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

// The fault `fault` with "{box}", "{hex}" and "{lockhex}" filled in for
// `box`.
std::string ForBox(std::string fault, const std::string& box) {
  std::string folded = box;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{box}", box},
        std::pair<std::string, std::string>{"{hex}", BoxHex(box)},
        std::pair<std::string, std::string>{"{lockhex}", BoxHex(folded)}}) {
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
    other_dir_ = samples.other;
    ASSERT_FALSE(v0_.image.empty() || v1_.image.empty());
    ASSERT_NE(v0_.image.size(), v1_.image.size());
    ASSERT_EQ(v0_.journal.size(), v1_.journal.size());
    ASSERT_NE(v0_.journal, v1_.journal);
  }
  void TearDown() override { Tool::ResetCancel(); }

  // The command line of a run of `mode` for `box` on the simulator at
  // `port`, position 13 being `path` (with the program name).
  static std::vector<std::string> Words(const char* mode, uint16_t port, const std::string& box,
                                        const fs::path& path) {
    return {"ov_tool", mode,         "--server",  "127.0.0.1", "--port", std::to_string(port),
            "--brand", "0",          "--account", "acct",      "--box",  box,
            "--vault", path.string()};
  }

  // The whole program's work in this process (entry, exit code and
  // message): the upload of v1 into `box` on the simulator at `port`, its
  // pauses going to `sleeper`.
  int RunHere(uint16_t port, const std::string& box, PauseSleeper& sleeper, std::string* err) {
    const ProgramRun run = RunProgramHere(Words("--ov", port, box, v1_dir_), sleeper);
    *err = run.err;
    return run.code;
  }

  // A download of BackupD.ybk from `box` by the built program, after an
  // upload of it that ended with `code`: one upload's backup whole, the
  // run's own after exit 0; or a failure that says why. Never members of
  // two uploads, nor a member alone, with exit 0.
  void ExpectWholeOrRefused(uint16_t port, const std::string& box, int code, const std::string& err,
                            bool must_be_free = false) {
    const fs::path local = tmp_.path() / ("local_" + box);
    fs::remove_all(local);
    fs::create_directories(local);
    std::vector<std::string> args = Words("--vsd", port, box, local);
    args.erase(args.begin());
    args.insert(args.end(), {"--file", "BackupD.ybk"});
    const ProgramRun download = RunTool(args, SimTest::Pki() + "/user.bundle.pem");
    if (must_be_free) {
      EXPECT_NE(download.code, 5) << "a lock of the run is left on the box\n"
                                  << err << download.err;
    }
    if (code == 0) {
      // A release of a held file that the gateway refused keeps the file
      // locked until its lease lapses: a download meanwhile is told so.
      EXPECT_TRUE(download.code == 0 || download.code == 5)
          << "the upload succeeded, yet its box cannot be downloaded\n"
          << err << download.err;
    }
    if (download.code != 0) {
      EXPECT_GT(download.code, 0) << download.err;
      EXPECT_NE(download.err.find("\n", 1), std::string::npos) << "no reason given\n"
                                                               << download.err;
      return;
    }
    const fs::path out = tmp_.path() / ("check_" + box);
    ASSERT_TRUE(UnpackArchive(local, "BackupD.ybk", out))
        << "exit 0, yet no whole archive\n"
        << ::testing::PrintToString(LocalNames(local)) << "\n"
        << err << download.err;
    const std::string image = Slurp(out / "image"), journal = Slurp(out / "journal");
    const bool whole0 = image == v0_.image && journal == v0_.journal;
    const bool whole1 = image == v1_.image && journal == v1_.journal;
    EXPECT_TRUE(whole0 || whole1) << "the box holds members of two uploads\n" << err;
    if (code == 0) {
      EXPECT_TRUE(whole1) << "exit 0, yet the box is not this upload's\n" << err;
    }
  }

  // Another archive uploaded into `box` by the built program, whatever
  // its outcome.
  void UploadAnotherArchive(uint16_t port, const std::string& box) {
    std::vector<std::string> args = Words("--ov", port, box, other_dir_);
    args.erase(args.begin());
    RunTool(args, SimTest::Pki() + "/user.bundle.pem");
  }

  TempDir tmp_;
  Pair v0_, v1_;
  fs::path v1_dir_, other_dir_;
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
// the same failures. After both, every fault met its request once (for the
// rows whose faults reach one request each).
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
    if (!step.curable) continue;
    if (!run.cancel) {
      // A refusal or a lost reply is worth a new attempt, which ends whole.
      EXPECT_EQ(run.code, 0) << run.err;
    } else if (sleeper.canceled) {
      EXPECT_EQ(run.code, 14) << run.err;
    } else {
      // The fault was got past without a new attempt.
      EXPECT_EQ(run.code, 0) << run.err;
    }
  }
  const std::string kind_text = kind;
  const bool grant_lost =
      step.grants && (kind_text == "close=before-header" || kind_text == "close=mid-body");
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.cancel ? "SIGINT in the pause" : "the retry runs") + ", box " +
                 run.box);
    {
      SCOPED_TRACE("after the run");
      ExpectWholeOrRefused(sim.port(), run.box, run.code, run.err,
                           step.leaves_no_lock && !grant_lost);
    }
    UploadAnotherArchive(sim.port(), run.box);
    {
      SCOPED_TRACE("after another archive's upload into the box");
      ExpectWholeOrRefused(sim.port(), run.box, run.code, run.err);
    }
  }
  ASSERT_EQ(sim.Stop(), 0);
  if (step.once) {
    std::sort(want.begin(), want.end());
    EXPECT_EQ(FaultsMet(sim.Log()), want) << sim.Log();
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
