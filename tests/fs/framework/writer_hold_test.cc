// A destination written where it stands is held against every other
// writer from its check to the end of the run: a second run onto the same
// file is refused before its first write and names the run that holds it;
// so is a write onto a file or device that another process has open for
// writing (through the file, a loop device, its backing file, a partition
// or its disk), or has locked (the byte-range locks QEMU keeps on its
// images). A run that replaces a file whole is held against writers in
// place alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_rows.h"
#include "fs_test_support.h"

namespace {

using fstest::Said;
constexpr const char* kWriterSbin = fstest::kSbinPath;

// The files of one row: SRC and DST small ext4 volumes, K an empty filter,
// T a tree of one file.
std::map<std::string, std::string> MakeRowFiles(const std::string& d) {
  const std::map<std::string, std::string> words = {
      {"{SRC}", d + "src.img"}, {"{DST}", d + "dst.img"}, {"{K}", d + "k"}, {"{T}", d + "t"}};
  const fstest::RunResult made =
      fstest::Run(std::string(kWriterSbin) + "mkdir -p '" + d + "t' && echo text > '" + d +
                  "t/t.txt' && : > '" + d + "k' && mkfs.ext4 -q -F -O ^metadata_csum '" + d +
                  "src.img' 4M && mkfs.ext4 -q -F -O " + "^metadata_csum '" + d + "dst.img' 4M");
  EXPECT_EQ(made.exitCode, 0);
  return words;
}

// A run stopped by strace just after its first write and its first sync,
// while it holds its destination, and continued once another run was
// tried.
using HeldRun = fstest::StoppedRun;
constexpr char kFirstWrites[] = "pwrite64,fsync";

// The first line of the file `path`; "" when it has none.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The program of each run in `runs` once it is stopped with a lock on its
// row's DST shown in /proc/locks, its process number in `stopped` ("" for
// one not seen so within two minutes, or that ended first).
void StopWhenLocked(const std::vector<HeldRun>& runs,
                    const std::vector<std::map<std::string, std::string>>& words,
                    std::vector<std::string>* stopped) {
  std::vector<std::string> inodes;
  for (const auto& w : words) {
    struct stat st {};
    inodes.push_back(stat(w.at("{DST}").c_str(), &st) == 0 ? ":" + std::to_string(st.st_ino) + " "
                                                           : "?");
  }
  size_t left = runs.size();
  for (int round = 0; round < 12000 && left > 0; ++round) {
    // Only the hold itself: the read lease a run asks for a moment while
    // it looks for writers shows there too, before the lock is taken.
    std::ifstream in("/proc/locks");
    std::string locks;
    for (std::string line; std::getline(in, line);)
      if (line.find(" OFDLCK ") != std::string::npos) locks += line + "\n";
    for (size_t i = 0; i < runs.size(); ++i) {
      if (!(*stopped)[i].empty() || locks.find(inodes[i]) == std::string::npos) continue;
      const std::string program = runs[i].Program();
      if (program.empty() || !runs[i].Stopped()) continue;
      (*stopped)[i] = program;
      --left;
    }
    usleep(10000);
  }
}

bool HaveStrace() {
  return fstest::Run(std::string(kWriterSbin) + "strace -o /dev/null true").exitCode == 0;
}

// Two runs onto one image file at once: each in-place command (and each
// command that replaces the file whole) started while a copy holds the
// destination, and each started first with a label tried during it. The
// second is refused, naming the first; the first ends with success and a
// whole result. Rows run side by side, each on files of its own.
TEST(TwoRuns, SecondIsRefusedNamingTheFirst) {
  if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  struct Row {
    const char* first;
    const char* second;
    const char* said;   // how the refusal names the first run
    const char* judge;  // the first run's result, whole
  };
  const char* const copy = "fsproc copy {SRC} {DST}";
  const char* const label = "fsproc label {DST} NEW";
  const char* const byCopy = "is locked for writing by ov_fsproc (process ";
  const std::vector<Row> rows = {
      {copy, "fsproc copy {SRC} {DST}", byCopy, "e2fsck -fn {DST}"},
      {copy, "fsproc copy {DST} {DST}", byCopy, "e2fsck -fn {DST}"},
      {copy, "fsproc format {DST} --type fat16", byCopy, "e2fsck -fn {DST}"},
      {copy, "fsproc label {DST} NEW", byCopy, "e2fsck -fn {DST}"},
      {copy, "fsproc label {DST} --dirty", byCopy, "e2fsck -fn {DST}"},
      {copy, "fsproc fixup {DST} --keep {K}", byCopy, "e2fsck -fn {DST}"},
      {copy, "fsproc replay {DST}", byCopy, "e2fsck -fn {DST}"},
      {copy, "fsproc bitmap {SRC} --out {DST}", byCopy, "e2fsck -fn {DST}"},
      {copy, "mediaimg fat --out {DST} {T}/t.txt", byCopy, "e2fsck -fn {DST}"},
      {"fsproc copy {DST} {DST}", label, "is locked for writing by ov_fsproc (process ",
       "e2fsck -fn {DST}"},
      {"fsproc format {DST} --type fat16", label, "is locked for writing by ov_fsproc (process ",
       "fsck.fat -n {DST}"},
      {"fsproc label {DST} OLD", label, "is locked for writing by ov_fsproc (process ",
       "e2label {DST} | grep -qx OLD"},
      {"fsproc label {DST} --dirty", label, "is locked for writing by ov_fsproc (process ",
       "dumpe2fs -h {DST} | grep -q 'not clean'"},
      {"fsproc fixup {DST} --keep {K}", label, "is locked for writing by ov_fsproc (process ",
       "e2fsck -fn {DST}"},
      {"fsproc replay {DST}", label, "is locked for writing by ov_fsproc (process ",
       "e2fsck -fn {DST}"},
      {"fsproc bitmap {SRC} --out {DST}", label, "is locked for reading by ov_fsproc (process ",
       "test $(stat -c %s {DST}) -lt 65536"},
      {"mediaimg fat --out {DST} {T}/t.txt", label,
       "is locked for reading by ov_mediaimg (process ", "fsck.fat -n {DST}"},
      // Two replacements of one file: the last rename would win.
      {"fsproc bitmap {SRC} --out {DST}", "fsproc hash {SRC} --out {DST}",
       "is locked for reading by ov_fsproc (process ", "test $(stat -c %s {DST}) -lt 65536"},
      {"mediaimg fat --out {DST} {T}/t.txt", "fsproc bitmap {SRC} --out {DST}",
       "is locked for reading by ov_mediaimg (process ", "fsck.fat -n {DST}"},
  };
  fstest::ScratchDir dir;
  std::vector<std::map<std::string, std::string>> words;
  std::vector<HeldRun> firsts(rows.size());
  std::vector<std::string> programs(rows.size());
  // A run stopped here is continued to its end however the test ends.
  struct Continue {
    std::vector<HeldRun>* runs;
    ~Continue() {
      for (const HeldRun& run : *runs)
        if (!run.out.empty()) run.Wait();
    }
  } resume{&firsts};
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string d = dir.File(std::to_string(i) + "/");
    words.push_back(MakeRowFiles(d));
    firsts[i] = {d + "first.out", d + "first.tracer"};
  }
  for (size_t i = 0; i < rows.size(); ++i)
    firsts[i].Start(fstest::Command(rows[i].first, words[i]), kFirstWrites);
  // Each first run, once it holds its destination's lock and strace has
  // stopped it after its first write; then every second run is tried,
  // side by side.
  StopWhenLocked(firsts, words, &programs);
  std::string seconds;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].first) + " | " + rows[i].second);
    ASSERT_FALSE(programs[i].empty()) << firsts[i].Wait();
    seconds += "{ ASAN_OPTIONS=detect_leaks=0 " + fstest::Command(rows[i].second, words[i]) +
               " > '" + words[i].at("{K}") + ".second' 2>&1; echo exit=$? >> '" +
               words[i].at("{K}") + ".second'; } & ";
  }
  fstest::Run(seconds + "wait");
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].first) + " | " + rows[i].second);
    const std::string second = fstest::Run("cat '" + words[i].at("{K}") + ".second'").out;
    // A destination another holds is a file refused (exit 1), not a usage error.
    EXPECT_NE(second.find("exit=1"), std::string::npos) << second;
    EXPECT_EQ(second.find("--help"), std::string::npos) << second;
    EXPECT_NE(second.find(rows[i].said + programs[i] + ")"), std::string::npos) << second;
    fstest::Run("kill -CONT " + programs[i]);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].first) + " | " + rows[i].second);
    const std::string first = firsts[i].Wait();
    EXPECT_NE(first.find("exit=0"), std::string::npos) << first;
    const std::string judge = fstest::FillWords(rows[i].judge, words[i]);
    EXPECT_EQ(fstest::Run(std::string(kWriterSbin) + judge).exitCode, 0) << judge;
  }
}

