// Resize and copy: a volume with files (a sparse one, one whose xtree has a
// leaf page, one in a second inode extent, which a shrink must move, and a
// directory whose entries lie in a dtree page, all filled with random data)
// grown, shrunk, copied and moved on its own disk through ov_fsproc passes
// jfs_fsck with every file's content unchanged, read through the fixture
// writer's own xtree reader: with blocks kept in place, moved from under a
// larger metadata prefix, and split where an extent parts (a file's tree
// rebuilt at the depth it needs where they overflow), inode maps of many
// IAGs at any depth, also with blocks under 4096 bytes; a request the copy
// cannot serve is refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fs/framework/fs_errors.h"
#include "jfs_test_support.h"
#include "support/case_name.h"

namespace resizer {
namespace {

using namespace jfstest;

constexpr uint64_t kMiB = 1 << 20;

// jfs_mkfs makes 4096-byte blocks only; smaller ones come from our format,
// which jfs_fsck checks elsewhere.
std::string SourceVolume(const fstest::ScratchDir& dir, uint64_t bytes, uint32_t blockSize = 4096,
                         const std::string& options = "") {
  std::string path = dir.File("source.img");
  if (blockSize == 4096) {
    path = MakeVolume(dir, "source.img", bytes);
  } else {
    fstest::Run("rm -f '" + path + "'; truncate -s " + std::to_string(bytes) + " '" + path + "'");
    EXPECT_EQ(
        fstest::FsProc("format '" + path + "' --type jfs --cluster " + std::to_string(blockSize))
            .keys["result"],
        "0x0");
  }
  const std::string fixture =
      "python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") + "' '" + path +
      "' --files 4 --sparse --fill --fragmented --second-extent --subdir" + options;
  EXPECT_EQ(fstest::Run(fixture).exitCode, 0);
  return path;
}

// One resize of a source volume (from the fixture writer, with `fixture`'s
// extra options), its result checked by jfs_fsck, our reader and our check.
struct ResizeCase {
  const char* name;
  uint64_t source, destination;
  bool inPlace;
  uint32_t blockSize = 4096;
  const char* fixture = "";
};

const ResizeCase kResizeCases[] = {
    {"copy, same size", 48 * kMiB, 48 * kMiB, false},
    {"copy, larger", 48 * kMiB, 60 * kMiB, false},
    {"copy, smaller", 48 * kMiB, 40 * kMiB, false},
    {"copy, smaller prefix", 48 * kMiB, 20 * kMiB, false},
    {"copy, larger prefix moves files", 48 * kMiB, 100 * kMiB, false},
    {"copy, larger prefix splits an extent", 48 * kMiB, 300 * kMiB, false},
    {"grow in place", 48 * kMiB, 60 * kMiB, true},
    {"grow in place over the prefix", 48 * kMiB, 100 * kMiB, true},
    {"shrink in place", 48 * kMiB, 20 * kMiB, true},
    {"copy, larger allocation groups", 3072 * kMiB, 6144 * kMiB, false},
    {"shrink in place, smaller allocation groups", 5120 * kMiB, 3072 * kMiB, true},
    // The second inode extent lies in group 1 of the smaller groups, its
    // IAG in group 0: the extent moves into its IAG's group.
    {"shrink in place, an inode extent joins its IAG's group", 5120 * kMiB, 3072 * kMiB, true, 4096,
     " --second-extent-at 12000"},
    // The big file's blocks under the larger prefix move one by one into
    // the gaps of the fragmented file: more pieces than its root holds,
    // which then names a new leaf page.
    {"copy, larger prefix overfills a file's root", 48 * kMiB, 1024 * kMiB, false, 4096,
     " --big 26"},
    // The kernel keeps a new file's root at 10 slots (its in-line
    // attribute area free): 12 pieces overfill it, though not the 18 slots
    // of the inode's whole root.
    {"copy, larger prefix overfills a kernel-sized file root", 48 * kMiB, 1024 * kMiB, false, 4096,
     " --big 12 --kernel-roots"},
    // With gaps in two leaf pages of the fragmented file, the big file
    // parts into more pieces than one leaf page holds: its root then
    // names two leaf pages, and a leaf page of its own overflows into a
    // second one.
    {"copy, larger prefix gives a file's root two leaf pages", 48 * kMiB, 9216 * kMiB, false, 4096,
     " --big 300 --fragments 400"},
    {"copy, larger prefix overfills a file's leaf page", 48 * kMiB, 9216 * kMiB, false, 4096,
     " --big 300 --big-leaf --fragments 400"},
    // An inode map of 21 IAGs, named through a leaf page under its root;
    // its pages past a smaller end move. A map whose one entry names many
    // IAGs (which jfs_fsck misreads) is written with an entry per IAG,
    // under a new leaf page.
    {"inode map under a leaf page, copy", 48 * kMiB, 48 * kMiB, false, 4096, " --free-iags 20"},
    {"inode map under a leaf page, shrink in place", 48 * kMiB, 20 * kMiB, true, 4096,
     " --free-iags 20"},
    {"inode map under a leaf page, grow in place over the prefix", 48 * kMiB, 100 * kMiB, true,
     4096, " --free-iags 20"},
    {"inode map entry naming many IAGs, shrink in place", 48 * kMiB, 20 * kMiB, true, 4096,
     " --free-iags 20 --free-iags-shared"},
    {"1024-byte blocks, inode map under a leaf page, shrink in place", 48 * kMiB, 20 * kMiB, true,
     1024, " --free-iags 20"},
    // Past 254 entries the map takes more leaf pages, past 16 of them an
    // internal page between root and leaves; read and written at any depth.
    {"inode map over two leaf pages, shrink in place", 48 * kMiB, 20 * kMiB, true, 4096,
     " --free-iags 300"},
    {"inode map under an internal page, copy", 64 * kMiB, 64 * kMiB, false, 4096,
     " --free-iags 4100 --free-iags-at 8100"},
    {"inode map under an internal page, grow in place over the prefix", 64 * kMiB, 300 * kMiB, true,
     4096, " --free-iags 4100 --free-iags-at 8100"},
    // The big file's blocks past the new end move one by one into the
    // 4064 gaps of the fragmented file: more leaf pages than its root
    // holds, so its tree gains an internal level.
    // A directory whose index table lies out of the inode, mapped by the
    // xtree at inode offset 128 (past 4 pages under a leaf page): its
    // pages move and their slots name the dtree page's new place.
    {"directory index table out of the inode, copy over a larger prefix", 48 * kMiB, 300 * kMiB,
     false, 4096, " --index-dir 3"},
    {"directory index table under a leaf page, shrink in place", 48 * kMiB, 20 * kMiB, true, 4096,
     " --index-dir 5"},
    // The kernel sizes such a directory by the table's pages alone.
    {"directory index table sized by its pages alone, shrink in place", 48 * kMiB, 20 * kMiB, true,
     4096, " --index-dir 5 --index-table-size"},
    {"1024-byte blocks, directory index table under a leaf page, grow over the prefix", 48 * kMiB,
     300 * kMiB, true, 1024, " --index-dir 5"},
    // A source file tree of three levels: the larger prefix moves its
    // internal page and first leaf pages, which the walk translates.
    {"copy, larger prefix moves the pages of a three-level file tree", 80 * kMiB, 6144 * kMiB,
     false, 4096, " --fragments 5000 --second-extent-at 12000"},
    {"shrink in place, a file's tree gains a third level", 80 * kMiB, 60 * kMiB, true, 4096,
     " --fragments 4064 --fragments-at 300 --big 5000 --big-at 14500 --second-extent-at 100"},
    {"copy, smaller, a file's tree gains a third level", 80 * kMiB, 60 * kMiB, false, 4096,
     " --fragments 4064 --fragments-at 300 --big 5000 --big-at 14500 --second-extent-at 100"},
    // Attribute lists in extents as the kernel writes them (counted in the
    // inode's blocks, the mode's inline flag set): one of one block and a
    // directory's of two, moved whole from past a smaller end.
    {"attribute extents, shrink in place", 48 * kMiB, 20 * kMiB, true, 4096, " --ea --ea-at 8500"},
    {"attribute extents, copy over a larger prefix", 48 * kMiB, 300 * kMiB, false, 4096, " --ea"},
    // Blocks under a page: tree pages and pages of file data move whole.
    {"1024-byte blocks, copy over a larger prefix", 48 * kMiB, 100 * kMiB, false, 1024},
    {"512-byte blocks, grow in place over the prefix", 48 * kMiB, 300 * kMiB, true, 512},
    {"2048-byte blocks, shrink in place", 48 * kMiB, 20 * kMiB, true, 2048},
};

class JFSResizeCases : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(JFSResizeCases, GrowShrinkAndCopyKeepEveryFile) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const ResizeCase& c = GetParam();
  const std::string source = SourceVolume(dir, c.source, c.blockSize, c.fixture);
  const std::string files = Dump(source);
  const std::string sparse = "file0 size=" + std::to_string(5000 + 2 * c.blockSize);
  ASSERT_NE(files.find(sparse), std::string::npos) << files;                // the sparse one
  ASSERT_NE(files.find("frag size="), std::string::npos) << files;          // leaf pages
  ASSERT_NE(files.find("ext2file size=3000"), std::string::npos) << files;  // inode 32
  ASSERT_NE(files.find("dir/n11 size=3000"), std::string::npos) << files;   // a dtree page
  Outcome before = Check(source);
  ASSERT_FALSE(before.error) << fstest::Text(before.error);
  std::string destination = dir.File("destination.img");
  fstest::RunResult r;
  if (c.inPlace && c.destination > c.source) {
    destination = source;
    fstest::Run("truncate -s " + std::to_string(c.destination) + " '" + source + "'");
    r = fstest::FsProc("copy '" + source + "' '" + source + "' --length " +
                       std::to_string(c.source));
  } else if (c.inPlace) {
    destination = source;
    r = fstest::FsProc("copy '" + source + "' '" + source + "' --size " +
                       std::to_string(c.destination));
    fstest::Run("truncate -s " + std::to_string(c.destination) + " '" + source + "'");
  } else {
    fstest::Run("rm -f '" + destination + "'; truncate -s " + std::to_string(c.destination) + " '" +
                destination + "'");
    r = fstest::FsProc("copy '" + source + "' '" + destination + "'");
  }
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  EXPECT_EQ(FsckVerdict(destination), "clean");
  EXPECT_EQ(Dump(destination), files);
  Outcome after = Check(destination);
  ASSERT_FALSE(after.error) << fstest::Text(after.error);
  EXPECT_EQ(after.info.fileCount, before.info.fileCount);
  EXPECT_EQ(after.info.totalFileBytes, before.info.totalFileBytes);
  EXPECT_EQ(std::to_string(after.info.freeBlocks * c.blockSize / 1024),
            FsckFreeKilobytes(destination));
}

