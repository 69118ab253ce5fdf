// Journal replay against debugfs's own replay (`jr`) on copies of volumes
// left with pending transactions by debugfs's journal writer.
#include <fstream>
#include <iostream>

#include "ext_test_support.h"
#include "fs/framework/fs_errors.h"

namespace {

class ExtJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    exttest::MakeTree(dir_.File("tree"));
    for (int i = 0; i < 4; ++i)
      fstest::WriteRandomFile(dir_.File("d" + std::to_string(i)), 8192, i);
  }
  // A volume of `options` whose journal holds the transactions written by
  // `commands` (debugfs, with d0..d3 as block sources).
  std::string Pending(const std::string& options, const std::string& commands) {
    const std::string image = dir_.File("j.img");
    EXPECT_TRUE(exttest::MakeImage(image, options, dir_.File("tree"), "8M"));
    fstest::Run("cd '" + dir_.File("") + "' && printf 'jo\\n" + commands +
                "jc\\n' | debugfs -w j.img >/dev/null 2>&1");
    return image;
  }
  std::string Copy(const std::string& from, const std::string& name) {
    fstest::Run("cp '" + from + "' '" + dir_.File(name) + "'");
    return dir_.File(name);
  }
  std::string Block(const std::string& image, uint64_t block, uint32_t size = 1024) {
    return fstest::Sha256(image, block * size, size);
  }
  fstest::ScratchDir dir_;
};

struct Scenario {
  const char* what;
  const char* options;
  const char* commands;
};

const Scenario kScenarios[] = {
    {"two transactions, one revoke", "-t ext3 -b 1024",
     "jw -b 7000,7001 d0\\njw -r 7001\\njw -b 7002 d1\\n"},
    {"logged, revoked, logged again", "-t ext3 -b 1024",
     "jw -b 7000 d0\\njw -r 7000\\njw -b 7000 d2\\n"},
    {"unfinished last transaction", "-t ext3 -b 1024", "jw -b 7003 d0\\njw -b 7004 -c d1\\n"},
    {"ext4 with 64-bit tags", "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg,64bit",
     "jw -b 7000,7001 d3\\njw -r 7001\\n"},
};

TEST_F(ExtJournal, ReplayGivesTheBlocksOfDebugfsReplay) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    const std::string pending = Pending(s.options, s.commands);
    const std::string ours = Copy(pending, "ours.img"), ref = Copy(pending, "ref.img");
    fstest::Run("debugfs -w -R jr '" + ref + "'");
    fstest::RunResult r = fstest::FsProc("replay '" + ours + "'");
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(r.keys["journal"], "present");
    // Everything after the superblock (which differs in its times) is equal.
    EXPECT_EQ(fstest::Run("cmp -i 2048 '" + ours + "' '" + ref + "' && echo same").out, "same\n");
    EXPECT_NE(fstest::Run("cmp -s -i 2048 '" + ours + "' '" + pending + "' || echo changed").out,
              "");
    EXPECT_TRUE(exttest::E2fsckClean(ours));
    EXPECT_TRUE(exttest::E2fsckClean(ref));
    EXPECT_EQ(fstest::Run("dumpe2fs -h '" + ours + "' | grep -c needs_recovery").out, "0\n");
  }
}

TEST_F(ExtJournal, ReadingSeesTheReplayedVolumeWithoutWriting) {
  const std::string pending = Pending(kScenarios[0].options, kScenarios[0].commands);
  const std::string before = fstest::Sha256(pending, 0, 8 << 20);
  exttest::Opened o = exttest::Open(pending);
  ASSERT_FALSE(o.error);
  resizer::Ext2fsProcessor* p = o.Ext();
  Common::Error e = fstest::Catch([&] { p->ReadControlStructures(0, nullptr); });
  ASSERT_FALSE(e) << fstest::Text(e);
  EXPECT_TRUE(p->journalReplayed);
  std::vector<uint8_t> block(1024);
  resizer::RawBuffer buffer;
  buffer.Allocate(1024, 512);
  p->ReadBlocks(7000, 1, buffer.Data());
  std::ifstream d0(dir_.File("d0"), std::ios::binary);
  d0.read(reinterpret_cast<char*>(block.data()), 1024);
  EXPECT_EQ(std::memcmp(buffer.Data(), block.data(), 1024), 0);
  p->ReadBlocks(7001, 1, buffer.Data());  // revoked: its home contents
  EXPECT_NE(std::memcmp(buffer.Data(), block.data() + 0, 16), 0);
  EXPECT_EQ(fstest::Sha256(pending, 0, 8 << 20), before);
  // The overlay view of ov_fsproc commits nothing either.
  EXPECT_EQ(fstest::FsProc("replay '" + pending + "' --overlay").keys["result"], "0x0");
  EXPECT_EQ(fstest::Sha256(pending, 0, 8 << 20), before);
}

