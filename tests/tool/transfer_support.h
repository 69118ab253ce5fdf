// Test support for transfers against the local gateway simulator: a sample
// backup made by the independent builders, the command line of a run, the
// connection set-up and both drivers with captured console streams and a
// sleeper that records its pauses, the check of a downloaded archive by the
// independent scripts, and a run of the built ov_tool program.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../gateway/sim_harness.h"
#include "common/storage_name.h"
#include "online_test_util.h"
#include "support/captured_console.h"
#include "support/recording_sleeper.h"
#include "support/source_paths.h"
#include "tool/command_line.h"
#include "tool/ov_mode.h"
#include "tool/product_modes.h"
#include "tool/storage_setup.h"
#include "tool/vsd_mode.h"

namespace transfer_test {

using namespace online_test;

// Small chunks, and downloads of more than 8 KiB read over several
// connections at once.
inline Tool::CopyGeometry SmallChunks() {
  Tool::CopyGeometry g;
  g.chunkSize = 4096;
  g.bufferCount = 4;
  g.multiStreamThreshold = 8192;
  return g;
}

using TestSupport::CapturedConsole;
using TestSupport::RecordingSleeper;

// The sha-512 of a file, by the system's tool.
inline std::string Sha512Of(const fs::path& path) {
  std::string said;
  RunCommand("sha512sum '" + path.string() + "' 2>/dev/null", &said);
  return said.substr(0, said.find(' '));
}

// The simulator's store as "suffix/name" -> bytes (its ".meta" files give
// name and suffix in hexadecimal; the bytes lie in the ".data" file of the
// same stem). The suffix is the box, or ".ovtmp" for staged members.
inline std::map<std::string, std::string> StoredFiles(const std::string& store) {
  auto unhex = [](const std::string& hex) {
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return text;
  };
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(store)) {
    const fs::path path = entry.path();
    if (path.extension() != ".meta") continue;
    std::istringstream meta(Slurp(path));
    std::string tag, value, name, suffix;
    while (meta >> tag) {
      if (tag == "name" && meta >> value) name = unhex(value);
      if (tag == "suffix" && meta >> value) suffix = unhex(value);
    }
    fs::path data = path;
    data.replace_extension(".data");
    files[suffix + "/" + name] = Slurp(data);
  }
  return files;
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Puts a file into the simulator's store directory as the simulator keeps
// it: "<stem>.data" with the bytes and "<stem>.meta" naming it, the stem
// being the first 16 bytes of the SHA-256 of name, NUL, suffix (both
// case-folded, as the simulator compares names) in hex.
inline void PlaceInStore(const fs::path& store, const std::string& suffix, const std::string& name,
                         const std::string& bytes) {
  std::string joined = Common::FoldStorageName(std::string_view(name));
  joined.push_back('\0');
  joined += Common::FoldStorageName(std::string_view(suffix));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  const std::string stem = Hex(std::string(reinterpret_cast<char*>(digest), 16));
  fs::create_directories(store);
  Spill(store / (stem + ".data"), bytes);
  Spill(store / (stem + ".meta"), "ov_gateway_sim-store 1\nname " + Hex(name) + "\nsuffix " +
                                      Hex(suffix) + "\nmtime 1700000000000000\n");
}

inline std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

// The exit code, both output streams and the trace log directory of one run
// of the built program.
struct ProgramRun {
  int code = -1;
  int signal = 0;
  bool signalSent = false;  // ToolRunOptions::signal was sent before the run ended
  std::string out;
  std::string err;
};

inline std::string ToolProgram() {
  return TestSupport::BinaryPath("ov_tool");
}

// How RunTool runs the program, beyond its arguments.
struct ToolRunOptions {
  // Set in the program's environment after the test CA (an empty value
  // unsets the variable).
  std::map<std::string, std::string> env;
  // The reader that goes: 1 standard output, 2 standard error, 0 none. Its
  // end of the pipe is closed once at least `closeAfter` bytes came through
  // it (0: before the program writes anything).
  int closeStream = 0;
  size_t closeAfter = 0;
  // Runs the program as the user nobody (the standard input is opened
  // before), so that a file without permissions is refused as for a user.
  bool asNobody = false;
  // A signal for the program (0: none), sent `signalAfterMs` after its
  // first code ran: once its signal mask shows SIGINT, SIGTERM and SIGHUP
  // blocked (what came before, the loader and a sanitizer's runtime, no
  // program can take a signal in). With `signalPending` it is sent before
  // the program starts instead, blocked, so it is pending as it starts.
  int signal = 0;
  int signalAfterMs = 0;
  bool signalPending = false;
  // Signals the program starts with ignored, as under nohup.
  std::vector<int> ignoredAtStart;
  // Standard descriptors the program starts without ("<&-", ">&-").
  std::vector<int> closedAtStart;
};

// The signals `pid`'s main thread blocks (its /proc status line SigBlk, bit
// n - 1 for signal n); nullopt when the process is gone.
inline std::optional<uint64_t> BlockedSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return std::nullopt;
}

