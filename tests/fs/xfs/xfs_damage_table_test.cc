// Damage to XFS inode cores, directory blocks and secondary superblocks,
// made with xfs_db's expert mode and dd on volumes made by mkfs.xfs from a
// prototype file (version 4 without and with file types in entries, and
// version 5, where xfs_db recomputes each inode's CRC) and on a version 5
// volume the kernel wrote with hard links. Each row is confirmed by
// xfs_repair -n, which names it, and must be refused by the whole check, by
// a copy to a new file, by a copy onto itself at the same size and by every
// request that writes to it (a label, the dirty flag), with the image's
// bytes unchanged. Every base volume is the
// healthy twin: a symbolic link whose size is its target's, directories of
// every form with their link counts, files with several names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../framework/copy_refusal.h"
#include "../framework/fs_test_support.h"
#include "xfs_fixtures.h"

namespace {

const char* const kInode = "I-node is corrupted.";
const char* const kDir = "Directory is corrupted.";
const char* const kNode = "Node is corrupted.";

// xfs_repair -n's report (its standard error) and exit status.
fstest::RunResult Repair(const std::string& image) {
  return fstest::Run("(xfs_repair -n '" + image + "' 2>&1)");
}

// The number after `key` in xfs_db's answer to `commands` (decimal, or
// hexadecimal after 0x); all ones when it says none.
uint64_t DbNumber(const std::string& image, const std::string& commands, const std::string& key) {
  const std::string out = fstest::Run("xfs_db -r " + commands + " '" + image + "'").out;
  const size_t at = out.find(key);
  return at == std::string::npos ? ~uint64_t{0}
                                 : std::stoull(out.substr(at + key.size()), nullptr, 0);
}

// The byte of the file type of entry `entry` (a field array of xfs_db:
// du[N] in data blocks, bu[N] in a one-block directory) of the first
// directory block of `path`, on a version 4 volume with file types, whose
// entries xfs_db prints without it.
uint64_t FileTypeByte(const std::string& image, const std::string& path, const std::string& entry) {
  const std::string block = "-c 'path " + path + "' -c 'dblock 0'";
  const uint64_t tag = DbNumber(image, block + " -c 'p " + entry + ".tag'", "tag = ");
  const uint64_t nameBytes = DbNumber(image, block + " -c 'p " + entry + ".namelen'", "namelen = ");
  return xfstest::DbByteOffset(image, block) + tag + 8 + 1 + nameBytes;
}

// The byte offset of `needle` in the `bytes` bytes at `offset` of `image`;
// all ones when absent.
uint64_t FindBytes(const std::string& image, uint64_t offset, uint64_t bytes,
                   const std::string& needle) {
  std::ifstream in(image, std::ios::binary);
  std::string data(bytes, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  const size_t at = data.find(needle);
  return at == std::string::npos ? ~uint64_t{0} : offset + at;
}

// dd of `bytes` (printf escapes) at byte `offset` of IMG.
std::string Poke(uint64_t offset, const std::string& bytes) {
  return "printf '" + bytes + "' | dd of=IMG bs=1 seek=" + std::to_string(offset) +
         " conv=notrunc status=none";
}

// The first 512-byte sector of the internal log of `image`.
uint64_t LogSector(const std::string& image) {
  const auto Sb = [&](const char* field) {
    return DbNumber(image, std::string("-c 'sb 0' -c 'p ") + field + "'", " = ");
  };
  const uint64_t start = Sb("logstart"), groupLog = Sb("agblklog");
  return ((start >> groupLog) * Sb("agblocks") + (start & ((uint64_t{1} << groupLog) - 1))) *
         Sb("blocksize") / 512;
}

// The head of the log of `image` as a log sequence number: the cycle of
// its first sector and the first sector stamped with another (a record's
// header carries its cycle after its magic, other sectors first).
uint64_t LogHead(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(LogSector(image) * 512));
  uint64_t cycle = ~uint64_t{0}, at = 0;
  for (unsigned char sector[512]; in.read(reinterpret_cast<char*>(sector), sizeof sector); ++at) {
    const bool header =
        sector[0] == 0xFE && sector[1] == 0xED && sector[2] == 0xBA && sector[3] == 0xBE;
    const unsigned char* c = sector + (header ? 4 : 0);
    const uint64_t stamp = uint64_t{c[0]} << 24 | uint64_t{c[1]} << 16 | uint64_t{c[2]} << 8 | c[3];
    if (at == 0)
      cycle = stamp;
    else if (stamp != cycle)
      break;
  }
  return cycle << 32 | at;
}

// A kind of damage: a shell line that makes it, what xfs_repair -n says of
// it and the message every refusal carries.
struct Row {
  const char* what;
  std::string base;
  std::string damage;      // shell line, IMG standing for the image
  const char* repairSays;  // in xfs_repair -n's report
  const char* message;
  // xfs_repair -n names an entry's file type unlike its inode's on a
  // version 4 volume, but exits 0 for it.
  bool repairFails = true;
};

class XfsDamageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fstest::HaveTool("mkfs.xfs") || !fstest::HaveTool("xfs_db") ||
        !fstest::HaveTool("xfs_repair"))
      GTEST_SKIP() << "xfsprogs is not installed";
    v4_ = xfstest::DamageBaseVolume("v4");
    v4ftype_ = xfstest::DamageBaseVolume("v4ftype");
    v5_ = xfstest::DamageBaseVolume("v5");
    v5default_ = xfstest::DamageBaseVolume("v5default");
    ASSERT_FALSE(v4_.empty() || v4ftype_.empty() || v5_.empty() || v5default_.empty())
        << "mkfs.xfs failed";
  }

  // Each row on its own copy of its base: made, confirmed by xfs_repair,
  // refused by the check and the copies, and by every request that writes
  // on the first row (on each under OV_FULL_TABLES); a row that fails
  // reports and the next one runs.
  void ExpectRowsRefused(const std::vector<Row>& rows, const std::string& why = "") {
    int skipped = 0;
    bool first = true;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      if (row.base.empty()) {
        ++skipped;
        continue;
      }
      const std::string image = dir_.File("damaged.img");
      fstest::Run("cp --sparse=always '" + row.base + "' '" + image + "'");
      const fstest::RunResult damaged = fstest::Run(fstest::OnImage(row.damage, image));
      EXPECT_EQ(damaged.exitCode, 0) << "the damage could not be made";
      const fstest::RunResult repair = Repair(image);
      if (row.repairFails) {
        EXPECT_NE(repair.exitCode, 0);
      }
      EXPECT_NE(repair.out.find(row.repairSays), std::string::npos) << repair.out;
      fstest::ExpectRowRefused(first, image, row.message);
      first = false;
    }
    if (skipped != 0) GTEST_SKIP() << skipped << " rows not run: " << why;
  }

  fstest::ScratchDir dir_;
  std::string v4_, v4ftype_, v5_, v5default_;
};

const char* const kNegative = "\\271\\0\\0\\0\\0\\0\\0\\0";

// The size and the attribute format of inode cores.
TEST_F(XfsDamageTable, InodeSizesAndAttributeFormats) {
  std::string why;
  const std::string links = xfstest::KernelLinksVolume(&why);
  const std::string flags = xfstest::KernelFlagsVolume(&why);
  const std::string &v4 = v4_, &v5 = v5_;
  const uint64_t sizeV4 = xfstest::DbByteOffset(v4, "-c 'path /file'") + 56;
  const uint64_t sizeV5 = xfstest::DbByteOffset(v5, "-c 'path /file'") + 56;
  const std::string fileV5 =
      std::to_string(DbNumber(v5, "-c 'path /file' -c inode", "current inode number is "));
  ExpectRowsRefused(
      {
          {"v4: a negative file size", v4, Poke(sizeV4, kNegative), "bad (negative) size", kInode},
          {"v5: a negative file size", v5,
           Poke(sizeV5, kNegative) + " && xfs_db -x -c 'inode " + fileV5 + "' -c 'crc -r' IMG",
           "bad (negative) size", kInode},
          {"v4: a symbolic link in its inode of size 2000", v4,
           "xfs_db -x -c 'path /link' -c 'write core.size 2000' IMG", "mismatch between format",
           kInode},
          {"v5: a symbolic link in its inode of size 2000", v5,
           "xfs_db -x -c 'path /link' -c 'write -d core.size 2000' IMG", "mismatch between format",
           kInode},
          {"v4: a symbolic link of size 500, more than its inode holds", v4,
           "xfs_db -x -c 'path /link' -c 'write core.size 500' IMG",
           "mismatch between format (1) and size (500)", kInode},
          {"v5: a symbolic link of size 500, more than its inode holds", v5,
           "xfs_db -x -c 'path /link' -c 'write -d core.size 500' IMG",
           "mismatch between format (1) and size (500)", kInode},
          {"v4: a symbolic link in a block of size 2000", v4,
           "xfs_db -x -c 'path /longlink' -c 'write core.size 2000' IMG", "too long (2000 chars)",
           kInode},
          {"kernel-written: a symbolic link in a block of size 2000", links,
           "xfs_db -x -c 'path /longlink' -c 'write -d core.size 2000' IMG",
           "too long (2000 chars)", kInode},
          {"v4: a symbolic link of size 0", v4,
           "xfs_db -x -c 'path /link' -c 'write core.size 0' IMG", "zero size symlink", kInode},
          {"v5: a symbolic link of size 0", v5,
           "xfs_db -x -c 'path /link' -c 'write -d core.size 0' IMG", "zero size symlink", kInode},
          // Found field by field: a file sharing its data without the
          // flag that says so, and a directory's size past its data space.
          {"kernel-written: a file sharing its data without the reflink flag", flags,
           "xfs_db -x -c 'path /big' -c 'write -d v3.reflink 0' IMG",
           "setting reflink flag on inode", kInode},
          {"v4: a directory in leaf form of size 32 GiB + 1", v4,
           "xfs_db -x -c 'path /leafdir' -c 'write core.size 34359738369' IMG",
           "has bad size 34359738369", kInode},
          {"v5: a directory of one block of size 32 GiB + 1", v5,
           "xfs_db -x -c 'path /blockdir' -c 'write -d core.size 34359738369' IMG",
           "has bad size 34359738369", kInode},
          // Found by the sweep (xfs4 539): a device or pipe holds no data.
          {"kernel-written: a character device of size 0xffff", flags,
           "xfs_db -x -c 'path /cd' -c 'write -d core.size 0xffff' IMG",
           "size of character device inode", kInode},
          {"kernel-written: a pipe of size 1", flags,
           "xfs_db -x -c 'path /ff' -c 'write -d core.size 1' IMG", "size of fifo inode", kInode},
          // Found by the sweep (xfs5 inode/chr core.forkoff middlebit): a
          // device's attribute fork starts right after its number.
          {"kernel-written: a character device's attribute fork at 72 bytes", flags,
           "xfs_db -x -c 'path /cd' -c 'write -d core.forkoff 9' IMG",
           "bad attr fork offset 9 in dev inode", kInode},
          {"v4: attribute format 7 without an attribute fork", v4,
           "xfs_db -x -c 'path /file' -c 'write core.aformat 7' IMG", "bad attribute format 7",
           kInode},
          {"v5: attribute format 7 without an attribute fork", v5,
           "xfs_db -x -c 'path /file' -c 'write -d core.aformat 7' IMG", "bad attribute format 7",
           kInode},
          {"v4: attribute format 0 without an attribute fork", v4,
           "xfs_db -x -c 'path /file' -c 'write core.aformat 0' IMG", "bad attribute format 0",
           kInode},
          {"v5: attribute format 0 without an attribute fork", v5,
           "xfs_db -x -c 'path /file' -c 'write -d core.aformat 0' IMG", "bad attribute format 0",
           kInode},
      },
      why);
}

// Symbolic links whose target is stored in blocks: a target the inode's
// data fork would hold, and on version 5 each extent's header against the
// target (the bytes before it and the bytes it holds); the target holds no
// NUL.
TEST_F(XfsDamageTable, SymlinksInBlocks) {
  std::string why;
  const std::string links = xfstest::KernelLinksVolume(&why);
  const std::string& v4 = v4_;
  const auto Header = [](const char* path, const std::string& write) {
    return std::string("xfs_db -x -c 'path ") + path +
           "' -c 'dblock 0' -c 'type symlink' -c 'write -d " + write + "' IMG";
  };
  const uint64_t target = xfstest::DbByteOffset(v4, "-c 'path /longlink' -c 'dblock 0'");
  ExpectRowsRefused(
      {
          {"v4: a target of 156 bytes in a block, which the inode holds", v4,
           "xfs_db -x -c 'path /longlink' -c 'write core.size 156' IMG",
           "mismatch between format (2) and size (156)", kInode},
          {"kernel-written: a target of 336 bytes in a block, which the inode holds", links,
           Header("/longlink", "bytes 336") +
               " && xfs_db -x -c 'path /longlink' -c 'write -d core.size 336' IMG",
           "mismatch between format (2) and size (336)", kInode},
          {"kernel-written: the header holding one byte less than the target", links,
           Header("/longlink", "bytes 599"), "bad symlink header", kInode},
          {"kernel-written: the header holding one byte more than the target", links,
           Header("/longlink", "bytes 601"), "bad symlink header", kInode},
          {"kernel-written: the header's offset not the bytes before it", links,
           Header("/longlink", "offset 1"), "bad symlink header", kInode},
          {"v4: a NUL inside the target", v4, Poke(target + 10, "\\0"),
           "found illegal null character", kInode},
      },
      why);
}