INSTANTIATE_TEST_SUITE_P(Table, JFSResizeCases, ::testing::ValuesIn(kResizeCases),
                         TestSupport::CaseName());

// An inode extent whose inodes are all free (the kernel keeps one while
// its group has few free inodes) is dropped by the new inode map; a file
// whose blocks past the new end part into more pieces than its root holds
// gets a new leaf page at the lowest free blocks, which may be that
// extent's. A sweep of sizes across that window, copied and shrunk in
// place: the dropped extent is neither written nor copied over the page.
TEST(JFSResize, SizesAcrossAnEmptiedInodeExtentKeepEveryFile) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string source =
      SourceVolume(dir, 48 * kMiB, 4096, " --empty-extent --big 40 --big-at 10500");
  const std::string files = Dump(source);
  ASSERT_NE(files.find("big size=163840"), std::string::npos) << files;
  const std::string pristine = dir.File("pristine.img");
  fstest::Run("cp --sparse=always '" + source + "' '" + pristine + "'");
  for (uint64_t mib : {36, 38, 40, 41, 42, 44, 46}) {
    for (bool inPlace : {false, true}) {
      if (inPlace && mib != 40 && mib != 42) continue;
      SCOPED_TRACE(std::to_string(mib) + (inPlace ? " MiB in place" : " MiB copy"));
      const std::string destination = inPlace ? source : dir.File("destination.img");
      if (inPlace)
        fstest::Run("cp --sparse=always '" + pristine + "' '" + source + "'");
      else
        fstest::Run("rm -f '" + destination + "'; truncate -s " + std::to_string(mib * kMiB) +
                    " '" + destination + "'");
      fstest::RunResult r = fstest::FsProc("copy '" + source + "' '" + destination + "' --size " +
                                           std::to_string(mib * kMiB));
      ASSERT_EQ(r.keys["result"], "0x0") << r.out;
      if (inPlace)
        fstest::Run("truncate -s " + std::to_string(mib * kMiB) + " '" + destination + "'");
      EXPECT_EQ(FsckVerdict(destination), "clean");
      EXPECT_EQ(Dump(destination), files);
    }
  }
}

