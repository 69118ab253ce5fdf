// The command runner: exit codes, output capture, pipes in both directions,
// what the child inherits (descriptors, environment, working directory) and
// the error-report file, for shell lines and argument vectors.
#include "linux/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "linux/command_runner.h"
#include "linux_test_support.h"

namespace {

using linux_test::ParseProbe;
using linux_test::ProbeReport;
using linux_test::ReadFd;
using linux_test::ReadStream;
using linux_test::ScopedEnv;
using linux_test::TempDir;

// Runs the probe through a command pipe and parses its report.
ProbeReport ProbeThroughPipe(const std::string& extra_args = "") {
  std::string command = std::string("exec ") + FD_PROBE + " " + extra_args;
  FILE* stream = LinuxEx::OpenCommandPipe(command.c_str());
  EXPECT_NE(stream, nullptr);
  if (stream == nullptr) return {};
  std::string text = ReadStream(stream);
  EXPECT_EQ(LinuxEx::CloseCommandPipe(stream), 0);
  return ParseProbe(text);
}

struct ExitCase {
  const char* command;
  int expected;
};

TEST(RunShellCommand, GivesTheChildsExitCode) {
  const ExitCase cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -9 $$", -1},                  // ended by a signal
      {"exec /nonexistent/program", 127},  // bash's own "not found"
  };
  for (const ExitCase& c : cases)
    EXPECT_EQ(LinuxEx::RunShellCommand(c.command, true, nullptr), c.expected) << c.command;
}

TEST(RunCommand, RunsAnArgumentVectorWithoutAShell) {
  // The arguments reach the program as they are: no word splitting, no
  // expansion, no command substitution.
  TempDir dir;
  const LinuxEx::ToolTable tools;
  Common::Error error;
  const std::string target = dir / "a b;$(touch pwned)";
  EXPECT_EQ(LinuxEx::RunCommand(tools, {"touch", target}, true, error), 0);
  EXPECT_TRUE(error.Empty());
  struct stat st;
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_NE(stat("pwned", &st), 0);
  EXPECT_EQ(LinuxEx::RunCommand(tools, {"false"}, true, error), 1);
  EXPECT_EQ(LinuxEx::RunCommand(tools, {"/nonexistent/program"}, true, error), 127);
}

// A program that leaves a mark when it runs, in a directory of its own.
struct MarkingProgram {
  explicit MarkingProgram(const std::string& name)
      : name(name), path(dir / name), mark(dir / (name + ".ran")) {
    linux_test::WriteFile(path, "#!/bin/sh\ntouch '" + mark + "'\n", 0755);
  }
  bool Ran() const {
    struct stat st;
    return stat(mark.c_str(), &st) == 0;
  }
  TempDir dir;
  std::string name, path, mark;
};

// With PATH=.:/usr/bin, a bare name that only the current directory holds is
// not run by any argument-vector form: programs are run by absolute path.
TEST(RunCommand, RunsNothingThatIsNotFoundByAbsolutePath) {
  MarkingProgram here("ovq_here_" + std::to_string(getpid()));
  char* old_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(here.dir.path().c_str()), 0);
  ScopedEnv path("PATH", ".:/usr/bin");
  const LinuxEx::ToolTable tools;
  const std::vector<std::vector<std::string>> refused = {
      {here.name}, {"./" + here.name}, {"sub/" + here.name}, {""}};
  for (const auto& argv : refused) {
    SCOPED_TRACE(argv[0]);
    Common::Error error;
    EXPECT_EQ(LinuxEx::RunCommand(tools, argv, true, error), -1);
    EXPECT_EQ(error.Code(), 0x40011u);
    EXPECT_EQ(error.Cause().Code(), 0xFFF1u);
    EXPECT_EQ(LinuxEx::OpenCommandPipe(tools, argv, error), nullptr);
    EXPECT_EQ(error.Code(), 0x40011u);
    auto child = LinuxEx::ChildProcess::Create();
    child->arguments = argv;
    EXPECT_EQ(child->Start(), -1);
  }
  ASSERT_EQ(chdir(old_cwd), 0);
  free(old_cwd);
  EXPECT_FALSE(here.Ran());
}