// The core fields of inodes that no other field vouches for: the next
// inode of an unlinked list (none on a volume cleanly unmounted, whose
// groups' lists are empty; a free inode may name one its group can hold),
// the version 3 padding, and the nanoseconds of each timestamp unless the
// inode keeps 64-bit ones.
TEST_F(XfsDamageTable, InodeCores) {
  const std::string &v4 = v4_, &v5 = v5_;
  const auto At = [](const std::string& image, const char* path) {
    return xfstest::DbByteOffset(image, std::string("-c 'path ") + path + "'");
  };
  const auto Number = [](const std::string& image, const std::string& path) {
    return std::to_string(
        DbNumber(image, "-c 'path " + path + "' -c inode", "current inode number is "));
  };
  // The v5 volume's /file changed at `offset` by `bytes`, its CRC made good.
  const std::string fileV5 = Number(v5, "/file");
  const auto PokeV5 = [&](uint64_t offset, const std::string& bytes) {
    return Poke(At(v5, "/file") + offset, bytes) + " && xfs_db -x -c 'inode " + fileV5 +
           "' -c 'crc -r' IMG";
  };
  // The last inode of the newest chunk of group 0, which is free.
  const uint64_t freeInode = DbNumber(v5, "-c 'agi 0' -c 'p newino'", "newino = ") + 63;
  const char* const kBigNanoseconds = "\\77\\232\\312\\0";  // 1067108864
  // Free inodes keep what the kernel left in them, which its verifier still
  // reads with their cluster.
  const auto WriteFree = [](const std::string& image, const std::string& writes) {
    const uint64_t last = DbNumber(image, "-c 'agi 0' -c 'p newino'", "newino = ") + 63;
    return "xfs_db -x -c 'inode " + std::to_string(last) + "' " + writes + " IMG";
  };
  const uint64_t halfGroup = DbNumber(v5, "-c 'sb 0' -c 'p agblocks'", "agblocks = ") / 2;
  const std::string freedShape =
      "-c 'write -d core.forkoff 5' -c 'write -d core.format 2' -c 'write -d core.aformat 2' ";
  ExpectRowsRefused({
      {"v5: a free inode keeping a size hint over half a group", v5,
       WriteFree(v5, "-c 'write -d core.extsize " + std::to_string(halfGroup + 1) + "'"),
       "contains errors, would correct", kInode},
      {"v5: a free inode with the extent size flag", v5,
       WriteFree(v5, "-c 'write -d core.flags 2048'"), "contains errors, would correct", kInode},
      {"v5: a free inode with attribute records but no attribute fork", v5,
       WriteFree(v5, "-c 'write -d core.naextents 1'"), "contains errors, would correct", kInode},
      {"v5: a free inode's attribute fork of more records than it holds", v5,
       WriteFree(v5, freedShape + "-c 'write -d core.naextents 19'"),
       "contains errors, would correct", kInode},
      {"v5: a free inode marked as sharing data", v5, WriteFree(v5, "-c 'write -d v3.flags2 2'"),
       "contains errors, would correct", kInode},
      {"v5: a free inode of large timestamps on a volume without them", v5,
       WriteFree(v5, "-c 'write -d v3.flags2 8'"), "does not support large timestamps", kInode},
      {"v4: a free inode of version 3", v4, WriteFree(v4, "-c 'write core.version 3'"),
       "bad version number 0x3", kInode},
      {"v4: a free inode marked realtime on a volume without a realtime device", v4,
       WriteFree(v4, "-c 'write core.flags 1'"), "has RT flag set but there is no RT device",
       kInode},
      {"v4: an inode in use on an unlinked list", v4, Poke(At(v4, "/file") + 96, "\\0\\0\\0\\205"),
       "Would clear next_unlinked", kInode},
      {"v5: an inode in use on an unlinked list", v5, PokeV5(96, "\\0\\0\\0\\205"),
       "Would clear next_unlinked", kInode},
      {"v5: a free inode naming as the next unlinked one an inode in the group's headers", v5,
       "xfs_db -x -c 'inode " + std::to_string(freeInode) + "' -c 'write -d next_unlinked 3' IMG",
       "bad next_unlinked 0x3", kInode},
      {"v4: a group's unlinked list holding an inode in use", v4,
       "xfs_db -x -c 'agi 0' -c 'write unlinked[3] 131' IMG", "agi unlinked bucket 3", kNode},
      {"v5: a group's unlinked list holding an inode in use", v5,
       "xfs_db -x -c 'agi 0' -c 'write -d unlinked[60] 131' IMG", "agi unlinked bucket 60", kNode},
      {"v5: the version 3 padding not zero", v5, PokeV5(25, "\\1"), "bad v3_pad", kInode},
      {"v4: a change time of 1067108864 nanoseconds", v4,
       Poke(At(v4, "/file") + 44, kBigNanoseconds), "Bad mtime nsec", kInode},
      {"v5: a creation time of 1067108864 nanoseconds", v5, PokeV5(148, kBigNanoseconds),
       "Bad crtime nsec", kInode},
  });
  // The twin: on a volume of large timestamps, the same bytes are part of a
  // count of nanoseconds, which any value may be.
  const std::string image = dir_.File("bigtime.img");
  fstest::Run("cp --sparse=always '" + v5default_ + "' '" + image + "'");
  const std::string file = Number(image, "/file");
  ASSERT_EQ(fstest::Run(fstest::OnImage(Poke(At(image, "/file") + 44, kBigNanoseconds) +
                                            " && xfs_db -x -c 'inode " + file + "' -c 'crc -r' IMG",
                                        image))
                .exitCode,
            0);
  // A free inode as the kernel leaves one: a size hint of half a group and
  // an attribute fork of extents, none used.
  const uint64_t twinHalfGroup = DbNumber(image, "-c 'sb 0' -c 'p agblocks'", "agblocks = ") / 2;
  ASSERT_EQ(fstest::Run(fstest::OnImage(WriteFree(image, freedShape +
                                                             "-c 'write -d core.naextents 18' "
                                                             "-c 'write -d core.extsize " +
                                                             std::to_string(twinHalfGroup) + "'"),
                                        image))
                .exitCode,
            0);
  EXPECT_EQ(Repair(image).exitCode, 0) << Repair(image).out;
  fstest::ExpectEveryCopyPasses(image);
}

// Inode B-tree records: the free count against the free mask, the free
// inode tree's copies of the records with free inodes, and on a volume the
// kernel wrote with sparse chunks, the inodes there against the hole mask
// and the holes' inodes marked free.
TEST_F(XfsDamageTable, InodeTreeRecords) {
  std::string why;
  const std::string sparse = xfstest::KernelSparseVolume(&why);
  const std::string &v4 = v4_, &v5 = v5_;
  const uint64_t last = DbNumber(v5, "-c 'agi 0' -c 'addr root' -c 'p numrecs'", "numrecs = ");
  const std::string record = "recs[" + std::to_string(last) + "]";
  const uint64_t freeCount =
      DbNumber(v5, "-c 'agi 0' -c 'addr root' -c 'p " + record + ".freecount'", " = ");
  // The first group whose first inode record is a sparse chunk.
  std::string group = "none";
  for (int g = 0; g < 4 && !sparse.empty(); ++g) {
    const uint64_t holes = DbNumber(
        sparse, "-c 'agi " + std::to_string(g) + "' -c 'addr root' -c 'p recs[1].holemask'", " = ");
    if (holes != 0 && holes != ~uint64_t{0}) {
      group = std::to_string(g);
      break;
    }
  }
  const auto Sparse = [&](const std::string& write) {
    return "xfs_db -x -c 'agi " + group + "' -c 'addr root' -c 'write -d " + write + "' IMG";
  };
  ExpectRowsRefused(
      {
          {"v4: a full chunk's record counting a free inode", v4,
           "xfs_db -x -c 'agi 0' -c 'addr root' -c 'write recs[1].freecount 1' IMG",
           "ir_freecount/free mismatch", kNode},
          {"v5: a record counting one free inode less than its mask", v5,
           "xfs_db -x -c 'agi 0' -c 'addr root' -c 'write -d " + record + ".freecount " +
               std::to_string(freeCount - 1) + "' IMG",
           "ir_freecount/free mismatch", kNode},
          {"v5: the free inode tree's copy counting one free inode less", v5,
           "xfs_db -x -c 'agi 0' -c 'addr free_root' -c 'write -d recs[1].freecount " +
               std::to_string(freeCount - 1) + "' IMG",
           "finobt ir_freecount/free mismatch", kNode},
          {"v5: the free inode tree naming a chunk without a free inode", v5,
           "xfs_db -x -c 'agi 0' -c 'addr free_root' -c 'write -d recs[1].startino 128' -c "
           "'write -d recs[1].free 0' -c 'write -d recs[1].freecount 0' IMG",
           "finobt record with no free inodes", kNode},
          {"kernel-written: a sparse chunk counting the inodes of a hole", sparse,
           Sparse("recs[1].count 36"), "invalid inode count", kNode},
          {"kernel-written: a sparse chunk's hole not marked free", sparse,
           Sparse("recs[1].free 0x7fffffff00000000"), "ir_holemask/ir_free mismatch", kNode},
      },
      why);
}

// The sibling links of the groups' B-tree blocks: a root has none, and a
// block of a two-level tree (the free-space trees of the kernel-written
// volume of sparse chunks) names its neighbours only.
TEST_F(XfsDamageTable, GroupTreeSiblings) {
  std::string why;
  const std::string sparse = xfstest::KernelSparseVolume(&why);
  ExpectRowsRefused(
      {
          {"v4: the by-size free-space tree's root naming a right sibling", v4_,
           "xfs_db -x -c 'agf 2' -c 'addr cntroot' -c 'write rightsib 0x7fffffff' IMG",
           "Metadata corruption detected", kNode},
          {"v5: the free inode tree's root naming a left sibling", v5_,
           "xfs_db -x -c 'agi 0' -c 'addr free_root' -c 'write -d leftsib 0xffff' IMG",
           "Metadata corruption detected", kNode},
          {"kernel-written: a free-space leaf's right link past its group", sparse,
           "xfs_db -x -c 'agf 0' -c 'addr bnoroot' -c 'addr ptrs[1]' -c 'write -d rightsib "
           "0x7fffffff' IMG",
           "Metadata corruption detected", kNode},
          {"v5: the inode tree's root naming itself as its right sibling", v5_,
           "xfs_db -x -c 'agi 1' -c 'addr root' -c 'write -d rightsib " +
               std::to_string(DbNumber(v5_, "-c 'agi 1' -c 'p root'", "root = ")) + "' IMG",
           "Metadata corruption detected", kNode},
          // Found by the sweep (xfs4 inobt leftsib add, and the other roots'
          // links): a root's link to another block of its group passes the
          // kernel's verifier and xfs_repair -n says nothing, but the
          // kernel's cursor fails when it steps off the root's edge (the
          // test guest's kernel could make no new inode on such a volume).
          {"v4: the inode tree's root naming a left sibling inside its group", v4_,
           "xfs_db -x -c 'agi 0' -c 'addr root' -c 'write leftsib 20' IMG", "", kNode, false},
      },
      why);
}

// A file's bmap B-tree (/fragmented of the kernel-written volume: a root
// in the inode over leaf blocks): each key is its child's lowest offset,
// and the leaves link to their neighbours only.
TEST_F(XfsDamageTable, BmapTreeKeysAndSiblings) {
  std::string why;
  const std::string kernel = xfstest::KernelVolume(&why);
  const auto Key = [&kernel](int i) {
    const std::string field = "u3.bmbt.keys[" + std::to_string(i) + "].startoff";
    return DbNumber(kernel, "-c 'path /fragmented' -c 'p " + field + "'", field + " = ");
  };
  const auto Leaf = [](int i, const std::string& write) {
    return "xfs_db -x -c 'path /fragmented' -c 'addr u3.bmbt.ptrs[" + std::to_string(i) +
           "]' -c 'write -d " + write + "' IMG";
  };
  ExpectRowsRefused(
      {
          {"kernel-written: a root key above its leaf's lowest offset", kernel,
           "xfs_db -x -c 'path /fragmented' -c 'write -d u3.bmbt.keys[2].startoff " +
               std::to_string(Key(2) + 1) + "' IMG",
           "bad key in bmbt root", kNode},
          {"kernel-written: a root key below its leaf's lowest offset", kernel,
           "xfs_db -x -c 'path /fragmented' -c 'write -d u3.bmbt.keys[2].startoff " +
               std::to_string(Key(2) - 1) + "' IMG",
           "bad key in bmbt root", kNode},
          {"kernel-written: the first leaf naming a left sibling", kernel, Leaf(1, "leftsib 1234"),
           "bad back (left) sibling pointer", kNode},
          {"kernel-written: the first leaf's right link past its neighbour", kernel,
           Leaf(1, "rightsib 1234"), "bad fwd (right) sibling pointer", kNode},
      },
      why);
}

