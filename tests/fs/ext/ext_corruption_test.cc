// Volumes damaged with debugfs: each damage gives its own verdict, and the
// volumes e2fsck accepts pass.
#include <cctype>
#include <sstream>

#include "ext_test_support.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/fs_errors.h"

namespace {

// debugfs commands that give each group and the superblock the count of
// free blocks the block bitmap of `image` holds (dumpe2fs's free ranges),
// with the groups' checksums, as a volume whose blocks were freed by hand
// (debugfs freeb leaves the counts) needs to be sound but for its damage.
std::string FreeCountsOfTheBitmap(const std::string& image) {
  std::istringstream out(fstest::Run("dumpe2fs '" + image + "' 2>/dev/null").out);
  std::string commands, line;
  uint64_t total = 0, group = 0;
  while (std::getline(out, line)) {
    // The digit test keeps other lines that begin with "Group " away from stoull.
    if (line.rfind("Group ", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[6])))
      group = std::stoull(line.substr(6));
    // Only the indented per-group lists match at position 0; the superblock's own total starts at
    // the margin. The list begins after these 15 characters.
    const size_t at = line.find("  Free blocks: ");
    if (at != 0) continue;
    uint64_t free = 0;
    std::istringstream ranges(line.substr(15));
    for (std::string range; std::getline(ranges, range, ',');) {
      // A group without free blocks has an empty list and must still get a count of 0.
      if (range.find_first_of("0123456789") == std::string::npos) continue;
      const size_t dash = range.find('-');
      // stoull stops at the dash, so "100-109" gives first = 100 and 109 - 100 + 1 = 10 blocks; a
      // lone number counts as 1.
      const uint64_t first = std::stoull(range);
      free += dash == std::string::npos ? 1 : std::stoull(range.substr(dash + 1)) - first + 1;
    }
    total += free;
    // The count is set before the checksum is calculated, since the checksum covers it. The
    // separator is a literal backslash and n, as in the other command strings given to Debugfs.
    commands += "set_bg " + std::to_string(group) + " free_blocks_count " + std::to_string(free) +
                "\\nset_bg " + std::to_string(group) + " checksum calc\\n";
  }
  // There is no separator after the last command; whoever appends more must add one.
  return commands + "ssv free_blocks_count " + std::to_string(total);
}

