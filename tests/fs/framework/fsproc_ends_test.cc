// How a run of ov_fsproc or ov_mediaimg ends when the reader of its output
// goes (SIGPIPE, the pipe's reader closing after some bytes), when it is
// hung up on, or when it was started without a standard stream: a stop as
// SIGINT and SIGTERM are, never a death unhandled. A new output leaves no
// staged file and no name; a volume written in place is either whole (its
// native checker says so) or said to be inconsistent on the stream that
// still has a reader; the exit status is the signal's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "fs_test_support.h"
#include "support/source_paths.h"
#include "support/stopped_run.h"

namespace {

const char kSbin[] = "PATH=$PATH:/usr/sbin:/sbin; ";
const char kInconsistent[] = "writing had begun: the destination volume is inconsistent.";
constexpr int kStoppedByPipe = 128 + SIGPIPE;

// Where the program's two streams go: into the pipe whose reader closes,
// or one of them into a file that keeps what it is told.
enum class Streams { kBothPiped, kErrorsPiped, kOutputPiped };

const char* Name(Streams s) {
  return s == Streams::kBothPiped     ? "both piped"
         : s == Streams::kErrorsPiped ? "stderr piped, stdout to a file"
                                      : "stdout piped, stderr to a file";
}

struct Piped {
  int status = -1;    // the program's exit status as the shell gives it
  std::string saved;  // what the stream kept in a file received
};

// Runs the shell words `command` with its streams as `streams` says; the
// pipe's reader takes `bytes` bytes after `delayMs` and closes. With
// `ignoring`, the program starts with SIGPIPE ignored and blocked, as some
// parents leave it (Python's ignores it, and an exec keeps both). With
// `held`, strace holds the program half a second in its third pwrite64,
// after its first writes: a reader that closes at once has then gone
// before the program's next line, however fast it runs.
Piped RunPiped(const fstest::ScratchDir& dir, const std::string& command, Streams streams,
               int bytes, int delayMs = 0, bool ignoring = false, bool held = false) {
  const std::string saved = dir.File("saved.txt"), status = dir.File("status.txt");
  fstest::Run("rm -f '" + saved + "' '" + status + "'");
  const std::string redirect = streams == Streams::kBothPiped     ? " 2>&1"
                               : streams == Streams::kErrorsPiped ? " 2>&1 >'" + saved + "'"
                                                                  : " 2>'" + saved + "'";
  std::ostringstream reader;
  reader << "{ sleep " << delayMs / 1000 << "." << (delayMs % 1000) / 100 << (delayMs % 100) / 10
         << (delayMs % 10) << "; head -c " << bytes << " >/dev/null; }";
  const std::string blocking =
      "python3 -c 'import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, "
      "[signal.SIGPIPE]); os.execvp(sys.argv[1], sys.argv[1:])' ";
  fstest::Run(std::string(kSbin) + "( " + (ignoring ? "trap '' PIPE; " : "") +
              "ASAN_OPTIONS=detect_leaks=0 " + (ignoring ? blocking : "") +
              (held ? "strace -qq -o /dev/null -e trace=pwrite64 -e "
                      "inject=pwrite64:delay_enter=500000:when=3 "
                    : "") +
              command + redirect + "; echo $? >'" + status + "' ) | " + reader.str());
  Piped r;
  const std::string text = fstest::Run("cat '" + status + "'").out;
  if (!text.empty()) r.status = std::atoi(text.c_str());
  r.saved = fstest::Run("cat '" + saved + "' 2>/dev/null || true").out;
  return r;
}

// An ext4 volume of a few MiB of files.
void MakeExt4(const std::string& image, const std::string& files) {
  fstest::Run("mkdir -p '" + files + "' && head -c 6000000 /dev/urandom > '" + files +
              "/data' && mkdir -p '" + files + "/sub' && echo x > '" + files + "/sub/x'");
  ASSERT_EQ(fstest::Run(std::string(kSbin) + "mkfs.ext4 -q -F -O ^metadata_csum -d '" + files +
                        "' '" + image + "' 24M")
                .exitCode,
            0);
}

// The names in `folder` that start with a dot: staged files left behind.
std::string HiddenFiles(const std::string& folder) {
  return fstest::Run("ls -A '" + folder + "' | grep '^\\.' || true").out;
}

// One run of the tables: a command writing `target` (a new file, or an
// existing volume written in place) and the native checker that judges it.
struct Job {
  const char* what;
  std::string command;  // shell words
  std::string target;
  bool inPlace;
  std::string checker;  // shell words before the target's name
};

std::vector<Job> Jobs(const fstest::ScratchDir& dir, const std::string& source) {
  const std::string out = dir.File("out");
  const std::string fsproc = OV_FSPROC;
  return {
      {"copy to a new image", fsproc + " copy '" + source + "' '" + out + "/new.img'",
       out + "/new.img", false, "e2fsck -fn"},
      {"copy onto an image", fsproc + " copy '" + source + "' '" + out + "/old.img'",
       out + "/old.img", true, "e2fsck -fn"},
      {"format of a new image",
       fsproc + " format '" + out + "/new.img' --type fat32 --size 67108864 --cluster 512",
       out + "/new.img", false, "fsck.fat -n"},
      {"format of an image", fsproc + " format '" + out + "/old.img' --type fat32 --cluster 512",
       out + "/old.img", true, "fsck.fat -n"},
  };
}

// Puts the folder of the jobs in its state before a run: an ext4 image
// at old.img (a copy of `source`, sized for a FAT32 format too) and
// nothing else.
void ResetOut(const fstest::ScratchDir& dir, const std::string& source) {
  const std::string out = dir.File("out");
  fstest::Run("rm -rf '" + out + "' && mkdir '" + out + "' && cp '" + source + "' '" + out +
              "/old.img' && truncate -s 64M '" + out + "/old.img'");
}

// What a run of `job` that ended as `r` left, judged: "" when it is a said
// state, else what is wrong.
std::string Judge(const Job& job, Streams streams, const Piped& r, const std::string& folder) {
  std::ostringstream wrong;
  if (r.status != 0 && r.status != kStoppedByPipe) wrong << "exit status " << r.status << "; ";
  if (!HiddenFiles(folder).empty()) wrong << "staged file left: " << HiddenFiles(folder) << "; ";
  const bool exists = access(job.target.c_str(), F_OK) == 0;
  const bool whole =
      exists &&
      fstest::Run(std::string(kSbin) + job.checker + " '" + job.target + "' >/dev/null").exitCode ==
          0;
  const bool said = r.saved.find("message=" + job.target + ": stopped by Broken pipe; " +
                                 kInconsistent + "\n") != std::string::npos;
  if (r.status == 0 && !whole) wrong << "exit 0 but the target is not whole; ";
  // A new file takes its name only once whole: a reader that goes at the
  // run's last lines, after that, stops a run whose file stands whole.
  if (!job.inPlace && r.status != 0 && exists && !whole)
    wrong << "a stopped run left a new file that is not whole; ";
  // Only a stream that kept a reader can say anything.
  if (job.inPlace && r.status != 0 && streams != Streams::kBothPiped && !whole && !said)
    wrong << "the volume is not whole and no stream says so (" << r.saved << "); ";
  if (said && r.status != kStoppedByPipe) wrong << "said stopped but exit " << r.status << "; ";
  return wrong.str();
}

class FsprocEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fstest::HaveTool("e2fsck") || !fstest::HaveTool("fsck.fat"))
      GTEST_SKIP() << "e2fsck or fsck.fat missing";
    MakeExt4(source_, dir_.File("files"));
  }
  fstest::ScratchDir dir_;
  std::string source_ = dir_.File("src.img");
};