// Without the metadata UUID feature its superblock field is unused and
// zero, in every copy.
TEST_F(XfsDamageTable, MetadataUuidWithoutItsFeature) {
  ExpectRowsRefused({
      {"v5: the primary's metadata UUID set", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d meta_uuid 0f472057-e725-48fb-82ef-ef75fe69db44' IMG",
       "would zero unused portion of primary superblock", "Invalid format."},
      {"v5: a secondary's metadata UUID set", v5_,
       "xfs_db -x -c 'sb 1' -c 'write -d meta_uuid 0f472057-e725-48fb-82ef-ef75fe69db44' IMG",
       "would zero unused portion of secondary superblock", kNode},
  });
}

// The free-space trees against each other and every group B-tree block
// against its group: the by-size tree indexes exactly the by-block tree's
// extents, in order of length; on version 5 each block names its group as
// its owner (the kernel's verifier refuses it otherwise).
TEST_F(XfsDamageTable, FreeSpaceTreesAndTheirGroups) {
  std::string why;
  const std::string kernel = xfstest::KernelVolume(&why);
  const auto Tree = [](const char* header, const char* root, const std::string& write) {
    return std::string("xfs_db -x -c '") + header + "' -c 'addr " + root + "' -c '" + write +
           "' IMG";
  };
  ExpectRowsRefused(
      {
          {"v5: the by-size tree's root emptied", v5_,
           Tree("agf 0", "cntroot", "write -d numrecs 0"), "counted 0 in ag 0", kNode},
          {"v4: the by-size tree naming an extent the by-block tree does not", v4_,
           Tree("agf 1", "cntroot", "write recs[1].startblock 9"),
           "only seen by one free space btree", kNode},
          {"v5: a by-block tree block owned by another group", v5_,
           Tree("agf 1", "bnoroot", "write -d owner 7"), "is suspect, error -117", kNode},
          {"v5: an inode tree block owned by another group", v5_,
           Tree("agi 1", "root", "write -d owner 0"), "is suspect, error -117", kNode},
          {"kernel-written: a reverse-mapping tree block owned by another group", kernel,
           Tree("agf 1", "rmaproot", "write -d owner 0xff"), "is suspect, error -117", kNode},
      },
      why);
}

// The reverse-mapping tree against the owners the rest of the volume names
// (group 1's root leaf of the kernel-written volume: its headers, trees and
// free list, inode chunks, then data extents of inodes) and the
// reference-count tree's records: an extent's owner or file offset, a
// record of no length, group metadata with an offset or a flag, a
// reference-count record of no extent.
TEST_F(XfsDamageTable, ReverseMappingsAndReferenceCounts) {
  std::string why;
  const std::string kernel = xfstest::KernelVolume(&why);
  // The tree's first leaf: the kernel may have filled group 1 so that its
  // reverse-mapping root is an interior node; the first records are the
  // group's own metadata either way (they lie at its start).
  const auto Record = [&kernel](const char* header, const char* root, const char* write) {
    const std::string level = std::string(root) == "rmaproot" ? "rmaplevel" : "refcntlevel";
    const uint64_t levels =
        DbNumber(kernel, std::string("-c '") + header + "' -c 'p " + level + "'", " = ");
    std::string down;
    for (uint64_t l = 1; l < levels && l < 8; ++l) down += " -c 'addr ptrs[1]'";
    return std::string("xfs_db -x -c '") + header + "' -c 'addr " + root + "'" + down +
           " -c 'write -d " + write + "' IMG";
  };
  // A group whose reference-count tree holds no record: which group the
  // kernel gives the shared extents differs from one making of the volume
  // to the next.
  std::string emptyRefcounts = "agf 2";
  for (int group = 0; !kernel.empty() && group < 4; ++group) {
    const std::string header = "agf " + std::to_string(group);
    if (DbNumber(kernel, "-c '" + header + "' -c 'addr refcntroot' -c 'p numrecs'", "numrecs = ") ==
        0) {
      emptyRefcounts = header;
      break;
    }
  }
  ExpectRowsRefused(
      {
          {"kernel-written: a data extent named another inode's", kernel,
           Record("agf 1", "rmaproot", "recs[10].owner 262275"), "Missing reverse-mapping record",
           kNode},
          {"kernel-written: a data extent at another file offset", kernel,
           Record("agf 1", "rmaproot", "recs[10].offset 1"), "Missing reverse-mapping record",
           kNode},
          // A node's key pair holds its child's keys (group 0's root is a
          // node): a low key above the child's lowest, a high key below
          // its highest.
          {"kernel-written: a node's low key above its child's first record", kernel,
           "xfs_db -x -c 'agf 0' -c 'addr rmaproot' -c 'write -d keys[2].startblock " +
               std::to_string(
                   DbNumber(kernel, "-c 'agf 0' -c 'addr rmaproot' -c 'p keys[2]'", "2:[") + 1) +
               "' IMG",
           "Missing reverse-mapping record", kNode},
          {"kernel-written: a node's high key below its child's last record", kernel,
           "xfs_db -x -c 'agf 0' -c 'addr rmaproot' -c 'write -d keys[1].owner_hi 1' IMG",
           "greater than high key of block", kNode},
          {"kernel-written: a mapping of no blocks", kernel,
           Record("agf 1", "rmaproot", "recs[10].blockcount 0"), "invalid length 0", kNode},
          {"kernel-written: the free list's mapping with an offset", kernel,
           Record("agf 1", "rmaproot", "recs[4].offset 0xff"),
           "cannot have non-inode owner with offset", kNode},
          {"kernel-written: the free list's mapping marked unwritten", kernel,
           Record("agf 1", "rmaproot", "recs[4].extentflag 1"),
           "cannot have non-inode owner with flags", kNode},
          {"kernel-written: an empty reference-count root given a record", kernel,
           Record(emptyRefcounts.c_str(), "refcntroot", "numrecs 1"), "invalid start block 0",
           kNode},
      },
      why);
  // The twins, found by the sweep (xfs5 rmapbt keys[].attrfork,
  // keys[].bmbtblock): a node's low key with a fork or bmap-block flag its
  // child's first record lacks, which no lookup compares; xfs_repair
  // passes them and the kernel reads and frees the extents they name.
  for (const char* write : {"keys[2].attrfork 1", "keys[2].bmbtblock 1"}) {
    if (kernel.empty()) break;
    SCOPED_TRACE(write);
    const std::string image = dir_.File("flagged-key.img");
    fstest::Run("cp --sparse=always '" + kernel + "' '" + image + "'");
    ASSERT_EQ(fstest::Run(fstest::OnImage("xfs_db -x -c 'agf 0' -c 'addr rmaproot' -c 'write -d " +
                                              std::string(write) + "' IMG",
                                          image))
                  .exitCode,
              0);
    EXPECT_EQ(Repair(image).exitCode, 0) << Repair(image).out;
    fstest::ExpectEveryCopyPasses(image);
  }
}

// Attributes kept in the inode (short form) on the kernel-written volume:
// the header's total against its entries and the fork, its count, an
// entry's lengths and flags. (A second namespace flag, or flag 0x1 or 0x40,
// xfs_repair passes but the kernel refuses to read: refused too.)
TEST_F(XfsDamageTable, ShortformAttributes) {
  std::string why;
  const std::string links = xfstest::KernelLinksVolume(&why);
  const auto Attrs = [](const char* path, const std::string& write) {
    return std::string("xfs_db -x -c 'path ") + path + "' -c 'write -d " + write + "' IMG";
  };
  ExpectRowsRefused(
      {
          {"kernel-written: a value one byte shorter than the total counts", links,
           Attrs("/attrs", "a.sfattr.list[0].valuelen 25"),
           "would have corrected attribute totsize", kInode},
          {"kernel-written: a count of 0 over an entry", links,
           Attrs("/d/y", "a.sfattr.hdr.count 0"), "count is 0", kInode},
          {"kernel-written: a total past the fork", links,
           Attrs("/attrs", "a.sfattr.hdr.totsize 0x4d0e"), "bad attribute fork", kInode},
          {"kernel-written: an entry without a name", links,
           Attrs("/attrs", "a.sfattr.list[1].namelen 0"), "attribute fork", kInode},
          {"kernel-written: an entry marked incomplete", links,
           Attrs("/attrs", "a.sfattr.list[1].flags 0x82"), "INCOMPLETE flag", kInode},
          {"kernel-written: a name of NUL bytes", links,
           "xfs_db -x -c 'path /attrs' -c 'fuzz -d a.sfattr.list[0].name zeroes' IMG",
           "would remove attribute entry 0", kInode},
      },
      why);
}

// Attributes kept in a leaf block (/attrs on the kernel-written volume:
// thirteen entries, one of them with its value in blocks of its own): an
// entry's hash against its name, a name's place, length and flags, and the
// header's counts against the names (xfs_repair resets the first used
// byte and the used bytes, or clears the fork). The other leaves of that
// volume, kept in a node-form fork with holes, are the healthy twins.
TEST_F(XfsDamageTable, AttributeLeaves) {
  std::string why;
  const std::string forks = xfstest::KernelVolume(&why);
  const auto Leaf = [](const std::string& write) {
    return "xfs_db -x -c 'path /attrs' -c 'ablock 0' -c 'write -d " + write + "' IMG";
  };
  ExpectRowsRefused(
      {
          {"a hash in order but not its name's", forks, Leaf("entries[1].hashval 0x30b1"),
           "bad hashvalue for attribute entry 1", kNode},
          {"a name placed 4 bytes on, over the next", forks, Leaf("entries[1].nameidx 3788"),
           "corrupt block 0 of inode", kNode},
          {"a name of no bytes", forks, Leaf("nvlist[1].namelen 0"), "corrupt block 0 of inode",
           kNode},
          {"an entry marked incomplete", forks, Leaf("entries[1].incomplete 1"), "is INCOMPLETE",
           kNode},
          {"used bytes 4 more than the names'", forks, Leaf("hdr.usedbytes 1896"),
           "would reset usedbytes cnt", kNode},
          {"the first used byte below the lowest name, no holes", forks, Leaf("hdr.firstused 2196"),
           "would reset first used value", kNode},
          {"the first used byte past the lowest name", forks, Leaf("hdr.firstused 2212"),
           "corrupt block 0 of inode", kNode},
          {"a count one short", forks, Leaf("hdr.count 12"), "would reset usedbytes cnt", kNode},
          // Entry 12 keeps a value of 9,000 bytes in fork blocks 1-3.
          {"a value kept in blocks starting in a hole", forks, Leaf("nvlist[12].valueblk 100"),
           "remote block for attributes of inode", kNode},
          {"a value kept in blocks running past the fork's end", forks,
           Leaf("nvlist[12].valueblk 2"), "remote block for attributes of inode", kNode},
          {"a value kept in blocks starting at the leaf", forks, Leaf("nvlist[12].valueblk 0"),
           "problem with attribute contents", kNode},
          {"a value block whose bytes lie past the largest value", forks,
           "xfs_db -x -c 'path /attrs' -c 'ablock 1' -c 'write -d hdr.offset 0xffff' IMG",
           "xfs_attr3_rmt block", kNode},
      },
      why);
}

// The attribute fork of /manyattrs on the kernel-written volume: a node at
// block 0 over leaves linked in hash order. Lookups go down by the nodes'
// hashes and on by the links, as in a node directory's leaf space.
TEST_F(XfsDamageTable, AttributeTree) {
  std::string why;
  const std::string forks = xfstest::KernelVolume(&why);
  const std::string node = "-c 'path /manyattrs' -c 'ablock 0'";
  const auto Field = [&](const std::string& field) {
    return forks.empty() ? uint64_t{0}
                         : DbNumber(forks, node + " -c 'p " + field + "'", field + " = ");
  };
  const auto Write = [](const std::string& block, const std::string& write) {
    return "xfs_db -x -c 'path /manyattrs' -c 'ablock " + block + "' -c 'write -d " + write +
           "' IMG";
  };
  const std::string first = std::to_string(Field("btree[0].before"));
  const std::string third = std::to_string(Field("btree[2].before"));
  ExpectRowsRefused(
      {
          {"a node's hash still in order but not its leaf's last", forks,
           Write("0", "btree[1].hashval " + std::to_string(Field("btree[1].hashval") - 1)),
           "bad hashval in interior attribute block", kNode},
          {"a node naming one leaf twice", forks, Write("0", "btree[1].before " + first),
           "would clear attr fork", kNode},
          {"a leaf's forward link passing over the next leaf", forks,
           Write(first, "hdr.info.hdr.forw " + third), "bad sibling back pointer", kNode},
          {"a node one level higher than its leaves make it", forks, Write("0", "hdr.level 2"),
           "bad attribute magic number", kNode},
      },
      why);
}