TEST(RunCommand, TheToolTableComesBeforeTheProgramLookup) {
  MarkingProgram stand_in("ovq_stand_in");
  const LinuxEx::ToolTable tools({{"true", stand_in.path}, {"relative", "bin/true"}});
  Common::Error error;
  EXPECT_EQ(LinuxEx::RunCommand(tools, {"true"}, true, error), 0);
  EXPECT_TRUE(stand_in.Ran());
  // An entry that is no absolute path is refused like a missing program.
  EXPECT_EQ(LinuxEx::RunCommand(tools, {"relative"}, true, error), -1);
  EXPECT_EQ(error.Code(), 0x40011u);
  // Names the table does not hold are looked up as usual.
  FILE* stream = LinuxEx::OpenCommandPipe(tools, {"echo", "found"}, error);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "found\n");
  EXPECT_EQ(LinuxEx::CloseCommandPipe(stream), 0);
}

TEST(CommandPipe, CapturesTheWholeOutputAndTheExitCode) {
  FILE* stream =
      LinuxEx::OpenCommandPipe("printf 'one\\ntwo\\n'; head -c 300000 /dev/zero; exit 4");
  ASSERT_NE(stream, nullptr);
  std::string out = ReadStream(stream);
  EXPECT_EQ(LinuxEx::CloseCommandPipe(stream), 4);
  ASSERT_EQ(out.size(), 8u + 300000u);
  EXPECT_EQ(out.substr(0, 8), "one\ntwo\n");

  Common::Error error;
  FILE* direct =
      LinuxEx::OpenCommandPipe(LinuxEx::ToolTable(), {"printf", "%s|", "a b", "$HOME"}, error);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(ReadStream(direct), "a b|$HOME|");
  EXPECT_EQ(LinuxEx::CloseCommandPipe(direct), 0);
}

TEST(CommandPipe, AStreamItDidNotOpenIsLeftAlone) {
  FILE* other = fopen("/dev/null", "r");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(LinuxEx::CloseCommandPipe(other), -1);
  EXPECT_EQ(fclose(other), 0);  // still open
}

TEST(ChildDescriptors, OnlyTheMappedPipeAndDevNullReachTheChild) {
  // Descriptors the owner holds without close-on-exec must not leak.
  int plain = open("/dev/zero", O_RDONLY);
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);
  ProbeReport report = ProbeThroughPipe();
  close(plain);
  close(leaky[0]);
  close(leaky[1]);

  ASSERT_EQ(report.fds.size(), 3u) << "fds seen: " << report.fds.size();
  EXPECT_EQ(report.fds[0], "/dev/null");
  EXPECT_EQ(report.fds[2], "/dev/null");
  EXPECT_EQ(report.fds[1].rfind("pipe:", 0), 0u) << report.fds[1];
}

TEST(ChildDescriptors, KeptStandardDescriptorsAndMappedNumbersAboveTwo) {
  auto child = LinuxEx::ChildProcess::Create();
  child->arguments = {FD_PROBE};
  child->keep_standard_descriptors = true;
  int out = 0;
  int extra = 0;
  child->AddPipe(1, &out, true);
  child->AddPipe(5, &extra, false);
  child->AddPipe(5, &extra, true);  // a number is mapped once
  ASSERT_GT(child->Start(), 0);
  ASSERT_GE(out, 0);
  ASSERT_GE(extra, 0);
  close(extra);
  ProbeReport report = ParseProbe(ReadFd(out));
  close(out);
  // 0 and 2 are the test's own (when it has them); 5 is the pipe the child reads.
  size_t expected = 2;
  for (int fd : {0, 2}) {
    const bool open_here = fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(report.fds.count(fd) != 0, open_here) << fd;
    expected += open_here ? 1 : 0;
  }
  ASSERT_TRUE(report.fds.count(5));
  EXPECT_EQ(report.fds[5].rfind("pipe:", 0), 0u);
  EXPECT_EQ(report.fds.size(), expected);
}