// Gives the physical block of the file's logical block 0 as text, trimmed so that it can be
// spliced into further debugfs commands. The file may be a path or an inode number in angle
// brackets.
std::string BmapText(const std::string& image, const std::string& file) {
  std::string out = fstest::Run("debugfs -R 'bmap " + file + " 0' '" + image + "'").out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The two base images are built once for the whole suite and only ever copied; each test damages
// copies in its own scratch directory.
class ExtCorruption : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir();
    exttest::MakeTree(dir_->File("tree"));
    ASSERT_TRUE(
        exttest::MakeImage(dir_->File("ext3.img"), "-t ext3 -b 1024", dir_->File("tree"), "8M"));
    ASSERT_TRUE(
        exttest::MakeImage(dir_->File("ext2.img"), "-t ext2 -b 1024", dir_->File("tree"), "8M"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static fstest::ScratchDir* dir_;

  // A copy of `base` changed by the debugfs commands.
  std::string Damaged(const std::string& base, const std::string& commands) {
    // Each call overwrites the same copy, so a path returned earlier then holds the newer damage.
    // In the loops this gives every case an undamaged start.
    const std::string copy = scratch_.File("c.img");
    fstest::Run("cp '" + dir_->File(base) + "' '" + copy + "'");
    exttest::Debugfs(copy, commands + "\\n");
    return copy;
  }
  fstest::ScratchDir scratch_;
};
fstest::ScratchDir* ExtCorruption::dir_ = nullptr;

TEST_F(ExtCorruption, EachDamageGivesItsVerdict) {
  // The first data block of one file, which the cases below give to a second file or free while it
  // is in use.
  const std::string shared = BmapText(dir_->File("ext3.img"), "/sub/deeper/f");
  ASSERT_FALSE(shared.empty());
  // Marking block 7000 used lowers the free blocks of group 0 by one, so that case must write this
  // count less 1.
  const uint64_t free = exttest::GroupFreeBlocks(dir_->File("ext3.img"), 0);
  ASSERT_NE(free, 0u);
  // An orphan chain starts at the superblock's last_orphan and goes on through each inode's dtime,
  // so inode 12 with dtime 12 names itself. Wrong free counts expect code 0 because they are
  // recomputed rather than reported.
  struct Case {
    const char* what;
    std::string commands;
    uint32_t code;  // 0: the check passes
  } cases[] = {
      {"block shared by two files", "sif /a.txt block[0] " + shared, resizer::kErrInvalidBlockList},
      {"link count above the entries", "sif /a.txt links_count 5",
       resizer::kErrInconsistentLinkCount},
      {"link count below the entries", "sif /a.txt links_count 1",
       resizer::kErrInconsistentLinkCount},
      {"orphan chain that loops", "ssv last_orphan 12\\nsif <12> dtime 12",
       resizer::kErrCorruptInode},
      {"orphan chain into reserved inodes", "ssv last_orphan 5", resizer::kErrCorruptInode},
      {"used block clear in the bitmap", "freeb " + shared, resizer::kErrCorruptBlockBitmap},
      {"directory size short of its blocks", "sif /sub size 0", resizer::kErrCorruptInode},
      {"directory with a block past its size", "sif /sub size 2048", resizer::kErrInvalidFileSize},
      {"in-use inode clear in the inode bitmap", "freei /sub/deeper/f",
       resizer::kErrCorruptDirectory},
      {"unlinked inode marked in use", "seti <40>", resizer::kErrCorruptInodeBitmap},
      {"block map past the volume", "sif /a.txt block[0] 9000000", resizer::kErrInvalidBlockList},
      {"indirect block past the volume", "sif /sub/big.bin block[IND] 9000000",
       resizer::kErrInvalidBlockList},
      {"wrong free counts", "ssv free_blocks_count 100\\nssv free_inodes_count 7", 0},
      // The group's count agrees with its bitmap: only the block is odd.
      {"free block marked used",
       "setb 7000\\nset_bg 0 free_blocks_count " + std::to_string(free - 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Damaged("ext3.img", c.commands);
    // The verdict is taken twice, from the library in this process and then from the command-line
    // tool, and both must agree.
    Common::Error e = exttest::FullCheck(image);
    EXPECT_EQ(e.Code(), c.code) << fstest::Text(e);
    char hex[16];
    // The tool's result is compared as text, in upper-case digits without padding: code 0 must
    // read "0x0".
    std::snprintf(hex, sizeof hex, "0x%X", c.code);
    fstest::RunResult r = fstest::FsProc("check --full '" + image + "'");
    EXPECT_EQ(r.keys["result"], hex);
    EXPECT_EQ(r.keys["verdict"], c.code == 0 ? "clean" : "errors");
  }
}

TEST_F(ExtCorruption, WrongFreeCountsAreRecomputed) {
  const uint64_t free = exttest::GroupFreeBlocks(dir_->File("ext3.img"), 0);
  ASSERT_NE(free, 0u);
  const std::string image =
      Damaged("ext3.img", "ssv free_blocks_count 100\\nsetb 7000\\nset_bg 0 free_blocks_count " +
                              std::to_string(free - 1));
  exttest::Opened o = exttest::Open(image);
  ASSERT_FALSE(o.error);
  // Opening the volume takes the superblock's count as it stands; only ReadControlStructures
  // replaces it.
  EXPECT_EQ(o.processor->freeBlocks, 100u);
  o.processor->ReadControlStructures(0, nullptr);
  const std::string out = fstest::Run("dumpe2fs '" + dir_->File("ext3.img") +
                                      "' | "
                                      "sed -n 's/^Free blocks: *//p'")
                              .out;
  // The expected number comes from the undamaged image, so block 7000, marked used but owned by
  // nothing, must count as free again. The newline matches the one sed prints.
  EXPECT_EQ(std::to_string(o.processor->freeBlocks) + "\n", out);
  // The stray block is reported as a warning, not thrown as an error.
  EXPECT_NE(o.processor->warnings & resizer::kWarnUnownedUsedBlocks, 0u);
}

// The same command on the ext3 image ends the check with kErrCorruptInode.
TEST_F(ExtCorruption, Ext2IgnoresTheOrphanChain) {
  // ext2 volumes never walk the chain: the loop is not even seen.
  EXPECT_FALSE(exttest::FullCheck(Damaged("ext2.img", "ssv last_orphan 5")));
}

TEST_F(ExtCorruption, OrphanInodeBlocksEndUpFree) {
  // An unlinked file still open when the volume went down: on the chain,
  // link count 0, blocks still marked used.
  const std::string stat =
      fstest::Run("debugfs -R 'stat /sub/big.bin' '" + dir_->File("ext3.img") + "'").out;
  // The output opens with "Inode: ", 7 characters, and the number runs to the next space.
  const std::string inode = stat.substr(7, stat.find(' ', 7) - 7);
  // debugfs unlink removes only the directory entry, so the link count is zeroed separately and
  // the blocks remain marked used.
  const std::string image = Damaged("ext3.img", "unlink /sub/big.bin\\nsif <" + inode +
                                                    "> links_count 0\\nssv last_orphan " + inode);
  exttest::Opened o = exttest::Open(image);
  ASSERT_FALSE(o.error);
  Common::Error e = fstest::Catch([&] { o.processor->ReadControlStructures(0, nullptr); });
  ASSERT_FALSE(e) << fstest::Text(e);
  resizer::Ext2fsProcessor* p = o.Ext();
  // Inode numbers start at 1 and the bitmap at 0, hence the minus 1.
  EXPECT_FALSE(p->usedInodes.Get(std::stoull(inode) - 1));
  // The file no longer has a path, so its first block is looked up by inode number.
  const uint64_t block = std::stoull(BmapText(image, "<" + inode + ">"));
  EXPECT_FALSE(p->usedBlocks.Get(block));
}

TEST_F(ExtCorruption, RefusedSuperblocks) {
  // A wrong free inode count within range, such as the 7 used earlier, passes the full check; a
  // count above the number of inodes is refused here.
  struct Case {
    const char* what;
    const char* commands;
    uint32_t code;
  } cases[] = {
      {"first data block 0 with 1024-byte blocks", "ssv first_data_block 0",
       resizer::kErrUnsupportedFSVersion},
      {"creator not Linux", "ssv creator_os 1", resizer::kErrUnsupportedFSVersion},
      {"fragments unlike blocks", "ssv log_cluster_size 1", resizer::kErrUnsupportedFSVersion},
      {"reserved descriptor blocks without the resize inode",
       "feature -resize_inode\\nssv reserved_gdt_blocks 3", resizer::kErrInvalidFileSystem},
      {"journal named by a reserved inode", "ssv journal_inum 5", resizer::kErrInvalidFileSystem},
      {"free inodes above the inode count", "ssv free_inodes_count 4000000",
       resizer::kErrInvalidFileSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Damaged("ext3.img", c.commands);
    // A new processor for each case, so nothing read from an earlier superblock carries over.
    resizer::Ext3fsProcessor ext3;
    EXPECT_EQ(exttest::ReadSuperblockAs(image, &ext3).Code(), c.code);
  }
}

}  // namespace

namespace {

// uninit_bg without metadata_csum gives each group descriptor a checksum and uninitialised flags.
// The image is made anew for each test.
class Ext4Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    exttest::MakeTree(dir_.File("tree"));
    ASSERT_TRUE(exttest::MakeImage(dir_.File("e.img"),
                                   "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg", dir_.File("tree"),
                                   "32M"));
  }
  fstest::ScratchDir dir_;
};

TEST_F(Ext4Descriptors, ChecksumsAndGroupZeroFlagsAreVerified) {
  // A descriptor's checksum also covers the volume's UUID, so a new UUID makes the stored
  // checksums wrong with the descriptors untouched.
  struct Case {
    const char* what;
    const char* commands;
    uint32_t code;
  } cases[] = {
      {"checksums of another UUID", "ssv uuid random", resizer::kErrCorruptGroupDescriptor},
      {"group 0 with uninitialised blocks", "set_bg 0 flags 2",
       resizer::kErrCorruptGroupDescriptor},
      {"a changed descriptor, checksum kept", "set_bg 2 free_blocks_count 5\\nset_bg 2 checksum 0",
       resizer::kErrCorruptGroupDescriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fstest::Run("cp '" + dir_.File("e.img") + "' '" + dir_.File("c.img") + "'");
    exttest::Debugfs(dir_.File("c.img"), std::string(c.commands) + "\\n");
    EXPECT_EQ(exttest::FullCheck(dir_.File("c.img")).Code(), c.code);
  }
}

TEST_F(Ext4Descriptors, SettersLeaveChecksumsStaleUntilUpdated) {
  exttest::Opened o = exttest::Open(dir_.File("e.img"));
  ASSERT_FALSE(o.error);
  auto* p = dynamic_cast<resizer::Ext4fsProcessor*>(o.processor.get());
  ASSERT_NE(p, nullptr);
  // The descriptors must be in memory before the getters and setters below can work on them.
  p->ReadGroupDescriptors();
  const uint32_t free = p->GetGroupFreeBlocksCount(1);
  p->SetGroupFreeBlocksCount(1, free - 1);
  EXPECT_EQ(p->GetGroupFreeBlocksCount(1), free - 1);
  // The setter changes the count alone. Until UpdateGroupChecksums runs, verification fails with
  // kErrInternal, unlike the kErrCorruptGroupDescriptor that the full check gives for a damaged
  // volume.
  EXPECT_EQ(fstest::Catch([&] { p->VerifyGroupDescrsChecksum(); }).Code(), resizer::kErrInternal);
  p->UpdateGroupChecksums();
  EXPECT_FALSE(fstest::Catch([&] { p->VerifyGroupDescrsChecksum(); }));
  // A group cannot have more free blocks than it has blocks, and the setter refuses such a count.
  EXPECT_EQ(fstest::Catch([&] { p->SetGroupFreeBlocksCount(1, p->blocksPerGroup + 1); }).Code(),
            resizer::kErrInternal);
  // Groups are numbered from 0, so groupCount is the first invalid one.
  EXPECT_EQ(fstest::Catch([&] { p->GetGroupBlockBitmap(p->groupCount); }).Code(),
            resizer::kErrCorruptGroupDescriptor);
  // Flexible groups of 16: the metadata of groups 0-3 lies in group 0.
  EXPECT_EQ(p->GetFlexGroupSize(), 16u);
  // The block lies in group 0 although it belongs to group 3, so the answer cannot come from
  // looking at the start of group 3 alone.
  EXPECT_TRUE(p->IsMetadataBlock(p->GetGroupInodeTableBegin(3)));
  // With 1024-byte blocks group 3 starts at blocksPerGroup * 3 + 1, because block 0 is outside the
  // groups. 600 blocks further on is past any superblock and descriptor copies at its start.
  EXPECT_FALSE(p->IsMetadataBlock(p->blocksPerGroup * 3 + 1 + 600));
}

}  // namespace

namespace {

// Extended-attribute blocks: their reference counts against the inodes
// naming them, and their entries.
TEST(ExtAttributes, SharedBlockReferenceCounts) {
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree");
  fstest::Run("mkdir -p '" + tree + "' && for f in a b c; do echo $f > '" + tree +
              "'/$f && setfattr -n user.k -v value '" + tree + "'/$f; done");
  const std::string image = dir.File("x.img");
  // Inodes of 128 bytes have no room for attributes, so these go into separate blocks.
  ASSERT_TRUE(exttest::MakeImage(image, "-t ext2 -I 128", tree, "4M"));
  EXPECT_FALSE(exttest::FullCheck(image));
  // Reads the attribute block number from the inode's "File ACL" line; 0 means that the inode has
  // none.
  auto acl = [&](const char* file) {
    const std::string out = fstest::Run("debugfs -R 'stat " + std::string(file) + "' '" + image +
                                        "' | sed -n 's/^File ACL: *\\([0-9]*\\).*/\\1/p'")
                                .out;
    return std::stoull(out);
  };
  const uint64_t a = acl("/a"), b = acl("/b");
  ASSERT_NE(a, 0u);
  // /b names /a's block: two inodes, reference count 1. The group counts
  // /b's former block free.
  const uint64_t free = exttest::GroupFreeBlocks(image, 0);
  // Freeing /b's old block and raising the group's count by one leaves the reference count as the
  // only thing wrong.
  exttest::Debugfs(image, "sif /b file_acl " + std::to_string(a) + "\\nfreeb " + std::to_string(b) +
                              "\\nset_bg 0 free_blocks_count " + std::to_string(free + 1) + "\\n");
  EXPECT_EQ(exttest::FullCheck(image).Code(), resizer::kErrInconsistentLinkCount);
  // Reference count 2 balances it.
  fstest::Run("printf '\\002' | dd of='" + image + "' bs=1 seek=" + std::to_string(a * 1024 + 4) +
              " conv=notrunc status=none");
  // The reference count is the little-endian word at byte 4 of the attribute block, so writing 2
  // to its low byte is enough.
  EXPECT_FALSE(exttest::FullCheck(image));
  // An entry whose value runs past the block.
  fstest::Run("printf '\\377\\377' | dd of='" + image +
              "' bs=1 seek=" + std::to_string(a * 1024 + 32 + 2) + " conv=notrunc status=none");
  // The first entry follows the 32-byte header, and its bytes 2 and 3 hold the value's offset:
  // 0xFFFF is 65535, far past a 1024-byte block.
  EXPECT_EQ(exttest::FullCheck(image).Code(), resizer::kErrCorruptAttributeList);
}

}  // namespace

namespace {

// An ext4 volume with an indexed directory, a file whose extent tree has an
// index node, an empty file, a directory of two files and an attribute
// block; damaged with debugfs, each kind of damage e2fsck -fn reports must
// end the full check with its error before a copy could carry it.
class Ext4Damage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir();
    const std::string t = dir_->File("tree");
    fstest::Run("mkdir -p '" + t + "/dir' '" + t + "/big' '" + t + "/e' && echo hello > '" + t +
                "/dir/a' && echo world > '" + t + "/dir/b' && : > '" + t + "/e/empty' && cd '" + t +
                "/big' && seq 1 300 | sed 's/^/file_with_a_long_name_/' | xargs touch");
    // Ten runs of data with holes between them: more extents than the root
    // holds, so the tree gets a leaf block below an index.
    for (int i = 0; i < 10; ++i)
      fstest::Run("dd if=/dev/urandom of='" + t + "/sparse.bin' bs=1024 count=2 seek=" +
                  std::to_string(i * 8) + " conv=notrunc status=none");
    // 8 MiB in groups of 2048 blocks of 1024 bytes makes 4 groups, and 512 inodes give each group
    // 128. The cases that mark a whole group rely on these numbers.
    const std::string img = dir_->File("base.img");
    ASSERT_TRUE(exttest::MakeImage(
        img, "-t ext4 -b 1024 -g 2048 -N 512 -O ^metadata_csum,uninit_bg", t, "8M"));
    // e2fsck -D indexes the large directory.
    fstest::Run("e2fsck -fyD '" + img + "'");
    // A value of 600 bytes is too big to sit in the inode, which forces an attribute block.
    exttest::Debugfs(img, "ea_set /dir/b user.big " + std::string(600, 'v') + "\\n");
    // The base must be clean and its large directory really indexed, or the cases would not test
    // what they name.
    ASSERT_TRUE(exttest::E2fsckClean(img));
    ASSERT_NE(fstest::Run("debugfs -R 'htree /big' '" + img + "'").out.find("Root node"),
              std::string::npos);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fstest::ScratchDir* dir_;
};
fstest::ScratchDir* Ext4Damage::dir_ = nullptr;

TEST_F(Ext4Damage, EachKindEndsTheCheck) {
  const std::string base = dir_->File("base.img");
  // The undamaged base has to pass, so that every code found below comes from the damage.
  ASSERT_FALSE(exttest::FullCheck(base));
  const std::string dirBlock = BmapText(base, "/dir");
  const std::string stat = fstest::Run("debugfs -R 'stat /sparse.bin' '" + base + "'").out;
  // debugfs prints the tree's leaf block after this 7-character label; stoull skips the label's
  // end and stops after the number.
  const size_t etb = stat.find("(ETB0):");
  ASSERT_NE(etb, std::string::npos);
  const std::string leaf = std::to_string(std::stoull(stat.substr(etb + 7)));
  // The leaf emptied: its data blocks freed, the inode counting the leaf
  // alone, the counts as the bitmap says. The index still names it, which
  // e2fsck cannot walk ("No 'down' extent") and would clear the inode.
  std::string emptyLeaf;
  {
    const std::string image = dir_->File("empty-leaf.img");
    fstest::Run("cp '" + base + "' '" + image + "'");
    // The two bytes at offset 2 of the leaf's header are its entry count.
    std::string free = "zap_block -o 2 -l 2 -p 0 " + leaf + "\\n";
    // The extents are listed before the commands run, since an emptied leaf would no longer show
    // them.
    std::istringstream extents(
        fstest::Run("debugfs -R 'ex /sparse.bin' '" + image + "' 2>/dev/null").out);
    for (std::string line; std::getline(extents, line);) {
      std::istringstream f(line);
      std::string level, of, entry, total, dash, dash2;
      uint64_t from = 0, to = 0, start = 0, end = 0;
      // Only lines at level "1/", the leaf entries, name data blocks. The heading fails to parse,
      // and the index line is at level "0/".
      if (!(f >> level >> of >> entry >> total >> from >> dash >> to >> start >> dash2 >> end) ||
          level != "1/")
        continue;
      for (uint64_t b = start; b <= end; ++b) free += "freeb " + std::to_string(b) + "\\n";
    }
    // The inode counts its blocks in 512-byte units, so the one remaining 1024-byte leaf is 2.
    exttest::Debugfs(image, free + "sif /sparse.bin blocks 2\\n");
    // The counts can be read only after the blocks are freed in the bitmap, so the commands are
    // first applied to this image. The case below replays them on a fresh copy, followed by the
    // counts.
    emptyLeaf = free + "sif /sparse.bin blocks 2\\n" + FreeCountsOfTheBitmap(image);
  }
  // In 0x2F30A the low half is the extent header's magic and the high half an entry count of 2.
  // The header and the first entry take three words each, so words 6 to 8 are the second entry:
  // logical block 5, length 0, physical 100. In a leaf block the first entry's length is at 12 + 4
  // = 16. In a directory block ".." starts at byte 12 with its inode number, and its name is at
  // byte 20, so byte 21 is the second dot. Byte 4 is the record length of ".".
  struct Case {
    const char* what;
    std::string commands;
    uint32_t code;
  } cases[] = {
      // The root of /dir/a names a second extent of no blocks.
      {"zero-length extent in the root",
       "sif /dir/a block[0] 0x2F30A\\nsif /dir/a block[6] 5\\nsif /dir/a block[7] 0\\n"
       "sif /dir/a block[8] 100",
       resizer::kErrCorruptInode},
      {"zero-length extent in a leaf block", "zap_block -o 16 -l 2 -p 0 " + leaf,
       resizer::kErrCorruptInode},
      {"index entry starting after its child's first extent", "sif /sparse.bin block[3] 1",
       resizer::kErrCorruptInode},
      {"index naming a leaf of no entries", emptyLeaf, resizer::kErrCorruptInode},
      {"zeroed extent header of an empty file", "sif /e/empty block[0] 0",
       resizer::kErrCorruptInode},
      {"zeroed extent header of a file with data",
       "sif /dir/a block[0] 0\\nsif /dir/a block[1] 0\\nsif /dir/a block[2] 0",
       resizer::kErrCorruptInode},
      {"attribute block past the volume", "sif /dir/a file_acl 9000000",
       resizer::kErrInvalidBlockList},
      {"\"..\" naming another directory", "zap_block -o 12 -l 1 -p 11 " + dirBlock,
       resizer::kErrInconsistentLinkCount},
      {"\"..\" renamed", "zap_block -o 21 -l 1 -p 44 " + dirBlock, resizer::kErrCorruptDirectory},
      {"\".\" longer than the block allows", "zap_block -o 4 -l 1 -p 16 " + dirBlock,
       resizer::kErrCorruptDirectory},
      {"used inodes in a group marked inodes-uninitialised",
       "set_bg 1 flags 1\\nset_bg 1 checksum calc", resizer::kErrCorruptDirectory},
      {"used inodes in a group's never-used tail",
       "set_bg 2 itable_unused 128\\nset_bg 2 checksum calc", resizer::kErrCorruptInodeBitmap},
      {"used blocks in a group marked blocks-uninitialised",
       "set_bg 2 flags 2\\nset_bg 2 checksum calc", resizer::kErrCorruptBlockBitmap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_->File("c.img");
    fstest::Run("cp '" + base + "' '" + image + "'");
    exttest::Debugfs(image, c.commands + "\\n");
    // A damage that e2fsck accepts did not take hold, so the case itself fails and the rest of it
    // is skipped.
    if (exttest::E2fsckClean(image)) {
      ADD_FAILURE() << "e2fsck -fn calls it clean";
      continue;
    }
    const Common::Error found = exttest::FullCheck(image);
    EXPECT_EQ(found.Code(), c.code);
    // The copy is refused before anything is written.
    const std::string dst = dir_->File("dst.img");
    // The target starts as 16 MiB of zeros, made anew for each case so that a write in one cannot
    // show up in the next.
    fstest::Run("rm -f '" + dst + "' && truncate -s 16M '" + dst + "'");
    fstest::RunResult r = fstest::FsProc("copy '" + image + "' '" + dst + "' --size 16777216");
    EXPECT_NE(r.exitCode, 0);
    // cmp exits with 0 only if all 16777216 bytes are still zero, so one non-zero byte written
    // before the refusal fails the case.
    EXPECT_EQ(fstest::Run("cmp -s '" + dst + "' /dev/zero -n 16777216; echo $?").out, "0\n");
    // So are a label, the dirty flag and the fix-up, on the volume itself.
    fstest::ExpectEveryWriteToItRefuses(image, fstest::Text(found));
  }
}

}  // namespace
