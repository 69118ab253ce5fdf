// The upload and download drivers over local stand-ins of the storage: the
// staging, the lock waits with their exact lines and pauses, the renames
// into the box, the repeated attempt after a transient failure, and the
// download's selection of files, its argument errors and the local archive
// it makes. The copies run through the real copy engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "file/dir_delegate.h"
#include "file/dir_iterator.h"
#include "file/file_delegate.h"
#include "online_test_util.h"
#include "support/captured_console.h"
#include "support/recording_sleeper.h"
#include "support/source_paths.h"
#include "tool/memory_dir.h"
#include "tool/ov_mode.h"
#include "tool/storage_setup.h"
#include "tool/vsd_mode.h"
#include "transfer_support.h"

namespace {

using namespace online_test;
using TestSupport::CapturedConsole;
using TestSupport::RecordingSleeper;

// Small chunks: the product's 40 MiB buffers only slow the tests down.
Tool::CopyGeometry SmallChunks() {
  Tool::CopyGeometry g;
  g.chunkSize = 16384;
  g.bufferCount = 4;
  return g;
}

std::string Narrow(const WString& s) {
  return std::string(s.begin(), s.end());
}

using transfer_test::CapturedConsole;
using transfer_test::RecordingSleeper;

// What the storage stand-in does and saw.
struct StorageScript {
  int lockedCreates = 0;     // so many Creates report the file locked by another user
  int transientRenames = 0;  // so many Renames fail with a transient error
  Common::ErrorCode renameFailure = 0x2030004;  // the code they fail with
  std::vector<std::string> creates, renames, dirsCreated;
};

// The account's root and its staging subdirectory over one memory table.
class FakeStorageDir : public rio_dir_delegate {
 public:
  FakeStorageDir(std::unique_ptr<rio_dir> table, StorageScript* script)
      : rio_dir_delegate(std::move(table)), script_(script) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const char16_t* name) override {
    if (WString(name) != u".ovtmp") return rio_dir_delegate::OpenDir(name);
    return new FakeStorageDir(std::unique_ptr<rio_dir>(target_->OpenDir(u".")), script_);
  }
  void CreateDir(const char16_t* name, const AccessRights*) override {
    script_->dirsCreated.push_back(Narrow(name));
    SetError(Common::Error());
  }
  rio_file* Create(const char16_t* name, bool share, const AccessRights* rights) override {
    script_->creates.push_back(Narrow(name));
    // The run's own names made as it begins (its run file and keep) are
    // never another user's.
    const WString created(name);
    if (script_->lockedCreates > 0 && !created.ends_with(u".ovrun") &&
        !created.ends_with(u".ovkeep")) {
      --script_->lockedCreates;
      Common::Error e(1, "create failed", OV_PLACE("Create"));
      e.SetCause(Common::Error(0x980410, "locked", OV_PLACE("Create")));
      SetError(e);
      return nullptr;
    }
    return rio_dir_delegate::Create(name, share, rights);
  }
  void Rename(const char16_t* from, const char16_t* to) override {
    script_->renames.push_back(Narrow(from) + " -> " + Narrow(to));
    if (script_->transientRenames > 0) {
      --script_->transientRenames;
      SetError(Common::Error(script_->renameFailure, "connection lost", OV_PLACE("Rename")));
      return;
    }
    rio_dir_delegate::Rename(from, BoxName(to).c_str());
  }
  // The box's files ("/MyBox/name") lie in the same table as "MyBox:name".
  using rio_dir_delegate::OpenIO;
  rio_file* OpenIO(const char16_t* name, bool share) override {
    return rio_dir_delegate::OpenIO(BoxName(name).c_str(), share);
  }
  static WString BoxName(const WString& name) {
    if (!name.starts_with(u"/MyBox/")) return name;
    return u"MyBox:" + name.substr(7);
  }

