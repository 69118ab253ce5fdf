// How a run of the built program ends when its console's reader goes, when
// the user's own setting is wrong, and when its command line names no file:
// each ends at once with a said state, never by a signal, never retried,
// never "Completed successfully." with nothing done.
//
// - A reader that goes (| head): at random moments of an upload and of a
//   download, on standard output and on standard error, the run ends with
//   exit code 14 (a cancel, as Ctrl-C) or, when it had nothing more to
//   write there, 0; it leaves no partial file, the box holds one whole
//   backup, and the box is free at once for the next download.
// - A signal (SIGINT, SIGTERM, SIGHUP) at any moment from the program's
//   first code on, or pending as it starts, ends the run canceled or
//   whole, never by the signal; the program blocks the signals before it
//   opens a file of its own, and one it starts with ignored (nohup) stays
//   ignored.
// - Local mistakes (the CA file, the upload's archive) end at once, named
//   with their reason, and a gateway that is not there says how long the
//   run may go on trying and that Ctrl-C ends it.
// - An empty, blank, "." or ".." --file name is a command-line error.
// - The messages of a certificate without a common name, an option given
//   twice, an archive whose local name is taken (refused before it is
//   transferred), and of a run without a log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>

#include "transfer_support.h"

namespace {

using namespace transfer_test;

constexpr char kCanceled[] = "\nThe operation was canceled.\n";
constexpr char kReaderWent[] = "The reader of the output has gone.";

class TransferEndsTest : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    // A second backup under the same name, for uploads over the first.
    MakeSample(source1_, "BackupD.ybk", 200000, "--seed=1");
    image1_ = Slurp(tmp_.path() / "parts" / "image");
    journal1_ = Slurp(tmp_.path() / "parts" / "journal");
  }

  std::vector<std::string> Args(const char* mode, uint16_t port, const fs::path& path,
                                const std::string& box = "MyBox") {
    std::vector<std::string> words = Words(mode, port, path, "127.0.0.1", box);
    words.erase(words.begin());
    return words;
  }
  const std::string pem_ = SimTest::Pki() + "/user.bundle.pem";

  // Which backup the box holds, by a download right after (the box must be
  // free and whole): 0 the first, 1 the second, -1 neither (a failure is
  // recorded).
  int BoxHolds(uint16_t port, const std::string& box = "MyBox") {
    const fs::path check = tmp_.path() / "box_check";
    fs::remove_all(check);
    fs::create_directories(check);
    const ProgramRun run = RunTool(Args("--vsd", port, check, box), pem_);
    EXPECT_EQ(run.code, 0) << "the box is not free and whole at once\n" << run.err;
    if (run.code != 0) return -1;
    const fs::path out = tmp_.path() / "box_check_parts";
    if (!UnpackArchive(check, "BackupD.ybk", out)) return -1;
    const std::string image = Slurp(out / "image"), journal = Slurp(out / "journal");
    if (image == image_ && journal == journal_) return 0;
    if (image == image1_ && journal == journal1_) return 1;
    ADD_FAILURE() << "the box holds a mix of the two backups";
    return -1;
  }

  fs::path source1_ = tmp_.path() / "source1";
  std::string image1_, journal1_;
};

// ---- 3. A reader that goes.

