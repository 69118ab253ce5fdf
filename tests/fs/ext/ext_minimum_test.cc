// The smallest copy the ext processor names is one it accepts. For ext4
// volumes with 1 KiB and 4 KiB blocks: a copy one block short of the
// minimum is refused and names it, a copy into exactly that size and into
// one block more succeeds, and --minimize writes a volume of that size;
// each passes e2fsck -fn with every file's md5 read back with debugfs.
//
// The 1 KiB volume holds many inodes in few groups and data that ends just
// past a group's start: the last group of its smallest copy is shorter than
// the inode table each group needs, which the minimum has to leave room for.
#include <regex>

#include "ext_test_support.h"
#include "support/case_name.h"

namespace {

struct MinimumCase {
  const char* name;
  uint32_t blockSize;
  const char* size;       // mke2fs size
  uint32_t inodes;        // mke2fs -N
  uint32_t emptyFiles;    // inodes in use without data
  uint32_t pastGroupEnd;  // blocks the data should reach past a group's start (0: no pad)
};

const MinimumCase kMinimumCases[] = {
    {"1KiB", 1024, "64M", 16384, 2000, 100},
    {"4KiB", 4096, "64M", 0, 200, 0},
};

class ExtMinimum : public ::testing::TestWithParam<MinimumCase> {
 protected:
  // A source volume of the case's geometry holding `tree`.
  std::string Make(const std::string& name, const std::string& tree) {
    const MinimumCase& c = GetParam();
    const std::string image = dir_.File(name);
    std::string options = "-t ext4 -O ^metadata_csum -b " + std::to_string(c.blockSize);
    if (c.inodes != 0) options += " -N " + std::to_string(c.inodes);
    EXPECT_TRUE(exttest::MakeImage(image, options, tree, c.size));
    return image;
  }

  // The smallest size a copy of `image` needs, as a refused copy into a
  // 1 MiB destination names it; 0 when it names none.
  uint64_t NamedMinimum(const std::string& image) {
    fstest::RunResult r =
        fstest::FsProc("copy '" + image + "' '" + dir_.File("tiny.img") + "' --size 1048576");
    std::smatch m;
    const std::string message = r.keys["message"];
    if (r.exitCode != 1 ||
        !std::regex_search(message, m, std::regex("needs at least (\\d+) bytes")))
      return 0;
    return std::stoull(m[1]);
  }

  fstest::ScratchDir dir_;
};

TEST_P(ExtMinimum, CopiesAtTheNamedMinimumAreAccepted) {
  const MinimumCase& c = GetParam();
  const std::string tree = dir_.File("tree");
  exttest::MakeTree(tree);
  fstest::Run("mkdir -p '" + tree + "/many' && cd '" + tree + "/many' && seq 1 " +
              std::to_string(c.emptyFiles) + " | sed 's/^/empty_/' | xargs touch");
  std::string src = Make("src.img", tree);
  if (c.pastGroupEnd != 0) {
    // A file that carries the data to `pastGroupEnd` blocks past the start
    // of the group after the one it ends in.
    const uint64_t probe = NamedMinimum(src);
    ASSERT_NE(probe, 0u);
    const uint64_t blocks = probe / c.blockSize, perGroup = 8 * uint64_t{c.blockSize};
    const uint64_t first = c.blockSize == 1024 ? 1 : 0;
    const uint64_t target = ((blocks - first) / perGroup + 1) * perGroup + first + c.pastGroupEnd;
    fstest::Run("head -c " + std::to_string((target - blocks) * c.blockSize) + " /dev/urandom > '" +
                tree + "/pad'");
    src = Make("padded.img", tree);
  }
  ASSERT_TRUE(exttest::E2fsckClean(src));
  const std::string contents = exttest::Contents(src, dir_.File(""));
  const uint64_t minimum = NamedMinimum(src);
  ASSERT_NE(minimum, 0u);
  ASSERT_EQ(minimum % c.blockSize, 0u);
  // One block short names the same minimum; exactly it and one block more
  // are copies like any other.
  const std::string dst = dir_.File("dst.img");
  fstest::RunResult shorter = fstest::FsProc("copy '" + src + "' '" + dst + "' --size " +
                                             std::to_string(minimum - c.blockSize));
  EXPECT_EQ(shorter.keys["result"], "0x70008") << shorter.out;
  for (uint64_t bytes : {minimum, minimum + c.blockSize})
    exttest::ExpectCopyHolds(src, dst, bytes, contents, dir_.File(""));
  // --minimize writes a volume of the named size.
  fstest::Run("rm -f '" + dst + "'");
  fstest::RunResult r = fstest::FsProc("copy '" + src + "' '" + dst + "' --minimize");
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  EXPECT_EQ(r.keys["fs_size"], std::to_string(minimum));
  EXPECT_TRUE(exttest::E2fsckClean(dst)) << fstest::Run("e2fsck -fn '" + dst + "' 2>&1").out;
  EXPECT_EQ(exttest::Contents(dst, dir_.File("")), contents);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtMinimum, ::testing::ValuesIn(kMinimumCases),
                         TestSupport::CaseName());

}  // namespace
