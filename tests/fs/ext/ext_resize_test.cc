// Resizing, moving and converting ext volumes with `ov_fsproc copy`: grown,
// shrunk and minimised copies into new images and in place, starts moved
// on the same image in both directions, ext3 to ext2 and back, and
// fragmented ext4 files, among them one whose extent tree no longer fits
// its nodes once its blocks are scattered. Every result passes
// `e2fsck -fn`, and every file, read back with debugfs, has the md5 it had
// before.
#include <fstream>

#include "ext_test_support.h"
#include "support/case_name.h"

namespace {

// How the volume is changed with debugfs before the copy.
enum class Fragmenting {
  kNone,
  kHoles,     // a file written into the holes of removed small files
  kFullLeaf,  // a file with full extent leaves, then a long extent at the end
  kHalfLeaf,  // the same, its leaves split in halves
};

struct ResizeCase {
  const char* name;
  const char* mkfs;      // mke2fs options
  const char* size;      // mke2fs size
  Fragmenting fragment;  // what debugfs changes before the copy
  uint64_t lead;         // bytes before the volume in the source image
  uint64_t imageBytes;   // the source image is extended to this (0: kept)
  bool sameImage;        // the destination is the source image
  const char* options;   // copy options
  uint64_t resultAt;     // the volume's offset in the destination
  const char* feature;   // a feature the result has ("" none), "-x": lacks x
};

constexpr Fragmenting kKeep = Fragmenting::kNone, kHoles = Fragmenting::kHoles,
                      kFullLeaf = Fragmenting::kFullLeaf, kHalfLeaf = Fragmenting::kHalfLeaf;
constexpr const char* kExt2 = "-t ext2 -b 1024";
constexpr const char* kExt3 = "-t ext3 -b 1024";
constexpr const char* kExt4 = "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg";
constexpr const char* kExt4Big = "-t ext4 -b 4096 -O ^metadata_csum,uninit_bg,64bit";

const ResizeCase kResizeCases[] = {
    {"ext2 grown into a new image", kExt2, "16M", kKeep, 0, 0, false, "--size 33554432", 0, ""},
    {"ext2 shrunk into a new image", kExt2, "16M", kKeep, 0, 0, false, "--size 12001280", 0, ""},
    {"ext2 shrunk in place", kExt2, "16M", kKeep, 0, 0, true, "--size 12001280", 0, ""},
    {"ext2 grown in place", kExt2, "16M", kKeep, 0, 33554432, true, "--size 33554432", 0, ""},
    {"ext2 minimised in place", kExt2, "16M", kKeep, 0, 0, true, "--minimize", 0, ""},
    {"ext2 start moved right by 1 MiB", kExt2, "16M", kKeep, 0, 20 << 20, true,
     "--length 16777216 --dst-offset 1048576 --size 16777216", 1048576, ""},
    {"ext2 start moved right by 3 KiB and grown", kExt2, "16M", kKeep, 0, 24 << 20, true,
     "--length 16777216 --dst-offset 3072 --size 20000768", 3072, ""},
    {"ext2 start moved left and minimised", kExt2, "16M", kKeep, 4 << 20, 0, true,
     "--offset 4194304 --dst-offset 1024 --minimize", 1024, ""},
    {"ext3 to ext2, shrunk in place", kExt3, "16M", kKeep, 0, 0, true,
     "--size 12001280 --type ext2", 0, "-has_journal"},
    {"ext3 to ext2 into a new image", kExt3, "16M", kKeep, 0, 0, false,
     "--size 33554432 --type ext2", 0, "-has_journal"},
    {"ext2 to ext3, grown into a new image", kExt2, "16M", kKeep, 0, 0, false,
     "--size 33554432 --type ext3", 0, "has_journal"},
    {"ext2 to ext3, shrunk in place", kExt2, "16M", kKeep, 0, 0, true,
     "--size 12001280 --type ext3", 0, "has_journal"},
    {"ext3 shrunk in place", kExt3, "16M", kKeep, 0, 0, true, "--size 12001280", 0, "has_journal"},
    {"ext4 grown into a new image", kExt4, "16M", kKeep, 0, 0, false, "--size 33554432", 0,
     "extent"},
    {"ext4 with 4 KiB blocks minimised in place", kExt4Big, "64M", kKeep, 0, 0, true, "--minimize",
     0, "extent"},
    {"fragmented ext4 minimised in place", kExt4, "16M", kHoles, 0, 0, true, "--minimize", 0,
     "extent"},
    {"fragmented ext4 shrunk into a new image", kExt4, "16M", kHoles, 0, 0, false,
     "--size 12001280", 0, "extent"},
    {"fragmented ext4 start moved left", kExt4, "16M", kHoles, 2 << 20, 0, true,
     "--offset 2097152 --dst-offset 0 --size 14680064", 0, "extent"},
    // The file's last extent lies past the minimised end: moved into the
    // one-block holes below, it splits into more extents than its leaf
    // holds, and the tree is built anew.
    {"ext4 file with full extent leaves minimised in place", kExt4, "16M", kFullLeaf, 0, 0, true,
     "--minimize", 0, "extent"},
    {"ext4 with 4 KiB blocks and full extent leaves minimised in place", kExt4Big, "64M", kFullLeaf,
     0, 0, true, "--minimize", 0, "extent"},
    // A few hundred blocks of the last extent move: its leaf overflows, but
    // the extents fit in fewer nodes than the old tree has.
    {"ext4 file with half-full extent leaves shrunk in place", kExt4, "16M", kHalfLeaf, 0, 0, true,
     "--size 14745600", 0, "extent"},
};

// Files of many sizes in two directories, so that a shrink moves data
// blocks, indirect blocks and directory blocks; and a directory of small
// files that fragmenting empties in every other place.
void MakeResizeTree(const std::string& dir) {
  const std::string d = "'" + dir + "'";
  fstest::Run("mkdir -p " + d + "/a/b " + d + "/small && for i in $(seq 1 40); do head -c " +
              "$((i * 7000)) /dev/urandom > " + d + "/a/f$i; done && head -c 3000000 " +
              "/dev/urandom > " + d + "/a/b/big && echo hi > " + d + "/note && ln -s note " + d +
              "/link && for i in $(seq 1 300); do head -c 2000 /dev/urandom > " + d +
              "/small/s$i; done");
}

// Removes every other small file and writes a file into the holes they
// leave, so that its extents are many and short.
void Fragment(const std::string& image, const std::string& scratch) {
  std::string commands;
  for (int i = 2; i <= 300; i += 2) commands += "rm /small/s" + std::to_string(i) + "\n";
  fstest::Run("head -c 600000 /dev/urandom > '" + scratch + "/frag.bin'");
  commands += "write " + scratch + "/frag.bin /frag.bin\n";
  fstest::Run("printf '" + commands + "' > '" + scratch + "/cmds' && debugfs -w -f '" + scratch +
              "/cmds' '" + image + "'");
}

// Writes a file over four fifths of the free blocks and punches every other
// block of its first half: its leaves fill with one-block extents (debugfs
// appends each to the last leaf; punched from the end down, each goes
// before the others and full leaves split in halves), a long extent ends
// it, and the free space below that extent is one-block holes.
void PunchLeaves(const std::string& image, const std::string& scratch, bool backwards) {
  const std::string header = fstest::Run("dumpe2fs -h '" + image + "'").out;
  auto field = [&](const std::string& name) {
    const size_t at = header.find(name + ":");
    return at == std::string::npos ? 0 : std::stoull(header.substr(at + name.size() + 1));
  };
  const uint64_t blocks = field("Free blocks") * 4 / 5, half = blocks / 2;
  fstest::Run("head -c " + std::to_string(blocks * field("Block size")) + " /dev/urandom > '" +
              scratch + "/leaf.bin'");
  std::ofstream commands(scratch + "/cmds");
  commands << "write " << scratch << "/leaf.bin /leaf.bin\n";
  for (uint64_t i = 1; i < half; i += 2) {
    const uint64_t b = backwards ? half - i : i;
    commands << "punch /leaf.bin " << b << " " << b << "\n";
  }
  commands.close();
  fstest::Run("debugfs -w -f '" + scratch + "/cmds' '" + image + "'");
}

bool HasFeature(const std::string& image, const std::string& feature) {
  const std::string features =
      fstest::Run("dumpe2fs -h '" + image + "' | grep 'features:'").out + " ";
  return features.find(" " + feature + " ") != std::string::npos;
}

class ExtResizeCase : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ExtResizeCase, ResultPassesE2fsckWithEveryFileUnchanged) {
  const ResizeCase& c = GetParam();
  SCOPED_TRACE(c.name);
  fstest::ScratchDir dir;
  MakeResizeTree(dir.File("tree"));
  const std::string vol = dir.File("vol.img");
  ASSERT_TRUE(exttest::MakeImage(vol, c.mkfs, dir.File("tree"), c.size));
  if (c.fragment == Fragmenting::kHoles) Fragment(vol, dir.File(""));
  if (c.fragment == Fragmenting::kFullLeaf || c.fragment == Fragmenting::kHalfLeaf)
    PunchLeaves(vol, dir.File(""), c.fragment == Fragmenting::kHalfLeaf);
  ASSERT_TRUE(exttest::E2fsckClean(vol));
  const std::string contents = exttest::Contents(vol, dir.File(""));
  ASSERT_NE(contents.find("big"), std::string::npos);
  const std::string src = fstest::PlaceVolume(vol, c.lead, c.imageBytes, dir.File("src.img"));
  const std::string dst = c.sameImage ? src : dir.File("dst.img");
  fstest::RunResult r = fstest::FsProc("copy " + src + " " + dst + " " + c.options);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string result = fstest::VolumeAt(dst, c.resultAt, dir.File("result.img"));
  std::string fsck = fstest::Run("e2fsck -fn '" + result + "' 2>&1; echo rc=$?").out;
  EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
  EXPECT_EQ(exttest::Contents(result, dir.File("")), contents);
  const std::string feature = c.feature;
  if (!feature.empty() && feature[0] == '-') {
    EXPECT_FALSE(HasFeature(result, feature.substr(1)));
  } else if (!feature.empty()) {
    EXPECT_TRUE(HasFeature(result, feature));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtResizeCase, ::testing::ValuesIn(kResizeCases),
                         TestSupport::CaseName());

// Transactions still in the journal reach the resized volume: its files are
// those debugfs's replay gives, its journal is empty and needs no recovery.
TEST(ExtResize, PendingJournalIsCarriedOver) {
  fstest::ScratchDir dir;
  MakeResizeTree(dir.File("tree"));
  const std::string img = dir.File("j.img");
  ASSERT_TRUE(exttest::MakeImage(img, kExt3, dir.File("tree"), "16M"));
  // The first block of a file and of its directory, logged with new contents.
  std::string file = fstest::Run("debugfs -R 'bmap /a/f3 0' '" + img + "'").out;
  std::string directory = fstest::Run("debugfs -R 'bmap /a 0' '" + img + "'").out;
  ASSERT_GT(file.size(), 1u);
  ASSERT_GT(directory.size(), 1u);
  file.pop_back();
  directory.pop_back();
  fstest::Run("head -c 1024 /dev/urandom > '" + dir.File("d0") + "' && dd if='" + img + "' of='" +
              dir.File("d1") + "' bs=1024 count=1 skip=" + directory + " status=none && cd '" +
              dir.File("") + "' && printf 'jo\\njw -b " + file + " d0\\njw -b " + directory +
              " d1\\njc\\n' | debugfs -w j.img");
  ASSERT_NE(fstest::Run("dumpe2fs -h '" + img + "' | grep -c needs_recovery").out, "0\n");
  const std::string replayed = dir.File("replayed.img");
  fstest::Run("cp '" + img + "' '" + replayed + "' && debugfs -w -R jr '" + replayed + "'");
  const std::string expected = exttest::Contents(replayed, dir.File(""));
  ASSERT_NE(expected, exttest::Contents(img, dir.File("")));
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "into a new image");
    const std::string src = dir.File("src.img");
    fstest::Run("cp '" + img + "' '" + src + "'");
    const std::string dst = inPlace ? src : dir.File("dst.img");
    fstest::RunResult r = fstest::FsProc("copy " + src + " " + dst + " --size 12001280");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(exttest::E2fsckClean(dst));
    EXPECT_EQ(exttest::Contents(dst, dir.File("")), expected);
    EXPECT_EQ(fstest::Run("dumpe2fs -h '" + dst + "' | grep -c needs_recovery").out, "0\n");
    EXPECT_NE(fstest::Run("dumpe2fs '" + dst + "' | grep 'Journal start:' | grep -c ' 0$'").out,
              "0\n");
  }
}