 private:
  StorageScript* script_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = tmp_.path() / "set";
    fs::create_directories(set_);
    std::string said;
    ASSERT_EQ(
        RunCommand(PackedStreamScript() + " volumes " + (FixtureDir() / "with_meta.bin").string() +
                       " " + set_.string() + " BackupD.ybk 700 2>&1",
                   &said),
        0)
        << said;
    table_ = Tool::CreateMemoryDir();
    root_ =
        std::make_unique<FakeStorageDir>(std::unique_ptr<rio_dir>(table_->OpenDir(u".")), &script_);
    timings_.sleeper = &sleeper_;
    for (int i = 0; i < 14; ++i) words_.push_back("x");
    words_[12] = "--vault";
    words_[13] = set_.string();
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  // The line by which the run says that the record of its commit into MyBox
  // is gone, for the token of the run's first staged name.
  std::string RecordLineOfTheRun() const {
    const std::string token = script_.creates.empty() ? "?" : script_.creates[0].substr(0, 17);
    return "The record of this upload's commit of BackupD.ybk into the box MyBox (.ovtmp/" + token +
           "ovcommit.004d00790042006f0078002f.004200610063006b007500700044002e00790062006b) is "
           "removed: downloads of BackupD.ybk from the box are not refused for it.\n";
  }
  std::string Stored(const char16_t* name) {
    std::unique_ptr<ri_file> file(table_->OpenI(name, true));
    if (file == nullptr) return "<missing>";
    file->Seek(0);
    return ReadAll(*file);
  }

