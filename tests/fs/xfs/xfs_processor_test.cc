// The XFS processor against volumes made by mkfs.xfs (versions 4 and 5, with
// files written through a prototype file): detection, the used-block bitmap
// against xfs_db's free-space list, copies and label changes judged by
// xfs_repair, and damaged free-space metadata.
#include "fs/xfs/xfs_processor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../framework/fs_test_support.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"

namespace {

using fstest::FsProc;
using fstest::PartcloneFreeBlocks;
using fstest::Patch;

std::vector<uint8_t> Be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// One xfs_db print of a numeric field ("name = value").
uint64_t DbValue(const std::string& image, const std::string& commands) {
  const fstest::RunResult r = fstest::Run("xfs_db -r " + commands + " '" + image + "'");
  const size_t eq = r.out.find(" = ");
  return eq == std::string::npos ? ~uint64_t{0} : std::stoull(r.out.substr(eq + 3));
}

// Version 5 with 4096-byte file-system sectors, read through 512-byte disk
// sectors: the superblock checksum covers the whole first block.
constexpr int kV5Sector4096 = 6;

class XfsVolumes : public ::testing::TestWithParam<int> {
 public:
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir();
    std::ofstream proto(dir_->File("proto"));
    proto << "/dev/null\n0 0\nd--755 0 0\n";
    for (int i = 0; i < 40; ++i) {
      const std::string file = dir_->File("f" + std::to_string(i));
      fstest::WriteRandomFile(file, 4096 * (1 + i * 7) + i, static_cast<uint32_t>(i));
      proto << "f" << i << " ---644 0 0 " << file << "\n";
    }
    proto << "sub d--755 0 0\nbig ---644 0 0 " << dir_->File("f39") << "\n$\n$\n";
    proto.close();
    for (int version : {4, 5, kV5Sector4096}) {
      const std::string image = Image(version);
      const std::string features = version == 4   ? "-m crc=0"
                                   : version == 5 ? "-m crc=1,bigtime=0"
                                                  : "-m crc=1,bigtime=0 -s size=4096";
      fstest::Run("truncate -s 300M '" + image + "' && mkfs.xfs -q -f " + features + " -p '" +
                  dir_->File("proto") + "' '" + image + "'");
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Image(int version) { return dir_->File("v" + std::to_string(version)); }
  // A sparse copy of the version's image to change.
  static std::string Scratch(int version, const std::string& name) {
    const std::string path = dir_->File(name);
    fstest::Run("cp --sparse=always '" + Image(version) + "' '" + path + "'");
    return path;
  }

 protected:
  void SetUp() override {
    if (!fstest::HaveTool("mkfs.xfs") || !fstest::HaveTool("xfs_db"))
      GTEST_SKIP() << "xfsprogs is not installed";
  }
  static fstest::ScratchDir* dir_;
};
fstest::ScratchDir* XfsVolumes::dir_ = nullptr;

TEST_P(XfsVolumes, DetectsAndChecksTheMkfsVolume) {
  const std::string image = Image(GetParam());
  fstest::RunResult r = FsProc("detect " + image);
  EXPECT_EQ(r.keys["type"], "xfs");
  EXPECT_EQ(r.keys["block_size"], "4096");
  EXPECT_EQ(r.keys["blocks"], std::to_string(DbValue(image, "-c 'sb 0' -c 'p dblocks'")));
  r = FsProc("check " + image);
  EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
}

// The bitmap's clear bits are exactly the free extents and free-list blocks
// that xfs_db lists.
TEST_P(XfsVolumes, BitmapMatchesTheFreeSpaceListOfXfsDb) {
  const std::string image = Image(GetParam());
  const std::string out = image + ".bitmap";
  fstest::RunResult r = FsProc("bitmap " + image + " --out " + out);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const uint64_t blocks = DbValue(image, "-c 'sb 0' -c 'p dblocks'");
  const uint64_t agBlocks = DbValue(image, "-c 'sb 0' -c 'p agblocks'");
  std::vector<uint8_t> expected((blocks + 7) / 8, 0xFF);
  if (blocks % 8) expected.back() = static_cast<uint8_t>((1u << (blocks % 8)) - 1);
  std::istringstream lines(fstest::Run("xfs_db -r -c 'freesp -d' '" + image + "'").out);
  std::string line;
  uint64_t free = 0;
  while (std::getline(lines, line)) {
    // Extent lines have three numbers; the histogram after them has five.
    uint64_t ag, start, length, more;
    std::istringstream fields(line);
    if (!(fields >> ag >> start >> length) || (fields >> more)) continue;
    for (uint64_t b = ag * agBlocks + start; b < ag * agBlocks + start + length; ++b)
      expected[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    free += length;
  }
  EXPECT_EQ(r.keys["used_blocks"], std::to_string(blocks - free));
  if (fstest::HaveTool("partclone.xfs")) {
    EXPECT_EQ(PartcloneFreeBlocks("partclone.xfs", image), static_cast<long long>(free));
  }
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> actual((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(actual == expected);
}

// A copy holds the used blocks at their places: xfs_repair finds it clean and,
// as the source's free blocks were never written, it equals the source.
TEST_P(XfsVolumes, CopyPassesRepairAndEqualsTheSource) {
  const std::string image = Image(GetParam());
  const std::string copy = image + ".copy";
  fstest::RunResult r = FsProc("copy " + image + " " + copy);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(fstest::Run("xfs_repair -n '" + copy + "'").exitCode, 0);
  EXPECT_EQ(fstest::Run("cmp '" + image + "' '" + copy + "'").exitCode, 0);
}

// Onto 4096-byte sectors: a volume made with 512-byte file-system sectors
// is refused before anything is written (the kernel would not mount it);
// one made with 4096-byte sectors is copied and found clean by xfs_repair
// on a loop device of 4096-byte sectors, and by our own detection.
TEST_P(XfsVolumes, CopyOnto4096ByteSectorsOnlyWhenTheVolumeAllowsIt) {
  const std::string image = Image(GetParam());
  const std::string copy = image + ".4k";
  fstest::Run("rm -f '" + copy + "'; truncate -s 300M '" + copy + "'");
  const std::string untouched = image + ".untouched";
  fstest::Run("rm -f '" + untouched + "'; truncate -s 300M '" + untouched + "'");
  fstest::RunResult r = FsProc("copy " + image + " " + copy + " --dst-sector-size 4096");
  if (GetParam() != kV5Sector4096) {
    EXPECT_EQ(r.keys["message"], "Sector size mismatch.") << r.out;
    EXPECT_EQ(fstest::Run("cmp '" + copy + "' '" + untouched + "'").exitCode, 0);
    return;
  }
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(FsProc("detect " + copy + " --sector-size 4096").keys["type"], "xfs");
  const fstest::RunResult loop =
      fstest::Run("losetup --sector-size 4096 -f --show '" + copy + "' 2>/dev/null");
  if (loop.exitCode != 0 || loop.out.empty()) {
    EXPECT_EQ(fstest::Run("xfs_repair -n '" + copy + "'").exitCode, 0);
    GTEST_SKIP() << "no loop device of 4096-byte sectors here; checked as a file";
  }
  const std::string device = loop.out.substr(0, loop.out.find('\n'));
  const fstest::RunResult repair = fstest::Run("xfs_repair -n '" + device + "' 2>&1");
  fstest::Run("losetup -d '" + device + "'");
  EXPECT_EQ(repair.exitCode, 0) << repair.out;
}

// The label goes into every group's superblock (with its checksum on
// version 5), cut at a character boundary to 12 bytes.
TEST_P(XfsVolumes, LabelIsWrittenToEveryGroupAndPassesRepair) {
  const struct {
    const char* given;
    const char* stored;
  } kCases[] = {{"backup-1", "backup-1"}, {"abcdefghijk\xC3\xBC", "abcdefghijk"}};
  for (const auto& c : kCases) {
    const std::string image = Scratch(GetParam(), "label");
    fstest::RunResult r = FsProc("label " + image + " '" + c.given + "'");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.keys["label"], c.stored);
    EXPECT_EQ(FsProc("label " + image).keys["label"], c.stored);
    EXPECT_EQ(fstest::Run("xfs_repair -n '" + image + "'").exitCode, 0) << c.given;
    const uint64_t groups = DbValue(image, "-c 'sb 0' -c 'p agcount'");
    for (uint64_t g = 0; g < groups; ++g) {
      const std::string fname =
          fstest::Run("xfs_db -r -c 'sb " + std::to_string(g) + "' -c 'p fname' '" + image + "'")
              .out;
      // xfs_db prints the 12 bytes quoted, zero bytes as \000.
      const std::string quoted = std::string("\"") + c.stored;
      const size_t at = fname.find(quoted);
      ASSERT_NE(at, std::string::npos) << fname;
      EXPECT_TRUE(fname[at + quoted.size()] == '"' || fname[at + quoted.size()] == '\\') << fname;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, XfsVolumes, ::testing::Values(4, 5, kV5Sector4096),
                         [](const auto& info) {
                           return info.param == kV5Sector4096 ? std::string("v5_sector4096")
                                                              : "v" + std::to_string(info.param);
                         });

// Free-space metadata changed on purpose; each change is applied to a fresh
// copy and the check must end with the named error (0: still readable, with
// the original used-block count).
TEST_F(XfsVolumes, DamagedFreeSpaceMetadata) {
  const uint64_t agBlocks = DbValue(Image(4), "-c 'sb 0' -c 'p agblocks'");
  const uint64_t group1 = agBlocks * 4096;
  const uint64_t bnoRoot4 = DbValue(Image(4), "-c 'agf 0' -c 'p bnoroot'");
  const uint64_t flFirst4 = DbValue(Image(4), "-c 'agf 0' -c 'p flfirst'");
  const uint64_t flCount4 = DbValue(Image(4), "-c 'agf 0' -c 'p flcount'");
  const uint64_t bnoRoot5 = DbValue(Image(5), "-c 'agf 0' -c 'p bnoroot'");
  const uint64_t leaf4 = bnoRoot4 * 4096 + 16;  // first record of group 0's leaf
  const std::string original = FsProc("bitmap " + Image(4)).keys["used_blocks"];
  ASSERT_EQ(DbValue(Image(4), "-c 'agf 0' -c 'p bnolevel'"), 1u);
  // The free list moved to the end of the ring of 128 slots, wrapping to 0.
  std::vector<uint8_t> wrapped;
  for (uint64_t i = 0; i < flCount4; ++i) {
    const uint64_t block =
        DbValue(Image(4), "-c 'agfl 0' -c 'p bno[" + std::to_string(flFirst4 + i) + "]'");
    const std::vector<uint8_t> b = Be32(static_cast<uint32_t>(block));
    wrapped.insert(wrapped.end(), b.begin(), b.end());
  }
  const std::vector<uint8_t> firstSlots(wrapped.begin() + 8, wrapped.end());
  const std::vector<uint8_t> lastSlots(wrapped.begin(), wrapped.begin() + 8);
  const struct {
    const char* name;
    int version;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches;
    const char* result;
  } kCases[] = {
      {"free list wrapping round the ring",
       4,
       {{3 * 512 + 126 * 4, lastSlots},
        {3 * 512, firstSlots},
        {512 + 40, Be32(126)},
        {512 + 44, Be32(static_cast<uint32_t>((126 + flCount4 - 1) % 128))}},
       "0x0"},
      {"free-list ring whose last slot does not fit the count",
       4,
       {{512 + 44, Be32(9)}},
       "0x7001D"},
      {"free-list block inside a free extent",
       4,
       {{3 * 512 + flFirst4 * 4, Be32(agBlocks - 1)}},
       "0x70016"},
      {"free-list block outside its group",
       4,
       {{3 * 512 + flFirst4 * 4, Be32(agBlocks)}},
       "0x70016"},
      {"free extent running past its group", 4, {{leaf4 + 4, Be32(agBlocks)}}, "0x7001D"},
      {"free extent covering the group headers", 4, {{leaf4, Be32(0)}}, "0x70016"},
      {"wrong group number in the second AGF", 4, {{group1 + 512 + 8, Be32(7)}}, "0x7001D"},
      {"AGF with a bad checksum", 5, {{group1 + 512 + 52, Be32(1)}}, "0x7001D"},
      {"free-space tree block with a bad checksum",
       5,
       {{bnoRoot5 * 4096 + 60, Be32(1)}},
       "0x7001D"},
      {"tree level count beyond any real tree", 4, {{512 + 28, Be32(1000)}}, "0x7001D"},
  };
  for (const auto& c : kCases) {
    const std::string image = Scratch(c.version, "damaged");
    for (const auto& [offset, bytes] : c.patches) Patch(image, offset, bytes);
    fstest::RunResult r = FsProc("bitmap " + image);
    EXPECT_EQ(r.keys["type"], "xfs") << c.name;
    EXPECT_EQ(r.keys["result"], c.result) << c.name << "\n" << r.out;
    if (std::string(c.result) == "0x0") {
      EXPECT_EQ(r.keys["used_blocks"], original) << c.name;
    }
  }
}

// One byte changed (with dd at the offset xfs_db names) in each kind of
// version 5 metadata the whole check reads: xfs_repair rejects the volume by
// the block's CRC, the check names the damage, and a copy refuses the source
// before writing its destination. The healthy volumes of every version,
// made by mkfs.xfs or written through the kernel, check clean elsewhere in
// this file and below.
TEST_F(XfsVolumes, DamagedMetadataIsSeenByItsCrc) {
  const std::string image5 = Image(5);
  const uint64_t block = 4096;
  const uint64_t agBlocks = DbValue(image5, "-c 'sb 0' -c 'p agblocks'");
  ASSERT_EQ(DbValue(image5, "-c 'sb 0' -c 'p inodesize'"), 512u);
  const uint64_t rootIno = DbValue(image5, "-c 'sb 0' -c 'p rootino'");
  const std::string converted = fstest::Run("xfs_db -r -c 'convert inode " +
                                            std::to_string(rootIno) + " byte' '" + image5 + "'")
                                    .out;
  const uint64_t rootInode = std::stoull(converted.substr(converted.find('(') + 1));
  const auto Root = [&](const std::string& header, const std::string& field) {
    return DbValue(image5, "-c '" + header + " 0' -c 'p " + field + "'") * block;
  };
  const struct {
    const char* what;
    uint64_t offset;
    const char* message;
  } kCases[] = {
      {"superblock copy of group 1", agBlocks * block + 300, "Node is corrupted."},
      {"AGI, unlinked-inode buckets", 2 * 512 + 100, "Node is corrupted."},
      {"inode B-tree root", Root("agi", "root") + 3000, "Node is corrupted."},
      {"free-inode B-tree root", Root("agi", "free_root") + 3000, "Node is corrupted."},
      {"by-size free-space B-tree root", Root("agf", "cntroot") + 3000, "Node is corrupted."},
      {"reference-count B-tree root", Root("agf", "refcntroot") + 3000, "Node is corrupted."},
      {"root directory inode", rootInode + 300, "I-node is corrupted."},
      {"a file's inode core", rootInode + 12 * 512 + 8, "I-node is corrupted."},
      {"a free inode of the chunk", rootInode + 62 * 512 + 20, "I-node is corrupted."},
  };
  const std::string dst = dir_->File("refused");
  fstest::Run("rm -f '" + dst + "'; truncate -s 300M '" + dst + "' && head -c 1048576 " +
              "/dev/urandom | dd of='" + dst + "' conv=notrunc status=none");
  const auto Digest = [&] { return fstest::Run("sha256sum < '" + dst + "'").out; };
  const std::string before = Digest();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = Scratch(5, "damaged");
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(c.offset));
    const uint8_t original = static_cast<uint8_t>(in.get());
    in.close();
    Patch(image, c.offset, {static_cast<uint8_t>(original ^ 0xFF)});
    EXPECT_NE(fstest::Run("xfs_repair -n '" + image + "'").exitCode, 0);
    fstest::RunResult check = FsProc("check " + image);
    EXPECT_EQ(check.keys["verdict"], "errors");
    EXPECT_EQ(check.keys["message"], c.message);
    fstest::RunResult copy = FsProc("copy " + image + " " + dst);
    EXPECT_NE(copy.exitCode, 0);
    EXPECT_EQ(copy.keys["message"], c.message);
    EXPECT_EQ(Digest(), before) << "the refused copy wrote its destination";
  }
}

// A volume written through the kernel (files made and deleted, an extended
// attribute, a reflinked copy, the reverse-mapping tree on) checks clean,
// and its copy passes xfs_repair.
TEST_F(XfsVolumes, KernelWrittenVolumeChecksClean) {
  const std::string image = dir_->File("kernel");
  fstest::Run("rm -f '" + image + "'; truncate -s 400M '" + image + "' && mkfs.xfs -q -f -m " +
              "crc=1,bigtime=0,rmapbt=1 '" + image + "'");
  const std::string mnt = dir_->File("mnt");
  const fstest::RunResult filled = fstest::Run(
      "mkdir -p '" + mnt + "' && L=$(losetup -f --show '" + image + "') || exit 90; " +
      "mount -t xfs $L '" + mnt + "' || { losetup -d $L; exit 91; }; M='" + mnt + "'; ( " +
      "mkdir -p $M/a/b && for i in $(seq 1 2000); do echo $i > $M/a/f$i; done && " +
      "for i in $(seq 1 100); do head -c $((i * 3000)) /dev/urandom > $M/a/b/g$i; done && " +
      "for i in $(seq 1 3 2000); do rm $M/a/f$i; done && " +
      "setfattr -n user.note -v $(head -c 2000 /dev/zero | tr '\\0' x) $M/a/f2 && " +
      "cp --reflink=always $M/a/b/g100 $M/a/b/clone ); rc=$?; umount '" + mnt +
      "'; losetup -d $L; exit $rc");
  if (filled.exitCode == 90 || filled.exitCode == 91)
    GTEST_SKIP() << "the volume cannot be mounted here";
  ASSERT_EQ(filled.exitCode, 0) << filled.out;
  ASSERT_EQ(fstest::Run("xfs_repair -n '" + image + "'").exitCode, 0);
  EXPECT_EQ(FsProc("check " + image).keys["verdict"], "clean");
  const std::string copy = image + ".copy";
  ASSERT_EQ(FsProc("copy " + image + " " + copy).exitCode, 0);
  EXPECT_EQ(fstest::Run("xfs_repair -n '" + copy + "'").exitCode, 0);
}

// A version 5 superblock whose checksum does not match is not taken for XFS.
TEST_F(XfsVolumes, SuperblockWithBadChecksumIsInvalid) {
  for (const uint64_t offset : {151u, 300u}) {
    const std::string image = Scratch(5, "badsb");
    Patch(image, offset, {0x5A});
    Common::Error error;
    auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
    ASSERT_TRUE(disk) << fstest::Text(error);
    resizer::XFSProcessor xfs;
    xfs.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
    error = fstest::Catch([&] { xfs.ReadSuperblock(); });
    EXPECT_EQ(error.Code(), resizer::kErrInvalidFileSystem) << offset;
    EXPECT_EQ(fstest::Text(error), "Invalid format.");
  }
}

}  // namespace