// A run that replaced its output (a file that stood there, or a new image)
// holds the new file from its making to its end: stopped just after the
// rename, another run onto the name (in place or replacing it) is refused,
// naming it, and the first one's result stays.
TEST(TwoRuns, ReplacedFileIsHeldPastItsRename) {
  if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  struct Row {
    const char* first;
    const char* program;  // as the refusal names it
    const char* judge;
  };
  const Row rows[] = {
      {"fsproc bitmap {SRC} --out {DST}", "ov_fsproc", "test $(stat -c %s {DST}) -lt 65536"},
      {"mediaimg fat --out {DST} {T}/t.txt", "ov_mediaimg", "fsck.fat -n {DST}"},
      {"fsproc copy {SRC} {NEW}", "ov_fsproc", "e2fsck -fn {NEW}"},
  };
  fstest::ScratchDir dir;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.first);
    const std::string d = dir.File(std::to_string(i) + "/");
    std::map<std::string, std::string> words = MakeRowFiles(d);
    words["{NEW}"] = d + "new.img";
    const std::string target = words.at(std::strstr(row.first, "{NEW}") ? "{NEW}" : "{DST}");
    struct stat before {};
    stat(target.c_str(), &before);
    // The run is stopped once its rename is made.
    HeldRun first{d + "first.out", d + "first.tracer"};
    first.Start(fstest::Command(row.first, words), "rename,renameat,renameat2");
    std::string program;
    for (int round = 0; round < 12000 && program.empty() && !first.Ended();
         ++round, usleep(10000)) {
      struct stat now {};
      if (stat(target.c_str(), &now) != 0 || now.st_ino == before.st_ino) continue;
      if (first.Stopped()) program = first.Program();
    }
    ASSERT_FALSE(program.empty()) << first.Wait();
    for (const char* second : {"fsproc format {X} --type fat16", "fsproc hash {SRC} --out {X}",
                               "mediaimg fat --out {X} {T}/t.txt"}) {
      words["{X}"] = target;
      const fstest::RunResult r = Said(fstest::Command(second, words));
      EXPECT_EQ(r.exitCode, 1) << second << "\n" << r.out;
      EXPECT_NE(r.out.find(target + " is locked for writing by " + row.program + " (process " +
                           program + ")"),
                std::string::npos)
          << second << "\n"
          << r.out;
    }
    fstest::Run("kill -CONT " + program);
    const std::string said = first.Wait();
    EXPECT_NE(said.find("exit=0"), std::string::npos) << said;
    const std::string judge = fstest::FillWords(row.judge, words);
    EXPECT_EQ(fstest::Run(std::string(kWriterSbin) + judge).exitCode, 0) << judge;
  }
}

