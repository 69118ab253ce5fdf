// The download's local target as the built program meets it, against the
// gateway simulator: a folder that is not there (or is no folder) is refused
// at once, named with the system's reason, before any file of the box is
// opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer_support.h"

namespace {

using namespace transfer_test;

using DownloadTargetTest = TransferFixture;

std::string Pem() {
  return SimTest::Pki() + "/user.bundle.pem";
}

TEST_F(DownloadTargetTest, FolderThatIsNotThereIsRefusedNamingIt) {
  const std::string store = UploadedStore();
  const fs::path file = tmp_.path() / "a_file";
  Spill(file, "not a folder");
  const struct {
    fs::path target;
    const char* reason;
  } cases[] = {
      {tmp_.path() / "new", "No such file or directory"},
      {tmp_.path() / "missing" / "new", "No such file or directory"},
      {file, "Not a directory"},
  };
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    std::vector<std::string> words = Words("--vsd", sim.port(), c.target);
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, Pem());
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(
        run.err.find("Reason: The target directory " + c.target.string() + " cannot be opened: "),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Slurp(file), "not a folder");
    EXPECT_FALSE(fs::exists(tmp_.path() / "new"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));
  }
  // No file of the box was opened, so none was locked.
  sim.Stop();
  EXPECT_EQ(sim.Log().find("BackupD.ybk"), std::string::npos) << sim.Log();
}

}  // namespace
