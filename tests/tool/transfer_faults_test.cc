// Failures a user meets, against the gateway simulator: box names that name
// no box are refused before any connection; a download skips what it cannot
// write with a line, copies the rest and ends with a failure; a download
// whose connection keeps breaking says so on every reconnection and gives
// up after as many tries as the upload makes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tool/error_summary.h"
#include "tool/exit_codes.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

using TransferFaultsTest = TransferFixture;

TEST_F(TransferFaultsTest, BoxOrArchivePathThatNamesNothingIsRefusedBeforeConnecting) {
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  for (const char* box :
       {"", ".", "..", "/abs", "a/b", "a\\b", ".ovtmp", ".OvTmp", "B::C", "B:", ":B"}) {
    SCOPED_TRACE(std::string("--box '") + box + "'");
    for (const char* mode : {"--ov", "--vsd"}) {
      std::vector<std::string> words =
          Words(mode, sim.port(), mode[2] == 'o' ? source_ : local_, "127.0.0.1", box);
      words.erase(words.begin());
      const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
      EXPECT_EQ(run.code, 9);
      EXPECT_EQ(run.err, "Invalid box name.\n");
    }
  }
  // An empty archive path, for either mode.
  for (const char* mode : {"--ov", "--vsd"}) {
    SCOPED_TRACE(std::string(mode) + " --vault ''");
    std::vector<std::string> words = Words(mode, sim.port(), "", "127.0.0.1");
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
    EXPECT_EQ(run.code, 9);
    EXPECT_EQ(run.err, "Invalid archive path: --vault is empty.\n");
  }
  EXPECT_EQ(sim.Stat("connections"), 0);
}

// The box holds a whole backup, an image without its journal, and a backup
// whose names are odd but allowed; a listed name with a backslash cannot be
// a local file. The writable ones arrive, each other one has its line, and
// the run fails at the end.
TEST_F(TransferFaultsTest, DownloadSkipsWhatItCannotWriteAndFailsAtTheEnd) {
  const fs::path store = tmp_.path() / "store";
  PlaceInStore(store, "MyBox", "BackupD.ybk", image_);
  PlaceInStore(store, "MyBox", "BackupD.ybk.jrnl", journal_);
  PlaceInStore(store, "MyBox", "LoneD.ybk", image_.substr(0, 5000));
  PlaceInStore(store, "MyBox", "..ybk", image_);
  PlaceInStore(store, "MyBox", "..ybk.jrnl", journal_);
  SimTest::Sim sim({}, store.string());
  ASSERT_NE(sim.port(), 0);
  {
    CapturedConsole console;
    try {
      Download(sim.port(), console);
      ADD_FAILURE() << "a download that skipped a file succeeded";
    } catch (const Common::Error& e) {
      // The box holds no whole backup of LoneD.ybk: the exit code of a box
      // that may be mixed.
      EXPECT_EQ(Tool::ExitOutcomeFor(e).code, 15);
      EXPECT_EQ(Tool::DescribeError(e),
                "Some archives of the box lack their image or their journal; they were not "
                "written.");
    }
    EXPECT_EQ(console.Err(),
              "Performing Vessadra operations...\n"
              "Skipped LoneD.ybk: its journal (LoneD.ybk.jrnl) is not in the "
              "box.\n");
    ExpectDownloadedArchive();
    ExpectDownloadedArchive("..ybk");
    EXPECT_EQ(LocalNames(local_), (std::set<std::string>{"..ybk", "BackupD.ybk"}));
  }
  {
    // Listed names: one with a backslash, then the whole backup, journal
    // first (it is still copied after its image).
    fs::remove_all(local_);
    fs::create_directories(local_);
    std::vector<std::string> words = Words("--vsd", sim.port(), local_);
    for (const char* name : {"x\\y.ybk", "BackupD.ybk.jrnl", "BackupD.ybk"}) {
      words.push_back("--file");
      words.push_back(name);
    }
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find("Skipped x\\y.ybk: its name cannot be a local file name.\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Reason: Some files of the box were not written."), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos);
    ExpectDownloadedArchive();
  }
}