// An overlay's file and the file of its upper layer are one file's bytes
// through two inodes, each with locks and opens of its own: a run through
// one meets a run, a writer or a lock through the other, named.
TEST(TwoRuns, OverlayFileMeetsItsUpperFile) {
  if (getuid() != 0) GTEST_SKIP() << "an overlay mount needs root";
  if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  std::map<std::string, std::string> words = MakeRowFiles(d);
  const std::string o = d + "ovr/";
  ASSERT_EQ(fstest::Run(std::string(kWriterSbin) + "mkdir -p " + o + "lower " + o + "upper " + o +
                        "work " + o + "merged && mkfs.ext4 -q -F -O ^metadata_csum " + o +
                        "upper/u.img 4M")
                .exitCode,
            0);
  if (!fstest::MountOverlay(o + "lower", o + "upper", o + "work", o + "merged"))
    GTEST_SKIP() << "overlayfs cannot be mounted here";
  struct Unmount {
    std::string at;
    ~Unmount() { fstest::Run("umount -l " + at); }
  } unmount{o + "merged"};
  const std::string upper = o + "upper/u.img", merged = o + "merged/u.img";
  words["{UPPER}"] = upper;
  words["{MERGED}"] = merged;
  // Another run holds one path; the other is written.
  struct RunRow {
    const char* first;
    const char* second;
    std::string said;
  };
  const RunRow runs[] = {
      {"fsproc copy {SRC} {UPPER}", "fsproc format {MERGED} --type ext2",
       merged + " lies on " + upper + ", which is locked for writing by ov_fsproc (process "},
      {"fsproc copy {SRC} {MERGED}", "fsproc label {UPPER} NEW",
       upper + " is locked for reading by ov_fsproc (process "},
  };
  for (const RunRow& row : runs) {
    SCOPED_TRACE(row.first);
    std::vector<HeldRun> first = {{d + "first.out", d + "first.tracer"}};
    std::vector<std::string> program(1);
    first[0].Start(fstest::Command(row.first, words), kFirstWrites);
    auto rowWords = words;
    rowWords["{DST}"] = upper;
    StopWhenLocked(first, {rowWords}, &program);
    ASSERT_FALSE(program[0].empty()) << first[0].Wait();
    const fstest::RunResult r = Said(fstest::Command(row.second, words));
    fstest::Run("kill -CONT " + program[0]);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(row.said + program[0] + ")"), std::string::npos) << r.out;
    const std::string said = first[0].Wait();
    EXPECT_NE(said.find("exit=0"), std::string::npos) << said;
    EXPECT_EQ(fstest::Run(std::string(kWriterSbin) + "e2fsck -fn " + upper).exitCode, 0);
  }
  // Another program writes or locks the upper file.
  struct HolderRow {
    const char* hold;  // python: on descriptor f of the upper file
    const char* said;
  };
  const HolderRow holders[] = {
      {"f = open(p, 'r+b')", "is open for writing in python3 (process "},
      {"f = open(p, 'rb'); fcntl.flock(f, fcntl.LOCK_EX)", "is locked for writing by python3 "},
      {"f = open(p, 'rb'); fcntl.lockf(f, fcntl.LOCK_SH, 1, 100)",
       "is locked for reading by python3 "},
  };
  for (const HolderRow& row : holders) {
    SCOPED_TRACE(row.hold);
    const std::string ready = d + "ready";
    fstest::Run("rm -f '" + ready + "'; ( exec python3 -c \"import fcntl, time; p = '" + upper +
                "'; " + row.hold + "; open('" + ready +
                "', 'w').close(); time.sleep(60)\" ) > /dev/null 2>&1 & echo $! > '" + d +
                "holder.pid'");
    const std::string pid = FirstLine(d + "holder.pid");
    ASSERT_EQ(fstest::Run("for i in $(seq 200); do [ -e '" + ready +
                          "' ] && exit 0; sleep 0.05; done; exit 1")
                  .exitCode,
              0);
    for (const char* line : {"fsproc label {MERGED} NEW", "fsproc bitmap {SRC} --out {MERGED}"}) {
      const fstest::RunResult r = Said(fstest::Command(line, words));
      EXPECT_EQ(r.exitCode, 1) << line << "\n" << r.out;
      EXPECT_NE(r.out.find(merged + " lies on " + upper + ", which " + row.said), std::string::npos)
          << line << "\n"
          << r.out;
      EXPECT_NE(r.out.find("(process " + pid + ")"), std::string::npos) << line << "\n" << r.out;
    }
    fstest::Run("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done");
  }
  EXPECT_EQ(Said(fstest::Command("fsproc label {MERGED} NEW", words)).exitCode, 0);
}

// Starts a process that holds `file` until killed, and gives its number
// once it holds it ("" when it never did): a descriptor open for reading
// and writing (sleep), or (`map`) a shared mapping of the file's first
// page whose descriptor it closed (python3), writable or (`readOnly`) not,
// over a descriptor opened as `mode`.
std::string StartHolder(const std::string& d, const std::string& file, bool map, bool readOnly,
                        const std::string& mode = "os.O_RDWR") {
  const std::string pidFile = d + "holder.pid", ready = d + "holder.ready";
  // (Through the C library: Python's own mmap keeps a copy of the descriptor.)
  const std::string hold =
      map ? "python3 -c \"import ctypes, os, time; c = ctypes.CDLL(None); "
            "c.mmap.restype = ctypes.c_void_p; c.mmap.argtypes = [ctypes.c_void_p, "
            "ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]; f = "
            "os.open('" +
                file + "', " + mode + "); p = c.mmap(None, 4096, " + (readOnly ? "1" : "3") +
                ", 1, f, 0); assert p not in (None, 2**64 - 1); "
                "os.close(f); open('" +
                ready + "', 'w').close(); time.sleep(60)\""
          : "sh -c \"exec 3<> '" + file + "'; : > '" + ready + "'; exec sleep 60\"";
  fstest::Run("rm -f '" + pidFile + "' '" + ready + "'; ( exec " + hold +
              " ) > /dev/null 2>&1 & echo $! > '" + pidFile + "'");
  const std::string started = fstest::Run("cat '" + pidFile + "'").out.substr(0, 20);
  const std::string pid = started.substr(0, started.find('\n'));
  const bool holds = fstest::Run("for i in $(seq 200); do [ -e '" + ready +
                                 "' ] && exit 0; sleep 0.05; done; exit 1")
                         .exitCode == 0;
  return holds ? pid : "";
}

