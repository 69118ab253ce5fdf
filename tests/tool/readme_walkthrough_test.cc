// The README's walkthrough against the simulator, run as a newcomer would:
// its commands, taken from the README itself, in a fresh folder standing in
// for /tmp (nothing made beforehand) with the built programs of this tree.
// It ends with the downloaded image and journal equal to those sent, the
// first time and when run again in the same place.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
  std::ostringstream script;
  script << "set -e\ncd '" << TestSupport::SourceDir() << "'\nB='" << TestSupport::BinaryDir()
         << "'\nSIM=\ntrap '[ -z \"$SIM\" ] || kill $SIM' EXIT\n";
  for (std::string command : commands) {
    command = std::regex_replace(command, std::regex("/tmp/"), work + "/");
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
}

}  // namespace