TEST_F(TransferEndsTest, ReaderThatGoesCancelsOrLetsTheRunEndWhole) {
  const std::string store = UploadedStore();
  // How much each stream of an undisturbed run carries, so that the
  // reader goes anywhere from before the first byte to after the last.
  size_t sizes[2][2] = {};
  {
    const fs::path copy = tmp_.path() / "measure_store";
    fs::copy(store, copy, fs::copy_options::recursive);
    SimTest::Sim sim({}, copy.string());
    ASSERT_NE(sim.port(), 0);
    const ProgramRun up = RunTool(Args("--ov", sim.port(), source1_), pem_);
    ASSERT_EQ(up.code, 0) << up.err;
    const fs::path into = tmp_.path() / "measure_local";
    fs::create_directories(into);
    const ProgramRun down = RunTool(Args("--vsd", sim.port(), into), pem_);
    ASSERT_EQ(down.code, 0) << down.err;
    sizes[0][0] = up.out.size();
    sizes[0][1] = up.err.size();
    sizes[1][0] = down.out.size();
    sizes[1][1] = down.err.size();
  }
  std::mt19937 random(3141);
  std::map<std::string, int> ends;
  for (int draw = 0; draw < 24; ++draw) {
    const bool upload = draw % 2 == 0;
    const int stream = 1 + (draw / 2) % 2;
    ToolRunOptions options;
    options.closeStream = stream;
    // A fifth of the draws close before the first byte.
    options.closeAfter = random() % 5 == 0 ? 0 : random() % (sizes[upload ? 0 : 1][stream - 1] + 1);
    SCOPED_TRACE(std::string(upload ? "upload" : "download") +
                 (stream == 1 ? " stdout" : " stderr") + " closed after " +
                 std::to_string(options.closeAfter) + " bytes");
    const fs::path run_store = tmp_.path() / ("store" + std::to_string(draw));
    fs::copy(store, run_store, fs::copy_options::recursive);
    SimTest::Sim sim({}, run_store.string());
    ASSERT_NE(sim.port(), 0);
    const fs::path into = tmp_.path() / ("local" + std::to_string(draw));
    fs::create_directories(into);
    const ProgramRun run = RunTool(
        Args(upload ? "--ov" : "--vsd", sim.port(), upload ? source1_ : into), pem_, {}, options);
    EXPECT_EQ(run.signal, 0) << "the run died of a signal";
    EXPECT_TRUE(run.code == 0 || run.code == 14) << run.code << "\n" << run.err;
    ++ends[std::to_string(run.code)];
    if (stream == 1 && run.code == 14) {
      EXPECT_TRUE(run.err.ends_with(kCanceled)) << run.err;
      EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(kReaderWent), std::string::npos) << run.err;
    }
    // A run that completes says nothing of a reader that went.
    if (run.code == 0) {
      EXPECT_EQ(run.err.find(kReaderWent), std::string::npos) << run.err;
    }
    if (upload) {
      // One whole backup in the box, and nothing of the run kept in the
      // staging folder: the second on success, either on a cancel.
      const int holds = BoxHolds(sim.port());
      if (run.code == 0) {
        EXPECT_EQ(holds, 1);
      }
      EXPECT_EQ(Names(StoredFiles(run_store.string())),
                (std::vector<std::string>{"MyBox/BackupD.ybk", "MyBox/BackupD.ybk.jrnl"}));
    } else {
      if (run.code == 0) {
        const fs::path out = tmp_.path() / "unpacked";
        ASSERT_TRUE(UnpackArchive(into, "BackupD.ybk", out));
        EXPECT_EQ(Slurp(out / "image"), image_);
        EXPECT_EQ(Slurp(out / "journal"), journal_);
      } else {
        EXPECT_TRUE(LocalNames(into).empty()) << ::testing::PrintToString(LocalNames(into));
      }
      EXPECT_EQ(BoxHolds(sim.port()), 0);
    }
  }
  // The sweep met both ends.
  EXPECT_GT(ends["14"], 0) << ::testing::PrintToString(ends);
  EXPECT_GT(ends["0"], 0) << ::testing::PrintToString(ends);
}

