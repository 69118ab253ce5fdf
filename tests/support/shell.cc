// Running tools from tests.
#include "support/shell.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

extern char** environ;

namespace TestSupport {

namespace {

int ExitStatus(int result) {
  return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
}

}  // namespace

std::string Shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return output;
  }
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int result = pclose(pipe);
  if (status != nullptr) *status = ExitStatus(result);
  return output;
}

namespace {

// Starts `argv` with its standard output on a pipe and hands each piece it
// writes to `sink`; its exit status, -1 when it did not start or exit.
int RunInto(const std::vector<std::string>& argv,
            const std::function<void(const char*, size_t)>& sink) {
  if (argv.empty()) return -1;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn rather than fork: a test program under the sanitizers maps
  // a large shadow, and copying its page tables for each tool run cost more
  // than the tool itself.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return -1;
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) sink(buffer, static_cast<size_t>(n));
  close(out[0]);
  int result = 0;
  return waitpid(pid, &result, 0) == pid ? ExitStatus(result) : -1;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv) {
  ProgramRun run;
  run.status = RunInto(argv, [&](const char* data, size_t n) { run.out.append(data, n); });
  return run;
}

ProgramRun Md5OfOutput(const std::vector<std::string>& argv) {
  ProgramRun run;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) return run;
  run.status =
      RunInto(argv, [&](const char* data, size_t n) { EVP_DigestUpdate(md5.get(), data, n); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md5.get(), digest, &length) != 1) return run;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    run.out += hex;
  }
  run.out += "  -\n";
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace TestSupport