// The reader goes while the run writes (after its first line, while the
// run is held in its third write):
// every copy and format stops as SIGTERM would stop it. A new image leaves
// nothing; an image written in place is said to be inconsistent on the
// stream that kept its reader; the exit status is SIGPIPE's, also where
// the program was started with SIGPIPE ignored and blocked (it would
// otherwise go on writing to nobody).
TEST_F(FsprocEnds, ReaderThatGoesStopsTheRun) {
  if (!fstest::HaveTool("strace")) GTEST_SKIP() << "strace missing";
  for (const Job& job : Jobs(dir_, source_)) {
    for (Streams streams : {Streams::kBothPiped, Streams::kErrorsPiped}) {
      for (bool ignoring : {false, true}) {
        SCOPED_TRACE(std::string(job.what) + ", " + Name(streams) +
                     (ignoring ? ", started ignoring and blocking SIGPIPE" : ""));
        ResetOut(dir_, source_);
        const Piped r = RunPiped(dir_, job.command, streams, 10, 0, ignoring, true);
        EXPECT_EQ(r.status, kStoppedByPipe) << r.saved;
        EXPECT_EQ(Judge(job, streams, r, dir_.File("out")), "");
        if (job.inPlace && streams == Streams::kErrorsPiped) {
          EXPECT_EQ(r.saved,
                    "message=" + job.target + ": stopped by Broken pipe; " + kInconsistent + "\n");
        }
        if (!job.inPlace) {
          EXPECT_EQ(fstest::Run("ls -A '" + dir_.File("out") + "'").out, "old.img\n");
        }
      }
    }
  }
}