// Version 4 value blocks carry no header, so the tree's blocks past the
// first are found from its root down: /file of the version 4 volume given
// 300 attributes and three values of blocks of their own by xfs_db, which
// writes them as the kernel does.
TEST_F(XfsDamageTable, AttributeTreeOfVersion4) {
  const std::string base = dir_.File("v4attrs.img");
  std::string set;
  for (int i = 1; i <= 300; ++i)
    set += " -c 'attr_set -u -v 60 user_attribute_" + std::to_string(i) + "'";
  for (int i = 1; i <= 3; ++i)
    set += " -c 'attr_set -u -v 9000 big_value_" + std::to_string(i) + "'";
  ASSERT_EQ(fstest::Run("cp --sparse=always '" + v4_ + "' '" + base +
                        "' && xfs_db -x -c 'path /file'" + set + " '" + base + "' >/dev/null")
                .exitCode,
            0);
  const std::string root = "-c 'path /file' -c 'ablock 0'";
  ASSERT_EQ(DbNumber(base, root + " -c 'p hdr.info.magic'", "magic = "), 0xfebe)
      << "the attributes did not make a node";
  EXPECT_EQ(Repair(base).exitCode, 0) << Repair(base).out;
  fstest::ExpectEveryCopyPasses(base);
  // The fork's last block holds the end of the last value.
  const std::string map = fstest::Run("xfs_db -r -c 'path /file' -c 'bmap -a' '" + base + "'").out;
  const size_t lastLine = map.rfind("attr offset ");
  ASSERT_NE(lastLine, std::string::npos) << map;
  uint64_t offset = 0, count = 0;
  ASSERT_EQ(std::sscanf(map.c_str() + lastLine, "attr offset %lu startblock %*u (%*[^)]) count %lu",
                        &offset, &count),
            2)
      << map;
  const uint64_t nodeCount = DbNumber(base, root + " -c 'p hdr.count'", "count = ");
  const auto Field = [&](const std::string& field) {
    return DbNumber(base, root + " -c 'p " + field + "'", field + " = ");
  };
  const auto Write = [](const std::string& block, const std::string& write) {
    return "xfs_db -x -c 'path /file' -c 'ablock " + block + "' -c 'write " + write + "' IMG";
  };
  const std::string second = std::to_string(Field("btree[1].before"));
  // The leaf that holds the values kept in blocks of their own, and the
  // first such entry.
  std::string valueLeaf;
  uint64_t remoteEntry = 0;
  for (uint64_t i = 0; i < nodeCount && valueLeaf.empty(); ++i) {
    const std::string leaf = std::to_string(Field("btree[" + std::to_string(i) + "].before"));
    const std::string names = fstest::Run("xfs_db -r -c 'path /file' -c 'ablock " + leaf +
                                          "' -c 'p nvlist' '" + base + "'")
                                  .out;
    const size_t remote = names.find("].valueblk = ");
    if (remote == std::string::npos) continue;
    valueLeaf = leaf;
    remoteEntry = std::stoull(names.substr(names.rfind('[', remote) + 1));
  }
  ASSERT_FALSE(valueLeaf.empty()) << "no value kept in blocks of its own";
  const auto WriteValue = [&](const std::string& block) {
    return Write(valueLeaf, "nvlist[" + std::to_string(remoteEntry) + "].valueblk " + block);
  };
  const uint64_t secondCount =
      DbNumber(base, "-c 'path /file' -c 'ablock " + second + "' -c 'p hdr.count'", "count = ");
  ExpectRowsRefused({
      {"v4: a node's hash still in order but not its leaf's last", base,
       Write("0", "btree[1].hashval " + std::to_string(Field("btree[1].hashval") - 1)),
       "bad hashval in interior attribute block", kNode},
      {"v4: a leaf past the first block with a count one short", base,
       Write(second, "hdr.count " + std::to_string(secondCount - 1)), "would reset usedbytes cnt",
       kNode},
      {"v4: a value kept in blocks starting at the node", base, WriteValue("0"),
       "inconsistent remote attribute entry", kNode},
      {"v4: a value kept in blocks starting in a hole", base, WriteValue("100"),
       "remote block for attributes of inode", kNode},
      {"v4: a node naming a block of a value", base,
       Write("0", "btree[" + std::to_string(nodeCount - 1) + "].before " +
                      std::to_string(offset + count - 1)),
       "bad hash path in attribute fork", kNode},
      {"v4: a fork whose first extent starts past block 0 (no root)", base,
       "xfs_db -x -c 'path /file' -c 'write a.bmx[0].startoff 1' IMG", "block 0 of inode", kNode},
  });
}

// Two entries of one name in a directory kept in its inode (the root of
// the prototype volumes: "link" renamed "file"); xfs_repair junks the
// second.
TEST_F(XfsDamageTable, ShortformDirectoryDuplicateName) {
  ExpectRowsRefused({
      {"v4 with file types: a second \"file\" in the root", v4ftype_,
       "xfs_db -x -c 'path /' -c 'write u.sfdir3.list[1].name 0x66696c65' IMG",
       "is a duplicate name", kDir},
      {"v5: a second \"file\" in the root", v5_,
       "xfs_db -x -c 'path /' -c 'write -d u3.sfdir3.list[1].name 0x66696c65' IMG",
       "is a duplicate name", kDir},
  });
}

// A primary superblock that still names XFS but fails its checks (the
// repair tool mends it from a secondary copy) is refused, never taken for
// raw data and copied with the damage.
TEST_F(XfsDamageTable, PrimarySuperblockIsRefusedNotCopiedRaw) {
  ExpectRowsRefused({
      {"v4: a realtime extent size of 2^32 - 1 blocks", v4_,
       "xfs_db -x -c 'sb 0' -c 'write rextsize 0xffffffff' IMG",
       "would write modified primary superblock", "Invalid format."},
      {"v5: a realtime extent size of 2^32 - 1 blocks", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d rextsize 0xffffffff' IMG",
       "would write modified primary superblock", "Invalid format."},
      // Quota inodes without the quota feature, where only zero and all
      // ones say none.
      {"v5: quotas off, the user quota inode 2^63 - 1", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d uquotino 0x7fffffffffffffff' IMG",
       "user quota information would be cleared", "Invalid format."},
      {"v5: quotas off, the project quota inode 5", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d pquotino 5' IMG",
       "project quota information would be cleared", "Invalid format."},
      {"v4: quotas off, the group quota inode 5", v4_,
       "xfs_db -x -c 'sb 0' -c 'write gquotino 5' IMG", "group quota information would be cleared",
       "Invalid format."},
      // xfs_repair -n reports a stripe unit without a width but exits 0.
      {"v5: a stripe unit of one block without a width", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d unit 1' IMG", "bad stripe width in superblock",
       "Invalid format.", false},
      // The kernel mounts no version 5 volume without the old feature bits
      // that version implies.
      {"v5: no version 2 attributes in the second feature word", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d features2 0x182' -c 'write -d bad_features2 0x182' IMG",
       "bad or unsupported version", "Invalid format."},
      // The padding copy of the second feature word: 0 or the word (an
      // older kernel's volume may hold 0; both twins hold the word).
      {"v5: the feature word's padding copy all ones", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d bad_features2 0xffff' IMG", "features2 mismatch",
       "Invalid format."},
      {"v4: the feature word's padding copy without lazy counters", v4_,
       "xfs_db -x -c 'sb 0' -c 'write bad_features2 0x288' IMG", "features2 mismatch",
       "Invalid format."},
      {"v5: free realtime extents without a realtime device", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d frextents 0x200' IMG", "inconsistent filesystem geometry",
       "Invalid format."},
      // Found by the sweep (xfs5 sb0 qflags add, sub): quota flags of the
      // other version, which the kernel's verifier refuses; xfs_repair -n
      // names them as corruption but exits 0.
      {"v5: the shared group-or-project quota checked flag", v5_,
       "xfs_db -x -c 'sb 0' -c 'write -d qflags 0x20' IMG", "has XFS_OQUOTA bits",
       "Invalid format.", false},
      {"v4: the group quota enforced flag of version 5", v4_,
       "xfs_db -x -c 'sb 0' -c 'write qflags 0x80' IMG", "has XFS_{P|G}QUOTA_{ENFD|CHKD} bits",
       "Invalid format.", false},
      // Found by the sweep (xfs4 218): the kernel refuses to mount it.
      {"v4: mkfs in progress", v4_, "xfs_db -x -c 'sb 0' -c 'write inprogress 255' IMG",
       "mkfs-in-progress bit set", "Invalid format."},
      {"v5: mkfs in progress", v5_, "xfs_db -x -c 'sb 0' -c 'write -d inprogress 1' IMG",
       "mkfs-in-progress bit set", "Invalid format."},
      // Found by the sweep (xfs4 386, 400, 442): the sector past the
      // version's last field is zero, version 4 ending before the feature
      // words of version 5.
      {"v4: sparse inode alignment set", v4_, Poke(228, "\\x00\\x00\\x01\\x23"),
       "would zero unused portion of primary superblock", "Invalid format."},
      {"v4: incompatible features set", v4_, Poke(216, "\\x7f\\xff\\xff\\xff"),
       "would zero unused portion of primary superblock", "Invalid format."},
      {"v4: the sector's last byte set", v4_, Poke(511, "\\x01"),
       "would zero unused portion of primary superblock", "Invalid format."},
      {"v5: a byte past the last field set", v5_,
       Poke(300, "\\x01") + " && xfs_db -x -c 'sb 0' -c 'crc -r' IMG",
       "would zero unused portion of primary superblock", "Invalid format."},
  });
}

// Quota records on volumes the test guest's kernel wrote with quotas (its
// own kernel has none): each record against the usage of its id, as
// xfs_repair compares them while the superblock says a kind was checked,
// and each record's header as the kernel's verifier reads it.
TEST_F(XfsDamageTable, QuotaRecords) {
  std::string why;
  const std::string v5q = xfstest::GuestQuotaVolume(5, &why);
  const std::string v4q = v5q.empty() ? v5q : xfstest::GuestQuotaVolume(4, &why);
  // A count of a record changed by `by`; `write` is xfs_db's write command.
  const auto Count = [](const std::string& image, const std::string& record, const char* field,
                        int by, const char* write) {
    const uint64_t count =
        DbNumber(image, "-c 'dquot " + record + "' -c 'p diskdq." + field + "'", " = ");
    return "xfs_db -x -c 'dquot " + record + "' -c '" + write + " diskdq." + field + " " +
           std::to_string(count + by) + "' IMG";
  };
  const auto Write = [](const std::string& record, const std::string& write) {
    return "xfs_db -x -c 'dquot " + record + "' -c 'write -d " + write + "' IMG";
  };
  ExpectRowsRefused(
      {
          {"v5: a user's record counting a block more than the user's inodes use", v5q,
           Count(v5q, "-u 1003", "bcount", 1, "write -d"), "user quota id 1003 has bcount", kNode},
          {"v5: a group's record counting an inode less", v5q,
           Count(v5q, "-g 2001", "icount", -1, "write -d"), "group quota id 2001 has icount",
           kNode},
          {"v5: project 0's record counting a block more", v5q,
           Count(v5q, "-p 0", "bcount", 1, "write -d"), "project quota id 0 has bcount", kNode},
          {"v5: realtime blocks counted on a volume without a realtime device", v5q,
           Write("-u 1001", "diskdq.rtbcount 5"), "has rtbcount 5", kNode},
          {"v5: an owner whose record is not on the volume", v5q,
           "xfs_db -x -c 'path /u/f1' -c 'write -d core.uid 5000' IMG",
           "record for id 5000 not found", kNode},
          {"v5: a user's record marked as a group's", v5q, Write("-u 1003", "diskdq.type 4"),
           "saw type group quota", kNode},
          {"v5: id 0's record with large timers", v5q, Write("-u 0", "diskdq.type 0x81"),
           "Corrupt quota for id 0", kNode},
          {"v5: a record whose id is not its place's", v5q, Write("-u 1003", "diskdq.id 1004"),
           "Corrupt quota for id 1003", kNode},
          {"v5: a record's magic", v5q, Write("-u 1003", "diskdq.magic 0x4452"),
           "Corrupt quota for id 1003", kNode},
          {"v5: a record's version", v5q, Write("-u 1003", "diskdq.version 2"),
           "Corrupt quota for id 1003", kNode},
          {"v5: a soft limit passed without its timer started", v5q,
           Write("-u 1003", "diskdq.blk_softlimit 1"), "Corrupt quota for id 1003", kNode},
          {"v4: a user's record counting a block less", v4q,
           Count(v4q, "-u 1002", "bcount", -1, "write"), "user quota id 1002 has bcount", kNode},
          {"v4: a group's record counting an inode more", v4q,
           Count(v4q, "-g 2000", "icount", 1, "write"), "group quota id 2000 has icount", kNode},
          {"v4: the quota bit cleared, the quota inodes named by no one", v4q,
           "xfs_db -x -c 'sb 0' -c 'write versionnum " +
               std::to_string(DbNumber(v4q, "-c 'sb 0' -c 'p versionnum'", " = ") & ~0x40u) +
               "' IMG",
           "disconnected inode", "Invalid format."},
      },
      why);
}