// Bad blocks stay with the source: a copy into a new image has none, a
// resize on the volume's own disk is refused before anything is written.
TEST(ExtResize, BadBlocksAreLeftBehind) {
  fstest::ScratchDir dir;
  MakeResizeTree(dir.File("tree"));
  const std::string img = dir.File("v.img");
  fstest::Run("printf '9000\\n9001\\n' > '" + dir.File("bad") + "'");
  ASSERT_TRUE(exttest::MakeImage(img, std::string(kExt2) + " -l " + dir.File("bad"),
                                 dir.File("tree"), "16M"));
  ASSERT_EQ(fstest::Run("dumpe2fs -b '" + img + "'").out, "9000\n9001\n");
  const std::string contents = exttest::Contents(img, dir.File(""));
  const std::string copy = dir.File("copy.img");
  ASSERT_EQ(fstest::FsProc("copy " + img + " " + copy + " --size 12001280").exitCode, 0);
  EXPECT_TRUE(exttest::E2fsckClean(copy));
  EXPECT_EQ(fstest::Run("dumpe2fs -b '" + copy + "'").out, "");
  EXPECT_EQ(exttest::Contents(copy, dir.File("")), contents);
  const std::string before = fstest::Sha256(img, 0, 16 << 20);
  fstest::RunResult r = fstest::FsProc("copy " + img + " " + img + " --size 12001280");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["message"], "A partition with bad blocks cannot be resized.");
  EXPECT_EQ(fstest::Sha256(img, 0, 16 << 20), before);
}