// A destination on the source's own disk at another start, its range
// overlapping the source's: moved right and left, by whole blocks and by
// sectors that shift the block grid, also shrunk and grown at once (a
// larger prefix then moves files). Writes that would cover source blocks
// not yet read must not lose them, nor those of tree pages written anew
// (an inode map over two leaf pages, a directory index table's pages).
TEST(JFSResize, MoveOnTheSameDiskKeepsEveryFile) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string source = SourceVolume(dir, 48 * kMiB, 4096, " --index-dir 5 --free-iags 300");
  const std::string files = Dump(source);
  const struct {
    const char* name;
    uint64_t from, to, size;
  } cases[] = {
      {"right by 1 MiB", 0, kMiB, 48 * kMiB},
      {"right by three sectors", 0, 1536, 48 * kMiB},
      {"right by one block, shrunk", 0, 4096, 20 * kMiB},
      {"right by 1 MiB, grown over a larger prefix", 0, kMiB, 100 * kMiB},
      {"left, shrunk", 8 * kMiB, 4096, 40 * kMiB},
      {"left by two sectors, grown", kMiB, kMiB - 1024, 300 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = dir.File("disk.img");
    const uint64_t bytes = std::max(c.from + 48 * kMiB, c.to + c.size);
    fstest::Run("rm -f '" + disk + "'; truncate -s " + std::to_string(bytes) + " '" + disk + "'");
    fstest::Run("dd if='" + source + "' of='" + disk +
                "' bs=512 conv=notrunc seek=" + std::to_string(c.from / 512) + " 2>/dev/null");
    fstest::RunResult r =
        fstest::FsProc("copy '" + disk + "' '" + disk + "' --offset " + std::to_string(c.from) +
                       " --length " + std::to_string(48 * kMiB) + " --dst-offset " +
                       std::to_string(c.to) + " --size " + std::to_string(c.size));
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    const std::string moved = dir.File("moved.img");
    fstest::Run("dd if='" + disk + "' of='" + moved +
                "' bs=512 skip=" + std::to_string(c.to / 512) +
                " count=" + std::to_string(c.size / 512) + " 2>/dev/null");
    EXPECT_EQ(FsckVerdict(moved), "clean");
    EXPECT_EQ(Dump(moved), files);
    Outcome after = Check(moved);
    ASSERT_FALSE(after.error) << fstest::Text(after.error);
    EXPECT_EQ(std::to_string(after.info.freeBlocks * 4), FsckFreeKilobytes(moved));
  }
}

