// Damage of the JFS aggregate superblock is reported as damage: "Invalid
// format." (0x70005, which ends detection), never the internal error the
// framework keeps for a processor's own broken invariants, and a copy is
// refused with it before its destination is made. A table of each field the
// reader holds to the layout, then seeded damage of any field judged by
// jfs_fsck.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "jfs_test_support.h"

namespace {

using namespace jfstest;

constexpr uint64_t kDamageVolumeBytes = 64ull << 20;
constexpr uint64_t kPrimary = 32768;

struct FieldChange {
  const char* what;
  uint32_t at;     // byte offset in the superblock
  uint32_t width;  // bytes, little-endian
  uint64_t value;
  // Whether jfs_fsck names it; where it does not, the kernel refuses to
  // mount the volume.
  bool fsckNames = true;
};

// jfs_mkfs's 64 MiB volume: 4 KiB blocks, 16384 blocks, groups of 8192,
// units of 512 bytes.
const FieldChange kFields[] = {
    {"a unit of 1024 bytes", 24, 4, 1024},
    {"a unit shift of 10", 28, 2, 10},
    {"a block size of 8192", 16, 4, 8192},
    {"a block size of no power of two", 16, 4, 3000},
    {"a block shift of 11", 20, 2, 11},
    {"a blocks-per-unit shift of 2", 22, 2, 2},
    {"a group size of 4096", 32, 4, 4096},
    {"a group size of 0", 32, 4, 0},
    {"the secondary inode table one block on", 52, 4, 0x100},
    {"the secondary inode table's length 1", 48, 3, 1},
    {"the secondary inode map elsewhere", 60, 4, 0x7},
    {"the log's address one block on", 76, 4, 1},
    {"the log one block long, short of its own superblock", 72, 3, 1, false},
    {"the fsck service log's address 0", 84, 4, 0},
    {"the fsck service log one block longer than jfs_mkfs makes it", 96, 4, 51},
};

std::vector<uint8_t> Le(uint64_t value, uint32_t width) {
  std::vector<uint8_t> bytes(width);
  for (uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

uint64_t ReadLe(const std::string& image, uint64_t at, uint32_t width) {
  const std::string hex = fstest::Run("od -An -tx1 -v -j " + std::to_string(at) + " -N " +
                                      std::to_string(width) + " '" + image + "'")
                              .out;
  uint64_t value = 0;
  std::istringstream in(hex);
  std::vector<uint64_t> bytes;
  for (std::string b; in >> b;) bytes.push_back(std::stoull(b, nullptr, 16));
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

class JFSSuperblockDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveJfsTools()) GTEST_FAIL() << "jfsutils is missing (scripts/test installs it)";
    pristine = MakeVolume(dir, "pristine.img", kDamageVolumeBytes);
    ASSERT_EQ(FsckReports(pristine), "");
    image = dir.File("damaged.img");
  }

  // The check's verdict on `image` and a copy's result; the copy leaves no
  // destination behind when it refuses.
  void ExpectDamageReported(const std::string& expected) {
    fstest::RunResult checked = fstest::FsProc("check '" + image + "' --full");
    EXPECT_EQ(checked.exitCode, 1) << checked.out;
    EXPECT_NE(checked.keys["result"], "0x70001") << checked.out;
    EXPECT_EQ(checked.keys["verdict"], "errors") << checked.out;
    if (!expected.empty()) {
      EXPECT_EQ(checked.keys["result"], expected) << checked.out;
    }
    const std::string copy = dir.File("copy.img");
    fstest::Run("rm -f '" + copy + "'");
    fstest::RunResult copied = fstest::FsProc("copy '" + image + "' '" + copy + "'");
    EXPECT_EQ(copied.keys["result"], checked.keys["result"]) << copied.out;
    EXPECT_NE(fstest::Run("test -e '" + copy + "'").exitCode, 0)
        << "the refused copy left " << copy;
  }

  fstest::ScratchDir dir;
  std::string pristine, image;
};

TEST_F(JFSSuperblockDamage, EachFieldIsInvalidFormat) {
  for (const FieldChange& f : kFields) {
    SCOPED_TRACE(f.what);
    fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'");
    uint64_t value = f.value;
    // Addresses are moved from what jfs_mkfs wrote.
    if (f.at == 76 || f.at == 52) value += ReadLe(image, kPrimary + f.at, f.width);
    fstest::Patch(image, kPrimary + f.at, Le(value, f.width));
    if (f.fsckNames) {
      EXPECT_NE(FsckReports(image), "");
    }
    ExpectDamageReported("0x70005");
  }
}

// Seeded damage of any superblock field (the primary's, which the reader
// takes): zeros, all ones, one bit, or a random value. Whatever jfs_fsck
// names is reported as damage, never as an internal error; where it names
// nothing the volume checks clean or is refused as damage.
TEST_F(JFSSuperblockDamage, SeededDamageIsNeverAnInternalError) {
  struct Field {
    uint32_t at, width;
  };
  const Field fields[] = {{0, 4},  {4, 4},  {8, 8},  {16, 4}, {20, 2}, {22, 2}, {24, 4},
                          {28, 2}, {32, 4}, {36, 4}, {40, 4}, {48, 3}, {52, 4}, {60, 4},
                          {72, 3}, {76, 4}, {80, 3}, {84, 4}, {96, 4}};
  std::mt19937_64 rng(4000);
  for (int seed = 0; seed < 32; ++seed) {
    const Field& f = fields[rng() % std::size(fields)];
    const uint64_t mask = f.width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * f.width)) - 1;
    const uint64_t old = ReadLe(pristine, kPrimary + f.at, f.width);
    uint64_t value = 0;
    switch (rng() % 4) {
      case 0:
        value = 0;
        break;
      case 1:
        value = mask;
        break;
      case 2:
        value = old ^ (uint64_t{1} << (rng() % (8 * f.width)));
        break;
      default:
        value = rng() & mask;
        break;
    }
    if (value == old) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + ": byte " + std::to_string(f.at) + " " +
                 std::to_string(old) + " -> " + std::to_string(value));
    fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'");
    fstest::Patch(image, kPrimary + f.at, Le(value, f.width));
    // jfs_fsck runs for minutes over some superblocks (a long service log):
    // one it does not finish within a minute (on a copy: it writes its
    // superblock even so) counts as naming damage.
    const std::string probe = image + ".probe";
    fstest::Run("cp --sparse=always '" + image + "' '" + probe + "'");
    const bool slow =
        fstest::Run("timeout 60 jfs_fsck -n -f '" + probe + "' >/dev/null 2>&1").exitCode == 124;
    fstest::Run("rm -f '" + probe + "'");
    const bool named = slow || !FsckReports(image).empty();
    fstest::RunResult checked = fstest::FsProc("check '" + image + "' --full");
    EXPECT_NE(checked.keys["result"], "0x70001") << checked.out;
    EXPECT_NE(checked.keys.count("crash"), 1u) << checked.out;
    if (named) {
      EXPECT_NE(checked.keys["verdict"], "clean") << checked.out;
    }
  }
}

}  // namespace