// "| head -3": the reader goes after the third line of a download's
// standard output, the journal's start line, while the journal is still to
// be copied (the simulator holds its read up until the reader has gone).
// The journal's progress meets the closed pipe as its only chunk is
// written: the run ends canceled (exit code 14, the reader's line, the
// cancel's last, no completion, no local file). It once said the reader's
// line and then "Completed successfully." with exit code 0.
TEST_F(TransferEndsTest, ReaderThatGoesAfterThreeLinesSaysOneEnd) {
  const std::string store = UploadedStore();
  SimTest::Sim sim({"--fault", "method=ReadFile,match=BackupD.ybk.jrnl\",delay=300"}, store);
  ASSERT_NE(sim.port(), 0);
  // Where the third line of an undisturbed download's output ends.
  size_t third = std::string::npos;
  {
    const fs::path into = tmp_.path() / "measure_head";
    fs::create_directories(into);
    const ProgramRun down = RunTool(Args("--vsd", sim.port(), into), pem_);
    ASSERT_EQ(down.code, 0) << down.err;
    for (size_t from = 0, line = 0; line < 3; ++line, from = third + 1) {
      third = down.out.find('\n', from);
      ASSERT_NE(third, std::string::npos) << down.out;
    }
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path into = tmp_.path() / ("head" + std::to_string(round));
    fs::create_directories(into);
    ToolRunOptions options;
    options.closeStream = 1;
    options.closeAfter = third + 1;
    const ProgramRun run = RunTool(Args("--vsd", sim.port(), into), pem_, {}, options);
    EXPECT_EQ(run.signal, 0) << "the run died of a signal";
    EXPECT_EQ(run.code, 14) << run.err;
    EXPECT_TRUE(run.err.ends_with(std::string("\n") + kReaderWent + kCanceled)) << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
    EXPECT_TRUE(LocalNames(into).empty()) << ::testing::PrintToString(LocalNames(into));
  }
  // The box is free and whole after every round.
  EXPECT_EQ(BoxHolds(sim.port()), 0);
}

// ---- 3a. A signal at any moment from the start.