TEST(ChildProcess, PipesInBothDirectionsAndAWorkingDirectory) {
  TempDir dir;
  auto child = LinuxEx::ChildProcess::Create();
  child->command_line = "pwd; tr a-z A-Z";
  child->working_directory = dir.path();
  int in = 0, out = 0;
  child->AddPipe(0, &in, false);
  child->AddPipe(1, &out, true);
  const int pid = child->Start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(child->Start(), pid);  // started once
  ASSERT_EQ(write(in, "hello\n", 6), 6);
  close(in);
  EXPECT_EQ(ReadFd(out), dir.path() + "\nHELLO\n");
  close(out);
  child.reset();  // waits
}

TEST(ChildProcess, RefusesToStartWithBothOrNeitherProgramForm) {
  auto neither = LinuxEx::ChildProcess::Create();
  EXPECT_EQ(neither->Start(), -1);
  auto both = LinuxEx::ChildProcess::Create();
  both->command_line = "true";
  both->arguments = {"true"};
  int out = 7;
  both->AddPipe(1, &out, true);
  EXPECT_EQ(both->Start(), -1);
  EXPECT_EQ(out, -1);
}

TEST(ChildProcess, AMissingWorkingDirectoryEndsTheChildWith127) {
  auto child = LinuxEx::ChildProcess::Create();
  child->command_line = "exit 0";
  child->working_directory = "/nonexistent/dir";
  child->wait_on_destruction = false;
  const int pid = child->Start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(LinuxEx::WaitChild(pid), 127);
}

// The child unblocks every signal the owner's thread had blocked, while the
// owner's own mask comes back unchanged from the start.
TEST(ChildSignals, TheChildStartsWithNothingBlockedAndTheOwnersMaskIsKept) {
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  const int status = LinuxEx::RunShellCommand("kill -USR1 $$; exit 0", true, nullptr);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(status, -1);  // ended by the signal
  EXPECT_TRUE(sigismember(&after, SIGUSR1));
  EXPECT_FALSE(sigismember(&after, SIGUSR2));
}

TEST(SpawnShellCommand, BothPipesOnOneNumberStartNothing) {
  int in = 1, out = 1;
  EXPECT_EQ(LinuxEx::SpawnShellCommand("true", true, &in, &out, nullptr), -1);
}

TEST(ChildEnvironment, LoaderVariablesAndTheReportVariableAreRemovedAndEditsApplied) {
  ScopedEnv library("LD_LIBRARY_PATH", "/nonexistent/lib");
  ScopedEnv preload("LD_PRELOAD", "");
  ScopedEnv report("QUANDOR_ERROR_REPORT_FILE", "/tmp/should-not-pass");
  ScopedEnv removed("OVQ_REMOVED", "x");
  ScopedEnv kept("OVQ_KEPT", "kept value");
  const char* edits[] = {"OVQ_EMPTY=", "OVQ_REMOVED", "", "OVQ_SET=a=b", nullptr};
  int out = 1;
  std::string command = std::string("exec ") + FD_PROBE +
                        " LD_LIBRARY_PATH LD_PRELOAD QUANDOR_ERROR_REPORT_FILE OVQ_EMPTY "
                        "OVQ_REMOVED OVQ_SET OVQ_KEPT";
  const int pid = LinuxEx::SpawnShellCommand(command.c_str(), true, nullptr, &out, edits);
  ASSERT_GT(pid, 0);
  ProbeReport r = ParseProbe(ReadFd(out));
  close(out);
  EXPECT_EQ(LinuxEx::WaitChild(pid), 0);
  EXPECT_EQ(r.env["LD_LIBRARY_PATH"], std::nullopt);
  EXPECT_EQ(r.env["LD_PRELOAD"], std::nullopt);
  EXPECT_EQ(r.env["QUANDOR_ERROR_REPORT_FILE"], std::nullopt);
  EXPECT_EQ(r.env["OVQ_EMPTY"], std::optional<std::string>(""));
  EXPECT_EQ(r.env["OVQ_REMOVED"], std::nullopt);
  EXPECT_EQ(r.env["OVQ_SET"], std::optional<std::string>("a=b"));
  EXPECT_EQ(r.env["OVQ_KEPT"], std::optional<std::string>("kept value"));
}