TEST_F(TransferFaultsTest, BrokenDownloadSaysWhyOnEveryReconnectionAndGivesUp) {
  const std::string store = UploadedStore();
  // Every read of the image breaks in the middle.
  SimTest::Sim sim({"--fault", "method=ReadFile,close=mid-sample"}, store);
  ASSERT_NE(sim.port(), 0);
  timings_.restoreAttempts = 3;
  CapturedConsole console;
  try {
    Download(sim.port(), console);
    ADD_FAILURE() << "a download whose reads always break succeeded";
  } catch (const Common::Error& e) {
    EXPECT_EQ(Tool::ExitOutcomeFor(e).code, 8);
  }
  EXPECT_EQ(sleeper_.pauses, (std::vector<uint32_t>{10000, 10000, 10000}));
  const std::string err = console.Err();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string line =
        "Reconnecting in 10 seconds (attempt " + std::to_string(attempt) + " of 3).\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("(attempt 4 of 3)"), std::string::npos) << err;
  EXPECT_NE(err.find("\nThe connection to the storage failed: "), std::string::npos) << err;
  // Nothing half-written is left behind.
  EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
}

// Local files the run did not make are kept: a user's file under an
// archive's name is neither replaced nor removed, and a name longer than
// the local directory takes is left out; each has its line, the other
// files arrive, and the run ends with exit 8. The archive whose local name
// is taken is left out before it is transferred; every progress line ends
// before the next line.
TEST_F(TransferFaultsTest, DownloadKeepsLocalFilesAndLeavesOutNamesTooLong) {
  const fs::path store = tmp_.path() / "store";
  const std::string longImage = std::string(252, 'L') + ".ybk";  // its volume: 256 bytes
  const std::string longXml = std::string(252, 'M') + ".xml";    // 256 bytes
  PlaceInStore(store, "MyBox", "BackupD.ybk", image_);
  PlaceInStore(store, "MyBox", "BackupD.ybk.jrnl", journal_);
  PlaceInStore(store, "MyBox", "UserD.ybk", image_.substr(0, 7000));
  PlaceInStore(store, "MyBox", "UserD.ybk.jrnl", journal_);
  PlaceInStore(store, "MyBox", longImage, image_.substr(0, 6000));
  PlaceInStore(store, "MyBox", longImage + ".jrnl", journal_);
  PlaceInStore(store, "MyBox", longXml, "<m/>");
  PlaceInStore(store, "MyBox", "fits.xml", "<f/>");
  SimTest::Sim sim({}, store.string());
  ASSERT_NE(sim.port(), 0);
  const std::string mine = image_.substr(100, 5000);
  Spill(local_ / "UserD.ybk", mine);
  std::vector<std::string> words = Words("--vsd", sim.port(), local_);
  words.erase(words.begin());
  const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
  EXPECT_EQ(run.code, 8) << run.err;
  for (const std::string& line : std::vector<std::string>{
           "Skipped UserD.ybk: the file UserD.ybk in the target directory is in the way and is "
           "kept; "
           "move it away, then download again.\n",
           "Skipped " + longImage + ": its name is longer than the local directory allows.\n",
           "Skipped " + longXml + ": its name is longer than the local directory allows.\n",
           "Reason: Some files of the box were not written."})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  EXPECT_EQ(run.out.find("Copying file UserD.ybk"), std::string::npos) << run.out;
  for (size_t at = 0; (at = run.out.find("100%", at)) != std::string::npos; ++at)
    EXPECT_EQ(run.out.substr(at, 5), "100%\n") << run.out;
  EXPECT_EQ(Slurp(local_ / "UserD.ybk"), mine);
  EXPECT_EQ(Slurp(local_ / "fits.xml"), "<f/>");
  ExpectDownloadedArchive();
  EXPECT_EQ(LocalNames(local_), (std::set<std::string>{"BackupD.ybk", "UserD.ybk", "fits.xml"}));
}

