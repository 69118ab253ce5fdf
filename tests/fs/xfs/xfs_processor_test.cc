// The XFS processor against volumes made by mkfs.xfs (versions 4 and 5, with
// files written through a prototype file) and written through the kernel:
// detection, the used-block bitmap against xfs_db's free-space list, copies
// and label changes judged by xfs_repair, and damaged metadata, from the
// free-space trees to the blocks the inodes' forks map.
#include "fs/xfs/xfs_processor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../framework/fs_test_support.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"
#include "xfs_fixtures.h"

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
// version 5), 12 bytes at most; a longer one is refused, the volume kept.
TEST_P(XfsVolumes, LabelIsWrittenToEveryGroupAndPassesRepair) {
  const struct {
    const char* given;
    const char* stored;
  } kCases[] = {{"backup-1", "backup-1"}, {"abcdefghijkl", "abcdefghijkl"}};
  {
    const std::string image = Scratch(GetParam(), "label");
    EXPECT_EQ(FsProc("label " + image + " 'abcdefghijk\xC3\xBC'").exitCode, 2);
  }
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
      continue;
    }
    // The whole check refuses it too, and so does every request that
    // writes to the volume.
    SCOPED_TRACE(c.name);
    fstest::RunResult check = FsProc("check " + image);
    EXPECT_EQ(check.keys["verdict"], "errors");
    fstest::ExpectEveryWriteToItRefuses(image, check.keys["message"]);
  }
}

// The bytes at `offset` of a file.
std::string BytesAt(const std::string& path, uint64_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  return in ? bytes : std::string();
}

// The first free block of group 0 that xfs_db lists.
uint64_t FirstFreeBlock(const std::string& image) {
  std::istringstream lines(fstest::Run("xfs_db -r -c 'freesp -d -a 0' '" + image + "'").out);
  std::string line;
  while (std::getline(lines, line)) {
    uint64_t ag, start, length;
    if (std::istringstream(line) >> ag >> start >> length) return start;
  }
  return ~uint64_t{0};
}