// A process that holds a destination open for writing: the file itself,
// the loop device written and its backing file, and a partition of the
// disk written or the disk of the partition written (loop devices over a
// range of one image stand for them, as a kernel's partition is one).
// Each in-place write is refused before its first write, naming the
// holder; once it lets go, the same write is made.
TEST(OpenWriter, RefusedNamingTheProcess) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  const std::map<std::string, std::string> words0 = MakeRowFiles(d);
  const std::string disk = d + "disk.img", image = d + "dst.img";
  ASSERT_EQ(fstest::Run(std::string(kWriterSbin) + "truncate -s 12M '" + disk + "'").exitCode, 0);
  fstest::Undo undo;
  const std::string whole = fstest::AttachLoop(disk, &undo),
                    part = fstest::AttachLoop(disk, &undo, "-o 4194304 --sizelimit 4194304");
  if (whole.empty() || part.empty()) GTEST_SKIP() << "losetup refused a loop device";
  ASSERT_EQ(
      fstest::Run(std::string(kWriterSbin) + "mkfs.ext4 -q -F -O ^metadata_csum " + part).exitCode,
      0);
  // How the holder keeps its file: a descriptor open for reading and
  // writing, or a shared mapping whose descriptor it closed (writable, or
  // read-only over a descriptor for writing, which mprotect may make
  // writable).
  enum class Holds { kOpen, kMapped, kMappedReadOnly };
  struct Row {
    std::string holder;  // what the holding process has open for writing
    Holds holds;
    std::string line;  // the write refused
    std::string said;
  };
  const std::string open = " is open for writing in sleep (process ";
  const std::string mapped = " is mapped for writing in python3 (process ";
  const std::vector<Row> rows = {
      {image, Holds::kOpen, "fsproc label {DST} NEW", image + open},
      {image, Holds::kOpen, "fsproc format {DST} --type fat16", open},
      {image, Holds::kOpen, "fsproc copy {SRC} {DST}", open},
      {image, Holds::kOpen, "mediaimg fat --out {DST} {T}/t.txt", open},
      {whole, Holds::kOpen, "fsproc format " + whole + " --type fat16", whole + open},
      {disk, Holds::kOpen, "fsproc format " + whole + " --type fat16", open},
      {part, Holds::kOpen, "fsproc format " + whole + " --type fat16", "(as " + part + ")"},
      {whole, Holds::kOpen, "fsproc label " + part + " NEW", "(as " + whole + ")"},
      {disk, Holds::kOpen, "fsproc label " + part + " NEW", "(as " + disk + ")"},
      {image, Holds::kMapped, "fsproc label {DST} NEW", image + mapped},
      {image, Holds::kMappedReadOnly, "fsproc copy {SRC} {DST}", image + mapped},
      {whole, Holds::kMapped, "fsproc format " + whole + " --type fat16", whole + mapped},
      {disk, Holds::kMapped, "fsproc label " + part + " NEW", "(as " + disk + ")"},
  };
  for (const Row& row : rows) {
    const std::string line = fstest::Command(row.line, words0);
    SCOPED_TRACE(row.holder + (row.holds == Holds::kOpen ? " held, " : " mapped, ") + line);
    const std::string pid =
        StartHolder(d, row.holder, row.holds != Holds::kOpen, row.holds == Holds::kMappedReadOnly);
    ASSERT_FALSE(pid.empty()) << "the holder did not start";
    const fstest::RunResult refused = Said(line);
    // (Another test's FUSE volume whose server cannot be examined, mounted
    // meanwhile, refuses the same write first, naming the same holder, as
    // a usage error.)
    EXPECT_EQ(refused.exitCode, refused.out.find(row.said) != std::string::npos ? 1 : 2)
        << refused.out;
    EXPECT_TRUE(refused.out.find(row.said) != std::string::npos ||
                refused.out.find("and it is open in ") != std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("(process " + pid + ")"), std::string::npos) << refused.out;
    fstest::Run("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done");
  }
  // A shared mapping that can never write (its descriptor was read-only)
  // holds nothing back; let go, the writes are made: the refusals were the
  // holders' doing.
  const std::string reader = StartHolder(d, image, true, true, "os.O_RDONLY");
  ASSERT_FALSE(reader.empty()) << "the holder did not start";
  const fstest::RunResult readOnly = Said(fstest::Command("fsproc label {DST} NEW", words0));
  EXPECT_EQ(readOnly.exitCode, 0) << readOnly.out;
  fstest::Run("kill " + reader + "; while kill -0 " + reader + " 2>/dev/null; do sleep 0.05; done");
  EXPECT_EQ(Said(fstest::Command("fsproc label {DST} NEW", words0)).exitCode, 0);
  const fstest::RunResult partLabel =
      Said(fstest::Command("fsproc label " + part + " NEW", words0));
  EXPECT_EQ(partLabel.exitCode, 0) << partLabel.out;
}

