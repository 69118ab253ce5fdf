// What an in-place ext resize writes, recorded by a disk over the image in
// this process. A shrink that moves nothing writes only the group metadata
// whose content changes (bitmaps, superblock and descriptor copies): not one
// inode-table block, not one block of a file. A shrink that moves files
// writes the moved blocks and only those inode-table and directory or
// extent blocks whose content changes. Every result passes `e2fsck -fn`
// with every file's content unchanged.
#include <fstream>
#include <regex>
#include <vector>

#include "ext_test_support.h"
#include "fs/framework/recording_disk.h"
#include "support/case_name.h"

namespace {

// The blocks [first, last] of every group's inode table, from dumpe2fs.
std::vector<std::pair<uint64_t, uint64_t>> InodeTables(const std::string& image) {
  const std::string out = fstest::Run("dumpe2fs '" + image + "'").out;
  static const std::regex table("Inode table at ([0-9]+)-([0-9]+)");
  std::vector<std::pair<uint64_t, uint64_t>> tables;
  for (std::sregex_iterator i(out.begin(), out.end(), table), end; i != end; ++i)
    tables.emplace_back(std::stoull((*i)[1]), std::stoull((*i)[2]));
  return tables;
}

// A number field of the superblock as dumpe2fs -h prints it ("Block size").
uint64_t SuperblockField(const std::string& image, const std::string& name) {
  const std::string out = fstest::Run("dumpe2fs -h '" + image + "' | grep '^" + name + ":'").out;
  return out.size() > name.size() + 1 ? std::stoull(out.substr(name.size() + 1)) : 0;
}

std::string ReadText(const std::string& path, uint64_t at, uint64_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  std::string bytes(n, '\0');
  f.read(bytes.data(), static_cast<std::streamsize>(n));
  return bytes;
}

struct NothingMovesCase {
  const char* name;
  const char* mkfs;
  const char* size;
  uint64_t shrunk;  // bytes
};

// Flexible groups keep every inode table in the first group; without them
// each group holds its own. No resize inode: its removal would be a change.
const NothingMovesCase kNothingMoves[] = {
    {"ext4 with flexible groups", "-t ext4 -b 1024 -O ^metadata_csum,^resize_inode", "32M",
     24u << 20},
    {"ext4 with 4 KiB blocks and uninit_bg",
     "-t ext4 -b 4096 -O ^metadata_csum,uninit_bg,^resize_inode", "384M", 300u << 20},
    {"ext2", "-t ext2 -b 1024 -O ^resize_inode", "32M", 24u << 20},
};

class ExtShrinkNothingMoves : public ::testing::TestWithParam<NothingMovesCase> {};

TEST_P(ExtShrinkNothingMoves, WritesNoInodeTableNorFileBlock) {
  const NothingMovesCase& c = GetParam();
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree");
  fstest::Run("mkdir -p '" + tree + "/a' '" + tree + "/b' && for i in $(seq 1 150); do head -c " +
              "$((i * 97)) /dev/urandom > '" + tree + "/a/f'$i; echo $i > '" + tree +
              "/b/g'$i; done");
  const std::string img = dir.File("v.img");
  ASSERT_TRUE(exttest::MakeImage(img, c.mkfs, tree, c.size));
  const std::string contents = exttest::Contents(img, dir.File(""));
  const std::string before = dir.File("before.img");
  fstest::Run("cp --sparse=always '" + img + "' '" + before + "'");
  const auto written = fstest::ResizeInPlaceRecorded(img, c.shrunk);
  fstest::Run("truncate -s " + std::to_string(c.shrunk) + " '" + img + "'");
  EXPECT_TRUE(exttest::E2fsckClean(img)) << fstest::Run("e2fsck -fn '" + img + "' 2>&1").out;
  EXPECT_TRUE(exttest::Contents(img, dir.File("")) == contents) << "file contents changed";
  // Only bitmaps, superblock and descriptor copies: at most a few blocks
  // per group, none of a file, and of the inode tables only the blocks of
  // the reserved inodes (the bad-block inode arrives cleared).
  const uint64_t bs = SuperblockField(img, "Block size");
  const uint64_t perBlock = bs / SuperblockField(img, "Inode size");
  const uint64_t reservedBlocks =
      (SuperblockField(img, "First inode") - 1 + perBlock - 1) / perBlock;
  const std::vector<uint64_t> blocks = fstest::BlocksTouched(written, bs);
  const auto tables = InodeTables(img);
  ASSERT_FALSE(tables.empty());
  for (uint64_t b : blocks)
    for (auto [first, last] : tables)
      EXPECT_FALSE(b >= first && b <= last && b >= tables[0].first + reservedBlocks)
          << "inode-table block " << b << " written";
  const std::string used = fstest::Run("dumpe2fs '" + img + "' 2>/dev/null | grep -c '^Group'").out;
  EXPECT_LE(blocks.size(), 8 * std::stoull(used)) << "blocks written";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtShrinkNothingMoves, ::testing::ValuesIn(kNothingMoves),
                         TestSupport::CaseName());

// Files past the new end move: their blocks are written, and of the inode
// tables only the blocks whose inodes name a moved block. Every inode-table
// block written holds new content.
TEST(ExtShrinkMovingFiles, WritesOnlyInodeTableBlocksThatChange) {
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree");
  fstest::Run("mkdir -p '" + tree + "/fill' '" + tree + "/keep' && for i in $(seq 1 20); do " +
              "head -c 1000000 /dev/urandom > '" + tree + "/fill/f'$i; done && for i in " +
              "$(seq 1 200); do head -c $((i * 61)) /dev/urandom > '" + tree + "/keep/k'$i; done");
  const std::string img = dir.File("v.img");
  ASSERT_TRUE(
      exttest::MakeImage(img, "-t ext4 -b 1024 -O ^metadata_csum,^resize_inode", tree, "32M"));
  // Removing the filler leaves the kept files past 16 MiB.
  exttest::Debugfs(img,
                   "rm /fill/f1\\nrm /fill/f2\\nrm /fill/f3\\nrm /fill/f4\\nrm /fill/f5\\n"
                   "rm /fill/f6\\nrm /fill/f7\\nrm /fill/f8\\nrm /fill/f9\\nrm /fill/f10\\n"
                   "rm /fill/f11\\nrm /fill/f12\\nrm /fill/f13\\nrm /fill/f14\\n");
  ASSERT_TRUE(exttest::E2fsckClean(img));
  const std::string contents = exttest::Contents(img, dir.File(""));
  const std::string before = dir.File("before.img");
  fstest::Run("cp --sparse=always '" + img + "' '" + before + "'");
  const auto written = fstest::ResizeInPlaceRecorded(img, 16u << 20);
  fstest::Run("truncate -s 16777216 '" + img + "'");
  EXPECT_TRUE(exttest::E2fsckClean(img)) << fstest::Run("e2fsck -fn '" + img + "' 2>&1").out;
  EXPECT_TRUE(exttest::Contents(img, dir.File("")) == contents) << "file contents changed";
  const uint64_t bs = SuperblockField(img, "Block size");
  uint64_t tableWrites = 0, unchanged = 0, tableBlocks = 0;
  const auto tables = InodeTables(img);
  for (auto [first, last] : tables) tableBlocks += last - first + 1;
  for (uint64_t b : fstest::BlocksTouched(written, bs)) {
    for (auto [first, last] : tables) {
      if (b < first || b > last) continue;
      ++tableWrites;
      if (ReadText(before, b * bs, bs) == ReadText(img, b * bs, bs)) ++unchanged;
    }
  }
  EXPECT_GT(tableWrites, 0u);
  EXPECT_EQ(unchanged, 0u) << "of " << tableWrites << " inode-table blocks written";
  EXPECT_LT(tableWrites, tableBlocks / 4);
}

}  // namespace