  TempDir tmp_;
  fs::path set_;
  std::unique_ptr<rio_dir> table_;
  StorageScript script_;
  std::unique_ptr<FakeStorageDir> root_;
  RecordingSleeper sleeper_;
  Tool::Timings timings_;
  CapturedConsole console_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

TEST_F(UploadTest, StagesJournalThenImageAndRenamesThemIntoTheBoxInNameOrder) {
  const int64_t bytes =
      Tool::RunOvMode(argv_.data(), *root_, u"MyBox/", timings_, console_.console, SmallChunks());
  const std::string image = Fixture("with_meta.image"), journal = Fixture("with_meta.journal");
  EXPECT_EQ(bytes, static_cast<int64_t>(image.size() + journal.size()));
  EXPECT_EQ(Stored(u"MyBox:BackupD.ybk"), image);
  EXPECT_EQ(Stored(u"MyBox:BackupD.ybk.jrnl"), journal);
  EXPECT_EQ(script_.dirsCreated, std::vector<std::string>{".ovtmp"});
  // The run's file and its keep come first; the members are staged under the run's
  // token, each followed by its mark, which holds the digest of its bytes;
  // the commit takes the box's commit lock ("MyBox/" case-folded, in
  // hexadecimal units) and leaves its record, which names the box and the
  // archive too, while the box may change, after the keep that names that
  // record; last the guard of the box and archive (both folded), which a
  // download asks for by name while the box may be mixed.
  ASSERT_FALSE(script_.creates.empty());
  const std::string token = script_.creates[0].substr(0, 17);
  EXPECT_EQ(script_.creates,
            (std::vector<std::string>{token.substr(0, 16) + ".ovrun", token + "ovkeep",
                                      token + "BackupD.ybk.jrnl", token + "BackupD.ybk.jrnl.ovsum",
                                      token + "BackupD.ybk", token + "BackupD.ybk.ovsum",
                                      "commit.006d00790062006f0078002f", token + "ovkeep",
                                      token + "ovcommit.004d00790042006f0078002f." +
                                          "004200610063006b007500700044002e00790062006b",
                                      "mixed.006d00790062006f0078002f."
                                      "006200610063006b007500700064002e00790062006b"}));
  EXPECT_EQ(script_.renames,
            (std::vector<std::string>{token + "BackupD.ybk -> /MyBox/BackupD.ybk",
                                      token + "BackupD.ybk.jrnl -> /MyBox/BackupD.ybk.jrnl"}));
  // Nothing of the run is left in the staging directory.
  std::unique_ptr<i_dir::iterator> left(table_->GetIterator());
  for (; left != nullptr && !left->InError(); left->Next())
    EXPECT_TRUE(WString(left->GetName()).starts_with(u"MyBox:")) << Narrow(left->GetName());
  // The run's last line says that the record of its commit is gone.
  EXPECT_EQ(console_.Err(), "Performing Orvane operations...\n" + RecordLineOfTheRun());
  const std::string out = console_.Out();
  EXPECT_NE(out.find("Making the Orvane backup available for the user....done.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(sleeper_.pauses.empty());
}

TEST_F(UploadTest, TransientFailureRepeatsTheAttemptAndSkipsMembersStagedWithTheirSize) {
  script_.transientRenames = 1;
  Tool::RunOvMode(argv_.data(), *root_, u"MyBox/", timings_, console_.console, SmallChunks());
  EXPECT_EQ(sleeper_.pauses, std::vector<uint32_t>{600000});
  EXPECT_EQ(console_.Err(),
            "Performing Orvane operations...\n"
            "\nAttempt 1 of 20 failed: connection lost. Next attempt in 600 seconds.\n"
            "The upload tries again up to 19 more times, 600 seconds apart: it may wait 3 h 10 "
            "min in all. Ctrl-C ends it cleanly at any time.\n"
            "\nRetrying Orvane...\n" +
                RecordLineOfTheRun());
  // The commit dropped the members' marks before it moved anything (an
  // exchange would change their bytes): the second attempt checks the
  // members against the data they hold, marks them again and commits (the
  // commit lock, keep, record and guard each time).
  EXPECT_EQ(script_.creates.size(), 5u + 4u + 4u + 4u);
  EXPECT_EQ(script_.renames.size(), 3u);
}

// A failure that stays transient ends the run after the 20th attempt,
// 19 pauses later, with its error; one that is not transient ends it at
// once without a retry.
TEST_F(UploadTest, AttemptsEndAfterTwentyOrAtOnceForAnErrorThatIsNotTransient) {
  struct Case {
    Common::ErrorCode code;
    size_t attempts;
  } cases[] = {{0x2030004, 20}, {0x40011, 1}};
  for (const Case& c : cases) {
    sleeper_.pauses.clear();
    script_.transientRenames = 1000;
    script_.renameFailure = c.code;
    CapturedConsole console;
    try {
      Tool::RunOvMode(argv_.data(), *root_, u"MyBox/", timings_, console.console, SmallChunks());
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
    }
    EXPECT_EQ(1000 - script_.transientRenames, static_cast<int>(c.attempts));
    EXPECT_EQ(sleeper_.pauses, std::vector<uint32_t>(c.attempts - 1, 600000)) << std::hex << c.code;
    size_t retries = 0;
    const std::string err = console.Err();
    for (size_t at = 0; (at = err.find("\nRetrying Orvane...\n", at)) != std::string::npos; ++at)
      ++retries;
    EXPECT_EQ(retries, c.attempts - 1);
  }
}

TEST_F(UploadTest, LockedMemberIsWaitedForWithCountedLinesThenGivenUp) {
  script_.lockedCreates = 2;
  Tool::RunOvMode(argv_.data(), *root_, u"MyBox/", timings_, console_.console, SmallChunks());
  EXPECT_EQ(console_.Err(),
            "Performing Orvane operations...\n"
            "File BackupD.ybk.jrnl is locked. Waiting for it to be released. 41 attempt(s) left.\n"
            "40 attempt(s) left.\n" +
                RecordLineOfTheRun());
  EXPECT_EQ(sleeper_.pauses, (std::vector<uint32_t>{20000, 20000}));

  // Locked for good: 42 tries, 41 pauses, then the error with its cause.
  CapturedConsole quiet;
  RecordingSleeper sleeper;
  Tool::Timings timings;
  timings.sleeper = &sleeper;
  script_.lockedCreates = 1000;
  try {
    Tool::CreateWaitingWhileLocked(*root_, u"member", timings, quiet.console);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_TRUE(e.HasCode(0x980410));
  }
  EXPECT_EQ(sleeper.pauses.size(), 41u);
  EXPECT_EQ(1000 - script_.lockedCreates, 42);
  const std::string err = quiet.Err();
  EXPECT_NE(err.find("41 attempt(s) left.\n40 attempt(s) left.\n"), std::string::npos);
  EXPECT_TRUE(err.ends_with("\n1 attempt(s) left.\n")) << err;
}

TEST_F(UploadTest, OperationWordMustBeVaultOrFile) {
  EXPECT_THROW(Tool::OpenSourceArchive("--dir", set_.string()), std::invalid_argument);
  std::unique_ptr<ri_dir> byFile;
  try {
    byFile = Tool::OpenSourceArchive("--file", (set_ / "BackupD2.ybk").string());
  } catch (const Common::Error& e) {
    FAIL() << Narrow(e.Text()) << " " << std::hex << e.Code();
  }
  ASSERT_NE(byFile, nullptr);
  std::unique_ptr<i_dir::iterator> it(byFile->GetIterator());
  EXPECT_EQ(Narrow(it->GetName()), "BackupD.ybk.jrnl");
}

// --- download ---

// A box of named byte strings in a memory table.
class DownloadTest : public ::testing::Test {
 protected:
  void Put(const char16_t* name, const std::string& bytes) {
    std::unique_ptr<rio_file> f(box_->Create(name, false, nullptr));
    ASSERT_NE(f, nullptr);
    Write(*f, bytes.data(), bytes.size());
  }
  int64_t Run(std::vector<std::string> extra) {
    std::vector<std::string> words(12, "x");
    words.push_back("--vault");
    words.push_back(local_.string());
    for (auto& w : extra) words.push_back(w);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return Tool::RunVsdMode(static_cast<int>(words.size()), argv.data(),
                            std::unique_ptr<i_dir>(box_->OpenDir(u".")), console_.console,
                            SmallChunks());
  }
  void SetUp() override {
    local_ = tmp_.path() / "local";
    fs::create_directories(local_);
  }
  TempDir tmp_;
  fs::path local_;
  std::unique_ptr<rio_dir> box_ = Tool::CreateMemoryDir();
  CapturedConsole console_;
};

TEST_F(DownloadTest, BackupFilesBecomeOneLocalArchiveAndOthersAreLeft) {
  const std::string image(50000, 'i'), journal(300, 'j');
  Put(u"BackupD.ybk", image);
  Put(u"BackupD.ybk.jrnl", journal);
  Put(u"a.XML", "<x/>");
  Put(u"b.txt", "not copied");
  EXPECT_EQ(Run({}), static_cast<int64_t>(image.size() + journal.size() + 4));
  EXPECT_EQ(Slurp(local_ / "a.XML"), "<x/>");
  EXPECT_FALSE(fs::exists(local_ / "b.txt"));
  EXPECT_FALSE(fs::exists(local_ / "BackupD.ybk.jrnl"));
  const fs::path out = tmp_.path() / "out";
  fs::create_directories(out);
  std::string said;
  ASSERT_EQ(RunCommand("python3 " + TestSupport::SourcePath("testing/archive/volume_fixtures.py") +
                           " check " + local_.string() + " BackupD.ybk " +
                           (out / "c.bin").string() + " 2>&1",
                       &said),
            0)
      << said;
  RunCommand(PackedStreamScript() + " parse " + (out / "c.bin").string() + " " + out.string(),
             &said);
  EXPECT_EQ(said.substr(0, 3), "ok ") << said;
  EXPECT_EQ(Slurp(out / "image"), image);
  EXPECT_EQ(Slurp(out / "journal"), journal);
  EXPECT_EQ(console_.Err(), "Performing Vessadra operations...\n");
}

TEST_F(DownloadTest, ListedNamesAndArgumentErrors) {
  Put(u"one.xml", "1");
  Put(u"two.xml", "22");
  // A name listed again is copied once.
  EXPECT_EQ(Run({"--file", "two.xml", "--file", "two.xml"}), 2);
  EXPECT_EQ(Slurp(local_ / "two.xml"), "22");
  EXPECT_FALSE(fs::exists(local_ / "one.xml"));
  // A name that is no backup file's ends the run before anything is
  // opened, whatever the other names: left out, the run would say it
  // completed with the file asked for not written.
  fs::remove(local_ / "two.xml");
  for (const char* name : {"b.txt", "one.xml.", "a/b"}) {
    SCOPED_TRACE(name);
    try {
      Run({"--file", "one.xml", "--file", name});
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(Narrow(e.Text()), "The box holds no backup file " + std::string(name) +
                                      ": a download takes only files whose names end in .xml, "
                                      ".ybk, .meta or .jrnl.");
    }
    EXPECT_TRUE(fs::is_empty(local_));
  }

  const struct {
    std::vector<std::string> extra;
    const char* text;
  } bad[] = {
      {{"--file"}, "Too few arguments."},
      // No file of the box is named so: refused before anything is copied.
      {{"--file", "two.xml", "--file", "bad\xff.xml"}, "Invalid file name: it is not valid UTF-8."},
      {{"--name", "one.xml"},
       "Incorrect arguments: --name after the download's folder, where only --file NAME pairs "
       "may follow."},
  };
  for (const auto& c : bad) {
    try {
      Run(c.extra);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(DownloadTest, FileThatCannotBeOpenedStopsBeforeAnyCopy) {
  Put(u"one.xml", "1");
  try {
    Run({"--file", "one.xml", "--file", "gone.xml"});
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_TRUE(e.HasCode(kFileNotFound)) << e.Code();
  }
  EXPECT_FALSE(fs::exists(local_ / "one.xml"));
}

// An archive whose name is another archive's first volume name: downloaded
// in that order, the second archive must not overwrite the first.
TEST_F(DownloadTest, ArchiveNamedLikeAnotherArchivesVolumeIsNotOverwritten) {
  Put(u"X1.ybk", std::string(3000, '1'));
  Put(u"X1.ybk.jrnl", "j1");
  Put(u"X.ybk", std::string(2000, 'x'));
  Put(u"X.ybk.jrnl", "jx");
  bool failed = false;
  try {
    Run({"--file", "X1.ybk", "--file", "X1.ybk.jrnl", "--file", "X.ybk", "--file", "X.ybk.jrnl"});
  } catch (const Common::Error& e) {
    failed = true;
    std::cerr << "X: " << Narrow(e.Text()) << " " << std::hex << e.Code() << std::dec << "\n";
  }
  // Whatever happened to X, the archive X1 is still whole.
  const fs::path out = tmp_.path() / "out1";
  fs::create_directories(out);
  std::string said;
  ASSERT_EQ(
      RunCommand("python3 " + TestSupport::SourcePath("testing/archive/volume_fixtures.py") +
                     " check " + local_.string() + " X1.ybk " + (out / "c.bin").string() + " 2>&1",
                 &said),
      0)
      << said;
  RunCommand(PackedStreamScript() + " parse " + (out / "c.bin").string() + " " + out.string(),
             &said);
  EXPECT_EQ(said.substr(0, 3), "ok ") << said;
  EXPECT_EQ(Slurp(out / "image"), std::string(3000, '1'));
  if (!failed) {
    EXPECT_TRUE(fs::exists(local_ / "X.ybk"));
  }
}

// A local file the download did not make is never replaced nor removed:
// a file or a symbolic link under an archive's name, its first volume's
// name or a plain file's name is kept as it is; that file of the box (an
// archive with its journal) is skipped with a line, the others are copied,
// and the download fails at its end.
TEST_F(DownloadTest, LocalFileInTheWayIsKeptAndItsFileSkipped) {
  Put(u"X.ybk", std::string(2000, 'x'));
  Put(u"X.ybk.jrnl", "jx");
  Put(u"a.xml", "<a/>");
  Put(u"b.xml", "<b/>");
  const fs::path victim = tmp_.path() / "victim";
  const struct {
    const char* name;
    bool link;
    const char* skipped;
  } cases[] = {
      {"X.ybk", false, "X.ybk"}, {"X1.ybk", false, "X.ybk"}, {"X1.ybk", true, "X.ybk"},
      {"a.xml", false, "a.xml"}, {"a.xml", true, "a.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.link ? " (link)" : ""));
    fs::remove_all(local_);
    fs::create_directories(local_);
    Spill(victim, "keep");
    if (c.link) {
      fs::create_symlink(victim, local_ / c.name);
    } else {
      Spill(local_ / c.name, "old file");
    }
    const size_t before = console_.Err().size();
    try {
      Run({});
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(Narrow(e.Text()), "Some files of the box were not written.");
    }
    const std::string err = console_.Err().substr(before);
    EXPECT_NE(err.find(std::string("Skipped ") + c.skipped + ": the file " + c.name +
                       " in the target directory is in the way and is kept; move it "
                       "away, then download again.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(Slurp(victim), "keep");
    EXPECT_EQ(fs::is_symlink(local_ / c.name), c.link);
    if (!c.link) {
      EXPECT_EQ(Slurp(local_ / c.name), "old file");
    }
    EXPECT_EQ(Slurp(local_ / "b.xml"), "<b/>");
    std::set<std::string> want = {c.name, "b.xml",
                                  c.skipped == std::string("a.xml") ? "X.ybk" : "a.xml"};
    EXPECT_EQ(transfer_test::LocalNames(local_), want);
  }
}

// The download's failure reports: a write that fails in the target prints
// its line before the error goes on; a file of the box that opens into an
// error state and a target file that cannot be made end the download with
// their own code-1 errors.
TEST_F(DownloadTest, FailuresOfWritingLockingAndCreatingAreReported) {
  Put(u"a.xml", std::string(100000, 'a'));
  // A write failure, as a file of the box reports it when its reads fail
  // with one (no local target can be made to fail a write short of a full
  // disk).
  class FailingReads : public rio_file_delegate_base<std::unique_ptr<rio_file>> {
   public:
    using rio_file_delegate_base::rio_file_delegate_base;
    void Read(void*, uint64_t, uint64_t& count) override {
      count = 0;
      if (!InError()) SetFileError(kFileWriteError, OV_PLACE("Test"));
    }
  };
  class FailingBox : public rio_dir_delegate {
   public:
    using rio_dir_delegate::OpenI;
    using rio_dir_delegate::rio_dir_delegate;
    ri_file* OpenI(iterator* entry, bool share) override {
      rio_file* f = rio_dir_delegate::OpenIO(entry, share);
      return f == nullptr ? nullptr : new FailingReads(std::unique_ptr<rio_file>(f));
    }
  };
  {
    std::vector<std::string> words(12, "x");
    words.push_back("--vault");
    words.push_back(local_.string());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    try {
      Tool::RunVsdMode(13, argv.data(),
                       std::make_unique<FailingBox>(std::unique_ptr<rio_dir>(box_->OpenDir(u"."))),
                       console_.console, SmallChunks());
      ADD_FAILURE() << "no write failure";
    } catch (const Common::Error& e) {
      EXPECT_TRUE(e.HasCode(kFileWriteError)) << std::hex << e.Code();
    }
    const std::string err = console_.Err();
    EXPECT_EQ(err.substr(err.size() - 93),
              "\nFailed to complete the write operation. The target disk could have been "
              "detached or damaged.")
        << err;
  }
  // A box whose files open into an error state, and a target directory that
  // makes no file and says nothing.
  class Refusing : public rio_dir_delegate {
   public:
    explicit Refusing(std::unique_ptr<rio_dir> inner) : rio_dir_delegate(std::move(inner)) {}
    using rio_dir_delegate::OpenI;
    ri_file* OpenI(iterator* entry, bool share) override {
      ri_file* f = rio_dir_delegate::OpenI(entry, share);
      if (f != nullptr && refuseOpen) f->SetFileError(0x980410, OV_PLACE("Test"));
      return f;
    }
    rio_file* Create(const char16_t*, bool, const AccessRights*) override { return nullptr; }
    bool refuseOpen = true;
  };
  struct Case {
    bool refuseOpen;
    const char* message;
  } cases[] = {
      {true, "Failed to lock user files. Probably, the customer is performing cleanup now."},
      {false,
       "Failed to create a file in the target directory. Ensure that the directory exists and you "
       "have a write permission to it."},
  };
  for (const Case& c : cases) {
    auto box = std::make_unique<Refusing>(std::unique_ptr<rio_dir>(box_->OpenDir(u".")));
    box->refuseOpen = c.refuseOpen;
    std::unique_ptr<ro_dir> target(new Refusing(std::unique_ptr<rio_dir>(box_->OpenDir(u"."))));
    try {
      Tool::LockFiles(*box, *target, console_.console, SmallChunks());
      ADD_FAILURE() << c.message;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 1u);
      EXPECT_EQ(Narrow(e.Text()), c.message);
      if (c.refuseOpen) {
        EXPECT_TRUE(e.HasCode(0x980410));
      }
    }
  }
}

// --- the connection set-up's own pieces ---

TEST(StorageSetupTest, StandardInputLinesAndBoxPaths) {
  const struct {
    const char* in;
    std::string held;
  } cases[] = {{"abc", "abc\n"}, {"abc\n", "abc\n\n"}, {"", "\n"}, {"a\nb", "a\nb\n"}};
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    std::unique_ptr<Common::MemoryFile> file = Tool::ReadStandardInput(in);
    EXPECT_EQ(ReadAll(*file), c.held) << c.in;
  }
  EXPECT_EQ(Tool::MakeUserBoxPath(u"MyBox"), u"MyBox/");
  EXPECT_EQ(Tool::MakeAdminBoxPath(u"B", u"A", u"X"), u"B#A::X::");
}

// An administrator's brand and account are read as UTF-8 like the box, and
// values that would make one box's full names the front of another's, or
// put them among the staged names, are refused.
TEST(StorageSetupTest, AdministratorBoxPaths) {
  EXPECT_EQ(Tool::AdminBoxPath("12", "\xC3\xA9t\xC3\xA9", u"X"), u"12#\u00E9t\u00E9::X::");
  const struct {
    const char *brand, *account;
    WString box;
    const char* refusal;
  } refused[] = {
      {"12", "A", u"B::C", "Invalid box name."},
      {"12", "A", u"B:", "Invalid box name."},
      {"12", "A:", u"B", "Invalid account name."},
      {"1#2", "A", u"B", "Invalid brand name."},
      {".OvTmp0123456789abcdef.", "A", u"B", "Invalid brand name."},
      {"/.ovtmp0123456789abcdef.", "A", u"B", "Invalid brand name."},
      {"x/../0", "A", u"B", "Invalid brand name."},
      {"12", "A/", u"B", "Invalid account name."},
      {"bad\xFF", "A", u"B", "Invalid brand name: it is not valid UTF-8."},
      {"12", "bad\xFF", u"B", "Invalid account name: it is not valid UTF-8."},
  };
  for (const auto& c : refused) {
    try {
      Tool::AdminBoxPath(c.brand, c.account, c.box);
      ADD_FAILURE() << c.refusal;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
}

}  // namespace