// SIGINT, SIGTERM or SIGHUP at any moment from the program's first code on
// (its start's set-up, the connection, the copy, the commit, its last
// lines), and one already pending as it starts, end the run canceled (exit
// code 14, said last) or, when the work was whole before the signal was
// seen, completed: never by the signal. Nothing of the run stays staged, a
// download leaves no partial file, and the box is free at once (the next
// run, on the same simulator, finds it unlocked) and holds one whole
// backup (uploads alternate between two, and the box is downloaded after
// each). A SIGHUP the program is started with ignored (nohup) stays
// ignored: the run completes. A signal sent once the completion is said
// adds no line after it.
TEST_F(TransferEndsTest, SignalAtAnyMomentEndsCanceledOrWhole) {
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  struct Row {
    bool upload;
    int signal;
    int afterMs;
    bool pending = false;
    bool nohup = false;
    // Sent as soon as "Completed successfully." is read, while the run
    // still ends: it finds nothing to cancel and says nothing.
    bool afterCompleted = false;
  };
  std::vector<Row> rows;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  // Fixed moments from the first code on, then seeded ones over a run's
  // length (a run under the sanitizers takes one to five seconds).
  std::vector<int> moments = {0, 1, 3, 10, 30, 60, 100, 150, 250, 400, 700, 1000, 1500};
  std::mt19937 random(2718);
  for (int i = 0; i < 6; ++i) moments.push_back(static_cast<int>(random() % 4000));
  for (size_t i = 0; i < moments.size(); ++i)
    rows.push_back({i % 2 == 0, signals[i % 3], moments[i]});
  rows.push_back({true, SIGTERM, 0, true});
  rows.push_back({false, SIGINT, 0, true});
  rows.push_back({true, SIGHUP, 30, false, true});
  rows.push_back({false, SIGHUP, 30, false, true});
  rows.push_back({true, SIGINT, 0, false, false, true});
  rows.push_back({false, SIGTERM, 0, false, false, true});
  std::map<int, int> ends;
  int holds = 0;    // the backup the box holds
  int uploads = 0;  // upload rows so far: they send the two backups in turn
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const int sends = uploads % 2 == 0 ? 1 : 0;
    SCOPED_TRACE(
        std::string(row.upload ? "upload of backup " + std::to_string(sends) : "download") + ", " +
        strsignal(row.signal) +
        (row.pending ? " pending as it starts"
                     : " " + std::to_string(row.afterMs) + " ms after its first code") +
        (row.nohup ? ", started with it ignored" : "") +
        (row.afterCompleted ? ", as its completion is said" : ""));
    const fs::path into = tmp_.path() / ("signal_local" + std::to_string(i));
    fs::create_directories(into);
    ToolRunOptions options;
    if (!row.afterCompleted) {
      options.signal = row.signal;
      options.signalAfterMs = row.afterMs;
      options.signalPending = row.pending;
    }
    if (row.nohup) options.ignoredAtStart = {SIGHUP};
    bool sent = false;
    const auto signalAtCompletion = [&](const std::string&, const std::string& err, pid_t pid) {
      if (row.afterCompleted && !sent && err.find("Completed successfully.") != std::string::npos) {
        kill(pid, row.signal);
        sent = true;
      }
    };
    const fs::path path = row.upload ? (sends == 1 ? source1_ : source_) : into;
    const ProgramRun run = RunTool(Args(row.upload ? "--ov" : "--vsd", sim.port(), path), pem_,
                                   signalAtCompletion, options);
    EXPECT_EQ(run.signal, 0) << "the run died of a signal\n" << run.err;
    ++ends[run.code];
    if (row.pending) {
      EXPECT_EQ(run.code, 14) << run.err;
    } else if (row.nohup || row.afterCompleted) {
      EXPECT_EQ(run.code, 0) << run.err;
    } else {
      EXPECT_TRUE(run.code == 0 || run.code == 14) << run.code << "\n" << run.err;
    }
    if (run.code == 14) {
      EXPECT_TRUE(run.err.ends_with(kCanceled)) << run.err;
      EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
    } else if (run.code == 0) {
      // A signal after the run's last line finds nothing to cancel and
      // says nothing.
      EXPECT_TRUE(run.err.ends_with("Completed successfully.\n")) << run.err;
    }
    EXPECT_EQ(Names(StoredFiles(sim.store())),
              (std::vector<std::string>{"MyBox/BackupD.ybk", "MyBox/BackupD.ybk.jrnl"}));
    if (row.upload) {
      ++uploads;
      const int now = BoxHolds(sim.port());
      if (run.code == 0) {
        EXPECT_EQ(now, sends);
      }
      if (now >= 0) holds = now;
    } else if (run.code == 0) {
      const fs::path out = tmp_.path() / "unpacked";
      ASSERT_TRUE(UnpackArchive(into, "BackupD.ybk", out));
      EXPECT_TRUE(Slurp(out / "image") == (holds == 1 ? image1_ : image_) &&
                  Slurp(out / "journal") == (holds == 1 ? journal1_ : journal_));
    } else {
      EXPECT_TRUE(LocalNames(into).empty()) << ::testing::PrintToString(LocalNames(into));
    }
  }
  EXPECT_EQ(BoxHolds(sim.port()), holds);
  EXPECT_GT(ends[14], 0) << ::testing::PrintToString(ends);
}

// A run started without one of its standard descriptors: the first file
// the program opened took its number, and a run without standard input read
// its certificate from the signal thread's pipe and never ended. Now a
// missing one is as /dev/null: no certificate to read ends at once, named;
// lines that have nowhere to go are lost, and the run is whole.
TEST_F(TransferEndsTest, RunStartedWithoutAStandardDescriptorEndsSaid) {
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  const struct {
    const char* what;
    int fd;
    int code;
    std::string said;  // on standard error
  } rows[] = {
      {"standard input", 0, 8,
       "Reason: No client certificate could be read from the standard input (no start line)."},
      {"standard output", 1, 0, "\nCompleted successfully.\n"},
      {"standard error", 2, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("without ") + row.what);
    fs::remove_all(local_);
    fs::create_directories(local_);
    ToolRunOptions options;
    options.closedAtStart = {row.fd};
    const ProgramRun run = RunTool(Args("--vsd", sim.port(), local_), pem_, {}, options);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.code, row.code) << run.err;
    EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
    if (row.code == 0) {
      ExpectDownloadedArchive();
      EXPECT_EQ(LocalNames(local_), std::set<std::string>{"BackupD.ybk"});
    } else {
      EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
    }
  }
  EXPECT_EQ(BoxHolds(sim.port()), 0);
}