// An ov_mediaimg build whose reader goes: its lines are said at the end,
// or, where a tree gives many notes, before the image is made. Either way
// no staged file stays, and an image that stands is whole (xorriso reads
// it). Started with SIGPIPE ignored and blocked, the build still stops by
// it: it would otherwise make the whole image for nobody and end with a
// failure over the lines it could not write.
TEST_F(FsprocEnds, MediaImgBuildWhoseReaderGoes) {
  if (!fstest::HaveTool("xorriso")) GTEST_SKIP() << "xorriso missing";
  const std::string mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  const std::string tree = dir_.File("tree"), out = dir_.File("out");
  // Names the image renames (it drops a final dot): one note line each,
  // some 19 KiB of them.
  fstest::Run("mkdir -p '" + tree + "' && head -c 3000000 /dev/urandom > '" + tree +
              "/data' && for i in $(seq 120); do echo $i > '" + tree +
              "/'\"$(printf 'b%03d-%070d.' $i 0)\"; done");
  for (int bytes : {0, 100, 100000}) {
    for (Streams streams : {Streams::kBothPiped, Streams::kOutputPiped}) {
      for (bool ignoring : {false, true}) {
        if (ignoring && bytes == 100000) continue;
        SCOPED_TRACE(std::to_string(bytes) + " bytes read, " + Name(streams) +
                     (ignoring ? ", started ignoring and blocking SIGPIPE" : ""));
        fstest::Run("rm -rf '" + out + "' && mkdir '" + out + "'");
        const Piped r =
            RunPiped(dir_, mediaimg + " build --out '" + out + "/new.iso' '" + tree + "'", streams,
                     bytes, 0, ignoring);
        EXPECT_EQ(r.status, bytes == 100000 ? 0 : kStoppedByPipe) << r.saved;
        EXPECT_EQ(HiddenFiles(out), "");
        if (access((out + "/new.iso").c_str(), F_OK) != 0) continue;
        EXPECT_EQ(fstest::Run("xorriso -indev '" + out +
                              "/new.iso' -find / -type f 2>/dev/null "
                              "| wc -l")
                      .out,
                  "121\n");
      }
    }
  }
}

// Hung up on while it writes a volume in place, a format says so as a
// copy does; started without its standard error or output, a run writes
// none of its lines into the volume it opens in that stream's place (a
// format of an existing image was ruined by its own progress lines).
TEST_F(FsprocEnds, HangUpAndClosedStreams) {
  const Job format = Jobs(dir_, source_)[3];
  // Said on standard output, or on standard error where the run was
  // started without standard output.
  for (const char* streams : {" > '{SAID}'", " >&- 2> '{SAID}'"}) {
    if (!fstest::HaveTool("strace")) break;
    SCOPED_TRACE(streams);
    ResetOut(dir_, source_);
    const std::string said = dir_.File("said.txt");
    std::string redirect = streams;
    redirect.replace(redirect.find("{SAID}"), 6, said);
    const TestSupport::StoppedRun run = TestSupport::StopInThirdWrite(
        {"sh", "-c", "exec \"$0\" \"$@\"" + redirect, OV_FSPROC, "format", format.target, "--type",
         "fat32", "--cluster", "512"},
        SIGHUP);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.stagedSeen) << "the format was not seen writing";
    EXPECT_TRUE(run.killedBySignal);
    const std::string text = fstest::Run("grep -v '^progress=' '" + said + "'").out;
    EXPECT_EQ(text, "message=" + format.target + ": stopped by Hangup; " + kInconsistent + "\n");
  }
  for (const char* closed : {"2>&-", ">&-", "<&- 2>&-"}) {
    for (const Job& job : Jobs(dir_, source_)) {
      SCOPED_TRACE(std::string(job.what) + " " + closed);
      ResetOut(dir_, source_);
      const fstest::RunResult r = fstest::Run("{ " + job.command + " " + closed + "; }");
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(fstest::Run(std::string(kSbin) + job.checker + " '" + job.target + "' >/dev/null")
                    .exitCode,
                0);
    }
  }
}

