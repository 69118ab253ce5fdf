// The guarded close: the action each QUANDOR_SAFE_CLOSE value chooses, seen
// from outside on a probe program, and the cases that must take no action.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/source_paths.h"

// Runs a separate probe program and judges it by its wait status, because the outcome under test
// can be death by a signal. RunProbe builds the environment and arguments, spawns the probe and
// waits for it; the tests then decode the status. The mode test repeats this for each ModeCase,
// while the last test only reads the probe's symbol table.
extern char** environ;

namespace {

// Runs the probe with QUANDOR_SAFE_CLOSE set to `mode` (nullptr: unset) and
// returns its wait status.
int RunProbe(const char* mode, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  // An inherited setting is dropped, so the nullptr case really is unset and no other case has the
  // variable twice. Comparing rfind from position 0 with 0 is a "starts with" test.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QUANDOR_SAFE_CLOSE=", 0) != 0) env.emplace_back(*e);
  if (mode != nullptr) env.push_back(std::string("QUANDOR_SAFE_CLOSE=") + mode);
  // The sanitizer must not turn an abort into its own exit code.
  env.push_back("ASAN_OPTIONS=handle_abort=0:detect_leaks=0");
  // These arrays only point into the strings of env, prog and copy, which must not change or go
  // away before the spawn. Both arrays need a closing null pointer.
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = TestSupport::BinaryPath(CLOSE_PROBE);
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The -1 reads as neither an exit nor a signal, so a failed spawn fails the callers' first
  // assertion.
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct ModeCase {
  const char* value;  // nullptr: unset
  int signal;         // 0: the close returns EBADF and the probe exits 0
};

class GuardedCloseMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(GuardedCloseMode, BadCloseTakesTheChosenAction) {
  const ModeCase& c = GetParam();
  for (const char* how : {"close", "plugin"}) {
    std::vector<std::string> args{how};
    if (std::string(how) == "plugin") args.push_back(TestSupport::BinaryPath(CLOSE_PLUGIN));
    int status = RunProbe(c.value, args);
    if (c.signal == 0) {
      ASSERT_TRUE(WIFEXITED(status)) << how;
      EXPECT_EQ(WEXITSTATUS(status), 0) << how;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << how << " status " << status;
      EXPECT_EQ(WTERMSIG(status), c.signal) << how;
    }
  }
}

// Unset and empty are different cases: nullptr expects SIGABRT, "" expects a normal exit.
INSTANTIATE_TEST_SUITE_P(Values, GuardedCloseMode,
                         ::testing::Values(ModeCase{nullptr, SIGABRT},
                                           ModeCase{"abort-please", SIGABRT},
                                           ModeCase{"nobreakpoint", SIGTRAP}, ModeCase{"off", 0},
                                           ModeCase{"", 0}));

TEST(GuardedClose, FailedFlushIsReturnedNotFatal) {
  int status = RunProbe(nullptr, {"fclose_full"});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GuardedClose, ChildThatSwitchedTheCheckOffClosesFreely) {
  int status = RunProbe(nullptr, {"child"});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GuardedClose, ProgramExportsCloseAndFclose) {
  std::string cmd = "nm -D --defined-only " + TestSupport::BinaryPath(CLOSE_PROBE);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 512> line;
  bool has_close = false, has_fclose = false;
  while (fgets(line.data(), line.size(), p)) {
    std::string s(line.data());
    // The leading blank and the newline make this a match of the whole name, so a line for fclose
    // does not count as close. If nm prints nothing, both flags stay false and the test fails.
    if (s.find(" T close\n") != std::string::npos) has_close = true;
    if (s.find(" T fclose\n") != std::string::npos) has_fclose = true;
  }
  pclose(p);
  EXPECT_TRUE(has_close);
  EXPECT_TRUE(has_fclose);
}

}  // namespace
