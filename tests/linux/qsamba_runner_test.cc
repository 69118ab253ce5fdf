// Running the SMB helper: which path is chosen and kept, the lines handed on
// and the statuses seen (through the stand-in helper), what the helper
// inherits, and the errors made from the statuses.
#include "linux/qsamba_runner.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "linux/qsamba_error.h"
#include "qsamba_fixture.h"

namespace {

using linux_test::FakeNetwork;
using linux_test::kFakeQsamba;
using linux_test::ParseProbe;
using linux_test::TempDir;
using linux_test::WriteFile;

void CollectLine(const std::string& line, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Appends to `lines` without clearing it, so output of successive runs piles up. A test that wants
// one run's lines alone has to clear the vector first.
int RunCollecting(LinuxEx::QsambaProgram& program, const std::vector<std::string>& words,
                  std::vector<std::string>& lines) {
  return program.Run(words, &CollectLine, &lines);
}

// Prints the path the script was started by, so an output line tells which list entry was run.
const char* const kScript = "#!/bin/sh\necho \"$0\"\n";

TEST(FindQsamba, NoExecutableEntryRunsTheFirstAndNeverLooksAgain) {
  TempDir dir;
  LinuxEx::QsambaProgram program({dir / "first", dir / "second"});
  std::vector<std::string> lines;
  // Neither file exists yet. The run still goes ahead with the first entry and ends in 127, the
  // status shells use for a command not found, while an empty list gives -1.
  EXPECT_EQ(RunCollecting(program, {"masters"}, lines), 127);
  EXPECT_TRUE(lines.empty());
  // Installed later in the same process: the choice stands.
  WriteFile(dir / "second", kScript, 0755);
  EXPECT_EQ(RunCollecting(program, {"masters"}, lines), 127);
}

TEST(FindQsamba, TheFirstExecutableEntryIsChosenAndKept) {
  TempDir dir;
  WriteFile(dir / "second", kScript, 0755);
  LinuxEx::QsambaProgram program({dir / "first", dir / "second"});
  std::vector<std::string> lines;
  EXPECT_EQ(RunCollecting(program, {"masters"}, lines), 0);
  // The entry that comes first in the list becomes executable after the choice was made. The
  // second run must still use the second entry, hence the same path twice in `lines`.
  WriteFile(dir / "first", kScript, 0755);
  EXPECT_EQ(RunCollecting(program, {"masters"}, lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{dir / "second", dir / "second"}));
}

TEST(FindQsamba, AnEmptyListRunsNothing) {
  LinuxEx::QsambaProgram program({});
  EXPECT_EQ(program.FindQsamba(), nullptr);
  EXPECT_EQ(program.Run({"masters"}, nullptr, nullptr), -1);
}

TEST(RunQsamba, HandsOnEveryCompleteLineInOrderAndGivesTheStatus) {
  // The six characters of " a b c" follow the field, so the whole line is exactly 10000 long. A
  // reader with a smaller buffer has to join several pieces to hand it on as one line.
  const std::string long_field(10000 - 6, 'n');
  FakeNetwork net(R"({"rules": [
      {"argv": ["masters"], "out": "10.0.0.5 FILESRV WORKGROUP M\n)" +
                  long_field + R"( a b c\n\nlast without newline", "status": 0},
      {"argv": ["status", "DOWN"], "status": 6},
      {"argv": ["status", "KILLED"], "out": "partial line\n", "signal": 9},
      {"argv": ["status", "WORDS", "*", "*"], "out": "got credentials\n", "status": 0}]})");
  std::vector<std::string> lines;
  EXPECT_EQ(RunCollecting(net.program(), {"masters"}, lines), 0);
  // The two newlines in a row make an empty third line. The text after the last newline is not a
  // complete line and is dropped.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "10.0.0.5 FILESRV WORKGROUP M");
  EXPECT_EQ(lines[1].size(), 10000u);
  EXPECT_EQ(lines[2], "");

  lines.clear();
  EXPECT_EQ(RunCollecting(net.program(), {"status", "DOWN"}, lines), 6);
  // Death by a signal gives -1, there being no exit status, but the line written before it has
  // already been handed on.
  EXPECT_EQ(RunCollecting(net.program(), {"status", "KILLED"}, lines), -1);
  EXPECT_EQ(lines, std::vector<std::string>{"partial line"});
  // Without a handler the run returns at once; the status comes from the wait.
  EXPECT_EQ(net.program().Run({"status", "DOWN"}, nullptr, nullptr), 6);

  // The words reach the helper as they are, one argument each.
  net.ClearRuns();
  lines.clear();
  // The backslash, the blanks, the semicolon and $(x) would be changed or split by a shell, so
  // finding them intact shows that the words go straight into the argument list.
  EXPECT_EQ(RunCollecting(net.program(), {"status", "WORDS", "DOM\\user name", "p w;$(x)"}, lines),
            0);
  ASSERT_EQ(net.Runs().size(), 1u);
  EXPECT_EQ(net.Runs()[0],
            (std::vector<std::string>{"status", "WORDS", "DOM\\user name", "p w;$(x)"}));
}