// Link counts against the names that point at each inode ("." and ".."
// counted), and the obsolete 16-bit count of version 2 and 3 inodes.
TEST_F(XfsDamageTable, LinkCounts) {
  std::string why;
  const std::string links = xfstest::KernelLinksVolume(&why);
  const std::string &v4 = v4_, &v5 = v5_;
  ExpectRowsRefused(
      {
          {"v4: link count 0 on a file with one name", v4,
           "xfs_db -x -c 'path /file' -c 'write core.nlinkv2 0' IMG", "nlinks from 0 to 1", kInode},
          {"v5: link count 7 on a file with one name", v5,
           "xfs_db -x -c 'path /file' -c 'write -d core.nlinkv2 7' IMG", "nlinks from 7 to 1",
           kInode},
          {"v4: link count 1 on a directory kept in its inode", v4,
           "xfs_db -x -c 'path /sub' -c 'write core.nlinkv2 1' IMG", "nlinks from 1 to 2", kInode},
          {"v5: link count 3 on a directory of the node form", v5,
           "xfs_db -x -c 'path /big' -c 'write -d core.nlinkv2 3' IMG", "nlinks from 3 to 2",
           kInode},
          {"v5: the root's link count one short of its subdirectories", v5,
           "xfs_db -x -c 'path /' -c 'write -d core.nlinkv2 5' IMG", "nlinks from 5 to 6", kInode},
          {"kernel-written: link count 0 on a file with three names", links,
           "xfs_db -x -c 'path /f' -c 'write -d core.nlinkv2 0' IMG", "nlinks from 0 to 3", kInode},
          {"kernel-written: link count 2 on a file with three names", links,
           "xfs_db -x -c 'path /d/h' -c 'write -d core.nlinkv2 2' IMG", "nlinks from 2 to 3",
           kInode},
          {"v4: the obsolete 16-bit link count set on a version 2 inode", v4,
           "xfs_db -x -c 'path /file' -c 'write core.onlink 1' IMG", "obsolete nlink field",
           kInode},
          {"v5: the obsolete 16-bit link count set", v5,
           "xfs_db -x -c 'path /file' -c 'write -d core.onlink 1' IMG", "obsolete nlink field",
           kInode},
      },
      why);
}

// Directory blocks of every form: data blocks, the leaves of the node form
// and the file types entries record.
TEST_F(XfsDamageTable, DirectoryBlocks) {
  const std::string &v4 = v4_, &v4ftype = v4ftype_, &v5 = v5_;
  const uint64_t dataBlock1 = xfstest::DbByteOffset(v4, "-c 'path /big' -c 'dblock 1'");
  const uint64_t leafnBlock = xfstest::DbByteOffset(v4, "-c 'path /big' -c 'dblock 8388609'");
  // The entry ab\xAFd of the one-block directory, which "ac/d" hashes like.
  const uint64_t highName =
      FindBytes(v4, xfstest::DbByteOffset(v4, "-c 'path /blockdir' -c 'dblock 0'"), 4096,
                "ab\xAF"
                "d");
  // A leaf pair pointed at the entry of the next pair's name: hash order
  // and counts stay, the pairs no longer match the entries.
  // Leaf pairs 5 and 6 of the node form's first leaf swapped: the same
  // pairs out of hash order.
  std::string swap = "xfs_db -x -c 'path /big' -c 'dblock 8388609'";
  for (const auto& [to, from] : {std::pair{5, 6}, {6, 5}}) {
    for (const char* field : {"hashval", "address"}) {
      const std::string name = "lents[" + std::to_string(from) + "]." + field;
      swap += " -c 'write lents[" + std::to_string(to) + "]." + field + " " +
              std::to_string(
                  DbNumber(v4, "-c 'path /big' -c 'dblock 8388609' -c 'p " + name + "'", " = ")) +
              "'";
    }
  }
  swap += " IMG";
  const auto Misdirect = [](const std::string& image, const char* write) {
    const std::string leaf = "-c 'path /big' -c 'dblock 8388609'";
    const uint64_t next = DbNumber(image, leaf + " -c 'p lents[6].address'", "address = ");
    return std::string("xfs_db -x ") + leaf + " -c '" + write + " lents[5].address " +
           std::to_string(next) + "' IMG";
  };
  ExpectRowsRefused({
      {"v4: 16 bytes of a node-form directory's data block zeroed", v4,
       "dd if=/dev/zero of=IMG bs=1 seek=" + std::to_string(dataBlock1 + 40) +
           " count=16 conv=notrunc status=none",
       "corrupt directory data block", kDir},
      {"v4: 3 bytes of a leaf block of the node form changed", v4, Poke(leafnBlock + 40, "abc"),
       "corrupt directory leafn block", kDir},
      {"v4: a name with \"/\" of the same hash in a one-block directory", v4,
       Poke(highName + 1, "c/"), "illegal", kDir},
      {"v4: a leaf pair of the node form pointing at another name's entry", v4,
       Misdirect(v4, "write"), "would rebuild directory", kDir},
      {"v5: a leaf pair of the node form pointing at another name's entry", v5,
       Misdirect(v5, "write -d"), "would rebuild directory", kDir},
      {"v4: two leaf pairs of the node form out of hash order", v4, swap,
       "corrupt directory leafn block", kDir},
      {"v4: a stale count where no pair is stale", v4,
       "xfs_db -x -c 'path /big' -c 'dblock 8388609' -c 'write lhdr.stale 1' IMG",
       "corrupt directory leafn block", kDir},
      {"v4: an entry's tag not its offset", v4,
       "xfs_db -x -c 'path /big' -c 'dblock 1' -c 'write du[3].tag 0x20' IMG",
       "corrupt directory data block", kDir},
      {"v4: a best-free slot naming no unused region", v4,
       "xfs_db -x -c 'path /big' -c 'dblock 3' -c 'write dhdr.bestfree[1].offset 0x10' -c "
       "'write dhdr.bestfree[1].length 0x8' IMG",
       "bad bestfree table", kDir},
      {"v4: a free-index slot unlike its data block's best free length", v4,
       "xfs_db -x -c 'path /big' -c 'dblock 16777216' -c 'write fbests[0] 0x18' IMG",
       "free block 16777216 entry 0", kDir},
      {"v4: a single leaf's best free length unlike its data block's", v4,
       "xfs_db -x -c 'path /leafdir' -c 'dblock 8388608' -c 'write lbests[0] 0x18' IMG", "bad tail",
       kDir},
      {"v4: a B-tree node's hashes out of order", v4,
       "xfs_db -x -c 'path /big' -c 'dblock 8388608' -c 'write nbtree[0].hashval 0xdcb667c0' IMG",
       "bad hashval in interior directory block", kDir},
      {"v4: a B-tree node pointing outside the leaf space", v4,
       "xfs_db -x -c 'path /big' -c 'dblock 8388608' -c 'write nbtree[0].before 100' IMG",
       "can't map block 100", kDir},
      {"v4 with file types: a node-form entry typed as a directory for a file", v4ftype,
       Poke(FileTypeByte(v4ftype, "/big", "du[3]"), "\\2"), "ftype mismatch", kDir, false},
      {"v4 with file types: a one-block directory's entry typed as a link", v4ftype,
       Poke(FileTypeByte(v4ftype, "/blockdir", "bu[4]"), "\\7"), "ftype mismatch", kDir, false},
      {"v5: a node-form entry typed as a directory for a file", v5,
       "xfs_db -x -c 'path /big' -c 'dblock 0' -c 'write -d du[3].filetype 2' IMG",
       "ftype mismatch", kDir},
      {"v5: a single-leaf directory's entry typed as a pipe", v5,
       "xfs_db -x -c 'path /leafdir' -c 'dblock 0' -c 'write -d du[5].filetype 5' IMG",
       "ftype mismatch", kDir},
  });
}

// The leaf space of a node-form directory as a B-tree: /big's root node
// names its two leaves, the first at file block 8388610 and the second at
// 8388609, which link to each other.
TEST_F(XfsDamageTable, NodeFormLeafTree) {
  const std::string &v4 = v4_, &v5 = v5_;
  const auto Node = [](const std::string& write) {
    return "xfs_db -x -c 'path /big' -c 'dblock 8388608' -c '" + write + "' IMG";
  };
  const auto Leaf = [](uint64_t block, const std::string& write) {
    return "xfs_db -x -c 'path /big' -c 'dblock " + std::to_string(block) + "' -c '" + write +
           "' IMG";
  };
  // The first entry's hash one below its leaf's last hash: still in order.
  const auto LowerHash = [](const std::string& image, const char* write) {
    const uint64_t hash =
        DbNumber(image, "-c 'path /big' -c 'dblock 8388608' -c 'p nbtree[0].hashval'", " = ");
    return std::string(write) + " nbtree[0].hashval " + std::to_string(hash - 1);
  };
  ExpectRowsRefused({
      {"v5 defaults, 6000 names in 21 leaves: two node entries naming the first leaf", v5default_,
       Node("write -d nbtree[1].before 8388610"), "would rebuild directory", kDir},
      {"v4: both node entries naming the first leaf", v4, Node("write nbtree[1].before 8388610"),
       "would rebuild directory", kDir},
      {"v5: both node entries naming the first leaf", v5, Node("write -d nbtree[1].before 8388610"),
       "would rebuild directory", kDir},
      {"v4: a node entry naming the node itself", v4, Node("write nbtree[1].before 8388608"),
       "would rebuild directory", kDir},
      // Found field by field: the lone leaf of the leaf form has no siblings.
      {"v4: the lone leaf linked forward", v4,
       "xfs_db -x -c 'path /leafdir' -c 'dblock 8388608' -c 'write lhdr.info.forw 5' IMG",
       "bad header", kDir},
      {"v5: the lone leaf linked back", v5,
       "xfs_db -x -c 'path /leafdir' -c 'dblock 8388608' -c 'write -d lhdr.info.hdr.back 7' IMG",
       "bad header", kDir},
      {"v5: a node entry naming a hole in the leaf space", v5,
       Node("write -d nbtree[1].before 8388620"), "would rebuild directory", kDir},
      {"v4: a node hash in order but not its leaf's last hash", v4, Node(LowerHash(v4, "write")),
       "bad hashval in interior directory block", kDir},
      {"v5: a node hash in order but not its leaf's last hash", v5, Node(LowerHash(v5, "write -d")),
       "bad hashval in interior directory block", kDir},
      {"v4: the second leaf's back link naming none", v4, Leaf(8388609, "write lhdr.info.back 0"),
       "bad sibling back pointer", kDir},
      {"v5: the first leaf's back link naming the second", v5,
       Leaf(8388610, "write -d lhdr.info.hdr.back 8388609"), "bad sibling back pointer", kDir},
      {"v5: the second leaf's forward link naming itself", v5,
       Leaf(8388609, "write -d lhdr.info.hdr.forw 8388609"), "bad hash ordering", kDir},
      {"v4: the first leaf's forward link naming none", v4, Leaf(8388610, "write lhdr.info.forw 0"),
       "would rebuild directory", kDir},
  });
}