// The smallest copy is one the copy itself accepts. Past the counted
// smallest end the big file's blocks part into the fragmented file's gaps,
// more pieces than its root holds, and its new leaf pages take blocks the
// count of used blocks does not see (nor did it see the IAGs after the
// first). A copy at the size a too small destination is told it needs, and
// --minimize into a new image and in place, give that size and pass
// jfs_fsck with every file unchanged.
TEST(JFSResize, SmallestSizeIsOneTheCopyAccepts) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string source =
      SourceVolume(dir, 64 * kMiB, 4096,
                   " --fragments 2000 --big 5000 --big-at 9000 --free-iags 5 --free-iags-at 5000");
  const std::string files = Dump(source);
  const std::string pristine = dir.File("pristine.img");
  fstest::Run("cp --sparse=always '" + source + "' '" + pristine + "'");
  const uint64_t smallest = NamedSmallest(dir, source);
  ASSERT_NE(smallest, 0u);
  fstest::RunResult r;

  const struct {
    const char* name;
    std::string destination, options;
  } cases[] = {
      {"at the size named", dir.File("named.img"), " --size " + std::to_string(smallest)},
      {"minimised into a new image", dir.File("minimised.img"), " --minimize"},
      {"minimised in place", source, " --minimize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.destination != source) fstest::Run("rm -f '" + c.destination + "'");
    r = fstest::FsProc("copy '" + source + "' '" + c.destination + "'" + c.options);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(r.keys["fs_size"], std::to_string(smallest));
    EXPECT_EQ(fstest::Run("stat -c %s '" + c.destination + "'").out,
              std::to_string(smallest) + "\n");
    EXPECT_EQ(FsckVerdict(c.destination), "clean");
    EXPECT_EQ(Dump(c.destination), files);
  }

  // One block less: the plan finds no page for the big file's new leaf,
  // and the refusal names the size that holds the files.
  const std::string less = dir.File("less.img");
  fstest::Run("truncate -s " + std::to_string(smallest - 4096) + " '" + less + "'");
  r = fstest::FsProc("copy '" + pristine + "' '" + less + "'");
  EXPECT_EQ(r.keys["message"].rfind("Resizing is unavailable. The volume needs at least " +
                                        std::to_string(smallest) + " bytes",
                                    0),
            0u)
      << r.out;
}