// A file size limit (ulimit -f) fails the write that meets it: the run
// reports it as any failed write, removes what it staged and says when a
// volume written in place was left inconsistent; SIGXFSZ never kills it.
// Results that cannot be written (standard output on a full device) make
// the exit a failure with a line on standard error, whatever the run did.
TEST_F(FsprocEnds, FileSizeLimitAndUnwrittenResultsAreFailures) {
  if (!fstest::HaveTool("prlimit")) GTEST_SKIP() << "prlimit missing";
  const std::string said = dir_.File("said.txt");
  for (const Job& job : Jobs(dir_, source_)) {
    SCOPED_TRACE(job.what);
    ResetOut(dir_, source_);
    const fstest::RunResult r =
        fstest::Run("prlimit --fsize=524288 " + job.command + " >'" + said + "' 2>/dev/null");
    const std::string text = fstest::Run("cat '" + said + "'").out;
    EXPECT_EQ(r.exitCode, 1) << text;
    EXPECT_EQ(HiddenFiles(dir_.File("out")), "");
    if (job.inPlace) {
      EXPECT_NE(text.find(kInconsistent), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(strerror(EFBIG)), std::string::npos) << text;
      EXPECT_NE(access(job.target.c_str(), F_OK), 0) << "a failed run left " << job.target;
    }
  }
  if (access("/dev/full", W_OK) != 0) return;
  const std::string fsproc = OV_FSPROC, mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  const struct {
    const char* what;
    std::string command;
    int exit;  // the run's own exit status, before its results are written
  } kFull[] = {
      {"check", fsproc + " check '" + source_ + "'", 0},
      {"copy", fsproc + " copy '" + source_ + "' '" + dir_.File("out") + "/full.img'", 0},
      {"a refused copy", fsproc + " copy '" + source_ + "' '" + source_ + ".missing/x'", 1},
      {"ov_mediaimg fat",
       mediaimg + " fat --out '" + dir_.File("out") + "/f.img' '" + dir_.File("files") + "'", 0},
  };
  for (const auto& c : kFull) {
    SCOPED_TRACE(c.what);
    ResetOut(dir_, source_);
    const fstest::RunResult r = fstest::Run("{ " + c.command + " >/dev/full 2>'" + said + "'; }");
    const std::string text = fstest::Run("cat '" + said + "'").out;
    EXPECT_EQ(r.exitCode, c.exit == 0 ? 1 : c.exit) << text;
    EXPECT_NE(text.find("the results could not be written to standard output: " +
                        std::string(strerror(ENOSPC))),
              std::string::npos)
        << text;
  }
}

// The reader goes at a moment drawn at random (after a random count of
// bytes and a random delay), for a job and an arrangement of the streams
// drawn at random: every run ends in a said state (see Judge). Seeds from
// OV_ENDS_SEEDS (a count) and OV_ENDS_SEED (the first), 24 from 1 unless
// told.
TEST_F(FsprocEnds, SeededSweepOfWhenTheReaderGoes) {
  const char* countText = std::getenv("OV_ENDS_SEEDS");
  const char* firstText = std::getenv("OV_ENDS_SEED");
  const unsigned count = countText ? static_cast<unsigned>(std::atoi(countText)) : 24;
  const unsigned first = firstText ? static_cast<unsigned>(std::atoi(firstText)) : 1;
  const std::vector<Job> jobs = Jobs(dir_, source_);
  unsigned stopped = 0, finished = 0;
  for (unsigned seed = first; seed < first + count; ++seed) {
    std::mt19937 random(seed);
    const Job& job = jobs[random() % jobs.size()];
    const Streams streams = static_cast<Streams>(random() % 3);
    // Up to a little more than the job's lines: a copy says some 6500
    // bytes, a format some 600.
    const int bytes = static_cast<int>(random() % (job.what[0] == 'c' ? 7000 : 700));
    const int delayMs = static_cast<int>(random() % 4) == 0 ? static_cast<int>(random() % 800) : 0;
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + job.what + ", " + Name(streams) +
                 ", the reader closes after " + std::to_string(bytes) + " bytes and " +
                 std::to_string(delayMs) + " ms");
    ResetOut(dir_, source_);
    const Piped r = RunPiped(dir_, job.command, streams, bytes, delayMs);
    EXPECT_EQ(Judge(job, streams, r, dir_.File("out")), "");
    (r.status == 0 ? finished : stopped) += 1;
  }
  std::printf("seeds %u-%u: %u stopped by the reader, %u finished\n", first, first + count - 1,
              stopped, finished);
}

}  // namespace