// Locks another program holds on an image, as QEMU keeps them: shared
// read locks on single bytes of its own descriptor (for its permissions),
// a lock a process takes for itself, and a whole-file flock(2). A write in
// place or a replacement is refused, naming the holder and the range; once
// the lock goes, it is made.
TEST(LockedImage, ByteRangeLocksAreHonoured) {
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  const std::map<std::string, std::string> words = MakeRowFiles(d);
  const std::string image = words.at("{DST}");
  struct Row {
    const char* lock;  // python: the lock taken on descriptor f
    const char* said;
  };
  const Row rows[] = {
      {"fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 100, 1, 0)); "
       "fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 201, 1, 0))",
       " is locked for reading by python3 (process {PID}), over bytes 100-100"},
      {"fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 200)",
       " is locked for reading by python3 (process {PID}), over bytes 200-200"},
      {"fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)",
       " is locked for writing by python3 (process {PID}), over the whole file"},
      {"fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)",
       " is locked for reading by python3 (process {PID}), over the whole file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lock);
    const std::string pidFile = d + "holder.pid", ready = d + "ready";
    fstest::Run(
        "rm -f '" + ready + "'; ( exec python3 -c \"import fcntl, struct, time; f = open('" +
        image + "', 'rb'); " + row.lock + "; open('" + ready +
        "', 'w').close(); time.sleep(60)\" ) > /dev/null 2>&1 & echo $! > '" + pidFile + "'");
    const std::string pid = fstest::Run("cat '" + pidFile + "'").out.substr(0, 20);
    const std::string holder = pid.substr(0, pid.find('\n'));
    ASSERT_EQ(fstest::Run("for i in $(seq 200); do [ -e '" + ready +
                          "' ] && exit 0; sleep 0.05; done; exit 1")
                  .exitCode,
              0);
    std::string said = row.said;
    said.replace(said.find("{PID}"), 5, holder);
    // Written in place, or replaced whole: a reader's lock meant the file
    // that stood there.
    for (const char* line :
         {"fsproc label {DST} NEW", "fsproc copy {SRC} {DST}", "fsproc bitmap {SRC} --out {DST}",
          "mediaimg fat --out {DST} {T}/t.txt"}) {
      const fstest::RunResult r = Said(fstest::Command(line, words));
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.out.find(image + said), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nmessage="), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("--help"), std::string::npos) << r.out;
    }
    fstest::Run("kill " + holder + "; while kill -0 " + holder +
                " 2>/dev/null; do sleep 0.05; done");
  }
  EXPECT_EQ(Said(fstest::Command("fsproc label {DST} NEW", words)).exitCode, 0);
}

// A file moved onto the destination's name after the run checked and held
// the file there (another program's image, which it keeps locked as QEMU
// does) is neither written in place nor replaced: the run, stopped by
// strace once its hold shows in /proc/locks, opens the name again or
// renames onto it only after the move, is refused as a held file is, and
// that file stays as it was. So is another device's node moved onto the
// name of a device node written in place, once the run has asked the held
// device for its locks (a loop device's node, and one over a range of its
// file as a partition is): the device moved there is not written.
TEST(LockedImage, FileMovedOntoTheHeldNameIsLeftAlone) {
  if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  enum class Kind { kFile, kDevice, kRange };
  struct Row {
    const char* line;
    const char* calls;  // the run is stopped after each of these
    bool onDst;         // only those on DST
    Kind kind = Kind::kFile;
  };
  const Row rows[] = {
      // Written in place: the name is opened again once its lock is taken.
      {"fsproc copy {SRC} {DST}", "fcntl", true},
      {"fsproc label {DST} NEW", "fcntl", true},
      // Replaced whole: the staged file is synced, then renamed onto it.
      {"fsproc bitmap {SRC} --out {DST}", "fsync", false},
      {"mediaimg fat --out {DST} {T}/t.txt", "fsync", false},
      // A device node written in place: opened again by its name after
      // the hold's last look at it (its locks, asked through the name).
      {"mediaimg fat --out {DST} {T}/t.txt", "fcntl", true, Kind::kDevice},
      {"mediaimg fat --out {DST} {T}/t.txt", "fcntl", true, Kind::kRange},
      {"fsproc format {DST} --type fat16", "fcntl", true, Kind::kDevice},
  };
  fstest::ScratchDir dir;
  fstest::Undo undo;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.line + std::string(row.kind == Kind::kFile ? "" : " onto a device node"));
    const std::string d = dir.File(std::to_string(i) + "/");
    std::map<std::string, std::string> words = MakeRowFiles(d);
    // `kept`: the file the moved one is, or lies on, that must stay as it
    // was (as `kept`.before).
    std::string dst = words.at("{DST}"), other = d + "other.img", kept = dst;
    ASSERT_EQ(fstest::Run(std::string(kWriterSbin) + "mkfs.ext4 -q -F -O ^metadata_csum '" + other +
                          "' 4M && cp '" + other + "' '" + other + ".before'")
                  .exitCode,
              0);
    std::string holder;
    if (row.kind == Kind::kFile) {
      holder = fstest::StartPythonHolder(
          d, "f = open('" + other +
                 "', 'rb'); fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqi', "
                 "fcntl.F_RDLCK, 0, 100, 1, 0))");
      ASSERT_FALSE(holder.empty()) << "the holder did not start";
    } else {
      // DST: a node of a loop device over the row's image (over its second
      // half, for a partition); the node moved onto it: one of a loop
      // device over another image, which must stay as it was.
      const std::string held =
          getuid() != 0
              ? ""
              : fstest::AttachLoop(
                    dst, &undo, row.kind == Kind::kRange ? "-o 2097152 --sizelimit 2097152" : "");
      const std::string moved = held.empty() ? "" : fstest::AttachLoop(other, &undo);
      dst = d + "dst.node";
      const std::string node = d + "other.node";
      if (moved.empty() ||
          fstest::Run("mknod '" + dst + "' b $(stat -c '0x%t 0x%T' " + held + ") && mknod '" +
                      node + "' b $(stat -c '0x%t 0x%T' " + moved + ")")
                  .exitCode != 0) {
        std::cout << "not here: loop devices and their nodes (they need root)\n";
        continue;
      }
      words["{DST}"] = dst;
      kept = other;
      other = node;
    }
    struct stat held {};
    ASSERT_EQ(stat(dst.c_str(), &held), 0);
    const std::string heldInode = ":" + std::to_string(held.st_ino) + " ";
    HeldRun run{d + "run.out", d + "run.tracer"};
    run.Start(fstest::Command(row.line, words), row.calls, true, row.onDst ? dst : "");
    // At each stop, until the run's own lock on DST shows (a device: at
    // its first, once its locks were asked): continued.
    bool moved = false;
    for (int round = 0, continued = 0; round < 12000 && !moved && !run.Ended();
         ++round, usleep(10000)) {
      if (run.Stops() <= continued) continue;
      // (A device's first stop whatever /proc/locks holds: it may hold
      // nothing at all then.)
      bool held = row.kind != Kind::kFile;
      std::ifstream in("/proc/locks");
      for (std::string line; !held && std::getline(in, line);)
        held =
            line.find(" OFDLCK ") != std::string::npos && line.find(heldInode) != std::string::npos;
      moved = held && rename(other.c_str(), dst.c_str()) == 0;
      if (!moved) {
        kill(std::stoi(run.Program()), SIGCONT);
        ++continued;
      }
    }
    const std::string said = run.Wait();
    if (!holder.empty()) fstest::StopHolder(holder);
    ASSERT_TRUE(moved) << said;
    EXPECT_NE(said.find("exit=1"), std::string::npos) << said;
    EXPECT_NE(said.find("0x40017"), std::string::npos) << said;
    EXPECT_NE(said.find("replaced by another file after it was checked and held"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("writing had begun"), std::string::npos) << said;
    EXPECT_EQ(fstest::Run("cmp '" + d + "other.img.before' '" + kept + "'").exitCode, 0) << said;
  }
}