// Where a volume passes 257 MiB its log grows by 1 MiB, and a volume just
// past that size holds fewer blocks than one just below it. A source whose
// files fit just below the step (a big file, left sparse) has its smallest
// size there, where --minimize makes it; a copy just past the step is
// refused before any write, saying why and naming that size. (Its content
// is judged elsewhere: reading 255 MiB through the fixture's reader would
// take most of a minute.)
TEST(JFSResize, SmallestSizeLiesBelowAStepOfTheLog) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string source = MakeVolume(dir, "source.img", 300 * kMiB);
  ASSERT_EQ(fstest::Run("python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") +
                        "' '" + source + "' --files 1 --big 65400")
                .exitCode,
            0);
  const uint64_t smallest = NamedSmallest(dir, source);
  EXPECT_GT(smallest, 250 * kMiB);
  EXPECT_LT(smallest, 257 * kMiB);
  const std::string destination = dir.File("minimised.img");
  fstest::RunResult r = fstest::FsProc("copy '" + source + "' '" + destination + "' --minimize");
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  EXPECT_EQ(r.keys["fs_size"], std::to_string(smallest));
  EXPECT_EQ(FsckVerdict(destination), "clean");
  EXPECT_EQ(fstest::FsProc("check '" + destination + "' --full").keys["verdict"], "clean");

  const std::string past = dir.File("past.img");
  fstest::Run("truncate -s " + std::to_string(257 * kMiB) + " '" + past + "'");
  r = fstest::FsProc("copy '" + source + "' '" + past + "'");
  const std::string& message = r.keys["message"];
  EXPECT_EQ(message.rfind("Resizing is unavailable. In a volume of " + std::to_string(257 * kMiB) +
                              " bytes its log, fsck area and metadata leave room for ",
                          0),
            0u)
      << r.out;
  const std::string holds = "; a volume of " + std::to_string(smallest) + " bytes holds the files.";
  EXPECT_EQ(message.substr(message.size() - std::min(message.size(), holds.size())), holds);
  EXPECT_EQ(fstest::Run("cmp -n " + std::to_string(257 * kMiB) + " '" + past + "' /dev/zero").out,
            "");
}

TEST(JFSResize, VolumeInUseIsCopiedAsItsLogLeavesIt) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string source = MakeVolume(dir, "source.img", 64 * kMiB);
  const std::string fixture = "python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") +
                              "' '" + source + "' --files 3 --log committed";
  ASSERT_EQ(fstest::Run(fixture).exitCode, 0);
  const std::string before = fstest::Sha256(source, 0, 64 * kMiB);
  const std::string destination = dir.File("destination.img");
  fstest::Run("truncate -s " + std::to_string(200 * kMiB) + " '" + destination + "'");
  fstest::RunResult r = fstest::FsProc("copy '" + source + "' '" + destination + "'");
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  EXPECT_EQ(fstest::Sha256(source, 0, 64 * kMiB), before);
  EXPECT_EQ(FsckVerdict(destination), "clean");
  Outcome after = Check(destination);
  ASSERT_FALSE(after.error) << fstest::Text(after.error);
  EXPECT_EQ(after.info.fileCount, 4u);  // the fourth file lived only in the log
}

// A write that fails once the destination is being written ends the
// resize with a message that says the destination cannot be used: at the
// new log (after the files' blocks), and at the superblock, written last.
TEST(JFSResize, FailureAfterTheFirstWriteSaysTheDestinationIsInconsistent) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string pristine = SourceVolume(dir, 48 * kMiB);
  const std::string image = dir.File("image.img");
  for (const char* sector : {"38920", "64"}) {
    SCOPED_TRACE(sector);
    fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'");
    fstest::RunResult r = fstest::FsProc("copy '" + image + "' '" + image + "' --size " +
                                         std::to_string(20 * kMiB) + " --fail-write-at " + sector);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.keys["message"].find("the destination volume is inconsistent"), std::string::npos)
        << r.out;
  }
}

TEST(JFSResize, RequestTheCopyCannotServeIsRefusedBeforeAnyWrite) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string source = SourceVolume(dir, 48 * kMiB);
  const std::string destination = dir.File("destination.img");
  fstest::Run("truncate -s " + std::to_string(100 * kMiB) + " '" + destination + "'");
  const std::string before = fstest::Sha256(destination, 0, 100 * kMiB);
  const char* cases[] = {
      " --cluster 1024",  // another block size
      " --size 8388608",  // below the smallest volume
  };
  for (const char* options : cases) {
    SCOPED_TRACE(options);
    fstest::RunResult r = fstest::FsProc("copy '" + source + "' '" + destination + "'" + options);
    EXPECT_EQ(r.keys["result"], "0x70008") << r.out;
    EXPECT_EQ(fstest::Sha256(destination, 0, 100 * kMiB), before);
  }
}

}  // namespace
}  // namespace resizer
