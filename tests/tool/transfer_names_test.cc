// Names as the storage holds them, through the built program against the
// simulator: a box is sent as the characters the command line spells and is
// one box in every spelling the storage takes for it (letter case, accented
// letters, the Kelvin sign), in both listing layouts; a box lists whole
// under either spelling its files went in under; and an image's journal is
// the one its kind letter names, whatever letter case the box keeps it in,
// never a journal of the other end beside it. After every exit 0 the
// archives written are whole, checked by the independent scripts.
#include <gtest/gtest.h>

#include "tool/commit/commit_record.h"
#include "transfer_support.h"

namespace {

using namespace transfer_test;

// The image and journal of one backup.
struct Pair {
  std::string image, journal;
};

class TransferNamesTest : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    if (HasFatalFailure()) return;
    a_ = Pair{image_, journal_};
    store_ = (tmp_.path() / "store").string();
    fs::create_directories(store_);
  }

  std::vector<std::string> Args(const char* mode, uint16_t port, const fs::path& path,
                                const std::string& box) {
    std::vector<std::string> words = Words(mode, port, path, "127.0.0.1", box);
    words.erase(words.begin());
    return words;
  }

  // The arguments of a run as an administrator names the box: brand and
  // account in their places.
  std::vector<std::string> AdminArgs(const char* mode, uint16_t port, const fs::path& path,
                                     const std::string& brand, const std::string& account,
                                     const std::string& box) {
    std::vector<std::string> args = Args(mode, port, path, box);
    args[6] = brand;
    args[8] = account;
    return args;
  }

  // A download of `box` (of the files `listed`, or all) into local_, made
  // anew for it.
  ProgramRun DownloadFresh(uint16_t port, const std::string& box,
                           const std::vector<std::string>& listed = {},
                           const std::string& pem = "") {
    fs::remove_all(local_);
    fs::create_directories(local_);
    std::vector<std::string> args = Args("--vsd", port, local_, box);
    for (const std::string& name : listed) args.insert(args.end(), {"--file", name});
    return RunTool(args, pem.empty() ? pem_ : pem);
  }

  // The local archive `name`'s image and journal, by the independent
  // scripts (empty when they refuse it).
  Pair Downloaded(const std::string& name) {
    const fs::path out = tmp_.path() / ("check_" + name);
    if (!UnpackArchive(local_, name, out)) return Pair{};
    return Pair{Slurp(out / "image"), Slurp(out / "journal")};
  }

  // The names of the files the store holds in boxes (not staged), as
  // "box/name".
  std::vector<std::string> BoxFiles() {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : StoredFiles(store_))
      if (name.rfind(".ovtmp/", 0) != 0) names.push_back(name);
    return names;
  }

  const std::string pem_ = SimTest::Pki() + "/user.bundle.pem";
  Pair a_;
  std::string store_;
};

constexpr char kEteUpper[] = "\xC3\x89T\xC3\x89";  // ÉTÉ
constexpr char kEteLower[] = "\xC3\xA9t\xC3\xA9";  // été
constexpr char kKelvinB[] =
    "\xE2\x84\xAA"
    "B";  // the Kelvin sign, then B