TEST(RunQsamba, TheHelperGetsDevNullAroundItsOutputPipeAndNothingElse) {
  // Without O_CLOEXEC this descriptor would survive into the helper as a fourth one. The count of
  // three below fails if the runner lets it through.
  int plain = open("/dev/zero", O_RDONLY);  // not close-on-exec
  LinuxEx::QsambaProgram program({FD_PROBE});
  std::vector<std::string> lines;
  EXPECT_EQ(RunCollecting(program, {"OVQ_PROBE_VAR"}, lines), 0);
  close(plain);
  std::string text;
  // The callback gets lines without their newline, so it is put back before the text is parsed.
  for (const std::string& l : lines) text += l + "\n";
  linux_test::ProbeReport report = ParseProbe(text);
  ASSERT_EQ(report.fds.size(), 3u);
  EXPECT_EQ(report.fds[0], "/dev/null");
  // Compares the prefix alone, because the rest of a pipe's name differs from run to run.
  EXPECT_EQ(report.fds[1].rfind("pipe:", 0), 0u);
  EXPECT_EQ(report.fds[2], "/dev/null");

  // A given environment replaces the program's own.
  const char* record[] = {nullptr, "OVQ_PROBE_VAR", nullptr};
  char var[] = "OVQ_PROBE_VAR=given";
  char* env[] = {var, nullptr};
  lines.clear();
  // Starting and waiting are separate here: this call gives the process id, and the status comes
  // from WaitQsamba. The empty first slot of `record` is filled with the chosen path, as checked
  // at the end.
  const int pid = program.RunQsamba(record, &CollectLine, &lines, env);
  EXPECT_EQ(LinuxEx::WaitQsamba(pid), 0);
  EXPECT_EQ(ParseProbe(lines.back() + "\n").env["OVQ_PROBE_VAR"],
            std::optional<std::string>("given"));
  EXPECT_STREQ(record[0], FD_PROBE);
}

TEST(WaitQsamba, RefusesIdsThatAreNoChild) {
  // waitpid would read -1 as "any child", so an id that stands for no process must not be passed
  // off as a finished helper.
  EXPECT_EQ(LinuxEx::WaitQsamba(-1), -1);
  EXPECT_EQ(LinuxEx::WaitQsamba(getpid()), -1);
}

// The codes of an error chain, outermost first.
std::vector<Common::ErrorCode> Chain(const Common::Error& error) {
  std::vector<Common::ErrorCode> codes;
  // Follows the causes until an empty error ends the chain; status 6, for example, yields three
  // codes.
  for (Common::Error e = error; !e.Empty(); e = e.Cause()) codes.push_back(e.Code());
  return codes;
}

// The outermost code, the text and the parameters are the same for all the statuses listed; what
// differs is the causes beneath. Statuses 1, 127 and -1 share one chain, so a helper that could
// not be run reads like a general failure.
TEST(GetQsambaError, EachStatusGivesItsChain) {
  struct Case {
    int status;
    std::vector<Common::ErrorCode> chain;
  };
  const Case cases[] = {
      {5, {0x590051, 0x40014}},
      {6, {0x590051, 0x40015, 0xFFF1}},
      {12, {0x590051, 0x40015, 0x59002F}},
      {1, {0x590051, 0x40011}},
      {127, {0x590051, 0x40011}},
      {-1, {0x590051, 0x40011}},
  };
  for (const Case& c : cases) {
    Common::Error error = LinuxEx::GetQsambaError(c.status, u"FILESRV");
    EXPECT_EQ(Chain(error), c.chain) << c.status;
    ASSERT_NE(error.Record(), nullptr);
    EXPECT_EQ(std::u16string(error.Record()->WideParam("hostName")), u"FILESRV");
    EXPECT_STREQ(error.Record()->ParamNames(), "hostName,$module");
    EXPECT_EQ(error.Text(), u"Failed to resolve the host name due to a network error.");
  }
  Common::Error down = LinuxEx::GetQsambaError(6, u"FILESRV");
  // Two steps down is the innermost cause of the three-code chain, and its record keeps the errno
  // value in `size`.
  EXPECT_EQ(down.Cause().Cause().Record()->size, static_cast<uint32_t>(EHOSTDOWN));
}

TEST(QsambaStatusError, CarriesTheStatusEvenWhenNegative) {
  Common::Error error = LinuxEx::MakeQsambaStatusError(-1, OV_PLACE("EnumerateShares"));
  EXPECT_EQ(error.Code(), 0x590052u);
  // The cast turns the stored number back into a signed status, so -1 is compared as -1 and not as
  // a large positive value.
  EXPECT_EQ(static_cast<int>(error.Record()->NumberParam("Status")), -1);
  EXPECT_STREQ(error.Record()->ParamNames(), "Status,$module");
  EXPECT_EQ(error.Text(), u"The qsamba command execution has failed.");
}

}  // namespace