// One byte changed (with dd at the offset xfs_db names) in each kind of
// version 5 metadata the whole check reads, and in the magic of a version 4
// directory block; a few inode fields rewritten by xfs_db's expert mode
// (a fork mapping a free block or a block past its group, a bmap B-tree
// pointer met twice). xfs_repair rejects each volume, the check names the
// damage, and a copy refuses the source before writing its destination.
// The fork rows use the kernel-written volume and the prototype-made ones
// of xfs_fixtures.h; the healthy volumes of every version check clean
// elsewhere in this file.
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
  std::string why;
  const std::string kernel = xfstest::KernelVolume(&why);
  const std::string small = kernel.empty() ? kernel : xfstest::KernelVolume(&why, 1024);
  const std::string proto5 = xfstest::ProtoForksVolume(5), proto4 = xfstest::ProtoForksVolume(4);
  // The byte offset of a block of the file at `path`, chosen by xfs_db.
  const auto At = [](const std::string& image, const std::string& path, const std::string& which) {
    return image.empty()
               ? 0
               : xfstest::DbByteOffset(image, "-c 'path " + path + "' -c '" + which + "'");
  };
  const auto Field = [](const std::string& image, const std::string& path, const std::string& f) {
    return image.empty() ? 0 : DbValue(image, "-c 'path " + path + "' -c 'p " + f + "'");
  };
  const uint64_t bmapChild = Field(kernel, "/fragmented", "u3.bmbt.ptrs[1]");
  const std::string k = kernel, none;
  const auto Write = [](const std::string& path, const std::string& field, uint64_t value) {
    return "-c 'path " + path + "' -c 'write " + field + " " + std::to_string(value) + "'";
  };
  const char* kNode = "Node is corrupted.";
  const char* kInode = "I-node is corrupted.";
  const char* kDir = "Directory is corrupted.";
  const struct {
    const char* what;
    const std::string& image;
    uint64_t offset;      // the byte flipped, when `dbWrite` is empty
    std::string dbWrite;  // else xfs_db's expert commands
    const char* message;
    // xfs_repair -n prints the CRC error but exits 0: a byte of an
    // attribute block's values, which the kernel then refuses to read.
    bool repairOnlyNamesIt = false;
  } kCases[] = {
      {"superblock copy of group 1", image5, agBlocks * block + 300, none, kNode},
      {"AGI, unlinked-inode buckets", image5, 2 * 512 + 100, none, kNode},
      {"inode B-tree root", image5, Root("agi", "root") + 3000, none, kNode},
      {"free-inode B-tree root", image5, Root("agi", "free_root") + 3000, none, kNode},
      {"by-size free-space B-tree root", image5, Root("agf", "cntroot") + 3000, none, kNode},
      {"reference-count B-tree root", image5, Root("agf", "refcntroot") + 3000, none, kNode},
      {"root directory inode", image5, rootInode + 300, none, kInode},
      {"a file's inode core", image5, rootInode + 12 * 512 + 8, none, kInode},
      {"a free inode of the chunk", image5, rootInode + 62 * 512 + 20, none, kInode},
      {"one-block directory", k, At(k, "/blockdir", "dblock 0") + 200, none, kDir},
      {"leaf directory, data block", k, At(k, "/leafdir", "dblock 1") + 300, none, kDir},
      {"leaf directory, leaf block", k, At(k, "/leafdir", "dblock 8388608") + 300, none, kDir},
      {"node directory, node block", k, At(k, "/nodedir", "dblock 8388608") + 100, none, kDir},
      {"node directory, free-index block", k, At(k, "/nodedir", "dblock 16777216") + 100, none,
       kDir},
      {"second block of an 8 KiB directory block", proto5,
       At(proto5, "/leafdir", "dblock 2") + 4096 + 3000, none, kDir},
      {"version 4 directory data block, magic", proto4, At(proto4, "/leafdir", "dblock 0"), none,
       kDir},
      {"attribute leaf, entry count", k, At(k, "/attrs", "ablock 0") + 56, none, kNode},
      {"attribute leaf, a value byte", k, At(k, "/attrs", "ablock 0") + 4000, none, kNode, true},
      {"attribute node block", k, At(k, "/manyattrs", "ablock 0") + 64, none, kNode},
      {"remote attribute value block", k, At(k, "/attrs", "ablock 1") + 300, none, kNode},
      {"symbolic link block", k, At(k, "/longlink", "dblock 0") + 300, none, kInode},
      {"second block of a symbolic link's one extent", small,
       At(small, "/longerlink", "dblock 0") + 1024 + 100, none, kInode},
      {"bmap B-tree block of a fragmented file", k,
       k.empty() ? 0
                 : xfstest::DbByteOffset(k, "-c 'fsblock " + std::to_string(bmapChild) + "'") + 500,
       none, kNode},
      // The block the pointer names twice has two owners in the inode.
      {"bmap B-tree pointer met twice", k, 0, Write("/fragmented", "u3.bmbt.ptrs[2]", bmapChild),
       "Block bitmap is corrupted."},
      {"file extent on a free block", k, 0,
       Write("/blockdir/file_1", "u3.bmx[0].startblock", k.empty() ? 0 : FirstFreeBlock(k)),
       "Block bitmap is corrupted."},
      {"file extent past its group", k, 0,
       Write("/blockdir/file_1", "u3.bmx[0].startblock",
             k.empty() ? 0 : DbValue(k, "-c 'sb 0' -c 'p agblocks'")),
       kInode},
  };
  const std::string dst = dir_->File("refused");
  fstest::Run("rm -f '" + dst + "'; truncate -s 400M '" + dst + "' && head -c 1048576 " +
              "/dev/urandom | dd of='" + dst + "' conv=notrunc status=none");
  fstest::Run("cp --sparse=always '" + dst + "' '" + dst + ".as-made'");
  const auto Digest = [&] { return fstest::Run("sha256sum < '" + dst + "'").out; };
  const std::string before = Digest();
  int skipped = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.image.empty()) {
      ++skipped;
      continue;
    }
    const std::string image = dir_->File("damaged");
    fstest::Run("cp --sparse=always '" + c.image + "' '" + image + "'");
    const std::string original = BytesAt(image, c.offset, 1);
    if (c.dbWrite.empty() && original.size() == 1)
      Patch(image, c.offset, {static_cast<uint8_t>(original[0] ^ 0xFF)});
    if (c.dbWrite.empty()
            ? original.size() != 1
            : fstest::Run("xfs_db -x " + c.dbWrite + " '" + image + "'").exitCode != 0) {
      ADD_FAILURE() << "the damage was not made";
      continue;
    }
    const fstest::RunResult repair = fstest::Run("(xfs_repair -n '" + image + "' 2>&1)");
    if (c.repairOnlyNamesIt) {
      EXPECT_NE(repair.out.find("Metadata CRC error detected"), std::string::npos) << repair.out;
    } else {
      EXPECT_NE(repair.exitCode, 0) << repair.out;
    }
    fstest::RunResult check = FsProc("check " + image);
    EXPECT_EQ(check.keys["verdict"], "errors");
    EXPECT_EQ(check.keys["message"], c.message);
    fstest::RunResult copy = FsProc("copy " + image + " " + dst);
    EXPECT_NE(copy.exitCode, 0);
    EXPECT_EQ(copy.keys["message"], c.message);
    if (Digest() != before) {
      ADD_FAILURE() << "the refused copy wrote its destination";
      fstest::Run("cp --sparse=always '" + dst + ".as-made' '" + dst + "'");  // for the next rows
    }
    fstest::ExpectEveryWriteToItRefuses(image, c.message);
  }
  if (skipped != 0) GTEST_SKIP() << skipped << " rows not run: " << why;
}