// Secondary superblocks that cannot stand in for the primary: another
// geometry, a field unsound on its own, quota fields or flags the kernel
// keeps in the primary only, bytes past the last field.
TEST_F(XfsDamageTable, SecondarySuperblocks) {
  const std::string &v4 = v4_, &v5 = v5_;
  const uint64_t group1 = DbNumber(v4, "-c 'sb 0' -c 'p agblocks'", " = ") * 4096;
  ExpectRowsRefused({
      {"v4: superblock 1 with another group size", v4,
       "xfs_db -x -c 'sb 1' -c 'write agblocks 19000' IMG", "superblock 1 conflict", kNode},
      {"v4: superblock 2 with another block count", v4,
       "xfs_db -x -c 'sb 2' -c 'write dblocks 76000' IMG", "superblock 2 conflict", kNode},
      {"v4: superblock 1 with 17 inodes a block", v4,
       "xfs_db -x -c 'sb 1' -c 'write inopblock 17' IMG", "bad on-disk superblock 1", kNode},
      {"v4: superblock 3 with another log stripe unit", v4,
       "xfs_db -x -c 'sb 3' -c 'write logsunit 2' IMG", "inconsistent log geometry", kNode},
      {"v4: superblock 1 with a byte past its last field", v4, Poke(group1 + 300, "\\1"),
       "would zero unused portion of secondary superblock", kNode},
      {"v4: superblock 1 whose version word lost the bit that says its second feature word is "
       "there",
       v4, "xfs_db -x -c 'sb 1' -c 'fuzz -d versionnum firstbit' IMG",
       "would zero unused portion of secondary superblock", kNode},
      // Found by the sweep (xfs5 sb1 shared_vn): xfs_repair -n's sanity
      // check of a copy names an obsolete shared version, but exits 0.
      {"v4: superblock 1 of shared version 1", v4, "xfs_db -x -c 'sb 1' -c 'write shared_vn 1' IMG",
       "SB sanity check failed", kNode, false},
      {"v5: superblock 2 of shared version 128", v5,
       "xfs_db -x -c 'sb 2' -c 'write -d shared_vn 128' IMG", "SB sanity check failed", kNode,
       false},
      {"v4: superblock 2 flagged", v4, "xfs_db -x -c 'sb 2' -c 'write flags 1' IMG",
       "bad flags field in superblock 2", kNode},
      {"v5: superblock 1 naming a user quota inode", v5,
       "xfs_db -x -c 'sb 1' -c 'write -d uquotino 131' IMG", "non-null user quota inode", kNode},
      {"v5: superblock 2 with another read-only feature word", v5,
       "xfs_db -x -c 'sb 2' -c 'write -d features_ro_compat 0xc' IMG",
       "would fix ro compat feature mismatch", kNode},
      {"v5: superblock 1 with an unknown bit in its second feature word", v5,
       "xfs_db -x -c 'sb 1' -c 'write -d features2 0x18b' IMG", "bad or unsupported version",
       kNode},
      // Every version 5 superblock carries the old feature bits the kernel
      // requires, and a sector bit that is the primary's.
      {"v5: superblock 1 without version 2 attributes in its second feature word", v5,
       "xfs_db -x -c 'sb 1' -c 'write -d features2 0x182' IMG", "bad or unsupported version",
       kNode},
      {"v5: superblock 2 without the version 2 log bit", v5,
       "xfs_db -x -c 'sb 2' -c 'write -d versionnum 0xb0a5' IMG", "bad or unsupported version",
       kNode},
      {"v5: superblock 1 with the sector bit the primary has not", v5,
       "xfs_db -x -c 'sb 1' -c 'write -d versionnum 0xbca5' IMG", "bad sector size", kNode},
      // xfs_repair -n reports it but exits 0.
      {"v5: superblock 2 with another log-incompatible feature word", v5,
       "xfs_db -x -c 'sb 2' -c 'write -d features_log_incompat 1' IMG",
       "would sync log incompat feature", kNode, false},
  });
  // The twins: secondaries as xfs_admin writes them when it labels the
  // volume (a copy of the primary, whose quota inodes say none with all
  // ones, where mkfs.xfs leaves zeros).
  for (const std::string& base : {v4, v5}) {
    SCOPED_TRACE("labelled by xfs_admin: " + base);
    const std::string image = dir_.File("labelled.img");
    fstest::Run("cp --sparse=always '" + base + "' '" + image + "'");
    ASSERT_EQ(fstest::Run("xfs_admin -L twin '" + image + "'").exitCode, 0);
    ASSERT_NE(fstest::Run("xfs_db -r -c 'sb 1' -c 'p uquotino' '" + image + "'").out.find("null"),
              std::string::npos);
    EXPECT_EQ(Repair(image).exitCode, 0);
    fstest::ExpectEveryCopyPasses(image);
  }
}

// The primary superblock's inode and free-block counts against the groups'
// (exact once the volume is cleanly unmounted, lazy counters or not).
TEST_F(XfsDamageTable, PrimarySuperblockCounts) {
  const auto Plus = [](const std::string& image, const char* field, const char* write) {
    const uint64_t value = DbNumber(image, std::string("-c 'sb 0' -c 'p ") + field + "'", " = ");
    return std::string("xfs_db -x -c 'sb 0' -c '") + write + " " + field + " " +
           std::to_string(value + 1) + "' IMG";
  };
  ExpectRowsRefused({
      {"v4: one inode more than the groups hold", v4_, Plus(v4_, "icount", "write"), "sb_icount",
       kNode},
      {"v5: one free inode more than the groups hold", v5_, Plus(v5_, "ifree", "write -d"),
       "sb_ifree", kNode},
      {"v4: one free block more than the groups hold", v4_, Plus(v4_, "fdblocks", "write"),
       "sb_fdblocks", kNode},
      // The free list's blocks are free space the superblock still counts.
      {"v5: a group's free list counted empty", v5_,
       "xfs_db -x -c 'agf 1' -c 'write -d flcount 0' IMG", "sb_fdblocks", kNode},
  });
}

// The free list's slots outside its ring: the kernel's verifier reads all
// of them and refuses the block (and the mount) where one names a block
// past a group's length, though xfs_repair -n only prints the verifier's
// line and exits 0. A slot of a block a group may hold is taken.
TEST_F(XfsDamageTable, FreeListSlotsOutsideTheRing) {
  ExpectRowsRefused({
      {"v5: an unused slot naming the first block past a group", v5_,
       "xfs_db -x -c 'agfl 1' -c 'write -d bno[100] " +
           std::to_string(DbNumber(v5_, "-c 'sb 0' -c 'p agblocks'", " = ")) + "' IMG",
       "Metadata corruption detected", kNode, false},
      {"v5: an unused slot naming block 0xfffffffe", v5_,
       "xfs_db -x -c 'agfl 0' -c 'write -d bno[90] 4294967294' IMG", "Metadata corruption detected",
       kNode, false},
  });
  const std::string image = dir_.File("taken.img");
  fstest::Run("cp --sparse=always '" + v5_ + "' '" + image + "'");
  ASSERT_EQ(
      fstest::Run(fstest::OnImage("xfs_db -x -c 'agfl 1' -c 'write -d bno[100] 7' IMG", image))
          .exitCode,
      0);
  EXPECT_EQ(fstest::FsProc("check '" + image + "'").keys["verdict"], "clean");
}

// An attribute fork whose root (block 0) is a leaf: the leaf has no
// siblings, and its free map's regions lie in the block at 4-byte
// multiples (a kernel-written 2000-byte value).
TEST_F(XfsDamageTable, AttributeLeafAtTheRoot) {
  std::string why;
  const std::string kernel = xfstest::KernelVolume(&why);
  ExpectRowsRefused(
      {
          {"kernel-written: the root leaf naming a next leaf", kernel,
           "xfs_db -x -c 'path /a/f2' -c 'ablock 0' -c 'write -d hdr.info.hdr.forw 5' IMG",
           "would clear forw/back pointers", kNode},
          {"kernel-written: the root leaf naming a previous leaf", kernel,
           "xfs_db -x -c 'path /a/f2' -c 'ablock 0' -c 'write -d hdr.info.hdr.back 5' IMG",
           "would clear forw/back pointers", kNode},
          {"kernel-written: a free region of an odd length", kernel,
           "xfs_db -x -c 'path /a/f2' -c 'ablock 0' -c 'write -d hdr.freemap[2].size 0xff' IMG",
           "corrupt block 0 of inode", kNode},
          {"kernel-written: a free region past the block", kernel,
           "xfs_db -x -c 'path /a/f2' -c 'ablock 0' -c 'write -d hdr.freemap[1].size 0x2000' IMG",
           "corrupt block 0 of inode", kNode},
      },
      why);
}

// The log of a volume the kernel wrote and unmounted, which a read-only
// mount needs whole: the unmount record's header or operation zeroed,
// which every copy refuses as a log to recover, and a zeroed sector near
// the start of the first pass over the ring, where the kernel finds the
// head (the zeros are the cycle it looks for) after the record of mkfs.xfs,
// an unmount record: the log is clean to it, but the metadata stamped by
// the later records lies ahead of that head ("Metadata has LSN ahead of
// current LSN"), and so every copy refuses it. xfs_repair -n fails on each
// but names the log for some only; the kernel refuses to mount each.
// (The healthy twins' logs, written by mkfs.xfs and by kernels, are read
// as clean.)
TEST_F(XfsDamageTable, LogNotCleanlyUnmounted) {
  std::string why;
  const std::string links = xfstest::KernelLinksVolume(&why);
  if (links.empty()) GTEST_SKIP() << "kernel-written volume not made: " << why;
  const uint64_t log = LogSector(links);
  const uint64_t head = LogHead(links) & 0xFFFFFFFF;
  ASSERT_GT(head, 8u);
  const std::string mnt = dir_.File("mnt");
  fstest::Run("mkdir -p '" + mnt + "'");
  for (const uint64_t sector : {uint64_t{5}, head - 1, head - 2}) {
    const char* const refusal = sector == 5 ? kNode : "Journal contains unfinished transactions.";
    SCOPED_TRACE("log sector " + std::to_string(sector) + " zeroed, head " + std::to_string(head));
    const std::string image = dir_.File("damaged.img");
    fstest::Run("cp --sparse=always '" + links + "' '" + image + "'");
    ASSERT_EQ(fstest::Run("dd if=/dev/zero of='" + image + "' bs=512 count=1 seek=" +
                          std::to_string(log + sector) + " conv=notrunc status=none")
                  .exitCode,
              0);
    EXPECT_NE(Repair(image).exitCode, 0);
    if (geteuid() == 0) {
      const bool mounted =
          fstest::Run("mount -o ro,loop '" + image + "' '" + mnt + "'").exitCode == 0;
      if (mounted) fstest::Run("umount '" + mnt + "'");
      EXPECT_FALSE(mounted) << "the kernel mounted it";
    }
    fstest::ExpectRowRefused(sector == 5, image, refusal);
  }
}

// A volume imaged while the kernel had it mounted, with the smallest log
// (so that the kernel wrote part of what it logged home while the rest
// stays in the log): files made, synced and some removed. Its metadata on
// disk is half old, half new (the superblock's counters lag until unmount),
// the log holds the rest. xfs_repair -n refuses it for its log, and so does
// every request, naming the log rather than the counts and trees that lag
// behind it (it named them: "Node is corrupted.").
TEST_F(XfsDamageTable, LogOfAVolumeLeftMountedIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string live = dir_.File("live.img"), image = dir_.File("left.img"),
                    mnt = dir_.File("mnt");
  const fstest::RunResult made = fstest::Run(
      "truncate -s 64M '" + live + "' && TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -l " +
      "size=1368b '" + live + "' || exit 92; mkdir -p '" + mnt + "' && L=$(losetup -f --show '" +
      live + "') || exit 90; mount -t xfs $L '" + mnt + "' || { losetup -d $L; exit 91; }; ( cd '" +
      mnt +
      "' && mkdir d && for r in 1 2 3; do mkdir c && (cd c && touch $(seq -f 'file_%g' 1 4000)) "
      "&& rm -rf c; done && for i in $(seq 1 300); do echo $i > d/f$i; done && sync && rm d/f1* "
      "&& sync && cp --sparse=always '" +
      live + "' '" + image + "' ); rc=$?; umount '" + mnt + "'; losetup -d $L; exit $rc");
  if (made.exitCode == 90 || made.exitCode == 91) GTEST_SKIP() << "the volume cannot be mounted";
  ASSERT_EQ(made.exitCode, 0) << made.out;
  EXPECT_NE(Repair(image).exitCode, 0);
  fstest::ExpectEveryCopyRefuses(image, "Journal contains unfinished transactions.");
  // The replay request does not replay an XFS log, and says so (it said
  // journal=none, as of a journal with nothing to replay).
  const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
  fstest::RunResult replay = fstest::FsProc("replay '" + image + "'");
  EXPECT_EQ(replay.keys["journal"], "not-replayed") << replay.out;
  EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
}

// Found by the seeded sweep on version 4: a free inode (mode 0) of an
// allocated chunk whose size has its top bit set, which the kernel's inode
// verifier refuses when it next hands the inode out ("bad (negative)
// size"); a file's only extent at a logical block past those a signed
// 64-bit byte offset reaches (xfs_repair: "extent exceeds max offset"; the
// kernel reads the file's data as a hole), and its twin at the last block
// that does.
TEST_F(XfsDamageTable, FreeInodeSizesAndExtentOffsets) {
  const std::string& v4 = v4_;
  const std::string root = "-c 'agi 0' -c 'addr root'";
  const uint64_t records = DbNumber(v4, root + " -c 'p numrecs'", "numrecs = ");
  const std::string last = std::to_string(records);
  const uint64_t start = DbNumber(v4, root + " -c 'p recs[" + last + "].startino'", "startino = ");
  const uint64_t mask = DbNumber(v4, root + " -c 'p recs[" + last + "].free'", "free = ");
  ASSERT_NE(mask, 0u) << "no free inode in group 0's last chunk";
  const uint64_t freeInode = start + static_cast<uint64_t>(__builtin_ctzll(mask));
  const uint64_t freeSize =
      xfstest::DbByteOffset(v4, "-c 'inode " + std::to_string(freeInode) + "'") + 56;
  // 4 KiB blocks: 2^51 blocks make 2^63 bytes.
  const auto StartAt = [](const char* block) {
    return std::string("xfs_db -x -c 'path /file' -c 'write u.bmx[0].startoff ") + block + "' IMG";
  };
  ExpectRowsRefused({
      {"v4: a free inode of negative size", v4, Poke(freeSize, kNegative), "bad (negative) size",
       kInode},
      {"v4: a file's only extent at the first block past the largest offset", v4,
       StartAt("2251799813685248"), "extent exceeds max offset", kInode},
  });
  const std::string image = dir_.File("twin.img");
  fstest::Run("cp --sparse=always '" + v4 + "' '" + image + "'");
  ASSERT_EQ(fstest::Run(fstest::OnImage(StartAt("2251799813685247"), image)).exitCode, 0);
  EXPECT_EQ(Repair(image).exitCode, 0) << Repair(image).out;
  fstest::ExpectEveryCopyPasses(image);
}