// The program's first code blocks the cancel signals: before any library's
// initialisation and before main's set-up opens a file (the resource
// archive, locale data, the trace log), so no signal in that time ends the
// process unsaid. Judged by strace, from the system calls the program makes.
TEST(ProgramStart, CancelSignalsAreBlockedBeforeTheProgramOpensAFileOfItsOwn) {
  TempDir tmp;
  const std::string trace = (tmp.path() / "strace.txt").string();
  std::string said;
  const int code = RunCommand("strace -qq -e trace=open,openat,rt_sigprocmask -o " + trace + " " +
                                  transfer_test::ToolProgram() + " --version 2>&1",
                              &said);
  if (code != 0 && said.find("ptrace") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << said;
  ASSERT_EQ(code, 0) << said;
  std::ifstream lines(trace);
  std::string line;
  size_t number = 0, blocked = 0, opened = 0;
  std::string first_open;
  while (std::getline(lines, line)) {
    ++number;
    if (blocked == 0 && line.find("rt_sigprocmask(SIG_BLOCK") != std::string::npos &&
        line.find("INT") != std::string::npos && line.find("TERM") != std::string::npos &&
        line.find("HUP") != std::string::npos)
      blocked = number;
    if (opened != 0 || line.find("open") != 0 || line.find(" = -1 ") != std::string::npos) continue;
    const size_t quote = line.find('"');
    const std::string path = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
    // The loader's libraries and what a sanitizer's runtime reads of the
    // process come before any code of the program.
    if (path == "/etc/ld.so.cache" || path.find(".so") != std::string::npos ||
        path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0)
      continue;
    opened = number;
    first_open = line;
  }
  ASSERT_NE(blocked, 0u) << Slurp(trace);
  ASSERT_NE(opened, 0u) << Slurp(trace);
  EXPECT_LT(blocked, opened) << "first opened before the signals were blocked: " << first_open;
}

// ---- 4. Local mistakes.

TEST_F(TransferEndsTest, LocalMistakesEndAtOnceNamed) {
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  // A folder every user may enter, for the runs as nobody.
  const fs::path open_dir = tmp_.path() / "open";
  fs::create_directories(open_dir);
  chmod(tmp_.path().c_str(), 0755);
  chmod(open_dir.c_str(), 0755);
  const std::string ca = (open_dir / "ca.pem").string();
  fs::copy_file(SimTest::Pki() + "/ca.pem", ca);
  chmod(ca.c_str(), 0644);
  const std::string pem = (open_dir / "user.pem").string();
  fs::copy_file(pem_, pem);
  const std::string closed_ca = (open_dir / "closed_ca.pem").string();
  fs::copy_file(ca, closed_ca);
  chmod(closed_ca.c_str(), 0);
  const std::string fifo = (open_dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string garbage = (open_dir / "garbage.pem").string();
  Spill(garbage, "no certificate here\n");
  const fs::path closed_vault = open_dir / "closed_vault";
  fs::copy(source_, closed_vault);
  chmod(closed_vault.c_str(), 0700);
  const fs::path volume = source_ / "BackupD1.ybk";
  const fs::path download = open_dir / "download";
  fs::create_directories(download);
  chmod(download.c_str(), 0777);
  const std::string missing = (open_dir / "missing.pem").string();
  const std::string used = "The CA file ";
  // A port nothing listens on: a simulator's, stopped. A connection there
  // fails before any CA file is read, and would be tried again.
  uint16_t closed_port = 0;
  {
    SimTest::Sim gone({});
    closed_port = gone.port();
  }
  ASSERT_NE(closed_port, 0);
  const struct {
    const char* what;
    const char* mode;
    std::string ca;
    fs::path path;
    bool nobody;
    std::string said;
    bool port_closed = false;
  } cases[] = {
      {"upload, a CA file that does not exist", "--ov", missing, source_, false,
       used + missing + " named by QUANDOR_TLS_CA_FILE cannot be used: No such file or directory."},
      {"download, a CA file that does not exist", "--vsd", missing, download, false,
       used + missing + " named by QUANDOR_TLS_CA_FILE cannot be used: No such file or directory."},
      {"upload, a CA file that does not exist, the gateway's port closed", "--ov", missing, source_,
       false,
       used + missing + " named by QUANDOR_TLS_CA_FILE cannot be used: No such file or directory.",
       true},
      {"download, a CA file that does not exist, the gateway's port closed", "--vsd", missing,
       download, false,
       used + missing + " named by QUANDOR_TLS_CA_FILE cannot be used: No such file or directory.",
       true},
      {"a folder as CA file", "--ov", open_dir.string(), source_, false,
       used + open_dir.string() +
           " named by QUANDOR_TLS_CA_FILE cannot be used: it is not a "
           "regular file."},
      {"a pipe as CA file, which never ends", "--vsd", fifo, download, false,
       used + fifo + " named by QUANDOR_TLS_CA_FILE cannot be used: it is not a regular file."},
      {"a CA file without a certificate", "--ov", garbage, source_, false,
       used + garbage +
           " named by QUANDOR_TLS_CA_FILE cannot be used: it holds no certificate "
           "in PEM form."},
      {"an unreadable CA file", "--vsd", closed_ca, download, true,
       used + closed_ca + " named by QUANDOR_TLS_CA_FILE cannot be used: Permission denied."},
      {"a vault that is a file", "--ov", ca, volume, false,
       "The backup archive " + volume.string() + " (--vault) cannot be opened: "},
      {"a vault without permissions", "--ov", ca, closed_vault, true,
       "The backup archive " + closed_vault.string() + " (--vault) cannot be opened: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRunOptions options;
    options.env["QUANDOR_TLS_CA_FILE"] = c.ca;
    options.asNobody = c.nobody;
    const auto start = std::chrono::steady_clock::now();
    // A run that goes on to another attempt is ended there, not waited for.
    const ProgramRun run = RunTool(
        Args(c.mode, c.port_closed ? closed_port : sim.port(), c.path), pem,
        [sent = false](const std::string&, const std::string& err, pid_t pid) mutable {
          if (!sent && err.find("Attempt 1") != std::string::npos) {
            sent = true;
            kill(pid, SIGINT);
          }
        },
        options);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find("Reason: " + c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Attempt 1"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("SSL connection has failed"), std::string::npos) << run.err;
    // At once: no attempt, no pause (a retry would pause ten minutes).
    EXPECT_LT(seconds, 60);
  }
  EXPECT_TRUE(LocalNames(download).empty());
  EXPECT_EQ(BoxHolds(sim.port()), 0);
}

// A gateway that is not there is tried again, as a connection that may
// come back: the first failed attempt says how long the run may go on and
// that Ctrl-C ends it, and Ctrl-C then does, with nothing left behind.
TEST_F(TransferEndsTest, GatewayNotThereSaysHowLongAndCtrlCEndsIt) {
  // A port nothing listens on: a simulator's, stopped.
  uint16_t port = 0;
  {
    SimTest::Sim sim({});
    port = sim.port();
  }
  ASSERT_NE(port, 0);
  bool sent = false;
  const ProgramRun run = RunTool(
      Args("--ov", port, source_), pem_,
      [&sent](const std::string&, const std::string& err, pid_t pid) {
        if (!sent && err.find("Ctrl-C ends it cleanly at any time.\n") != std::string::npos) {
          sent = true;
          kill(pid, SIGINT);
        }
      });
  ASSERT_TRUE(sent) << run.err;
  EXPECT_NE(run.err.find("\nAttempt 1 of 20 failed: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" Next attempt in 600 seconds.\nThe upload tries again up to 19 more "
                         "times, 600 seconds apart: it may wait 3 h 10 min in all. Ctrl-C ends "
                         "it cleanly at any time.\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.code, 14) << run.err;
  EXPECT_TRUE(run.err.ends_with(kCanceled)) << run.err;
  EXPECT_EQ(run.err.find("Attempt 2"), std::string::npos) << run.err;
}

// ---- 5. Names that name no file.

TEST_F(TransferEndsTest, FileNameThatNamesNoFileIsACommandLineError) {
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  for (const char* name : {"", " ", "\t", "  ", ".", ".."}) {
    SCOPED_TRACE("\"" + std::string(name) + "\"");
    std::vector<std::string> words = Args("--vsd", sim.port(), local_);
    words.insert(words.end(), {"--file", "BackupD.ybk", "--file", name});
    const ProgramRun run = RunTool(words, pem_);
    EXPECT_EQ(run.code, 9) << run.err;
    EXPECT_NE(run.err.find("Invalid file name \"" + std::string(name) +
                           "\" after --file: it names no file of the box.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
  }
  // A name of a file still downloads, and the box was not held.
  std::vector<std::string> words = Args("--vsd", sim.port(), local_);
  words.insert(words.end(), {"--file", "BackupD.ybk"});
  const ProgramRun run = RunTool(words, pem_);
  EXPECT_EQ(run.code, 0) << run.err;
  ExpectDownloadedArchive();
}

// ---- 6. Messages.

TEST_F(TransferEndsTest, MessagesSayWhatIsWrong) {
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  const auto with = [](std::vector<std::string> words, std::vector<std::string> more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  std::vector<std::string> server_twice = Args("--ov", sim.port(), source_);
  server_twice[3] = "--server";  // where --port belongs
  std::vector<std::string> port_twice = Args("--vsd", sim.port(), local_);
  port_twice[5] = "--port";  // where --brand belongs
  const std::string malformed = "\nThe certificate is malformed.\nReason: ";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string pem;
    int code;
    std::string said;
  } cases[] = {
      {"a certificate without a common name", Args("--vsd", sim.port(), local_),
       SimTest::Pki() + "/no_cn.bundle.pem", 11,
       malformed + "The client certificate's subject /O=Orvane Test/OU=nobody has no common "
                   "name (CN), which names the client."},
      {"a certificate of a brand out of range", Args("--ov", sim.port(), source_),
       SimTest::Pki() + "/bad_brand.bundle.pem", 11,
       malformed + "The client certificate's common name 10000#alice names no client: the brand "
                   "before its \"#\" must be a number from 1 to 9999."},
      {"--server twice", server_twice, pem_, 9, "Incorrect arguments: --server is given twice.\n"},
      {"--port twice", port_twice, pem_, 9, "Incorrect arguments: --port is given twice.\n"},
      {"--vault twice in a download", with(Args("--vsd", sim.port(), local_), {"--vault", "x"}),
       pem_, 9, "Incorrect arguments: --vault is given twice.\n"},
      {"--vault twice in an upload", with(Args("--ov", sim.port(), source_), {"--vault", "x"}),
       pem_, 9, "Incorrect arguments: --vault is given twice.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = RunTool(c.args, c.pem);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("orvane backup"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Copying file"), std::string::npos) << run.out;
  }
  // --file names may repeat in a download: they are the pairs.
  const ProgramRun files = RunTool(
      with(Args("--vsd", sim.port(), local_), {"--file", "BackupD.ybk", "--file", "BackupD.ybk"}),
      pem_);
  EXPECT_EQ(files.code, 0) << files.err;
  EXPECT_EQ(BoxHolds(sim.port()), 0);
}

// An archive whose local name (its own, or its first volume's, under which
// it is written) a file of the folder holds is left out before any of it
// is transferred; the file stays, the other names arrive.
TEST_F(TransferEndsTest, ArchiveWhoseLocalNameIsTakenIsNotTransferred) {
  const fs::path store = tmp_.path() / "store";
  PlaceInStore(store, "MyBox", "BackupD.ybk", image_);
  PlaceInStore(store, "MyBox", "BackupD.ybk.jrnl", journal_);
  PlaceInStore(store, "MyBox", "notes.xml", "<n/>");
  SimTest::Sim sim({}, store.string());
  ASSERT_NE(sim.port(), 0);
  for (const char* taken : {"BackupD.ybk", "BackupD1.ybk", "backupd.YBK"}) {
    SCOPED_TRACE(taken);
    fs::remove_all(local_);
    fs::create_directories(local_);
    Spill(local_ / taken, "the user's own");
    // A folder that tells letter cases apart holds no name of the archive
    // under another case: it arrives beside the user's file.
    const bool in_the_way =
        fs::exists(local_ / "BackupD.ybk") || fs::exists(local_ / "BackupD1.ybk");
    const ProgramRun run = RunTool(Args("--vsd", sim.port(), local_), pem_);
    if (!in_the_way) {
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(Slurp(local_ / taken), "the user's own");
      EXPECT_EQ(LocalNames(local_), (std::set<std::string>{taken, "BackupD.ybk", "notes.xml"}));
      continue;
    }
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find(std::string("Skipped BackupD.ybk: the file ") + taken +
                           " in the target directory is in the way and is kept; move it away, "
                           "then download again.\n"),
              std::string::npos)
        << run.err;
    // Not transferred: neither part of the archive was copied.
    EXPECT_EQ(run.out.find("Copying file BackupD.ybk"), std::string::npos) << run.out;
    EXPECT_EQ(Slurp(local_ / taken), "the user's own");
    EXPECT_EQ(LocalNames(local_), (std::set<std::string>{taken, "notes.xml"}));
  }
  EXPECT_EQ(BoxHolds(sim.port()), 0);
}

// The generic failure points to the log files only when the run has one.
TEST_F(TransferEndsTest, GenericFailureNamesTheLogOnlyWhenThereIsOne) {
  const std::string failed = "\nFailed to perform the operation.";
  const std::string pointer = " For the details, check the log files.";
  // In this process, no log file: a box that is not in the storage.
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  RecordingSleeper sleeper;
  const ProgramRun here =
      RunProgramHere(Words("--vsd", sim.port(), local_, "127.0.0.1", "NoBox"), sleeper);
  EXPECT_EQ(here.code, 8) << here.err;
  EXPECT_NE(here.err.find(failed + "\nReason: The box NoBox is not in the storage"),
            std::string::npos)
      << here.err;
  EXPECT_TRUE(here.err.ends_with(" This run has no log file.\n")) << here.err;
  EXPECT_EQ(here.err.find("log files"), std::string::npos) << here.err;
  // The built program writes one where it can, and points to it.
  const ProgramRun program = RunTool(Args("--vsd", sim.port(), local_, "NoBox"), pem_);
  EXPECT_EQ(program.code, 8) << program.err;
  if (program.err.find("Details are in the log file /") != std::string::npos) {
    EXPECT_NE(program.err.find(failed + pointer + "\n"), std::string::npos) << program.err;
  } else {
    EXPECT_EQ(program.err.find("log files"), std::string::npos) << program.err;
  }
}

}  // namespace
