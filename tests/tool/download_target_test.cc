// The download's local target as the built program meets it, against the
// gateway simulator: a folder that is not there (or is no folder) is refused
// at once, named with the system's reason, before any file of the box is
// opened; and a member's "copied" line comes only once it is whole on the
// disk, so a read-only or full folder ends the run without one.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

using DownloadTargetTest = TransferFixture;

std::string Pem() {
  return SimTest::Pki() + "/user.bundle.pem";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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

// A download that succeeds prints each member's line once it is whole:
// the image's after its journal, whose flush completes the archive. Into a
// read-only folder (exit 8) or one too small (exit 7, the disk is full)
// nothing is whole, so no member's line comes, and nothing is left there.
TEST_F(DownloadTargetTest, CopiedLinesComeOnlyForWhatIsWholeOnTheDisk) {
  const std::string why = TestSupport::EnterPrivateMounts();
  if (!why.empty()) GTEST_SKIP() << "no mounts of our own here (" << why << ")";
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  const struct {
    const char* what;
    const char* options;  // of a tmpfs mounted on the target; null: none
    unsigned long flags;
    int code;
  } cases[] = {
      {"roomy", nullptr, 0, 0},
      {"read-only", "size=8m", MS_RDONLY, 8},
      {"full", "size=64k", 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = tmp_.path() / c.what;
    fs::create_directories(target);
    if (c.options != nullptr) {
      ASSERT_EQ(mount("ov_target", target.c_str(), "tmpfs", c.flags, c.options), 0)
          << strerror(errno);
    }
    std::vector<std::string> words = Words("--vsd", sim.port(), target);
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, Pem());
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    if (c.code == 0) {
      const size_t journal = run.out.find("Copying file BackupD.ybk.jrnl [");
      const size_t image = run.out.find("File BackupD.ybk copied successfuly.\n");
      const size_t journal_done = run.out.find("File BackupD.ybk.jrnl copied successfuly.\n");
      EXPECT_NE(journal, std::string::npos) << run.out;
      EXPECT_LT(journal, image) << run.out;
      EXPECT_LT(image, journal_done) << run.out;
      EXPECT_NE(journal_done, std::string::npos) << run.out;
      EXPECT_EQ(Count(run.out, " copied successfuly.\n"), 2u) << run.out;
      // Each line of its own: the progress lines end before the next.
      EXPECT_NE(run.out.find("100%\nCopying file BackupD.ybk.jrnl ["), std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("100%\nFile BackupD.ybk copied successfuly.\nTransmitted " +
                             std::to_string(image_.size()) + " bytes ["),
                std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("].\nFile BackupD.ybk.jrnl copied successfuly.\nTransmitted " +
                             std::to_string(journal_.size()) + " bytes ["),
                std::string::npos)
          << run.out;
      local_ = target;
      ExpectDownloadedArchive();
    } else {
      EXPECT_EQ(run.out.find("copied successfuly"), std::string::npos) << run.out;
      EXPECT_TRUE(LocalNames(target).empty()) << ::testing::PrintToString(LocalNames(target));
      // The reason names where: the file refused, or the folder that ran
      // out of room.
      EXPECT_NE(run.err.find("Reason: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(target.string()), std::string::npos) << run.err;
      umount2(target.c_str(), MNT_DETACH);
    }
  }
}

// A download's files are new names in the folder: the folder is synced
// after the archive's last volume took its name and before any "copied"
// line, so what a line announces survives a power cut. Read from the
// system calls of the built program.
TEST_F(DownloadTargetTest, FolderIsSyncedBeforeTheCopiedLines) {
  if (RunCommand("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  std::vector<std::string> words = Words("--vsd", sim.port(), local_);
  words[0] = ToolProgram();
  const fs::path trace = tmp_.path() / "trace";
  // The leak checker cannot run under a tracer.
  std::string command = "ASAN_OPTIONS=detect_leaks=0 QUANDOR_TLS_CA_FILE='" + SimTest::Pki() +
                        "/ca.pem' strace -f -qq -y -s 256 -o '" + trace.string() +
                        "' -e trace=fsync,fdatasync,rename,renameat,renameat2,write";
  for (const std::string& w : words) command += " '" + w + "'";
  command += " < '" + Pem() + "' > '" + (tmp_.path() / "out").string() + "' 2>&1";
  ASSERT_EQ(RunCommand(command), 0) << Slurp(tmp_.path() / "out");
  ExpectDownloadedArchive();
  // The line numbers of the trace where the archive took its name, the
  // folder was synced and the first "copied" line was written.
  size_t renamed = 0, synced = 0, announced = 0, at = 0;
  std::string seen;  // the lines that count, for a failure's message
  std::istringstream lines(Slurp(trace));
  for (std::string line; std::getline(lines, line);) {
    ++at;
    const bool rename =
        line.find("rename") != std::string::npos && line.find("BackupD.ybk\"") != std::string::npos;
    const bool sync = line.find("fsync(") != std::string::npos &&
                      line.find("<" + local_.string() + ">") != std::string::npos;
    const bool copied = line.find("write(1<") != std::string::npos &&
                        line.find("copied successfuly") != std::string::npos;
    if (rename || sync || copied) seen += std::to_string(at) + ": " + line + "\n";
    if (rename && renamed == 0) renamed = at;
    if (sync && renamed != 0 && synced == 0) synced = at;
    if (copied && announced == 0) announced = at;
  }
  EXPECT_NE(renamed, 0u) << seen;
  EXPECT_NE(synced, 0u) << seen;
  EXPECT_NE(announced, 0u) << seen;
  EXPECT_LT(renamed, synced) << seen;
  EXPECT_LT(synced, announced) << seen;
}

// The lines that end a run name what they are about: the box or file that
// is not in the storage, the word out of place on the command line, the
// local folder that is not there.
TEST_F(DownloadTargetTest, MessagesNameWhatTheyConcern) {
  const std::string store = UploadedStore();
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  const std::string missing = (tmp_.path() / "nowhere").string();
  std::vector<std::string> download = Words("--vsd", sim.port(), local_);
  download.erase(download.begin());
  std::vector<std::string> no_box = Words("--vsd", sim.port(), local_, "127.0.0.1", "NoBox");
  no_box.erase(no_box.begin());
  const auto with = [](std::vector<std::string> words, std::vector<std::string> more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string said;
  } cases[] = {
      {"missing box", no_box, 8, "Reason: The box NoBox is not in the storage: "},
      {"missing file", with(download, {"--file", "Gone.ybk"}), 8,
       "Reason: The box holds no file Gone.ybk: "},
      // Names of no backup file are not left out unsaid: the run would end
      // "successfully" with nothing written.
      {"a name of no backup file", with(download, {"--file", "BackupD.ybk", "--file", "Nope"}), 8,
       "Reason: The box holds no backup file Nope: a download takes only files whose names end "
       "in .xml, .ybk, .meta or .jrnl."},
      {"an archive's name with a dot after it", with(download, {"--file", "BackupD.ybk."}), 8,
       "Reason: The box holds no backup file BackupD.ybk.: "},
      {"a path", with(download, {"--file", "a/b"}), 8,
       "Reason: The box holds no backup file a/b: "},
      {"repeated option", with(download, {"--vault", "x"}), 9,
       "Incorrect arguments: --vault is given twice.\n"},
      {"another word after the folder", with(download, {"--name", "x"}), 9,
       "Incorrect arguments: --name after the download's folder"},
      {"parameters of a missing folder",
       {"--parameters", "--vault", missing},
       8,
       "(" + missing + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = RunTool(c.args, Pem());
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
  }
}

}  // namespace