// A box beyond ASCII goes to the storage as its characters, and the storage
// takes "ÉTÉ" and "été" for one box. A commit into ÉTÉ that left it mixed
// (exit 15, its record standing) is made whole by an upload into été, which
// replaces the same files; downloads under either spelling then give that
// upload's backup whole, and the store holds one box. A box that is not
// UTF-8 is refused before anything is sent.
TEST_F(TransferNamesTest, BoxBeyondAsciiIsOneBoxInEveryLetterCase) {
  {
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun run = RunTool(Args("--ov", sim.port(), source_, "bad\xFF"), pem_);
    EXPECT_EQ(run.code, 9) << run.err;
    EXPECT_NE(run.err.find("Invalid box name: it is not valid UTF-8.\n"), std::string::npos)
        << run.err;
    ASSERT_EQ(RunTool(Args("--ov", sim.port(), source_, kEteUpper), pem_).code, 0);
  }
  const fs::path other = tmp_.path() / "other";
  MakeSample(other, "BackupD.ybk", 200000, "--seed=1");
  {
    // The image's exchange goes through; every exchange after it is
    // refused for good: the box holds the other image with the first
    // journal.
    SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2-99,status=0x98041A"}, store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun run = RunTool(Args("--ov", sim.port(), other, kEteUpper), pem_);
    ASSERT_EQ(run.code, 15) << run.err;
    EXPECT_NE(run.err.find(std::string("Reason: The box ") + kEteUpper + " may now hold"),
              std::string::npos)
        << run.err;
  }
  const std::string box = std::string(kEteUpper) + "/";
  EXPECT_EQ(BoxFiles(), (std::vector<std::string>{box + "BackupD.ybk", box + "BackupD.ybk.jrnl"}));
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  EXPECT_EQ(DownloadFresh(sim.port(), kEteLower).code, 15);
  const ProgramRun up = RunTool(Args("--ov", sim.port(), source_, kEteLower), pem_);
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(BoxFiles(), (std::vector<std::string>{box + "BackupD.ybk", box + "BackupD.ybk.jrnl"}));
  for (const char* spelling : {kEteUpper, kEteLower}) {
    SCOPED_TRACE(spelling);
    const ProgramRun down = DownloadFresh(sim.port(), spelling);
    EXPECT_EQ(down.code, 0) << down.err;
    const Pair got = Downloaded("BackupD.ybk");
    EXPECT_TRUE(got.image == a_.image && got.journal == a_.journal)
        << "the box holds members of two uploads";
  }
}

// "Ã©" is the box the storage holds under those characters ("ã©" in
// another letter case), not "é", whose UTF-8 bytes they happen to spell.
// Each box is left mixed by a commit refused half-way (exit 15, its record
// standing); a whole upload into one does not clear the other's record, and
// a download of either under any spelling is refused, not written mixed.
TEST_F(TransferNamesTest, BoxWhoseCharactersSpellUtf8IsTheBoxTheyName) {
  constexpr char kE[] = "\xC3\xA9";                   // é
  constexpr char kBytesUpper[] = "\xC3\x83\xC2\xA9";  // Ã©
  constexpr char kBytesLower[] = "\xC3\xA3\xC2\xA9";  // ã©
  const fs::path other = tmp_.path() / "other";
  MakeSample(other, "BackupD.ybk", 200000, "--seed=1");
  // A whole upload of the sample, then a commit of the other backup whose
  // every exchange after the image's is refused for good.
  const auto leave_mixed = [&](const char* box) {
    {
      SimTest::Sim sim({}, store_);
      ASSERT_NE(sim.port(), 0);
      ASSERT_EQ(RunTool(Args("--ov", sim.port(), source_, box), pem_).code, 0);
    }
    SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2-99,status=0x98041A"}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(RunTool(Args("--ov", sim.port(), other, box), pem_).code, 15);
  };
  leave_mixed(kE);
  if (HasFatalFailure()) return;
  {
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun up = RunTool(Args("--ov", sim.port(), source_, kBytesUpper), pem_);
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_EQ(DownloadFresh(sim.port(), kE).code, 15) << "the record of the box \"é\" is gone";
  }
  leave_mixed(kBytesUpper);
  if (HasFatalFailure()) return;
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  for (const char* box : {kE, kBytesUpper, kBytesLower}) {
    SCOPED_TRACE(box);
    const ProgramRun down = DownloadFresh(sim.port(), box);
    EXPECT_EQ(down.code, 15) << down.err;
  }
}

// The Kelvin sign is the storage's "k": a box uploaded as "KB" is listed
// and downloaded whole as "\u212AB", in the consumer layout (the client
// picks the box's files from the account's listing) and in the enterprise
// layout (the gateway lists the box by a prefix whose folding is shorter
// than its bytes).
TEST_F(TransferNamesTest, KelvinSignBoxIsTheSameBoxInBothLayouts) {
  for (const char* pem : {"/user.bundle.pem", "/enterprise_nosub.bundle.pem"}) {
    SCOPED_TRACE(pem);
    fs::remove_all(store_);
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    const ProgramRun up = RunTool(Args("--ov", sim.port(), source_, "KB"), SimTest::Pki() + pem);
    ASSERT_EQ(up.code, 0) << up.err;
    const ProgramRun down = DownloadFresh(sim.port(), kKelvinB, {}, SimTest::Pki() + pem);
    EXPECT_EQ(down.code, 0) << down.err;
    const Pair got = Downloaded("BackupD.ybk");
    EXPECT_TRUE(got.image == a_.image && got.journal == a_.journal);
  }
}