// A lock is kept on the node it was taken through, and a loop device and
// its backing file are one set of bytes under two: a lock on any node of
// the device written (a second node made with mknod), on the loop device
// over a file written, or on the file under a loop device written refuses
// the write, naming the process that holds the lock (not the one that took
// it, where a child kept it after its parent ended). A descriptor for
// writing the run itself was given is its own, not another writer's.
TEST(LockedDevice, LockOnAnyNodeOfTheBytesIsHonoured) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and device nodes need root";
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  std::map<std::string, std::string> words = MakeRowFiles(d);
  fstest::Undo undo;
  const std::string loop = fstest::AttachLoop(words.at("{DST}"), &undo);
  if (loop.empty()) GTEST_SKIP() << "losetup refused a loop device";
  const std::string node = d + "node";
  if (fstest::Run("mknod '" + node + "' b $(stat -c '0x%t 0x%T' " + loop + ") && head -c 1 '" +
                  node + "' > /dev/null")
          .exitCode != 0)
    GTEST_SKIP() << "a device node cannot be made and opened here";
  words["{LOOP}"] = loop;
  words["{NODE}"] = node;
  const std::string image = words.at("{DST}");
  const char* const ofd =
      "fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 100, 1, 0))";
  const char* const posix = "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 200)";
  const char* const flock = "fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)";
  struct Row {
    const char* locked;  // the path the holder opens for reading
    std::string lock;    // python: the lock it takes on descriptor f
    const char* line;    // the write refused
    std::string said;    // {PID}: the holder
  };
  const std::vector<Row> rows = {
      // Another node of the device written.
      {"{NODE}", ofd, "fsproc label {LOOP} NEW",
       loop + " is locked for reading by python3 (process {PID}), over bytes 100-100 (as " + node +
           ")"},
      {"{NODE}", flock, "fsproc format {LOOP} --type fat16",
       loop + " is locked for reading by python3 (process {PID}), over the whole device (as " +
           node + ")"},
      // The device's own node: named, not taken for a process out of sight.
      {"{LOOP}", ofd, "fsproc label {LOOP} NEW",
       loop + " is locked for reading by python3 (process {PID}), over bytes 100-100"},
      // The loop device over the file written, and the file under it.
      {"{LOOP}", posix, "fsproc label {DST} NEW",
       image + " is locked for reading by python3 (process {PID}), over bytes 200-200 (as " + loop +
           ")"},
      {"{LOOP}", flock, "fsproc bitmap {SRC} --out {DST}",
       "(process {PID}), over the whole device"},
      {"{DST}", flock, "fsproc label {LOOP} NEW",
       loop + " lies on " + image + ", which is locked for reading by python3 (process {PID})"},
      // Taken by a parent that ended, kept by its child.
      {"{DST}", std::string(flock) + "; os.fork() and os._exit(0)", "fsproc label {DST} NEW",
       image + " is locked for reading by python3 (process {PID}), over the whole file"},
  };
  for (const Row& row : rows) {
    const std::string line = fstest::Command(row.line, words);
    SCOPED_TRACE(std::string(row.locked) + ": " + row.lock + " | " + line);
    const std::string pid = fstest::StartPythonHolder(
        d, "f = open(" + fstest::FillWords(row.locked, words) + ", 'rb'); " + row.lock);
    ASSERT_FALSE(pid.empty()) << "the holder did not start";
    std::string said = row.said;
    said.replace(said.find("{PID}"), 5, pid);
    const fstest::RunResult r = Said(line);
    fstest::StopHolder(pid);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  }
  // The run's own descriptor for writing, given by the shell that started
  // it, is no other writer; shared with another process, it is one.
  const std::string label = fstest::Command("fsproc label {DST} NEW", words);
  const fstest::RunResult given =
      fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 exec " + label + " 3<> '" + image + "' 2>&1; }");
  // (Another test's FUSE volume whose server cannot be examined, mounted
  // meanwhile, refuses a write in place onto any file open anywhere, as a
  // usage error naming that volume.)
  if (given.exitCode != 2 || given.out.find(" is served from: ") == std::string::npos)
    EXPECT_EQ(given.exitCode, 0) << given.out;
  const fstest::RunResult shared = Said(label + " 3<> '" + image + "'");
  EXPECT_EQ(shared.exitCode, 1) << shared.out;
  EXPECT_NE(shared.out.find(image + " is open for writing in sh (process "), std::string::npos)
      << shared.out;
}