TEST_F(ExtJournal, EscapedBlockReadsBackWithTheMagic) {
  // A block whose first bytes are the journal magic is stored escaped.
  std::string data(1024, 'e');
  data[0] = '\xC0', data[1] = '\x3B', data[2] = '\x39', data[3] = '\x98';
  std::ofstream(dir_.File("magic"), std::ios::binary) << data;
  const std::string pending = Pending("-t ext3 -b 1024", "jw -b 7005 magic\\n");
  const std::string ref = Copy(pending, "ref.img");
  fstest::Run("debugfs -w -R jr '" + ref + "'");
  EXPECT_EQ(fstest::FsProc("replay '" + pending + "'").keys["result"], "0x0");
  EXPECT_EQ(Block(pending, 7005), Block(ref, 7005));
  EXPECT_EQ(fstest::Sha256(pending, 7005 * 1024, 4),
            fstest::Run("printf '\\300\\073\\071\\230' | sha256sum").out.substr(0, 64));
}

// Journal damage written over the log: tags naming blocks past the volume or
// inside the journal, and a log without an end, are refused.
TEST_F(ExtJournal, DamagedLogsAreRefused) {
  const std::string pending = Pending("-t ext3 -b 1024", "jw -b 7000 d0\\n");
  const std::string bmap = fstest::Run("debugfs -R 'bmap <8> 1' '" + pending + "'").out;
  const uint64_t descriptor = std::stoull(bmap);
  const uint64_t journalBlock =
      std::stoull(fstest::Run("debugfs -R 'bmap <8> 5' '" + pending + "'").out);
  struct Case {
    const char* what;
    uint64_t target;  // written into the descriptor's first tag
  } cases[] = {{"tag past the volume", 9000000}, {"tag inside the journal", journalBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Copy(pending, "bad.img");
    uint8_t be[4] = {uint8_t(c.target >> 24), uint8_t(c.target >> 16), uint8_t(c.target >> 8),
                     uint8_t(c.target)};
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(descriptor * 1024 + 12));
    f.write(reinterpret_cast<const char*>(be), 4);
    f.close();
    const std::string before = fstest::Sha256(image, 0, 8 << 20);
    fstest::RunResult r = fstest::FsProc("replay '" + image + "'");
    EXPECT_EQ(r.keys["message"], "Journal contains unfinished transactions.");
    EXPECT_EQ(fstest::Sha256(image, 0, 8 << 20), before);
  }
}

}  // namespace

namespace {

// Makes j.img in `dir`, an ext3 volume of 1 KiB blocks named "before",
// whose journal holds one committed transaction of its blocks 1 and 2 (the
// superblock and the descriptor block) as `edit` (shell commands on the
// file "head" holding them) leaves them.
bool LogSuperblockOfVolumeNamedBefore(fstest::ScratchDir& dir, const std::string& edit) {
  exttest::MakeTree(dir.File("tree"));
  if (!exttest::MakeImage(dir.File("j.img"), "-t ext3 -b 1024 -L before", dir.File("tree"), "8M"))
    return false;
  return fstest::Run("cd '" + dir.File("") +
                     "' && dd if=j.img of=head bs=1024 skip=1 count=2 status=none" + edit +
                     " && printf 'jo\\njw -b 1,2 head\\njc\\n' | debugfs -w j.img >/dev/null 2>&1")
             .exitCode == 0;
}

// A transaction that logs the superblock and the descriptor block: the
// processor rereads both from the journal and takes the new label over.
TEST(ExtJournalSuperblock, LoggedSuperblockIsReread) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("j.img");
  // Blocks 1 and 2 with the volume name changed.
  ASSERT_TRUE(LogSuperblockOfVolumeNamedBefore(
      dir, " && printf 'after\\0' | dd of=head bs=1 seek=120 conv=notrunc status=none"));
  exttest::Opened o = exttest::Open(image);
  ASSERT_FALSE(o.error);
  Common::Error e = fstest::Catch([&] { o.processor->ReadControlStructures(0, nullptr); });
  ASSERT_FALSE(e) << fstest::Text(e);
  EXPECT_EQ(std::u16string(o.processor->label), u"after");
  EXPECT_EQ(fstest::FsProc("replay '" + image + "'").keys["result"], "0x0");
  EXPECT_EQ(fstest::Run("e2label '" + image + "'").out, "after\n");
  EXPECT_TRUE(exttest::E2fsckClean(image));
}