TEST(ChildEnvironment, TheErrorReportFileIsNamedToTheChildAndRemovedAfterwards) {
  std::string path;
  {
    auto child = LinuxEx::ChildProcess::Create();
    child->arguments = {FD_PROBE, "QUANDOR_ERROR_REPORT_FILE"};
    child->make_error_report_file = true;
    child->environment_edits = {"QUANDOR_ERROR_REPORT_FILE=/tmp/other"};  // overridden
    int out = 0;
    child->AddPipe(1, &out, true);
    ASSERT_GT(child->Start(), 0);
    ProbeReport r = ParseProbe(ReadFd(out));
    close(out);
    path = child->ErrorReportPath();
    EXPECT_EQ(path.rfind("/tmp/.quandor_report.", 0), 0u) << path;
    EXPECT_EQ(r.env["QUANDOR_ERROR_REPORT_FILE"], std::optional<std::string>(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is the child's to write, not an inherited descriptor.
    EXPECT_EQ(r.fds.size(), 3u);
  }
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(MakeTempFile, MakesAPrivateFileAndRefusesOverlongTemplates) {
  TempDir dir;
  std::string path = dir / "t.XXXXXX";
  const std::string original = path;
  int fd = LinuxEx::MakeTempFile(path);
  ASSERT_GE(fd, 0);
  EXPECT_NE(path, original);
  EXPECT_EQ(path.size(), original.size());
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);

  std::string longest =
      dir.path() + "/" + std::string(4095 - dir.path().size() - 1 - 6, 'a') + "XXXXXX";
  ASSERT_EQ(longest.size(), 4095u);
  std::string too_long = longest + "X";
  const std::string kept = too_long;
  EXPECT_EQ(LinuxEx::MakeTempFile(too_long), -1);
  EXPECT_EQ(too_long, kept);
}

TEST(WaitChild, RefusesIdsThatAreNoChild) {
  EXPECT_EQ(LinuxEx::WaitChild(-1), -1);
  EXPECT_EQ(LinuxEx::WaitChild(0), -1);
  EXPECT_EQ(LinuxEx::WaitChild(getpid()), -1);
}

TEST(QuoteShellArgument, OutsideTextStaysOneWordThroughTheShell) {
  const std::string texts[] = {
      "plain",
      "",
      "two words",
      "it's",
      "'; touch pwned; echo '",
      "$(touch pwned) `touch pwned` $HOME \\ \" * ? ~",
      "line\nbreak",
  };
  for (const std::string& text : texts) {
    std::string command = "printf '%s|' " + LinuxEx::QuoteShellArgument(text);
    FILE* stream = LinuxEx::OpenCommandPipe(command.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadStream(stream), text + "|") << text;
    EXPECT_EQ(LinuxEx::CloseCommandPipe(stream), 0);
  }
  struct stat st;
  EXPECT_NE(stat("pwned", &st), 0);
}

TEST(CommandPipe, ConcurrentPipesDoNotInheritEachOthersEnds) {
  // While one child is blocked reading its standard input, children started
  // by other threads must not hold that pipe's write end, or the first would
  // never see the end of its input.
  int in = 0, out = 1;
  const int pid = LinuxEx::SpawnShellCommand("cat", true, &in, &out, nullptr);
  ASSERT_GT(pid, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      FILE* s = LinuxEx::OpenCommandPipe("sleep 0.2; echo done");
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(ReadStream(s), "done\n");
      EXPECT_EQ(LinuxEx::CloseCommandPipe(s), 0);
    });
  ASSERT_EQ(write(in, "x", 1), 1);
  close(in);
  EXPECT_EQ(ReadFd(out), "x");
  close(out);
  EXPECT_EQ(LinuxEx::WaitChild(pid), 0);
  for (auto& t : threads) t.join();
}

}  // namespace
