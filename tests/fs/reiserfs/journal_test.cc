// The journal: transactions committed but not flushed (written by the
// fixture writer and listed by debugreiserfs) are seen by every read, and
// the replay disk writes them home as reiserfsck does.
#include <gtest/gtest.h>

#include "reiserfs_test_support.h"

namespace resizer {
namespace {

using namespace reiserfstest;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kSuperblock = 16;
constexpr uint64_t kJournalHeader = 8210;  // 16 + 2 + 8192 journal blocks

// A volume of 40 MiB with ten files, made once per test.
class ReiserFSJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
    base_ = MakeVolume(dir_, "base.img", 40 << 20);
    ASSERT_EQ(Fixture("files", base_, "--files 10").exitCode, 0);
  }

  // A copy of the base with the journal `variant`.
  std::string Journaled(const std::string& name, const std::string& variant) {
    const std::string path = dir_.File(name);
    fstest::Run("cp --sparse=always '" + base_ + "' '" + path + "'");
    EXPECT_EQ(Fixture("journal", path, "--variant " + variant).exitCode, 0);
    return path;
  }

  // Everything but the superblock and the journal header.
  static std::string Body(const std::string& path) {
    return BlockSha(path, kBlock, 0, kSuperblock) +
           BlockSha(path, kBlock, kSuperblock + 1, kJournalHeader - kSuperblock - 1) +
           BlockSha(path, kBlock, kJournalHeader + 1, 10240 - kJournalHeader - 1);
  }

  static std::string HeaderLine(const std::string& path, const std::string& field) {
    const std::string out = Debug(path, "-J");
    const size_t at = out.find(field);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }

  fstest::ScratchDir dir_;
  std::string base_;
};

struct ReplayCase {
  const char* variant;
  int transactions;  // complete ones, as debugreiserfs lists them
};

// reiserfsck replays a copy, our replay disk commits another: both leave the
// same blocks (reiserfsck rewrites its own superblock afterwards and keeps
// the mount id, so the superblock and the header's mount id are left out).
TEST_F(ReiserFSJournal, ReplaysLikeReiserfsck) {
  const ReplayCase cases[] = {{"header", 2}, {"wrap", 2}, {"badcommit", 1}};
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string a = Journaled("a.img", c.variant);
    const std::string b = dir_.File("b.img");
    fstest::Run("cp --sparse=always '" + a + "' '" + b + "'");
    const std::string listing = Debug(a, "-j '" + a + "'");
    int listed = 0;
    for (size_t at = 0; (at = listing.find("transid", at)) != std::string::npos; ++at) ++listed;
    EXPECT_EQ(listed, c.transactions);

    std::string fsck;
    ASSERT_TRUE(FsckClean(a, &fsck));
    EXPECT_NE(fsck.find(std::to_string(c.transactions) + " transactions replayed"),
              std::string::npos);
    fstest::RunResult replay = fstest::FsProc("replay " + b);
    ASSERT_EQ(replay.exitCode, 0) << replay.out;
    EXPECT_EQ(replay.keys["journal"], "present");

    EXPECT_EQ(Body(a), Body(b));
    EXPECT_NE(Contents(b), Contents(base_));
    EXPECT_EQ(Contents(a), Contents(b));
    for (const char* field : {"j_last_flush_trans_id", "j_first_unflushed_offset"})
      EXPECT_EQ(HeaderLine(a, field), HeaderLine(b, field));
    // Nothing is left to replay.
    ASSERT_TRUE(FsckClean(b, &fsck));
    EXPECT_NE(fsck.find("0 transactions replayed"), std::string::npos);
    EXPECT_EQ(fstest::FsProc("replay " + b).keys["journal"], "none");
  }
}

// A header of zeros makes the whole ring be scanned: the transactions of
// the newest mount are found and applied as the header would have named
// them.
TEST_F(ReiserFSJournal, ZeroHeaderScansTheRing) {
  const std::string named = Journaled("named.img", "header");
  const std::string scanned = Journaled("scanned.img", "scan");
  ASSERT_EQ(fstest::FsProc("replay " + named).exitCode, 0);
  ASSERT_EQ(fstest::FsProc("replay " + scanned).exitCode, 0);
  EXPECT_EQ(Contents(scanned), Contents(named));
  EXPECT_TRUE(FsckClean(scanned));
}

// Reads go through the journal without changing the volume: the check sees
// the label of the journal's superblock copy, and an overlay replay writes
// nothing.
TEST_F(ReiserFSJournal, ReadsSeeTheJournalWithoutWriting) {
  const std::string img = Journaled("j.img", "header");
  const std::string before = fstest::Sha256(img, 0, 40 << 20);
  Outcome r = Check(img);
  ASSERT_FALSE(r.error) << fstest::Text(r.error);
  EXPECT_EQ(Label(r.info), "journaled");
  EXPECT_EQ(fstest::FsProc("replay " + img + " --overlay").keys["journal"], "present");
  EXPECT_EQ(fstest::Sha256(img, 0, 40 << 20), before);
  EXPECT_EQ(fstest::FsProc("replay " + base_).keys["journal"], "none");
}

// A label is refused while the journal holds transactions that log the
// superblock (their replay at the next mount or check would write the
// logged copy back over it), without a write; once the journal is
// replayed it is taken, and reiserfsck's own replay keeps it.
TEST_F(ReiserFSJournal, LabelWaitsForTheReplay) {
  const std::string img = Journaled("j.img", "header");
  const std::string before = fstest::Sha256(img, 0, 40 << 20);
  fstest::RunResult r = fstest::FsProc("label " + img + " NEWLBL");
  EXPECT_EQ(r.keys["result"], "0x7001E") << r.out;
  EXPECT_NE(r.keys["message"].find("replay the journal first"), std::string::npos) << r.out;
  EXPECT_EQ(fstest::Sha256(img, 0, 40 << 20), before);
  ASSERT_EQ(fstest::FsProc("replay " + img).keys["result"], "0x0");
  r = fstest::FsProc("label " + img + " NEWLBL");
  EXPECT_EQ(r.keys["result"], "0x0") << r.out;
  std::string fsck;
  EXPECT_TRUE(FsckClean(img, &fsck)) << fsck;
  EXPECT_EQ(fstest::FsProc("label " + img).keys["label"], "NEWLBL");
}

}  // namespace
}  // namespace resizer