// Volumes whose log the kernel wrote over many mounts: a small version 5
// volume with the smallest log (5.3 MiB; mkfs.xfs allows it with the test
// suites' variables), mounted for rounds of 4,000 new files (the previous
// round's removed), kept after the round in which its head first passes
// sector 5,000 in the first pass over the ring (cycle 1) and in a later
// pass (cycle 3 or more, the ring wrapped twice). Empty with `why` set
// when they cannot be made here.
struct LogRounds {
  std::string firstPass, wrapped;
};

LogRounds LogRoundsVolumes(std::string* why) {
  const std::string dir = xfstest::FixtureDir();
  LogRounds out{dir + "/log-first-pass.img", dir + "/log-wrapped.img"};
  if (xfstest::Exists(out.firstPass) && xfstest::Exists(out.wrapped)) return out;
  const std::string tmp = dir + "/log-rounds.tmp" + std::to_string(getpid());
  const std::string mnt = tmp + ".mnt";
  if (fstest::Run("rm -f '" + tmp + "'; truncate -s 64M '" + tmp +
                  "' && TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -l size=1368b '" + tmp +
                  "' && mkdir -p '" + mnt + "'")
          .exitCode != 0) {
    *why = "mkfs.xfs made no volume with the smallest log";
    return {};
  }
  bool first = false, wrapped = false;
  for (int round = 1; round <= 30 && !wrapped; ++round) {
    const std::string fill = "cd '" + mnt + "' && mkdir r" + std::to_string(round) + " && cd r" +
                             std::to_string(round) + " && touch $(seq -f 'file_%g' 1 4000) && " +
                             "rm -rf ../r" + std::to_string(round - 1);
    const fstest::RunResult r =
        fstest::Run("L=$(losetup -f --show '" + tmp + "') || exit 90; mount -t xfs $L '" + mnt +
                    "' || { losetup -d $L; exit 91; }; ( " + fill + " ); rc=$?; umount '" + mnt +
                    "'; losetup -d $L; exit $rc");
    if (r.exitCode != 0) {
      *why = r.exitCode == 90 || r.exitCode == 91
                 ? "the volume cannot be mounted here (loop device or mount refused)"
                 : "a round of new files failed: " + r.out;
      break;
    }
    const uint64_t head = LogHead(tmp);
    const uint64_t cycle = head >> 32, sector = head & 0xFFFFFFFF;
    if (sector < 5000) continue;
    if (cycle == 1 && !first) {
      fstest::Run("cp --sparse=always '" + tmp + "' '" + tmp + ".first'");
      first = true;
    } else if (cycle >= 3) {
      wrapped = true;
    }
  }
  if (first && wrapped) {
    xfstest::KeepFirst(tmp + ".first", out.firstPass);
    xfstest::KeepFirst(tmp, out.wrapped);
  } else if (why->empty()) {
    *why = "the rounds did not bring the log's head where the test needs it";
  }
  fstest::Run("rmdir '" + mnt + "'; rm -f '" + tmp + "' '" + tmp + ".first'");
  return first && wrapped ? out : LogRounds{};
}

// A log the kernel judges by what it reads when it mounts: it finds the head
// by the cycles of a few sectors, looks for a sector of the wrong cycle only
// in the 2 MiB (4,096 sectors) before it, and reads the last record. A
// sector further back is never read again: 16 zero bytes there, or a stale
// sector still stamped with the pass before, leave a log xfs_repair -n and
// the kernel call clean, and so does check (it refused them all as a log
// to recover). Inside that span the kernel looks for the cycle the head
// begins: in the first pass over the ring that is cycle 0, which zeros
// give a sector, so 16 zero bytes there change the head it finds (and the
// log must be recovered), while in a later pass zeros are not that cycle
// and pass; a stale sector there, and 16 zero bytes at the last record's
// header, are refused in every pass.
TEST_F(XfsDamageTable, LogSectorsBehindTheHead) {
  std::string why;
  const LogRounds volumes = LogRoundsVolumes(&why);
  if (volumes.wrapped.empty()) GTEST_SKIP() << "log volumes not made: " << why;
  struct LogRow {
    const char* what;
    const std::string& base;
    int64_t back;  // sectors behind the head of the damaged one
    bool stale;    // stamped with the cycle before; else 16 zero bytes
    bool taken;
  };
  const std::vector<LogRow> rows = {
      {"first pass: zeros far behind the head", volumes.firstPass, 4097 + 600, false, true},
      {"first pass: zeros just behind the span the kernel reads", volumes.firstPass, 4097, false,
       true},
      {"first pass: zeros at the start of that span", volumes.firstPass, 4096, false, false},
      {"first pass: zeros inside that span", volumes.firstPass, 300, false, false},
      {"wrapped: zeros far behind the head", volumes.wrapped, 4097 + 600, false, true},
      {"wrapped: a stale sector far behind the head", volumes.wrapped, 4097 + 600, true, true},
      {"wrapped: a stale sector just behind the span", volumes.wrapped, 4097, true, true},
      {"wrapped: zeros inside the span", volumes.wrapped, 300, false, true},
      {"wrapped: a stale sector at the start of the span", volumes.wrapped, 4096, true, false},
      {"wrapped: a stale sector inside the span", volumes.wrapped, 300, true, false},
      {"wrapped: zeros at the last record's header", volumes.wrapped, 0, false, false},
  };
  const std::string mnt = dir_.File("mnt");
  fstest::Run("mkdir -p '" + mnt + "'");
  bool firstRefused = true;
  for (const LogRow& row : rows) {
    SCOPED_TRACE(row.what);
    const uint64_t log = LogSector(row.base), head = LogHead(row.base);
    const uint64_t cycle = head >> 32, at0 = head & 0xFFFFFFFF;
    ASSERT_GE(at0, 5000u);
    uint64_t at = at0 - static_cast<uint64_t>(row.back);
    const std::string image = dir_.File("log.img");
    fstest::Run("cp --sparse=always '" + row.base + "' '" + image + "'");
    std::string bytes = "\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0";
    if (row.back == 0) {
      // The last record's header: the nearest sector before the head that
      // starts with the record magic.
      at = at0 - 1;
      while (FindBytes(image, (log + at) * 512, 4, "\xFE\xED\xBA\xBE") == ~uint64_t{0}) --at;
    } else {
      // A data sector (no record header), its first word the stamp; looked
      // for away from the edge of the span the kernel reads.
      while (FindBytes(image, (log + at) * 512, 4, "\xFE\xED\xBA\xBE") != ~uint64_t{0})
        at += row.back <= 4096 ? 1 : -1;
      if (row.stale) {
        char word[40];
        const uint64_t c = cycle - 1;
        std::snprintf(word, sizeof word, "\\%03llo\\%03llo\\%03llo\\%03llo",
                      static_cast<unsigned long long>(c >> 24 & 0xFF),
                      static_cast<unsigned long long>(c >> 16 & 0xFF),
                      static_cast<unsigned long long>(c >> 8 & 0xFF),
                      static_cast<unsigned long long>(c & 0xFF));
        bytes = word;
      }
    }
    ASSERT_EQ(fstest::Run(fstest::OnImage(Poke((log + at) * 512, bytes), image)).exitCode, 0);
    const fstest::RunResult repair = Repair(image);
    EXPECT_EQ(repair.exitCode == 0, row.taken) << "sector " << at << ", head " << at0 << "\n"
                                               << repair.out;
    if (geteuid() == 0) {
      const bool mounted =
          fstest::Run("mount -o ro,loop '" + image + "' '" + mnt + "'").exitCode == 0;
      if (mounted) fstest::Run("umount '" + mnt + "'");
      EXPECT_EQ(mounted, row.taken) << "the kernel's mount";
    }
    if (row.taken) {
      fstest::ExpectEveryCopyPasses(image);
    } else {
      fstest::ExpectRowRefused(firstRefused, image, "Journal contains unfinished transactions.");
      firstRefused = false;
    }
  }
}

// Version 5 metadata stamped with a log sequence number at or past the
// log's head: the kernel's verifiers refuse to read a block stamped past
// it, and xfs_repair reports the newest stamp met "ahead of log" once it
// reaches the head. One row per kind of block whose stamp the kernel
// verifies, on the kernel-written volume (head well into the log) and on
// the mkfs-made one (head two sectors in). The twins: a stamp a sector
// before the head, and an attribute value block stamped past it (no
// verifier reads that stamp; xfs_repair passes it).
TEST_F(XfsDamageTable, MetadataStampsPastTheLogHead) {
  std::string why;
  const std::string kernel = xfstest::KernelVolume(&why);
  if (kernel.empty()) GTEST_SKIP() << "kernel-written volume not made: " << why;
  const uint64_t head = LogHead(kernel), mkfsHead = LogHead(v5_);
  ASSERT_GT(head & 0xFFFFFFFF, 8u);
  const auto Stamp = [](const std::string& where, const std::string& field, uint64_t lsn) {
    char value[32];
    std::snprintf(value, sizeof value, "0x%llx", static_cast<unsigned long long>(lsn));
    return "xfs_db -x " + where + " -c 'write " + field + " " + value + "' IMG";
  };
  const uint64_t nextCycle = ((head >> 32) + 1) << 32;
  const char* const ahead = "is ahead of log";
  ExpectRowsRefused({
      {"mkfs-made: group 1's AGF stamped at the head", v5_, Stamp("-c 'agf 1'", "lsn", mkfsHead),
       ahead, kNode},
      {"an AGF a sector past the head", kernel, Stamp("-c 'agf 0'", "lsn", head + 1), ahead, kNode},
      {"an AGI in the next cycle", kernel, Stamp("-c 'agi 1'", "lsn", nextCycle), ahead, kNode},
      {"an AGFL at the head", kernel, Stamp("-c 'agfl 2'", "lsn", head), ahead, kNode},
      {"the inode tree's root", kernel, Stamp("-c 'agi 0' -c 'addr root'", "lsn", head + 7), ahead,
       kNode},
      {"a by-size free-space tree block", kernel,
       Stamp("-c 'agf 0' -c 'addr cntroot'", "lsn", head), ahead, kNode},
      {"a bmap B-tree block", kernel,
       Stamp("-c 'path /fragmented' -c 'addr u3.bmbt.ptrs[2]'", "lsn", nextCycle), ahead, kNode},
      {"a one-block directory", kernel,
       Stamp("-c 'path /blockdir' -c 'dblock 0'", "bhdr.hdr.lsn", head), ahead, kNode},
      {"a node-form directory's data block", kernel,
       Stamp("-c 'path /nodedir' -c 'dblock 0'", "dhdr.hdr.lsn", head + 1), ahead, kNode},
      {"its node", kernel, Stamp("-c 'path /nodedir' -c 'dblock 8388608'", "nhdr.info.lsn", head),
       ahead, kNode},
      {"its free index", kernel,
       Stamp("-c 'path /nodedir' -c 'dblock 16777216'", "fhdr.hdr.lsn", nextCycle), ahead, kNode},
      {"an attribute node", kernel,
       Stamp("-c 'path /manyattrs' -c 'ablock 0'", "hdr.info.lsn", head), ahead, kNode},
      {"an attribute leaf", kernel,
       Stamp("-c 'path /manyattrs' -c 'ablock 1'", "hdr.info.lsn", head + 1), ahead, kNode},
      {"a symbolic link's block", kernel, Stamp("-c 'path /longlink' -c 'dblock 0'", "lsn", head),
       ahead, kNode},
      // The words of a stamp compare as signed numbers: the last sector
      // before the sign bit is still past the head, and a stamp whose
      // cycle reads as negative hides no later one.
      {"an AGF at the last sector of the positive range", kernel,
       Stamp("-c 'agf 0'", "lsn", (head & ~uint64_t{0xFFFFFFFF}) | 0x7FFFFFFF), ahead, kNode},
      {"an AGI past the head beside an AGF of a negative cycle", kernel,
       Stamp("-c 'agf 0'", "lsn", head) + " -c 'fuzz -d lsn firstbit' && " +
           Stamp("-c 'agi 0'", "lsn", head + 1),
       ahead, kNode},
  });
  for (const auto& [what, damage] : std::vector<std::pair<const char*, std::string>>{
           {"an AGF a sector before the head", Stamp("-c 'agf 0'", "lsn", head - 1)},
           {"an attribute value block past the head",
            Stamp("-c 'path /attrs' -c 'ablock 1'", "hdr.lsn", nextCycle)},
           // Taken by xfs_repair and the kernel: a word with its top bit
           // set reads as negative, before every stamp of a live log.
           {"an AGF of a cycle with its top bit set",
            Stamp("-c 'agf 0'", "lsn", head) + " -c 'fuzz -d lsn firstbit'"},
           {"an AGI at a sector with its top bit set",
            Stamp("-c 'agi 1'", "lsn", (head & ~uint64_t{0xFFFFFFFF}) | 0x800016D2)},
       }) {
    SCOPED_TRACE(what);
    const std::string image = dir_.File("twin.img");
    fstest::Run("cp --sparse=always '" + kernel + "' '" + image + "'");
    ASSERT_EQ(fstest::Run(fstest::OnImage(damage, image)).exitCode, 0);
    EXPECT_EQ(Repair(image).exitCode, 0) << Repair(image).out;
    fstest::ExpectEveryCopyPasses(image);
  }
}