// A label written while the journal still holds a logged superblock: the
// replay that e2fsck or the kernel makes before anything else would bring
// the old name back over the one reported written. The request either
// refuses and leaves the bytes as they were, or the name survives e2fsck's
// replay.
TEST(ExtJournalSuperblock, LabelOutlivesTheReplayOfALoggedSuperblock) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("j.img");
  // Blocks 1 and 2 logged as they are, the name still "before".
  ASSERT_TRUE(LogSuperblockOfVolumeNamedBefore(dir, ""));
  const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
  fstest::RunResult set = fstest::FsProc("label '" + image + "' after");
  if (set.keys["result"] != "0x0") {
    EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
    return;
  }
  const std::string replayed = dir.File("replayed.img");
  fstest::Run("cp '" + image + "' '" + replayed + "' && e2fsck -fy '" + replayed +
              "' >/dev/null 2>&1");
  EXPECT_EQ(fstest::Run("e2label '" + replayed + "'").out, "after\n");
  EXPECT_TRUE(exttest::E2fsckClean(replayed));
}

// Volumes whose journal still logs the superblock: one written by the
// kernel and imaged while mounted (ext3 of 1 KiB blocks, ext4 of 4 KiB
// blocks), and the debugfs one above. The kernel's replay at the next mount
// writes the logged superblock back, so a label or needs-check mark written
// over the superblock alone would be lost (e2label and tune2fs -L replay the
// journal of an image first). A label request and a --dirty request are
// refused, the image left as it was, with a message that says why and to
// replay first; after `replay` the label is taken and outlives the kernel's
// mount, and the volume stays clean for e2fsck.
TEST(ExtJournalSuperblock, LabelIsRefusedUntilTheJournalIsReplayed) {
  fstest::ScratchDir dir;
  const std::string refusal =
      "Journal contains unfinished transactions. The journal logs the superblock, and its "
      "replay (at the next mount or check) would write the logged copy back over the ";
  const struct {
    const char* what;
    const char* tag;
    const char* mkfs;  // empty: the debugfs transaction
  } kCases[] = {
      {"debugfs transaction logging blocks 1 and 2", "debugfs", ""},
      {"ext3 of 1 KiB blocks imaged while mounted", "ext3", "-t ext3 -b 1024"},
      {"ext4 of 4 KiB blocks imaged while mounted", "ext4", "-t ext4 -b 4096 -O ^metadata_csum"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("j.img");
    // A mount point and a volume of its own for each row.
    const std::string mnt = dir.File(std::string("mnt-") + c.tag);
    if (*c.mkfs == 0) {
      ASSERT_TRUE(LogSuperblockOfVolumeNamedBefore(dir, ""));
    } else {
      const std::string live = mnt + ".img";
      ASSERT_TRUE(exttest::MakeImage(live, std::string(c.mkfs) + " -L before", "", "32M"));
      exttest::LoopMount m(live, mnt);
      if (!m.mounted()) {
        std::cout << "row skipped: " << m.reason() << "\n";
        continue;
      }
      ASSERT_EQ(fstest::Run("mkdir '" + mnt + "/d' && head -c 100000 /dev/urandom > '" + mnt +
                            "/d/f' && sync && echo x > '" + mnt + "/d/g' && sync -f '" + mnt +
                            "/d/g' && cp --sparse=always '" + live + "' '" + image + "'")
                    .exitCode,
                0);
    }
    ASSERT_NE(fstest::Run("dumpe2fs -h '" + image + "' 2>/dev/null").out.find("needs_recovery"),
              std::string::npos);
    const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
    const struct {
      const char* request;
      const char* what;
    } kRequests[] = {{"after", "new label"}, {"--dirty", "needs-check mark"}};
    for (const auto& r : kRequests) {
      SCOPED_TRACE(r.request);
      fstest::RunResult set = fstest::FsProc("label '" + image + "' " + r.request);
      EXPECT_EQ(set.keys["result"], "0x7001E");
      EXPECT_EQ(set.keys["message"], refusal + r.what + ": replay the journal first.");
      EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
    }
    ASSERT_EQ(fstest::FsProc("replay '" + image + "'").keys["result"], "0x0");
    fstest::RunResult set = fstest::FsProc("label '" + image + "' after");
    ASSERT_EQ(set.keys["result"], "0x0") << set.keys["message"];
    EXPECT_TRUE(exttest::E2fsckClean(image));
    if (*c.mkfs != 0) {
      exttest::LoopMount m(image, mnt);
      ASSERT_TRUE(m.mounted()) << m.reason();
    }
    EXPECT_EQ(fstest::Run("e2label '" + image + "'").out, "after\n");
  }
}

// A volume imaged while mounted, after files were made, some removed and
// a folder moved: its journal holds the descriptors and bitmaps of those
// changes, the blocks on disk the older ones. The fix-up after a restore
// rewrites the descriptors, which it reads as the replay leaves them: over
// the old bitmaps e2fsck -fn counted wrong free blocks, inodes and folders
// in the groups. It is refused until the journal is replayed, the image
// left as it was; after the replay it is taken and e2fsck passes.
TEST(ExtJournalSuperblock, FixupIsRefusedUntilTheJournalIsReplayed) {
  fstest::ScratchDir dir;
  const std::string filter = dir.File("filter");
  fstest::Run("touch '" + filter + "'");
  for (const char* mkfs : {"-t ext3 -b 1024", "-t ext4 -b 4096 -O ^metadata_csum"}) {
    SCOPED_TRACE(mkfs);
    const std::string image = dir.File("j.img"), live = dir.File("live.img"), mnt = dir.File("mnt");
    ASSERT_TRUE(exttest::MakeImage(live, mkfs, "", "64M"));
    {
      exttest::LoopMount m(live, mnt);
      if (!m.mounted()) GTEST_SKIP() << m.reason();
      const std::string q = "'" + mnt + "'";
      ASSERT_EQ(fstest::Run("cd " + q +
                            " && mkdir a b && for i in $(seq 1 200); do head -c $((i * 500)) "
                            "/dev/urandom > a/f$i; done && sync && rm a/f1* && mv a b/ && "
                            "mkdir c && echo x > c/g && sync && cp --sparse=always '" +
                            live + "' '" + image + "'")
                    .exitCode,
                0);
    }
    ASSERT_NE(fstest::Run("dumpe2fs -h '" + image + "' 2>/dev/null").out.find("needs_recovery"),
              std::string::npos);
    const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
    fstest::RunResult fixed = fstest::FsProc("fixup '" + image + "' --keep '" + filter + "'");
    EXPECT_EQ(fixed.keys["result"], "0x7001E");
    EXPECT_EQ(fixed.keys["message"],
              "Journal contains unfinished transactions. The journal holds committed transactions "
              "that its replay (at the next mount or check) would write over the fix-up's counts: "
              "replay the journal first.");
    EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
    ASSERT_EQ(fstest::FsProc("replay '" + image + "'").keys["result"], "0x0");
    fixed = fstest::FsProc("fixup '" + image + "' --keep '" + filter + "'");
    EXPECT_EQ(fixed.keys["result"], "0x0") << fixed.out;
    EXPECT_TRUE(exttest::E2fsckClean(image));
  }
}

TEST(ExtLargeVolumes, MoreThan32BitBlocksAreRefused) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("big.img");
  ASSERT_TRUE(exttest::MakeImage(image, "-t ext4 -O ^metadata_csum,uninit_bg,64bit", "", "16M"));
  // blocks count high word (superblock offset 336) = 1
  fstest::Run("printf '\\001' | dd of='" + image + "' bs=1 seek=1360 conv=notrunc status=none");
  fstest::RunResult r = fstest::FsProc("detect '" + image + "'");
  EXPECT_EQ(r.keys["message"], "File system is too large for 32-bit version.");
}

}  // namespace