// Two downloads of boxes that hold archives of one name, into one local
// directory at once: one run makes the archive, the other finds it (or its
// volume) in the way, says so, ends with exit 8 and removes nothing of the
// first run's; the archive is whole.
TEST_F(TransferFaultsTest, ConcurrentDownloadsIntoOneDirectoryNeverRemoveEachOthersFiles) {
  const fs::path store = tmp_.path() / "store";
  for (const char* box : {"MyBox", "Box2"}) {
    PlaceInStore(store, box, "BackupD.ybk", image_);
    PlaceInStore(store, box, "BackupD.ybk.jrnl", journal_);
  }
  // Every read waits a second before its first sample, so both runs are
  // copying at the same time.
  SimTest::Sim sim({"--fault", "method=ReadFile,sample-delay=1000"}, store.string());
  ASSERT_NE(sim.port(), 0);
  ProgramRun runs[2];
  std::thread other([&] {
    std::vector<std::string> words = Words("--vsd", sim.port(), local_, "127.0.0.1", "Box2");
    words.erase(words.begin());
    runs[1] = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
  });
  std::vector<std::string> words = Words("--vsd", sim.port(), local_);
  words.erase(words.begin());
  runs[0] = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
  other.join();
  std::multiset<int> codes = {runs[0].code, runs[1].code};
  EXPECT_EQ(codes, (std::multiset<int>{0, 8})) << runs[0].err << "\n---\n" << runs[1].err;
  const ProgramRun& loser = runs[0].code == 8 ? runs[0] : runs[1];
  EXPECT_NE(loser.err.find("Skipped BackupD.ybk: the file BackupD"), std::string::npos)
      << loser.err;
  ExpectDownloadedArchive();
  EXPECT_EQ(LocalNames(local_), (std::set<std::string>{"BackupD.ybk"}));
}