// Volumes written through the kernel (files made and deleted, extended
// attributes, a reflinked copy, the reverse-mapping tree on, and forks in
// every format the whole check walks, asserted here so that the walk meets
// them; with 1 KiB blocks, directory blocks of four blocks, remote values
// over many blocks and a symbolic link whose one extent of two blocks has
// one header) check clean, and their copies pass xfs_repair.
TEST_F(XfsVolumes, KernelWrittenVolumeChecksClean) {
  std::string why;
  const std::string image = xfstest::KernelVolume(&why);
  if (image.empty()) GTEST_SKIP() << why;
  const std::string small = xfstest::KernelVolume(&why, 1024);
  ASSERT_FALSE(small.empty()) << why;
  const auto Core = [&](const std::string& volume, const std::string& path, const char* field) {
    return DbValue(volume, "-c 'path " + path + "' -c 'p core." + field + "'");
  };
  EXPECT_EQ(Core(image, "/nodedir", "format"), 3u) << "a directory whose fork is a bmap B-tree";
  EXPECT_EQ(Core(image, "/fragmented", "format"), 3u) << "a file whose fork is a bmap B-tree";
  EXPECT_EQ(Core(image, "/longlink", "format"), 2u) << "a symbolic link stored in a block";
  EXPECT_EQ(Core(small, "/longerlink", "nblocks"), 2u);
  EXPECT_EQ(Core(small, "/longerlink", "nextents"), 1u);
  const struct {
    const char* path;
    const char* block;
    size_t at;  // of the magic in the block
    std::string magic;
  } kForms[] = {
      {"/blockdir", "dblock 0", 0, "XDB3"},          {"/leafdir", "dblock 0", 0, "XDD3"},
      {"/leafdir", "dblock 8388608", 8, "\x3D\xF1"}, {"/nodedir", "dblock 8388608", 8, "\x3E\xBE"},
      {"/nodedir", "dblock 8388609", 8, "\x3D\xFF"}, {"/nodedir", "dblock 16777216", 0, "XDF3"},
      {"/attrs", "ablock 0", 8, "\x3B\xEE"},         {"/attrs", "ablock 1", 0, "XARM"},
      {"/manyattrs", "ablock 0", 8, "\x3E\xBE"},     {"/longlink", "dblock 0", 0, "XSLM"},
  };
  for (const auto& f : kForms) {
    const uint64_t at =
        xfstest::DbByteOffset(image, "-c 'path " + std::string(f.path) + "' -c '" + f.block + "'");
    EXPECT_EQ(BytesAt(image, at + f.at, f.magic.size()), f.magic) << f.path << " " << f.block;
  }
  for (const std::string& volume : {image, small}) {
    SCOPED_TRACE(volume);
    ASSERT_EQ(fstest::Run("xfs_repair -n '" + volume + "'").exitCode, 0);
    EXPECT_EQ(FsProc("check " + volume).keys["verdict"], "clean");
    const std::string copy = dir_->File("kernel.copy");
    fstest::Run("rm -f '" + copy + "'");
    ASSERT_EQ(FsProc("copy " + volume + " " + copy).exitCode, 0);
    EXPECT_EQ(fstest::Run("xfs_repair -n '" + copy + "'").exitCode, 0);
  }
}

// Volumes made by mkfs.xfs with one-block, leaf and node directories in
// 8 KiB directory blocks (two file-system blocks each, read and checked
// whole): version 4, whose directory blocks have magics but no CRC, and
// version 5. Each checks clean and its copy equals it.
TEST_F(XfsVolumes, DirectoriesInTwoBlockDirectoryBlocksCheckClean) {
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    const std::string image = xfstest::ProtoForksVolume(version);
    ASSERT_FALSE(image.empty());
    const auto Magic = [&](const char* path, const char* which, size_t at, size_t bytes) {
      const uint64_t offset =
          xfstest::DbByteOffset(image, "-c 'path " + std::string(path) + "' -c '" + which + "'");
      return BytesAt(image, offset + at, bytes);
    };
    EXPECT_EQ(Magic("/blockdir", "dblock 0", 0, 4), version == 4 ? "XD2B" : "XDB3");
    EXPECT_EQ(Magic("/leafdir", "dblock 8388608", 8, 2), version == 4 ? "\xD2\xF1" : "\x3D\xF1");
    EXPECT_EQ(Magic("/nodedir", "dblock 16777216", 0, 4), version == 4 ? "XD2F" : "XDF3");
    ASSERT_EQ(fstest::Run("xfs_repair -n '" + image + "'").exitCode, 0);
    EXPECT_EQ(FsProc("check " + image).keys["verdict"], "clean");
    const std::string copy = dir_->File("proto.copy");
    fstest::Run("rm -f '" + copy + "'");
    ASSERT_EQ(FsProc("copy " + image + " " + copy).exitCode, 0);
    EXPECT_EQ(fstest::Run("cmp '" + image + "' '" + copy + "'").exitCode, 0);
  }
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