// Archives uploaded into one box under two spellings of it ("W" and "w")
// are one box's: a download of the whole box under either spelling writes
// both archives whole.
TEST_F(TransferNamesTest, BoxListsWholeUnderEitherSpelling) {
  const fs::path another = tmp_.path() / "another";
  MakeSample(another, "OtherD.ybk", 90000, "--seed=7");
  const Pair o{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  ASSERT_EQ(RunTool(Args("--ov", sim.port(), source_, "W"), pem_).code, 0);
  ASSERT_EQ(RunTool(Args("--ov", sim.port(), another, "w"), pem_).code, 0);
  for (const char* spelling : {"W", "w"}) {
    SCOPED_TRACE(spelling);
    const ProgramRun down = DownloadFresh(sim.port(), spelling);
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(LocalNames(local_), (std::set<std::string>{"BackupD.ybk", "OtherD.ybk"}));
    Pair got = Downloaded("BackupD.ybk");
    EXPECT_TRUE(got.image == a_.image && got.journal == a_.journal);
    got = Downloaded("OtherD.ybk");
    EXPECT_TRUE(got.image == o.image && got.journal == o.journal);
  }
}

// An image's journal is the one its kind letter names (D: ".jrnl", F:
// ".meta"), compared as the storage compares names, and it is handed to the
// image's archive whatever letter case the box keeps it in. A journal of
// the other end beside it (another writer's) is never paired: a download of
// the listed images writes each with its own journal, exit 0; a download
// of the whole box writes every archive whole, skips the other-end files
// with their reason and ends with exit 8. No archive is announced copied
// that is not whole in the folder.
TEST_F(TransferNamesTest, JournalOfAnImageIsTheOneItsKindNames) {
  const std::string stale(3000, 'S');
  // The image and journal in other letter case, as an upload that met a
  // box holding the image under its first spelling leaves them.
  PlaceInStore(store_, "WJ", "SampleD.ybk", a_.image);
  PlaceInStore(store_, "WJ", "SAMPLED.ybk.jrnl", a_.journal);
  for (const char* kind : {"D", "F"}) {
    const std::string image = std::string("X") + kind + ".ybk";
    const bool disk = std::string(kind) == "D";
    PlaceInStore(store_, "WJ", image, a_.image);
    PlaceInStore(store_, "WJ", image + (disk ? ".jrnl" : ".meta"), a_.journal);
    PlaceInStore(store_, "WJ", image + (disk ? ".meta" : ".jrnl"), stale);
  }
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  const auto expect_whole = [&](const std::string& name) {
    SCOPED_TRACE(name);
    const Pair got = Downloaded(name);
    EXPECT_TRUE(got.image == a_.image) << "the image is not the one stored";
    EXPECT_TRUE(got.journal == a_.journal) << "the journal is not the image's";
  };
  {
    const ProgramRun down = DownloadFresh(sim.port(), "WJ", {"XD.ybk", "XF.ybk"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(LocalNames(local_), (std::set<std::string>{"XD.ybk", "XF.ybk"}));
    expect_whole("XD.ybk");
    expect_whole("XF.ybk");
  }
  const ProgramRun down = DownloadFresh(sim.port(), "WJ");
  EXPECT_EQ(down.code, 8) << down.err;
  EXPECT_NE(down.err.find("Skipped XD.ybk.meta: it is not the journal of XD.ybk, which is "
                          "XD.ybk.jrnl.\n"),
            std::string::npos)
      << down.err;
  EXPECT_NE(down.err.find("Skipped XF.ybk.jrnl: it is not the journal of XF.ybk, which is "
                          "XF.ybk.meta.\n"),
            std::string::npos)
      << down.err;
  EXPECT_NE(down.err.find("Reason: Some files of the box were not written."), std::string::npos)
      << down.err;
  EXPECT_EQ(LocalNames(local_), (std::set<std::string>{"SampleD.ybk", "XD.ybk", "XF.ybk"}));
  for (const char* name : {"SampleD.ybk", "XD.ybk", "XF.ybk"}) {
    expect_whole(name);
    EXPECT_NE(down.out.find(std::string("\nFile ") + name + " copied successfuly."),
              std::string::npos)
        << down.out;
  }
}

// An administrator names a box by the front of its files' full names
// ("brand#account::box::"), so a box whose name goes on past another's
// with a colon ("B::C", "B:") has its files under the other box's front
// too. Whatever a download of "B" then lists, an exit 0 writes no archive
// that is not one upload's pair: here "B::C" (or "B:") was left mixed by a
// commit refused half-way (exit 15, its record standing), so a download
// of "B" that takes its files must refuse them as a download of that box
// itself does.
TEST_F(TransferNamesTest, AdministratorBoxIsNotMadeOfAnotherBoxsFiles) {
  const std::string admin = SimTest::Pki() + "/admin.bundle.pem";
  const fs::path other = tmp_.path() / "other";
  MakeSample(other, "BackupD.ybk", 200000, "--seed=1");
  const Pair o{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
  for (const char* box : {"B::C", "B:"}) {
    SCOPED_TRACE(box);
    fs::remove_all(store_);
    {
      SimTest::Sim sim({}, store_);
      ASSERT_NE(sim.port(), 0);
      if (RunTool(Args("--ov", sim.port(), source_, box), admin).code != 0) continue;
    }
    {
      SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2-99,status=0x98041A"}, store_);
      ASSERT_NE(sim.port(), 0);
      ASSERT_EQ(RunTool(Args("--ov", sim.port(), other, box), admin).code, 15);
    }
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    EXPECT_EQ(DownloadFresh(sim.port(), box, {}, admin).code, 15);
    const ProgramRun down = DownloadFresh(sim.port(), "B", {}, admin);
    if (down.code != 0) continue;
    for (const std::string& name : LocalNames(local_)) {
      if (!name.ends_with(".ybk")) continue;
      SCOPED_TRACE(name);
      const Pair got = Downloaded(name);
      EXPECT_TRUE((got.image == a_.image && got.journal == a_.journal) ||
                  (got.image == o.image && got.journal == o.journal))
          << "exit 0 over an archive of two uploads: " << down.out;
    }
  }
}

// An administrator's brand and account are the front of every full name
// the run sends, so they are names of the storage like the box: typed as
// UTF-8, they are the characters they spell, one account in every letter
// case the storage takes for one ("ÉTÉ" and "été"). And the staging folder,
// whose names begin with ".ovtmp", is no account's: a brand that makes the
// box's names begin so ('.ovtmp' + a run's token + '.') must not make the
// box's files look like a dead run's staged names, which the next run's
// start removes.
TEST_F(TransferNamesTest, AdministratorBrandAndAccountAreStorageNames) {
  const std::string admin = SimTest::Pki() + "/admin.bundle.pem";
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  {
    const ProgramRun up =
        RunTool(AdminArgs("--ov", sim.port(), source_, "0", kEteUpper, "B"), admin);
    ASSERT_EQ(up.code, 0) << up.err;
    fs::remove_all(local_);
    fs::create_directories(local_);
    const ProgramRun down =
        RunTool(AdminArgs("--vsd", sim.port(), local_, "0", kEteLower, "B"), admin);
    EXPECT_EQ(down.code, 0) << "the account \"ÉTÉ\" is not the account \"été\": " << down.err;
  }
  // The second: the storage takes the path apart at "/", so the names
  // would begin with ".ovtmp" all the same.
  for (const std::string brand : {".ovtmp0123456789abcdef.", "/.ovtmp0123456789abcdef."}) {
    SCOPED_TRACE(brand);
    const ProgramRun up =
        RunTool(AdminArgs("--ov", sim.port(), source_, brand, "acct", "B"), admin);
    if (up.code != 0) continue;  // refused: nothing of it can be taken for staged names
    ASSERT_EQ(RunTool(AdminArgs("--ov", sim.port(), source_, "0", "acct", "Other"), admin).code, 0);
    fs::remove_all(local_);
    fs::create_directories(local_);
    const ProgramRun down =
        RunTool(AdminArgs("--vsd", sim.port(), local_, brand, "acct", "B"), admin);
    EXPECT_EQ(down.code, 0) << "another run's start removed the box's files: " << down.err;
    const Pair got = Downloaded("BackupD.ybk");
    EXPECT_TRUE(got.image == a_.image && got.journal == a_.journal);
  }
}

// A box is as long as the names an upload sends for it can spell: the
// commit record of the longest box with a long archive name goes through,
// and a longer box is refused before anything is sent (one of 20,000
// characters used to send the whole backup, then fail at its commit, whose
// record's name no protocol string holds, again at every retry).
TEST_F(TransferNamesTest, BoxIsAsLongAsItsCommitRecordCanSpellAndNoLonger) {
  const std::string archive = std::string(244, 'n') + "D.ybk";  // its journal: 255 bytes
  const fs::path source = tmp_.path() / "long";
  MakeSample(source, archive, 100000, "--seed=2");
  const Pair sent{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
  const std::string longest(Tool::kMaxBoxPathUnits - 1, 'b');  // the box path adds "/"
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  const ProgramRun over = RunTool(Args("--ov", sim.port(), source, std::string(20000, 'b')), pem_);
  EXPECT_EQ(over.code, 9) << over.err;
  EXPECT_NE(over.err.find("Invalid box name: it is too long.\n"), std::string::npos) << over.err;
  EXPECT_TRUE(StoredFiles(store_).empty()) << "a refused box sent something";
  const ProgramRun up = RunTool(Args("--ov", sim.port(), source, longest), pem_);
  ASSERT_EQ(up.code, 0) << up.err;
  const ProgramRun down = DownloadFresh(sim.port(), longest);
  ASSERT_EQ(down.code, 0) << down.err;
  const Pair got = Downloaded(archive);
  EXPECT_TRUE(got.image == sent.image && got.journal == sent.journal);
}

// An administrator's brand and account are parts of one full name, which
// the storage path takes apart at "/" ("." and ".." dropped): "0/", "./0",
// "acct/" and "x/../0#acct" would all name the storage's box "0#acct::W::"
// while the records and the commit lock took them for other boxes (a
// download under such a spelling of a box a failed commit left mixed wrote
// one upload's image and another's journal with exit 0). A "/" in either is
// refused, as in the box (a brand "/.ovtmp..." is among the staging
// folder's spellings above).
TEST_F(TransferNamesTest, AdministratorBrandAndAccountSpelledAsPathsNameTheBoxTheyReach) {
  const std::string admin = SimTest::Pki() + "/admin.bundle.pem";
  const fs::path other = tmp_.path() / "other";
  MakeSample(other, "BackupD.ybk", 200000, "--seed=1");
  const Pair b{Slurp(tmp_.path() / "parts" / "image"), Slurp(tmp_.path() / "parts" / "journal")};
  {
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(RunTool(AdminArgs("--ov", sim.port(), source_, "0", "acct", "W"), admin).code, 0);
  }
  {
    // The image's exchange goes through, every later one is refused: the
    // box holds the other image with the first journal.
    SimTest::Sim sim({"--fault", "method=SwapFiles,nth=2-99,status=0x98041A"}, store_);
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(RunTool(AdminArgs("--ov", sim.port(), other, "0", "acct", "W"), admin).code, 15);
  }
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  const std::pair<const char*, const char*> spellings[] = {
      {"0", "acct"}, {"0/", "acct"}, {"./0", "acct"}, {"0", "acct/"}, {"0", "x/../0#acct"}};
  for (const auto& [brand, account] : spellings) {
    SCOPED_TRACE(std::string(brand) + "#" + account);
    fs::remove_all(local_);
    fs::create_directories(local_);
    const ProgramRun down =
        RunTool(AdminArgs("--vsd", sim.port(), local_, brand, account, "W"), admin);
    const bool typed = std::string(brand) == "0" && std::string(account) == "acct";
    EXPECT_EQ(down.code, typed ? 15 : 9) << down.err;
    if (!typed) {
      EXPECT_NE(down.err.find(std::string(brand) == "0" ? "Invalid account name.\n"
                                                        : "Invalid brand name.\n"),
                std::string::npos)
          << down.err;
    }
    if (down.code != 0) continue;
    const Pair got = Downloaded("BackupD.ybk");
    EXPECT_TRUE((got.image == a_.image && got.journal == a_.journal) ||
                (got.image == b.image && got.journal == b.journal))
        << "exit 0 over members of two uploads: " << down.err;
  }
}

}  // namespace