inline uint64_t SignalBit(int signal_number) {
  return uint64_t{1} << (signal_number - 1);
}

// Runs ov_tool with `args` (without the program name), the PEM file `pem`
// on standard input and the test CA trusted. `on_output`, when given, is
// called with the standard output and error seen so far each time more
// arrives, and with the child's process id; it may signal the child.
inline ProgramRun RunTool(
    const std::vector<std::string>& args, const std::string& pem,
    const std::function<void(const std::string&, const std::string&, pid_t)>& on_output = {},
    const ToolRunOptions& options = {}) {
  ProgramRun run;
  int out[2], err[2], exec_seen[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(exec_seen, O_CLOEXEC) != 0)
    return run;
  const std::string program = ToolProgram();
  const std::string ca = SimTest::Pki() + "/ca.pem";
  const pid_t pid = fork();
  if (pid == 0) {
    // The program starts as from a shell: the signals this process handles
    // or blocks (a test may have installed the tool's own) at their
    // defaults, unblocked.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal_number, SIG_DFL);
    for (int signal_number : options.ignoredAtStart) ::signal(signal_number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.signal != 0 && options.signalPending) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, options.signal);
      sigprocmask(SIG_BLOCK, &one, nullptr);
      kill(getpid(), options.signal);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    int in = open(pem.c_str(), O_RDONLY);
    if (in < 0) in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    setenv("QUANDOR_TLS_CA_FILE", ca.c_str(), 1);
    for (const auto& [name, value] : options.env) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    for (int fd : options.closedAtStart) close(fd);
    if (options.asNobody && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                             setresuid(65534, 65534, 65534) != 0))
      _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(exec_seen[1]);
  // The signal's moment: after the exec (the pipe's end closes with it),
  // once the program's first code blocked the cancel signals.
  std::optional<std::chrono::steady_clock::time_point> signal_at;
  if (options.signal != 0 && !options.signalPending) {
    char byte;
    while (read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const uint64_t cancel = SignalBit(SIGINT) | SignalBit(SIGTERM) | SignalBit(SIGHUP);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::optional<uint64_t> blocked = BlockedSignals(pid);
      if (!blocked || (*blocked & cancel) == cancel) break;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the program never blocked the cancel signals";
        break;
      }
      usleep(100);
    }
    signal_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.signalAfterMs);
  }
  close(exec_seen[0]);
  run.signalSent = options.signal != 0 && options.signalPending;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  // The reader that goes: its end is closed, and the stream is no longer
  // read.
  const auto go = [&](int i) {
    close(fds[i].fd);
    fds[i].fd = -1;
    --open_streams;
  };
  if (options.closeStream != 0 && options.closeAfter == 0) go(options.closeStream - 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (open_streams > 0 && std::chrono::steady_clock::now() < give_up) {
    int wait_ms = 1000;
    if (signal_at) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *signal_at) {
        kill(pid, options.signal);
        run.signalSent = true;
        signal_at.reset();
      } else {
        wait_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(*signal_at - now).count());
      }
    }
    if (poll(fds, 2, std::min(wait_ms, 1000)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& seen = i == 0 ? run.out : run.err;
      seen.append(buffer, static_cast<size_t>(n));
      if (on_output) on_output(run.out, run.err, pid);
      if (options.closeStream == i + 1 && seen.size() >= options.closeAfter) go(i);
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (open_streams > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

// The whole program's work for `words` (the program name first) in this
// process: the product's modes and entry, the exit code and messages, the
// user's test certificate on standard input, and every pause going to
// `sleeper` instead of being waited out.
inline ProgramRun RunProgramHere(std::vector<std::string> words, Tool::Sleeper& sleeper) {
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
  ProgramRun run;
  run.code = Tool::RunMain(static_cast<int>(words.size()), argv.data(), modes, console.console);
  run.out = console.Out();
  run.err = console.Err();
  return run;
}

// The local archive `name` in `dir`, joined and taken apart by the
// independent scripts into out/image and out/journal (out is made anew).
// False, with a failure of the test, when they refuse it.
inline bool UnpackArchive(const fs::path& dir, const std::string& name, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::string said;
  const int joined = RunCommand(
      "python3 " + TestSupport::SourcePath("testing/archive/volume_fixtures.py") + " check " +
          dir.string() + " " + name + " " + (out / "c.bin").string() + " 2>&1",
      &said);
  EXPECT_EQ(joined, 0) << said;
  if (joined != 0) return false;
  RunCommand(PackedStreamScript() + " parse " + (out / "c.bin").string() + " " + out.string(),
             &said);
  EXPECT_EQ(said.substr(0, 3), "ok ") << said;
  return said.substr(0, 3) == "ok ";
}

// The names in a local directory.
inline std::set<std::string> LocalNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A sample disk backup BackupD.ybk (200 000 image bytes in three volumes,
// 3000 journal bytes) made by the independent builder, an empty download
// directory, and the drivers run in this process with a recording sleeper.
class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimTest::Pki().empty());
    setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
    source_ = tmp_.path() / "source";
    local_ = tmp_.path() / "local";
    fs::create_directories(local_);
    MakeSample(source_, "BackupD.ybk", 200000);
    image_ = Slurp(tmp_.path() / "parts" / "image");
    journal_ = Slurp(tmp_.path() / "parts" / "journal");
    timings_.sleeper = &sleeper_;
  }

  // A sample archive `name` in `dir` with an image of `image_bytes`; its
  // parts are left in tmp/parts.
  void MakeSample(const fs::path& dir, const std::string& name, int image_bytes,
                  const std::string& seed_args = "") {
    fs::create_directories(dir);
    const fs::path parts = tmp_.path() / "parts";
    std::string said;
    ASSERT_EQ(
        RunCommand("python3 " + TestSupport::SourcePath("testing/online/sample_backup.py") + " " +
                       parts.string() + " " + dir.string() + " " + name + " " +
                       std::to_string(image_bytes) + " 3000 70000 70000 " + seed_args + " 2>&1",
                   &said),
        0)
        << said;
  }

  // The command line of a run against `port` (with the program name);
  // position 13 is `path`.
  std::vector<std::string> Words(const char* mode, uint16_t port, const fs::path& path,
                                 const std::string& server = "127.0.0.1",
                                 const std::string& box = "MyBox") {
    return {"ov_tool", mode,         "--server",  server, "--port", std::to_string(port),
            "--brand", "0",          "--account", "acct", "--box",  box,
            "--vault", path.string()};
  }
  static std::vector<char*> Argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
  }
  std::pair<std::unique_ptr<rio_dir>, WString> Connect(std::vector<char*>& argv,
                                                       const Tool::Console& console = {}) {
    std::ifstream pem(SimTest::Pki() + "/user.bundle.pem", std::ios::binary);
    return Tool::ConnectToStorage(argv.data(), pem, timings_, console);
  }

  int64_t UploadWords(std::vector<std::string> words, CapturedConsole& console) {
    std::vector<char*> argv = Argv(words);
    auto [root, box] = Connect(argv, console.console);
    return Tool::RunOvMode(argv.data(), *root, box, timings_, console.console, SmallChunks());
  }
  int64_t Upload(uint16_t port, CapturedConsole& console) {
    return UploadWords(Words("--ov", port, source_), console);
  }

  int64_t DownloadWords(std::vector<std::string> words, CapturedConsole& console) {
    std::vector<char*> argv = Argv(words);
    auto [root, box_path] = Connect(argv, console.console);
    std::unique_ptr<i_dir> box(root->OpenDir(box_path.c_str()));
    Common::Error e = root->TakeError();
    if (e) throw e;
    EXPECT_NE(box, nullptr);
    if (box == nullptr) return -1;
    return Tool::RunVsdMode(static_cast<int>(words.size()), argv.data(), std::move(box),
                            console.console, SmallChunks());
  }
  int64_t Download(uint16_t port, CapturedConsole& console) {
    return DownloadWords(Words("--vsd", port, local_), console);
  }

  // A store directory (tmp/store) that holds the sample backup in MyBox,
  // uploaded once without faults, for simulators started on it later.
  std::string UploadedStore() {
    const fs::path kept = tmp_.path() / "store";
    SimTest::Sim sim({});
    EXPECT_NE(sim.port(), 0);
    CapturedConsole up;
    Upload(sim.port(), up);
    sim.Stop();
    fs::copy(sim.store(), kept, fs::copy_options::recursive);
    return kept.string();
  }

  // The local archive's image and journal, by the independent scripts,
  // compared by their sha-512 with the originals.
  void ExpectDownloadedArchive(const std::string& name = "BackupD.ybk") {
    const fs::path out = UnpackDownloadedArchive(name);
    Spill(out / "want_image", image_);
    Spill(out / "want_journal", journal_);
    EXPECT_EQ(Sha512Of(out / "image"), Sha512Of(out / "want_image"));
    EXPECT_EQ(Sha512Of(out / "journal"), Sha512Of(out / "want_journal"));
  }

  // The local archive `name` taken apart by the independent scripts into
  // tmp/check/image and tmp/check/journal; returns tmp/check.
  fs::path UnpackDownloadedArchive(const std::string& name = "BackupD.ybk") {
    const fs::path out = tmp_.path() / "check";
    UnpackArchive(local_, name, out);
    return out;
  }

  TempDir tmp_;
  fs::path source_, local_;
  std::string image_, journal_;
  RecordingSleeper sleeper_;
  Tool::Timings timings_;
};

}  // namespace transfer_test