// A loop device over `file`, made by the test itself: detached when the
// test ends only while it still reads a file of the folder `d` (a device a
// run held autoclears as the run ends, and may be another's by then).
std::string OwnLoop(const std::string& file, const std::string& d, fstest::Undo* undo) {
  const fstest::RunResult r =
      fstest::Run(std::string(kWriterSbin) + "losetup -f --show '" + file + "'");
  if (r.exitCode != 0) return "";
  const std::string loop = r.out.substr(0, r.out.find('\n'));
  undo->lines.push_back("losetup -n -O BACK-FILE " + loop + " | grep -qF '" + d +
                        "' && losetup -d " + loop + "; true");
  return loop;
}

// Sets the offset of the loop device `loop` (as losetup's -o) while it is
// held open, as LOOP_SET_STATUS64 does; false where the driver refused.
bool SetLoopOffset(const std::string& loop, uint64_t offset) {
  return fstest::Run(
             "python3 -c \"import fcntl, os, struct, time\n"
             "fd = os.open('" +
             loop +
             "', os.O_RDONLY); b = bytearray(232); fcntl.ioctl(fd, 0x4C05, b)\n"
             "struct.pack_into('Q', b, 24, " +
             std::to_string(offset) +
             ")\n"
             "for i in range(400):\n"
             "  try: fcntl.ioctl(fd, 0x4C04, bytes(b)); break\n"
             "  except OSError: time.sleep(0.005)\n"
             "else: raise SystemExit(1)\"")
             .exitCode == 0;
}

// A loop device written is held open from before its check: detached and
// attached to another file (another program's image, locked as QEMU locks
// it) once the run has looked at it, it goes on reading the file checked,
// and the other file is never written; its offset changed while the run
// holds it refuses the run before its first write, or fails it once
// written, naming the change, instead of a success over a broken volume.
TEST(LockedDevice, LoopDeviceReadsTheBytesChecked) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  enum class Change { kReattached, kOffset };
  struct Row {
    const char* line;
    const char* calls;  // the run is stopped after the first of these on the device
    int stop;           // ... or, for close, after this one (the input's look comes first)
    Change change;
    const char* said;  // "" for a success
  };
  const Row rows[] = {
      // Once the run has closed a descriptor of the device it looked at.
      {"fsproc copy {SRC} {LOOP}", "close", 1, Change::kReattached, ""},
      {"fsproc format {LOOP} --type fat16", "close", 1, Change::kReattached, ""},
      {"fsproc label {LOOP} NEW", "close", 2, Change::kReattached, ""},
      {"mediaimg fat --out {LOOP} {T}/t.txt", "close", 1, Change::kReattached, ""},
      {"fsproc copy {SRC} {LOOP}", "close", 1, Change::kOffset,
       " was replaced by other bytes after it was checked and held (it read "},
      {"mediaimg fat --out {LOOP} {T}/t.txt", "close", 1, Change::kOffset,
       " was replaced by other bytes after it was checked and held (it read "},
      // Once it has written.
      {"fsproc format {LOOP} --type fat16", "pwrite64", 1, Change::kOffset,
       "was replaced by other bytes after it was checked and held"},
      {"mediaimg fat --out {LOOP} {T}/t.txt", "write,pwrite64", 1, Change::kOffset,
       "was replaced by other bytes after it was checked and held"},
  };
  fstest::ScratchDir dir;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.line + std::string(row.change == Change::kOffset ? " (offset)" : ""));
    const std::string d = dir.File(std::to_string(i) + "/");
    std::map<std::string, std::string> words = MakeRowFiles(d);
    const std::string dst = words.at("{DST}"), other = d + "other.img";
    ASSERT_EQ(
        fstest::Run("cp '" + dst + "' '" + other + "' && cp '" + dst + "' '" + dst + ".before'")
            .exitCode,
        0);
    fstest::Undo undo;
    const std::string loop = OwnLoop(dst, d, &undo);
    if (loop.empty()) GTEST_SKIP() << "losetup refused a loop device";
    words["{LOOP}"] = loop;
    const std::string holder = fstest::StartPythonHolder(
        d, "f = open('" + other +
               "', 'rb'); fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_RDLCK, "
               "0, 100, 1, 0))");
    ASSERT_FALSE(holder.empty()) << "the holder did not start";
    HeldRun run{d + "run.out", d + "run.tracer"};
    run.Start(fstest::Command(row.line, words), row.calls, row.stop > 1, loop);
    // Continued at each stop before the one wanted.
    int stops = 0;
    for (int round = 0, continued = 0; round < 12000 && !run.Ended(); ++round, usleep(10000)) {
      if ((stops = run.Stops()) >= row.stop) break;
      if (stops > continued) kill(std::stoi(run.Program()), SIGCONT), ++continued;
    }
    ASSERT_GE(stops, row.stop) << run.Wait();  // (each thread of it says its stop)
    bool changed = false;
    if (row.change == Change::kReattached) {
      // Detached, it goes with the run's last close; attached again only
      // where nothing holds it.
      fstest::Run(std::string(kWriterSbin) + "losetup -d " + loop + " && losetup " + loop + " '" +
                  other + "'");
      changed = true;
    } else {
      changed = SetLoopOffset(loop, 1048576);
    }
    const std::string said = run.Wait();
    fstest::StopHolder(holder);
    ASSERT_TRUE(changed) << said;
    EXPECT_EQ(fstest::Run("cmp -s '" + dst + ".before' '" + other + "'").exitCode, 0) << said;
    if (*row.said == '\0') {
      EXPECT_NE(said.find("exit=0"), std::string::npos) << said;
      continue;
    }
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    EXPECT_NE(said.find(loop), std::string::npos) << said;
    EXPECT_EQ(said.find("exit=0"), std::string::npos) << said;
    if (std::string(row.calls) == "close") {
      // Refused before any write.
      EXPECT_NE(said.find("0x40017"), std::string::npos) << said;
      EXPECT_EQ(fstest::Run("cmp -s '" + dst + ".before' '" + dst + "'").exitCode, 0) << said;
    } else {
      EXPECT_NE(said.find("writing had begun"), std::string::npos) << said;
    }
  }
}

