// The README's walkthrough against the simulator, run as a newcomer would:
// its commands, taken from the README itself, with a fresh folder standing
// in for /tmp (nothing made beforehand) and the built programs of this tree.
// It ends with the downloaded image and journal equal to those sent, the
// first time and when run again in the same place, and leaves nothing in
// /tmp: each run works in a folder of its own that it removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../gateway/sim_harness.h"
#include "online_test_util.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace {

using namespace online_test;

// The command lines of the README's section `title`: its lines indented by
// four blanks.
std::vector<std::string> SectionCommands(const std::string& title) {
  std::ifstream readme(TestSupport::SourcePath("README.md"));
  std::vector<std::string> commands;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## " + title;
    if (inside && line.rfind("    ", 0) == 0) commands.push_back(line.substr(4));
  }
  return commands;
}

TEST(ReadmeWalkthrough, DownloadGivesBackThePairSent) {
  const std::vector<std::string> commands = SectionCommands("Trying it against the simulator");
  ASSERT_FALSE(commands.empty()) << "the README has no walkthrough";
  TestSupport::TempDir fresh;
  const std::string work = fresh.path();
  // The walkthrough names no file in /tmp itself (such a name is shared by
  // every user of the machine, and run here would write into the real
  // /tmp): its folders come from mktemp, here in a folder standing in for
  // /tmp.
  for (const std::string& command : commands)
    ASSERT_EQ(command.find("/tmp/"), std::string::npos) << "a fixed name in /tmp: " << command;
  const std::string tmp = work + "/tmp";
  std::filesystem::create_directory(tmp);
  std::ostringstream script;
  script << "set -e\ncd '" << TestSupport::SourceDir() << "'\nB='" << TestSupport::BinaryDir()
         << "'\nexport TMPDIR='" << tmp << "'\nSIM=\n"
         << "trap '[ -z \"$SIM\" ] || kill $SIM 2>/dev/null || true' EXIT\n";
  for (std::string command : commands) {
    command = std::regex_replace(command, std::regex("\\bPORT\\b"), "$PORT");
    // The simulator started in the background says its port on its output.
    const std::regex background("^(.*[^&])&\\s*(#.*)?$");
    std::smatch started;
    if (std::regex_match(command, started, background)) {
      script
          << started[1].str() << " > '" << work << "/sim.out' 2>&1 & SIM=$!\n"
          << "for i in $(seq 300); do PORT=$(sed -n 's/^listening on [0-9.]*:\\([0-9]*\\)$/\\1/p' '"
          << work << "/sim.out'); [ -n \"$PORT\" ] && break; sleep 0.1; done\n"
          << "[ -n \"$PORT\" ]\n";
      continue;
    }
    script << command << "\n";
  }
  Spill(fs::path(work) / "walkthrough.sh", script.str());
  // A newcomer runs it again in the same place: that works as well (an
  // earlier download's files are in the way of none of its commands).
  std::string said;
  ASSERT_EQ(RunCommand("bash '" + work + "/walkthrough.sh' 2>&1", &said), 0) << script.str() << "\n"
                                                                             << said;
  said.clear();
  const int status = RunCommand("bash '" + work + "/walkthrough.sh' 2>&1", &said);
  ASSERT_EQ(status, 0) << "second run\n" << script.str() << "\n" << said;
  // The closing sha512sum: what was sent, then what came back, per part.
  std::vector<std::string> sums;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, std::regex("^[0-9a-f]{128}  .*/(image|journal)$")))
      sums.push_back(line);
  ASSERT_EQ(sums.size(), 4u) << said;
  EXPECT_EQ(sums[0].substr(0, 128), sums[1].substr(0, 128)) << said;
  EXPECT_EQ(sums[2].substr(0, 128), sums[3].substr(0, 128)) << said;
  EXPECT_NE(sums[0].find("/parts/image"), std::string::npos) << said;
  EXPECT_NE(sums[1].find("/check/image"), std::string::npos) << said;
  // Each run removed its folder: nothing is left where it made them.
  std::string left;
  RunCommand("ls -A '" + tmp + "'", &left);
  EXPECT_EQ(left, "") << said;
}

// The PKI script's --help, which the README points to, lists every file a
// run makes (by the NAME before its suffix, and each suffix kind), with
// "usage:" once; a wrong command line gets the usage line and a pointer to
// --help, not the list.
TEST(ReadmeWalkthrough, PkiHelpListsWhatItMakes) {
  const std::string script = TestSupport::SourcePath("testing/pki/make_pki.sh");
  std::string help;
  ASSERT_EQ(RunCommand("'" + script + "' --help 2>&1", &help), 0) << help;
  size_t usages = 0;
  for (size_t at = 0; (at = help.find("usage:", at)) != std::string::npos; ++at) ++usages;
  EXPECT_EQ(usages, 1u) << help;
  // The set the test programs share, made by the script once per build tree.
  ASSERT_FALSE(SimTest::Pki().empty());
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(SimTest::Pki())) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') continue;  // the script's own stamp and lock
    ++files;
    SCOPED_TRACE(name);
    const size_t dot = name.find('.');
    EXPECT_NE(help.find("\n  " + name.substr(0, dot) + " "), std::string::npos) << help;
    EXPECT_NE(help.find("NAME" + name.substr(dot)), std::string::npos) << help;
  }
  EXPECT_GT(files, 20u);
  for (const char* args : {"", "a b", "--verbose"}) {
    SCOPED_TRACE(args);
    std::string said;
    EXPECT_EQ(RunCommand("'" + script + "' " + args + " 2>&1", &said), 2);
    EXPECT_EQ(said, "usage: " + script + " OUTDIR\nTry '" + script +
                        " --help' for the files it makes.\n");
  }
}

}  // namespace