// A run that cannot start says why in words: a client key that does not
// belong to its certificate, a gateway name that does not resolve.
TEST_F(TransferFaultsTest, ReasonLinesSayWhatToMend) {
  const fs::path mismatch = tmp_.path() / "mismatch.pem";
  Spill(mismatch, Slurp(SimTest::Pki() + "/user.pem") + Slurp(SimTest::Pki() + "/admin.key"));
  const struct {
    std::string pem;
    std::string server;
    std::string reason;
  } cases[] = {
      {mismatch.string(), "127.0.0.1",
       "Reason: The private key does not belong to the client certificate (key values "
       "mismatch)."},
      {SimTest::Pki() + "/user.bundle.pem", "no-such-gateway.invalid",
       "Reason: Failed to resolve hostname no-such-gateway.invalid."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = Words("--vsd", 1, local_, c.server);
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, c.pem);
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

}  // namespace

namespace {

using namespace transfer_test;

// A port that is no TCP port is a command-line error, told before standard
// input is read or anything is connected; a box the account does not hold
// is the storage's "does not exist", not a download of nothing.
TEST_F(TransferFaultsTest, PortAndBoxThatNameNothingAreRefused) {
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  for (const char* port : {"-1", "abc", "0", "99999999999", "65536", "12x", ""}) {
    SCOPED_TRACE(std::string("--port '") + port + "'");
    std::vector<std::string> words = Words("--ov", sim.port(), source_);
    words[5] = port;
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, "/nonexistent.pem");
    EXPECT_EQ(run.code, 9);
    EXPECT_EQ(run.err, "Invalid port number.\n");
  }
  EXPECT_EQ(sim.Stat("connections"), 0);
  // With a user's certificate and with an administrator's, whose box path
  // is brand#account::box:: and whose layout lists no boxes.
  for (const char* cert : {"user", "admin"}) {
    SCOPED_TRACE(cert);
    std::vector<std::string> words = Words("--vsd", sim.port(), local_, "127.0.0.1", "NoSuchBox");
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, SimTest::Pki() + "/" + cert + ".bundle.pem");
    EXPECT_EQ(run.code, 8) << run.err;
    EXPECT_NE(run.err.find("Reason: The box NoSuchBox is not in the storage: The specified file "
                           "does not exist."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Completed successfully."), std::string::npos) << run.err;
  }
}

// An administrator's upload into a box of an account, and the download of
// that box: the box is found by its files.
TEST_F(TransferFaultsTest, AdministratorDownloadsTheBoxItUploaded) {
  SimTest::Sim sim({});
  ASSERT_NE(sim.port(), 0);
  const std::string pem = SimTest::Pki() + "/admin.bundle.pem";
  std::vector<std::string> up = Words("--ov", sim.port(), source_, "127.0.0.1", "AB");
  up.erase(up.begin());
  const ProgramRun upload = RunTool(up, pem);
  ASSERT_EQ(upload.code, 0) << upload.err;
  std::vector<std::string> down = Words("--vsd", sim.port(), local_, "127.0.0.1", "AB");
  down.erase(down.begin());
  const ProgramRun download = RunTool(down, pem);
  EXPECT_EQ(download.code, 0) << download.err;
  ExpectDownloadedArchive();
}

// A certificate without its key, or with its key encrypted, is refused
// with a reason that says which.
TEST_F(TransferFaultsTest, CertificateWithoutUsableKeySaysWhy) {
  const fs::path encrypted = tmp_.path() / "encrypted.pem";
  std::string key;
  ASSERT_EQ(RunCommand("openssl pkey -in '" + SimTest::Pki() +
                           "/user.key' -aes256 -passout pass:secret 2>&1",
                       &key),
            0)
      << key;
  Spill(encrypted, Slurp(SimTest::Pki() + "/user.pem") + key);
  const struct {
    std::string pem;
    std::string reason;
  } cases[] = {
      {SimTest::Pki() + "/user.pem",
       "Reason: No private key could be read from the standard input"},
      {encrypted.string(), "Reason: The private key is encrypted"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = Words("--vsd", 1, local_);
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, c.pem);
    EXPECT_EQ(run.code, 11) << run.err;
    EXPECT_NE(run.err.find("\nThe certificate is malformed.\n" + c.reason), std::string::npos)
        << run.err;
  }
}

// A download of one listed archive takes its journal along from the box.
// A file listed twice is the same file of the box: it is opened once (a
// second open would find it locked by the first, as if another backup held
// it) and the archive is written once, whole.
TEST_F(TransferFaultsTest, ListedArchiveBringsItsJournal) {
  const fs::path store = tmp_.path() / "store";
  PlaceInStore(store, "MyBox", "BackupD.ybk", image_);
  PlaceInStore(store, "MyBox", "BackupD.ybk.jrnl", journal_);
  SimTest::Sim sim({}, store.string());
  ASSERT_NE(sim.port(), 0);
  const std::vector<std::string> listings[] = {{"BackupD.ybk"}, {"BackupD.ybk", "BackupD.ybk"}};
  for (const std::vector<std::string>& listed : listings) {
    SCOPED_TRACE(::testing::PrintToString(listed));
    fs::remove_all(local_);
    fs::create_directories(local_);
    std::vector<std::string> words = Words("--vsd", sim.port(), local_);
    words.erase(words.begin());
    for (const std::string& name : listed) words.insert(words.end(), {"--file", name});
    const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
    EXPECT_EQ(run.code, 0) << run.err;
    ExpectDownloadedArchive();
  }
}

// An archive is downloaded only whole: a box that holds a journal without
// its image, or an image without its journal, is refused with a line that
// names the missing member and exit code 15 (the box holds no whole backup
// of it), and nothing of it is written; a journal listed
// alone brings its image when the box holds it, and is refused when not.
TEST_F(TransferFaultsTest, ArchiveIsDownloadedOnlyWhole) {
  const struct {
    const char* box;
    bool image, journal;  // what the box holds
    const char* listed;   // "--file" name, or none
    const char* missing;  // the line naming the missing member; none: whole
  } cases[] = {
      {"Whole", true, true, "BackupD.ybk.jrnl", nullptr},
      {"JournalAlone", false, true, nullptr,
       "Skipped BackupD.ybk.jrnl: its image BackupD.ybk is not in the box.\n"},
      {"JournalAloneListed", false, true, "BackupD.ybk.jrnl",
       "Skipped BackupD.ybk.jrnl: its image BackupD.ybk is not in the box.\n"},
      {"ImageAlone", true, false, nullptr,
       "Skipped BackupD.ybk: its journal (BackupD.ybk.jrnl) is not in the "
       "box.\n"},
  };
  const fs::path store = tmp_.path() / "store";
  for (const auto& c : cases) {
    if (c.image) PlaceInStore(store, c.box, "BackupD.ybk", image_);
    if (c.journal) PlaceInStore(store, c.box, "BackupD.ybk.jrnl", journal_);
  }
  SimTest::Sim sim({}, store.string());
  ASSERT_NE(sim.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    fs::remove_all(local_);
    fs::create_directories(local_);
    std::vector<std::string> words = Words("--vsd", sim.port(), local_, "127.0.0.1", c.box);
    words.erase(words.begin());
    if (c.listed != nullptr) words.insert(words.end(), {"--file", c.listed});
    const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
    if (c.missing == nullptr) {
      EXPECT_EQ(run.code, 0) << run.err;
      ExpectDownloadedArchive();
      continue;
    }
    EXPECT_EQ(run.code, 15) << run.err;
    EXPECT_NE(run.err.find(c.missing), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nThe box holds an archive without its image or its journal"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(LocalNames(local_).empty()) << ::testing::PrintToString(LocalNames(local_));
  }
}

// A refusal that no retry cures ends the upload at once with its reason,
// without the ten-minute pause before another attempt: a handshake the
// gateway answers with a refusal, and a TLS connection in which the gateway
// refuses this client's certificate, which ends as every refused
// certificate does (exit code 10), whatever alert the gateway sent.
TEST_F(TransferFaultsTest, RefusalsThatNoRetryCuresEndTheRunAtOnce) {
  const struct {
    const char* fault;
    int code;
    const char* said;
  } cases[] = {
      {"method=Handshake,status=0x98ab12", 8,
       "Reason: Server has sent an error in response to the handshake"},
      {"method=Connect,reject=bad-certificate", 10,
       "\nThe certificate is invalid. It might be expired or issued for another data center.\n"},
      {"method=Connect,reject=expired", 10,
       "\nThe certificate is invalid. It might be expired or issued for another data center.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SimTest::Sim sim({"--fault", c.fault});
    ASSERT_NE(sim.port(), 0);
    RecordingSleeper sleeper;
    const ProgramRun run = RunProgramHere(Words("--ov", sim.port(), source_), sleeper);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Next attempt"), std::string::npos) << run.err;
    for (uint32_t pause : sleeper.pauses) EXPECT_NE(pause, Tool::Timings().attemptPauseMs);
  }
}

// An upload the account's storage quota has no room for says that the
// storage is full, not the local disk: over the quota of bytes and over the
// quota of files.
TEST_F(TransferFaultsTest, UploadOverTheQuotaSaysTheStorageIsFull) {
  for (const char* quota : {"--quota-data-hard", "--quota-inode-hard"}) {
    SCOPED_TRACE(quota);
    SimTest::Sim sim({quota, std::string(quota) == "--quota-data-hard" ? "100000" : "2"});
    ASSERT_NE(sim.port(), 0);
    std::vector<std::string> words = Words("--ov", sim.port(), source_);
    words.erase(words.begin());
    const ProgramRun run = RunTool(words, SimTest::Pki() + "/user.bundle.pem");
    EXPECT_EQ(run.code, 7) << run.err;
    EXPECT_NE(run.err.find("\nNot enough space in the online storage for this backup: the "
                           "account's storage quota is used up.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("disk space"), std::string::npos) << run.err;
    // The storage client's renewal of the certificate that a full storage
    // makes it try first is not why the run failed.
    EXPECT_EQ(run.err.find("renew"), std::string::npos) << run.err;
  }
}

}  // namespace
