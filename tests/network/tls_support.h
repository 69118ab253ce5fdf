// Support of the TLS tests: the test PKI (made once per test program by
// testing/tls/make_tls_pki.sh into a temporary directory), file reading,
// running the openssl tool, and an `openssl s_server` child on a loopback port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"
#include "support/source_paths.h"

extern char** environ;

namespace testing_tls {

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

// Runs `argv` and returns its standard output; throws when it cannot start
// or exits with a status other than 0.
inline std::string RunTool(const std::vector<std::string>& argv) {
  TestSupport::ProgramRun run = TestSupport::RunProgram(argv);
  if (run.status != 0) throw std::runtime_error(argv.at(0) + " failed");
  return std::move(run.out);
}

// The test PKI, made once per build tree (test programs run in parallel
// share it: the first one makes it under a file lock).
class Pki {
 public:
  static const Pki& Get() {
    static Pki pki;
    return pki;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

 private:
  Pki() : dir_(TestSupport::BinaryPath("tls_test_pki")) {
    // Bump the version when the script's set of files changes.
    const std::string stamp = dir_ + "/.complete-v1";
    if (access(stamp.c_str(), F_OK) == 0) return;
    std::filesystem::create_directories(dir_);
    int lock = open((dir_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock == -1 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("pki lock");
    if (access(stamp.c_str(), F_OK) != 0) {
      RunTool({"bash", TestSupport::SourcePath("testing/tls/make_tls_pki.sh"), dir_});
      std::ofstream(stamp).put('\n');
    }
    close(lock);
  }
  std::string dir_;
};

// `openssl s_server` on 127.0.0.1 with a port of its choosing. Its standard
// output and error are collected; it is killed when the object goes.
class SServer {
 public:
  // `args` follow "openssl s_server -accept 127.0.0.1:0". With `stdin_pipe`
  // the server's standard input is a pipe written through WriteInput.
  explicit SServer(const std::vector<std::string>& args, bool stdin_pipe = false) {
    // Line-buffered standard output, so that what the server prints about a
    // connection can be read while the connection lasts.
    std::vector<std::string> argv = {"stdbuf",   "-oL",     "openssl",
                                     "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (stdin_pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (stdin_pipe)
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> cargs;
    for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "stdbuf", &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (stdin_pipe) {
      close(in[0]);
      input_ = in[1];
    }
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("spawn openssl");
    }
    output_fd_ = out[0];
    reader_ = std::thread([this] { ReadOutput(); });
    std::string accept = WaitFor("ACCEPT 127.0.0.1:");
    size_t at = accept.find("ACCEPT 127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("s_server did not start: " + accept);
    port_ = static_cast<uint16_t>(std::stoi(accept.substr(at + 17)));
  }

  ~SServer() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    close(output_fd_);
  }

  uint16_t port() const { return port_; }

  std::string Output() {
    std::lock_guard<std::mutex> hold(mutex_);
    return output_;
  }

  // Waits up to 10 s until the output holds `text` (and a line end after
  // it); returns the whole output.
  std::string WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t at = output_.find(text);
        if (at != std::string::npos && output_.find('\n', at) != std::string::npos) return output_;
        if (ended_) return output_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Output();
  }

  // Writes to the server's standard input; false when it is gone.
  bool WriteInput(const void* data, size_t length) {
    auto* p = static_cast<const char*>(data);
    while (length > 0) {
      ssize_t n = write(input_, p, length);
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  void CloseInput() {
    if (input_ != -1) close(input_);
    input_ = -1;
  }

 private:
  void ReadOutput() {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(output_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(mutex_);
      output_.append(buffer, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    ended_ = true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int input_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  bool ended_ = false;
};

}  // namespace testing_tls