// A log the tools cleared (xfs_admin -U here; xfs_repair -L and the log
// formatting of xfs_db write the same form): one unmount record of the
// next cycle at the start, zeros to the end of the largest record, then
// records of the cycle before to the ring's end. The kernel mounts it
// without recovery, taking its head for the ring's start in the newer
// cycle; on version 4, version 5 and a kernel-written volume it is the
// healthy twin. A stamp at that head is refused, one at the older cycle's
// last sector is not.
TEST_F(XfsDamageTable, LogsTheToolsClear) {
  std::string why;
  const std::string links = xfstest::KernelLinksVolume(&why);
  std::vector<std::string> cleared;
  for (const std::string& base : {v4_, v5_, links}) {
    if (base.empty()) continue;
    SCOPED_TRACE("cleared by xfs_admin: " + base);
    const std::string image = dir_.File("cleared-" + std::to_string(cleared.size()) + ".img");
    fstest::Run("cp --sparse=always '" + base + "' '" + image + "'");
    ASSERT_EQ(fstest::Run("xfs_admin -U generate '" + image + "'").exitCode, 0);
    ASSERT_EQ(LogHead(image) & 0xFFFFFFFF, 2u) << "not the cleared form";
    EXPECT_EQ(Repair(image).exitCode, 0);
    fstest::ExpectEveryCopyPasses(image);
    cleared.push_back(image);
  }
  const std::string& v5 = cleared.at(1);
  const uint64_t cycle = LogHead(v5) >> 32;
  const auto Stamp = [](uint64_t lsn) {
    return "xfs_db -x -c 'agf 1' -c 'write lsn " + std::to_string(lsn) + "' IMG";
  };
  ExpectRowsRefused({{"an AGF stamped at the cleared log's head", v5, Stamp(cycle << 32),
                      "is ahead of log", kNode}});
  const std::string image = dir_.File("older.img");
  fstest::Run("cp --sparse=always '" + v5 + "' '" + image + "'");
  ASSERT_EQ(fstest::Run(fstest::OnImage(Stamp((cycle - 1) << 32 | 0xFFFF), image)).exitCode, 0);
  EXPECT_EQ(Repair(image).exitCode, 0);
  fstest::ExpectEveryCopyPasses(image);
  if (links.empty()) GTEST_SKIP() << "kernel-written volume not made: " << why;
}

// A volume whose log lies on another device: the image holds the data
// section only, so what the log still holds for the next mount to replay
// is out of the check's sight. The kernel fills one and is shut down
// before the log is written back; xfs_repair given the log reports it, and
// the image alone must neither check clean nor be copied with success (a
// copy of it would carry a state the log rewrites), its bytes unchanged.
TEST_F(XfsDamageTable, ExternalLogNotCleanlyUnmounted) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string image = dir_.File("data.img"), log = dir_.File("log.img");
  const std::string mnt = dir_.File("mnt");
  const fstest::RunResult made = fstest::Run(
      "truncate -s 300M '" + image + "' && truncate -s 64M '" + log + "' && mkfs.xfs -q -f -l " +
      "logdev='" + log + "',size=64m '" + image + "' || exit 92; mkdir -p '" + mnt +
      "' && L=$(losetup -f --show '" + log + "') || exit 90; mount -o loop,logdev=$L '" + image +
      "' '" + mnt + "' || { losetup -d $L; exit 91; }; mkdir '" + mnt + "/d' && echo x > '" + mnt +
      "/d/f' && sync && xfs_io -x -c 'shutdown -f' '" + mnt + "'; rc=$?; umount '" + mnt +
      "'; losetup -d $L; exit $rc");
  if (made.exitCode == 90 || made.exitCode == 91)
    GTEST_SKIP() << "the volume cannot be mounted here (loop device or mount refused)";
  ASSERT_EQ(made.exitCode, 0) << made.out;
  EXPECT_NE(fstest::Run("xfs_repair -n -f -l '" + log + "' '" + image + "' 2>&1").exitCode, 0);
  const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
  fstest::RunResult check = fstest::FsProc("check '" + image + "'");
  EXPECT_NE(check.keys["verdict"], "clean") << check.out;
  const std::string copy = dir_.File("copy.img");
  fstest::RunResult toNew = fstest::FsProc("copy '" + image + "' '" + copy + "'");
  EXPECT_NE(toNew.keys["result"], "0x0") << toNew.out;
  fstest::RunResult onItself = fstest::FsProc("copy '" + image + "' '" + image + "'");
  EXPECT_NE(onItself.keys["result"], "0x0") << onItself.out;
  EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
}

// The base volumes are the healthy twins: a symbolic link whose size is its
// target's, symbolic links of every length from 1 to 1023 bytes that the
// kernel wrote (4 KiB and 1 KiB blocks), directories of every form with
// their link counts (a node-form one of 6000 names), files with several
// names, mkfs.xfs's default features (large timestamps among them), sparse
// inode chunks the kernel made, user, group and project quotas (version
// 5) and user and group quotas (version 4) the test guest's kernel kept;
// each
// is clean for xfs_repair, checks clean, is copied both ways and takes a
// new label, and stays clean.
// Fields the kernel and xfs_repair take as they are, found field by
// field: a log stripe unit of 0 says one block, as 1 does, and any whole
// number of blocks up to 256 KiB is taken, in any superblock (the copies
// need not agree); the known log-incompatible feature in the primary
// alone; a directory's tree root's left link is read by neither; a fork's
// block number is split into a 32-bit group number and a block in the
// group, bits above them dropped. Each volume is taken, and its copies
// pass.
TEST_F(XfsDamageTable, FieldsTheToolsTake) {
  const struct {
    const char* what;
    const std::string& base;
    std::string change;
  } rows[] = {
      {"the primary's log stripe unit 0", v5_, "-c 'sb 0' -c 'write -d logsunit 0'"},
      {"a secondary's log stripe unit 0", v5_, "-c 'sb 1' -c 'write -d logsunit 0'"},
      {"the primary's log stripe unit of a block", v5_, "-c 'sb 0' -c 'write -d logsunit 4096'"},
      {"a secondary's log stripe unit of 8 blocks", v5_, "-c 'sb 1' -c 'write -d logsunit 32768'"},
      // The kernel sets the log-incompatible feature it knows (logged
      // attribute changes) in the primary alone.
      {"the primary's log-incompatible feature 1", v5_,
       "-c 'sb 0' -c 'write -d features_log_incompat 1'"},
      {"v5: a directory's tree root linked back", v5_,
       "-c 'path /big' -c 'dblock 8388608' -c 'write -d nhdr.info.hdr.back 3'"},
      {"v4: a directory's tree root linked back", v4_,
       "-c 'path /big' -c 'dblock 8388608' -c 'write nhdr.info.back 3'"},
      // Found by the sweep (xfs5 inode/leaf u3.bmx[].startblock firstbit):
      // the block number's bits above its 32-bit group number.
      {"v5: a directory extent's start with its top bit set", v5_,
       "-c 'path /blockdir' -c 'fuzz -d u3.bmx[0].startblock firstbit'"},
      {"v4: a file extent's start with its top bit set", v4_,
       "-c 'path /file' -c 'fuzz u.bmx[0].startblock firstbit'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir_.File("taken.img");
    fstest::Run("cp --sparse=always '" + row.base + "' '" + image + "'");
    ASSERT_EQ(fstest::Run("xfs_db -x " + row.change + " '" + image + "' >/dev/null").exitCode, 0);
    EXPECT_EQ(Repair(image).exitCode, 0) << Repair(image).out;
    fstest::ExpectEveryCopyPasses(image);
  }
}

// A log-incompatible feature the kernel does not know: xfs_repair -n exits
// 0 ("would sync log incompat feature"), and the kernel mounts a clean log,
// but its check of the superblock it writes back refuses the feature and
// shuts the volume down, leaving its log dirty. Such a volume is not one
// this reader handles: check calls it unsupported, and nothing writes it
// or copies it.
TEST_F(XfsDamageTable, UnknownLogIncompatibleFeatureIsUnsupported) {
  const struct {
    const char* value;
    const char* named;  // the bits refused, as the refusal names them
  } cases[] = {
      {"0x80000000", "log_incompat 0x80000000"},
      {"0x2", "log_incompat 0x2"},
      {"0xffffffff", nullptr},
  };
  for (const auto& [value, named] : cases) {
    SCOPED_TRACE(value);
    const std::string image = dir_.File("log-incompat.img");
    fstest::Run("cp --sparse=always '" + v5_ + "' '" + image + "'");
    ASSERT_EQ(fstest::Run("xfs_db -x -c 'sb 0' -c 'write -d features_log_incompat " +
                          std::string(value) + "' '" + image + "' >/dev/null")
                  .exitCode,
              0);
    EXPECT_EQ(Repair(image).exitCode, 0) << Repair(image).out;
    EXPECT_EQ(fstest::FsProc("check " + image).keys["verdict"], "unsupported");
    fstest::Run("rm -f '" + image + ".new'");
    fstest::RunResult copy = fstest::FsProc("copy " + image + " " + image + ".new");
    EXPECT_NE(copy.exitCode, 0) << copy.out;
    std::string all;  // every bit but the one of logged attribute changes
    for (int bit = 1; bit < 32; ++bit) {
      char one[32];
      std::snprintf(one, sizeof one, "log_incompat 0x%X", 1u << bit);
      all += (all.empty() ? "" : ", ") + std::string(one);
    }
    const std::string message =
        "Unsupported file system version: the volume uses XFS features that are not handled (" +
        (named != nullptr ? std::string(named) : all) + ").";
    EXPECT_EQ(copy.keys["message"], message);
    fstest::ExpectEveryWriteToItRefuses(image, message);
  }
}

TEST_F(XfsDamageTable, HealthyTwinsAreAccepted) {
  std::string why;
  const std::string links = xfstest::KernelLinksVolume(&why);
  const std::string small = links.empty() ? links : xfstest::KernelLinksVolume(&why, 1024);
  const std::string sparse = links.empty() ? links : xfstest::KernelSparseVolume(&why);
  std::string guestWhy;
  const std::string v5q = xfstest::GuestQuotaVolume(5, &guestWhy);
  const std::string v4q = v5q.empty() ? v5q : xfstest::GuestQuotaVolume(4, &guestWhy);
  for (const std::string& healthy :
       {v4_, v4ftype_, v5_, v5default_, links, small, sparse, v5q, v4q}) {
    if (healthy.empty()) continue;
    SCOPED_TRACE("healthy " + healthy);
    const std::string image = dir_.File("healthy.img");
    fstest::Run("cp --sparse=always '" + healthy + "' '" + image + "'");
    EXPECT_EQ(Repair(image).exitCode, 0);
    fstest::ExpectEveryCopyPasses(image);
    EXPECT_EQ(Repair(image + ".new").exitCode, 0);
    const fstest::RunResult label = fstest::FsProc("label " + image + " RELABELLED");
    EXPECT_EQ(label.exitCode, 0) << label.out;
    EXPECT_EQ(Repair(image).exitCode, 0);
  }
  if (links.empty()) GTEST_SKIP() << "kernel-written volume not made: " << why;
  if (v4q.empty()) GTEST_SKIP() << "the guest's quota volumes not made: " << guestWhy;
}

// On a volume whose names compare without case, leaves order the names by
// the hash of their lower-case form: mixed-case names in a single leaf and
// in the node form are no damage.
TEST_F(XfsDamageTable, CaseFoldedNamesHashInLowerCase) {
  const std::string proto = dir_.File("proto"), content = dir_.File("content");
  {
    std::ofstream p(proto);
    p << "/dev/null\n0 0\nd--755 0 0\n";
    for (int entries : {200, 600}) {
      p << "Dir" << entries << " d--755 0 0\n";
      for (int i = 0; i < entries; ++i)
        p << "Mixed_Case_" << i << " ---644 0 0 " << content << "\n";
      p << "$\n";
    }
    p << "$\n";
  }
  for (const char* features : {"-m crc=0", "-m crc=1,bigtime=0"}) {
    SCOPED_TRACE(features);
    const std::string image = dir_.File("ci.img");
    ASSERT_EQ(fstest::Run(": > '" + content + "'; rm -f '" + image + "'; truncate -s 300M '" +
                          image + "' && mkfs.xfs -q -f " + features + " -n version=ci -p '" +
                          proto + "' '" + image + "'")
                  .exitCode,
              0);
    EXPECT_EQ(Repair(image).exitCode, 0);
    const fstest::RunResult r = fstest::FsProc("check " + image);
    EXPECT_EQ(r.keys.count("verdict") ? r.keys.at("verdict") : "", "clean") << r.out;
  }
}

}  // namespace