// The file under a loop device written that cannot be reached by its name
// (removed while another link keeps it, or while only the loop device
// does): a lock on it is still honoured, named by its holder, and so is a
// process that has it open for writing.
TEST(LockedDevice, BackingFileWithoutItsName) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  struct Row {
    std::string hold;  // python: what the holder does with descriptor f of the file
    bool keepLink;     // another name of the file stays
    const char* said;  // {PID}: the holder
  };
  const std::string ofd =
      "fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 100, 1, 0))";
  const Row rows[] = {
      {ofd, true, ", which is locked for reading by python3 (process {PID}), over bytes 100-100"},
      {ofd, false, ", which is locked for reading by python3 (process {PID}), over bytes 100-100"},
      {"fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 200)", true,
       ", which is locked for reading by python3 (process {PID}), over bytes 200-200"},
      {"fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)", false,
       ", which is locked for reading by python3 (process {PID}), over the whole file"},
  };
  fstest::ScratchDir dir;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.hold + (row.keepLink ? " (linked)" : " (by the loop alone)"));
    const std::string d = dir.File(std::to_string(i) + "/");
    std::map<std::string, std::string> words = MakeRowFiles(d);
    const std::string dst = words.at("{DST}");
    fstest::Undo undo;
    const std::string loop = OwnLoop(dst, d, &undo);
    if (loop.empty()) GTEST_SKIP() << "losetup refused a loop device";
    words["{LOOP}"] = loop;
    const std::string pid =
        fstest::StartPythonHolder(d, "f = open('" + dst + "', 'rb'); " + row.hold);
    ASSERT_FALSE(pid.empty()) << "the holder did not start";
    ASSERT_EQ(fstest::Run((row.keepLink ? "ln '" + dst + "' '" + d + "keep' && " : std::string()) +
                          "rm '" + dst + "'")
                  .exitCode,
              0);
    std::string said = row.said;
    said.replace(said.find("{PID}"), 5, pid);
    const fstest::RunResult r = Said(fstest::Command("fsproc label {LOOP} NEW", words));
    fstest::StopHolder(pid);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(loop + " lies on " + dst), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  }
  // Open for writing by another process, without a name.
  const std::string d = dir.File("w/");
  std::map<std::string, std::string> words = MakeRowFiles(d);
  const std::string dst = words.at("{DST}");
  fstest::Undo undo;
  const std::string loop = OwnLoop(dst, d, &undo);
  if (loop.empty()) GTEST_SKIP() << "losetup refused a loop device";
  words["{LOOP}"] = loop;
  const std::string pid = fstest::StartPythonHolder(d, "f = open('" + dst + "', 'r+b')");
  ASSERT_FALSE(pid.empty()) << "the holder did not start";
  ASSERT_EQ(fstest::Run("rm '" + dst + "'").exitCode, 0);
  const fstest::RunResult r = Said(fstest::Command("fsproc format {LOOP} --type fat16", words));
  fstest::StopHolder(pid);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find(loop + " is open for writing in python3 (process " + pid + ")"),
            std::string::npos)
      << r.out;
}

// A run in a user namespace of its own may not read where the descriptors
// of the processes outside it lead: a device another process has open for
// writing is then refused as one whose writers cannot be told, not written.
TEST(OpenWriter, UnreadableDescriptorsLeaveTheWritersUntold) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (fstest::Run("unshare -r true").exitCode != 0)
    GTEST_SKIP() << "unshare cannot make a user namespace here";
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  std::map<std::string, std::string> words = MakeRowFiles(d);
  const std::string dst = words.at("{DST}");
  ASSERT_EQ(fstest::Run("cp '" + dst + "' '" + dst + ".before'").exitCode, 0);
  fstest::Undo undo;
  const std::string loop = OwnLoop(dst, d, &undo);
  if (loop.empty()) GTEST_SKIP() << "losetup refused a loop device";
  words["{LOOP}"] = loop;
  const std::string pid = fstest::StartPythonHolder(d, "f = open('" + loop + "', 'r+b')");
  ASSERT_FALSE(pid.empty()) << "the holder did not start";
  for (const char* line : {"fsproc format {LOOP} --type fat16", "fsproc copy {SRC} {LOOP}",
                           "mediaimg fat --out {LOOP} {T}/t.txt"}) {
    SCOPED_TRACE(line);
    const fstest::RunResult r = Said("unshare -r " + fstest::Command(line, words));
    // (A FUSE volume mounted anywhere, another test's, has a server the run
    // cannot examine from there either: the device may be what it is served
    // from, refused as a usage error since whether it is open elsewhere
    // cannot be told.)
    if (r.exitCode == 2 &&
        r.out.find("whether it is open elsewhere cannot be told") != std::string::npos)
      continue;
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(
        r.out.find("whether another process has " + loop + " open for writing cannot be told"),
        std::string::npos)
        << r.out;
  }
  fstest::StopHolder(pid);
  EXPECT_EQ(fstest::Run("cmp -s '" + dst + ".before' '" + dst + "'").exitCode, 0);
}

}  // namespace