// A shrink below what the files need is refused before anything is
// written: the image is byte for byte what it was.
TEST(ExtResize, ShrinkBelowTheLimitIsRefusedWithoutWriting) {
  fstest::ScratchDir dir;
  MakeResizeTree(dir.File("tree"));
  const std::string img = dir.File("v.img");
  ASSERT_TRUE(exttest::MakeImage(img, kExt2, dir.File("tree"), "16M"));
  const std::string before = fstest::Sha256(img, 0, 16 << 20);
  fstest::RunResult r = fstest::FsProc("copy " + img + " " + img + " --size 4194304");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["message"].rfind("Resizing is unavailable. The volume needs at least ", 0), 0);
  EXPECT_EQ(fstest::Sha256(img, 0, 16 << 20), before);
}

// A write that fails once the destination is being written ends the copy
// with a message that says the destination cannot be used.
TEST(ExtResize, FailureAfterTheFirstWriteSaysTheDestinationIsInconsistent) {
  fstest::ScratchDir dir;
  MakeResizeTree(dir.File("tree"));
  const std::string img = dir.File("v.img");
  ASSERT_TRUE(exttest::MakeImage(img, kExt2, dir.File("tree"), "16M"));
  // Sector 2 is the superblock, written last.
  fstest::RunResult r =
      fstest::FsProc("copy " + img + " " + img + " --size 12001280 --fail-write-at 2");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.keys["message"].find("the destination volume is inconsistent"), std::string::npos)
      << r.out;
}

}  // namespace
