// What the upload commits is what the local archive holds: a flipped bit in
// the archive's data ends the upload with exit code 12 before anything
// reaches the box, and a member another backup left in the staging
// directory under the same name and size is replaced, not reused.
#include <gtest/gtest.h>

#include <map>

#include "tool/exit_codes.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

constexpr char kCorrupted[] = "\nThe backup is corrupted.\n";

// The simulator's store as "suffix/name" -> bytes (its ".meta" files give
// name and suffix in hexadecimal; the bytes lie in the ".data" file of the
// same stem). The suffix is the box, or ".ovtmp" for staged members.
std::map<std::string, std::string> StoredFiles(const std::string& store) {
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

std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

class TransferIntegrityTest : public TransferFixture {
 protected:
  // Flips one bit of the image inside the second volume.
  void DamageSource() {
    const fs::path volume = source_ / "BackupD2.ybk";
    std::string bytes = Slurp(volume);
    ASSERT_GT(bytes.size(), 1000u);
    bytes[1000] = static_cast<char>(bytes[1000] ^ 0x10);
    Spill(volume, bytes);
  }
  Common::Error TryUpload(uint16_t port, CapturedConsole& console) {
    try {
      Upload(port, console);
    } catch (const Common::Error& e) {
      return e;
    }
    return Common::Error();
  }
};

TEST_F(TransferIntegrityTest, DamagedArchiveIsRefusedBeforeTheBoxSeesIt) {
  DamageSource();
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  CapturedConsole console;
  const Common::Error e = TryUpload(sim.port(), console);
  ASSERT_TRUE(e);
  const Tool::ExitOutcome outcome = Tool::ExitOutcomeFor(e);
  EXPECT_EQ(outcome.code, 12);
  EXPECT_STREQ(outcome.message, kCorrupted);
  EXPECT_EQ(console.Out().find("Making the Orvane backup available"), std::string::npos);
  EXPECT_TRUE(sleeper_.pauses.empty());
  sim.Stop();
  // Nothing renamed into the box, and what was staged is gone again.
  EXPECT_TRUE(StoredFiles(sim.store()).empty())
      << ::testing::PrintToString(Names(StoredFiles(sim.store())));
}

TEST_F(TransferIntegrityTest, ProgramEndsDamagedUploadWithExitCode12) {
  DamageSource();
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  std::vector<std::string> words = Words("--ov", sim.port(), source_);
  words.erase(words.begin());
  const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
  EXPECT_EQ(run.code, 12) << run.err;
  EXPECT_NE(run.err.find(kCorrupted), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
  sim.Stop();
  EXPECT_TRUE(StoredFiles(sim.store()).empty());
}

// Another backup with the same names and sizes left its members staged (its
// renames failed and the storage would not let them be removed); the
// backup uploaded next must end up in the box, not the staged one. The
// same backup uploaded again reuses what it staged itself.
TEST_F(TransferIntegrityTest, StagedMembersAreReusedOnlyForTheSameBackup) {
  const fs::path other = tmp_.path() / "other";
  MakeSample(other, "BackupD.ybk", 200000, "--seed=1");
  const std::string other_image = Slurp(tmp_.path() / "parts" / "image");
  MakeSample(source_, "BackupD.ybk", 200000);  // back to the fixture's parts
  ASSERT_NE(other_image, image_);
  const std::string store = (tmp_.path() / "store").string();
  fs::create_directories(store);
  {
    // The backup in `other` is staged, but neither renamed nor removed.
    SimTest::Sim sim({"--fault", "method=RenameFile,status=0x98041A", "--fault",
                      "method=DeleteFile,status=0x98041A"},
                     store);
    ASSERT_NE(sim.port(), 0);
    CapturedConsole console;
    try {
      UploadWords(Words("--ov", sim.port(), other), console);
      ADD_FAILURE() << "the rename fault did not end the upload";
    } catch (const Common::Error& e) {
      EXPECT_EQ(Tool::ExitOutcomeFor(e).code, 6);
    }
  }
  const struct {
    const char* what;
    bool same_backup;  // upload `other` again instead of the fixture's backup
    int64_t bytes;     // what the upload sends
  } cases[] = {
      {"the same backup reuses its staged members", true, 0},
      {"another backup replaces them", false, 200000 + 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.same_backup) {
      // Staged again by a run whose renames fail; the storage keeps it.
      SimTest::Sim sim({"--fault", "method=RenameFile,status=0x98041A", "--fault",
                        "method=DeleteFile,status=0x98041A"},
                       store);
      CapturedConsole console;
      try {
        UploadWords(Words("--ov", sim.port(), other), console);
      } catch (const Common::Error&) {
      }
      EXPECT_EQ(console.Out().find("Copying file"), std::string::npos) << console.Out();
      continue;
    }
    SimTest::Sim sim({}, store);
    ASSERT_NE(sim.port(), 0);
    CapturedConsole console;
    EXPECT_EQ(Upload(sim.port(), console), c.bytes);
    EXPECT_NE(console.Out().find("Copying file BackupD.ybk "), std::string::npos);
    sim.Stop();
    std::map<std::string, std::string> files = StoredFiles(store);
    ASSERT_EQ(files.count("MyBox/BackupD.ybk"), 1u) << ::testing::PrintToString(Names(files));
    EXPECT_TRUE(files["MyBox/BackupD.ybk"] == image_);
    EXPECT_TRUE(files["MyBox/BackupD.ybk.jrnl"] == journal_);
  }
}

// The same through the built program, with the download checked by the
// independent scripts.
TEST_F(TransferIntegrityTest, ProgramReplacesAnotherBackupsStagedMembers) {
  const fs::path other = tmp_.path() / "other";
  MakeSample(other, "BackupD.ybk", 200000, "--seed=1");
  MakeSample(source_, "BackupD.ybk", 200000);
  const std::string store = (tmp_.path() / "store").string();
  fs::create_directories(store);
  const std::string pem = SimTest::Pki() + "/user.bundle.pem";
  {
    SimTest::Sim sim({"--fault", "method=RenameFile,status=0x98041A", "--fault",
                      "method=DeleteFile,status=0x98041A"},
                     store);
    std::vector<std::string> words = Words("--ov", sim.port(), other);
    words.erase(words.begin());
    EXPECT_EQ(RunTool(words, pem).code, 6);
  }
  SimTest::Sim sim({}, store);
  ASSERT_NE(sim.port(), 0);
  std::vector<std::string> up = Words("--ov", sim.port(), source_);
  up.erase(up.begin());
  const ProgramRun uploaded = RunTool(up, pem);
  EXPECT_EQ(uploaded.code, 0) << uploaded.err;
  EXPECT_NE(uploaded.err.find("Completed successfully.\n"), std::string::npos);
  std::vector<std::string> down = Words("--vsd", sim.port(), local_);
  down.erase(down.begin());
  const ProgramRun downloaded = RunTool(down, pem);
  EXPECT_EQ(downloaded.code, 0) << downloaded.err;
  ExpectDownloadedArchive();
}

}  // namespace
