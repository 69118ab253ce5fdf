// Reading: the HFS+ volume that xorriso embeds in a hybrid ISO reads with
// sleuthkit's counts and its allocation file as the used-block bitmap, and
// damaged headers, forks and B-trees end with a clear error.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "../framework/damaged_volume.h"
#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/hfsplus/hfsplus_btree.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "fs/hfsplus/hfsplus_processor.h"
#include "hfsplus_test_support.h"

namespace resizer {
namespace {

using namespace hfsplus;

std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void PatchBytes(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}
void PatchBe32(const std::string& path, uint64_t offset, uint32_t v) {
  uint8_t b[4];
  Common::StoreBe32(b, v);
  PatchBytes(path, offset, b, 4);
}
void PatchBe16(const std::string& path, uint64_t offset, uint16_t v) {
  uint8_t b[2];
  Common::StoreBe16(b, v);
  PatchBytes(path, offset, b, 2);
}

// The byte offset of the Apple_HFS partition of a hybrid ISO (0: none).
uint64_t HfsPartitionOffset(const std::string& iso) {
  const std::string bytes = FileText(iso);
  if (bytes.size() < 4096) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t blockSize = Common::LoadBe16(p + 2);
  for (uint32_t i = 1; i < 64 && (i + 1) * blockSize <= bytes.size(); ++i) {
    const uint8_t* e = p + i * blockSize;
    if (e[0] != 'P' || e[1] != 'M') break;
    if (std::string(reinterpret_cast<const char*>(e + 48)) == "Apple_HFS")
      return uint64_t{Common::LoadBe32(e + 8)} * blockSize;
  }
  return 0;
}

// Makes a hybrid ISO of `tree` with xorriso; the byte offset of its HFS+
// volume (0: not made).
uint64_t HybridIso(const std::string& tree, const std::string& iso) {
  if (fstest::Run("xorriso -as mkisofs -hfsplus -o '" + iso + "' '" + tree + "'").exitCode != 0)
    return 0;
  return HfsPartitionOffset(iso);
}

TEST(HFSPlusReading, XorrisoVolumeMatchesSleuthkit) {
  if (!fstest::HaveTool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree");
  fstest::Run("mkdir -p '" + tree + "/docs/old' '" + tree + "/empty' && echo hello > '" + tree +
              "/a.txt' && head -c 300000 /dev/urandom > '" + tree + "/docs/big.bin' && echo x > '" +
              tree + "/docs/old/c' && echo y > '" + tree + "/docs/d'");
  const std::string iso = dir.File("t.iso");
  const uint64_t offset = HybridIso(tree, iso);
  ASSERT_NE(offset, 0u);
  const std::string at = std::to_string(offset / 512);

  fstest::RunResult detect =
      fstest::FsProc("detect '" + iso + "' --offset " + std::to_string(offset));
  EXPECT_EQ(detect.keys["type"], "hfsplus");
  const std::string stat = fstest::Run("fsstat -o " + at + " '" + iso + "'").out;
  hfstest::VolumeRead ours = hfstest::ReadVolume(iso, offset);
  ASSERT_FALSE(ours.error) << fstest::Text(ours.error);
  EXPECT_EQ(std::to_string(ours.info.fileCount), hfstest::Field(stat, "Number of files"));
  EXPECT_EQ(std::to_string(ours.info.directoryCount), hfstest::Field(stat, "Number of folders"));
  EXPECT_EQ(ours.label, hfstest::Field(stat, "Volume Name"));
  EXPECT_EQ(std::to_string(uint64_t{ours.info.sectorsPerBlock} * 512),
            hfstest::Field(stat, "Allocation Block Size"));

  const std::string bits = dir.File("ours.bits");
  ASSERT_EQ(fstest::FsProc("bitmap '" + iso + "' --offset " + std::to_string(offset) + " --out '" +
                           bits + "'")
                .exitCode,
            0);
  fstest::Run("icat -o " + at + " '" + iso + "' 6 > '" + dir.File("alloc") + "'");
  const std::string mine = FileText(bits), theirs = FileText(dir.File("alloc"));
  ASSERT_EQ(mine.size(), (ours.info.blockCount + 7) / 8);
  ASSERT_GE(theirs.size(), mine.size());
  for (uint64_t b = 0; b < ours.info.blockCount; ++b) {
    const bool used = (static_cast<uint8_t>(mine[b / 8]) >> (b % 8)) & 1;
    const bool allocated = (static_cast<uint8_t>(theirs[b / 8]) >> (7 - b % 8)) & 1;
    EXPECT_EQ(used, allocated) << "block " << b;
  }
}

// The allocation file is what a copy trusts: a file's blocks left unmarked
// would be left behind. With the whole allocation block zeroed, or only the
// bits of one file's data (its blocks as sleuthkit's istat reports them),
// the whole check, the bitmap and a copy refuse the volume, the copy before
// writing anything.
TEST(HFSPlusReading, AllocationFileIsSetAgainstEveryExtent) {
  if (!fstest::HaveTool("xorriso") || !fstest::HaveTool("istat"))
    GTEST_SKIP() << "xorriso or sleuthkit is not installed";
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree");
  fstest::Run("mkdir -p '" + tree + "/docs' && for i in $(seq 1 30); do head -c $((i * 9000)) " +
              "/dev/urandom > '" + tree + "'/docs/f$i; done && head -c 3000000 /dev/urandom > '" +
              tree + "/big.bin'");
  const std::string iso = dir.File("t.iso");
  const uint64_t offset = HybridIso(tree, iso);
  ASSERT_NE(offset, 0u);
  const std::string at = " --offset " + std::to_string(offset);
  ASSERT_EQ(fstest::FsProc("check '" + iso + "' --full" + at).keys["verdict"], "clean");
  const std::string dst = dir.File("dst.img");
  ASSERT_EQ(fstest::FsProc("copy '" + iso + "' '" + dst + "'" + at).keys["result"], "0x0");

  const std::string header = FileText(iso).substr(offset + kHeaderOffset, kHeaderBytes);
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const uint64_t blockSize = Common::LoadBe32(h + kHdrBlockSize);
  const uint64_t allocation =
      offset + Common::LoadBe32(h + kHdrAllocationFork + kForkExtents) * blockSize;
  // big.bin's data blocks as "first-last" under istat's "Data Fork Blocks:".
  const std::string sectors = std::to_string(offset / 512);
  std::string inode = fstest::Run("fls -o " + sectors + " '" + iso +
                                  "' | sed -n 's/.* \\([0-9]*\\):.big.bin$/\\1/p'")
                          .out;
  inode = inode.substr(0, inode.find('\n'));
  const std::string blocks = fstest::Run("istat -o " + sectors + " '" + iso + "' " + inode +
                                         " | sed -n '/Data Fork Blocks:/{n;p}'")
                                 .out;
  const uint64_t first = std::strtoull(blocks.c_str(), nullptr, 10);
  const uint64_t last = std::strtoull(blocks.c_str() + blocks.find('-') + 1, nullptr, 10);
  ASSERT_GT(last, first + 16);

  struct Case {
    const char* what;
    uint64_t from, bytes;  // zeroed bytes of the allocation file
  };
  const Case cases[] = {
      {"the allocation file's first block", 0, blockSize},
      {"the bits of one file's data", first / 8 + 1, last / 8 - first / 8 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = dir.File("damaged.iso");
    fstest::Run("cp '" + iso + "' '" + damaged + "'");
    const std::string zeros(c.bytes, '\0');
    PatchBytes(damaged, allocation + c.from, zeros.data(), zeros.size());
    fstest::RunResult full = fstest::FsProc("check '" + damaged + "' --full" + at);
    EXPECT_EQ(full.keys["verdict"], "errors");
    EXPECT_EQ(full.keys["message"], "Block bitmap is corrupted.");
    EXPECT_EQ(fstest::FsProc("bitmap '" + damaged + "'" + at).keys["message"],
              "Block bitmap is corrupted.");
    const std::string before = fstest::Sha256(dst, 0, 1 << 30);
    fstest::RunResult copy = fstest::FsProc("copy '" + damaged + "' '" + dst + "'" + at);
    EXPECT_EQ(copy.keys["message"], "Block bitmap is corrupted.");
    EXPECT_EQ(fstest::Sha256(dst, 0, 1 << 30), before);
  }
}

// Large extended attributes keep their values in forks of their own, named
// by fork-data and extents records of the attributes file. The fixture
// (written from the format's description) holds one of each, their blocks
// marked used: it checks clean and its copy carries the value blocks. With
// one block of either left unmarked, the whole check, the bitmap and a copy
// refuse it, the copy before writing. (Neither the kernel nor sleuthkit
// reads such attributes, and Debian has no HFS+ checker, so the fixture's
// own description of what is used is the judge.)
TEST(HFSPlusReading, AttributeForksAreSetAgainstTheAllocationFile) {
  fstest::ScratchDir dir;
  constexpr uint64_t kBytes = 16 << 20;
  const struct {
    const char* attributes;
    const char* message;  // null: healthy
  } kCases[] = {
      {"held", nullptr},
      {"lost-fork", "Block bitmap is corrupted."},
      {"lost-extents", "Block bitmap is corrupted."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attributes);
    const std::string image = dir.File("attributes.img");
    if (!hfstest::MakeAttributesFixture(image, c.attributes)) {
      ADD_FAILURE() << "no volume made";
      continue;
    }
    if (c.message != nullptr) {
      fstest::ExpectCheckAndCopyRefuse(image, dir, kBytes, c.message);
      fstest::ExpectEveryWriteToItRefuses(image, c.message);
      EXPECT_EQ(fstest::FsProc("bitmap " + image).keys["message"], c.message);
      continue;
    }
    EXPECT_EQ(fstest::FsProc("check " + image).keys["verdict"], "clean");
    const std::string copy = dir.File("copy.img");
    EXPECT_EQ(fstest::FsProc("copy " + image + " " + copy).keys["result"], "0x0");
    // The value blocks 3200 to 3221 came along.
    EXPECT_EQ(fstest::Sha256(copy, 3200 * 4096, 22 * 4096),
              fstest::Sha256(image, 3200 * 4096, 22 * 4096));
    EXPECT_EQ(fstest::FsProc("check " + copy).keys["verdict"], "clean");
  }
}

// A copy into a partition larger than the volume keeps the volume's own
// alternate header in its last 1024 bytes and puts one more copy of the
// header 1024 bytes before the partition's end, where Linux looks for it
// (it refuses the mount with "invalid secondary volume header" otherwise).
TEST(HFSPlusReading, CopyIntoLargerPartitionHasHeaderAtPartitionEnd) {
  if (!fstest::HaveTool("xorriso") || !fstest::HaveTool("fsstat"))
    GTEST_SKIP() << "xorriso or sleuthkit is not installed";
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree");
  fstest::Run("mkdir -p '" + tree + "/docs' && echo hello > '" + tree +
              "/a.txt' && head -c 400000 /dev/urandom > '" + tree + "/docs/big.bin'");
  const std::string iso = dir.File("t.iso");
  const uint64_t offset = HybridIso(tree, iso);
  ASSERT_NE(offset, 0u);
  const std::string at = " --offset " + std::to_string(offset);
  const std::string theirs =
      fstest::Run("fsstat -o " + std::to_string(offset / 512) + " '" + iso + "'").out;
  const std::string primary = FileText(iso).substr(offset + kHeaderOffset, kHeaderBytes);
  ASSERT_NE(hfstest::Field(theirs, "Number of files"), "") << theirs;
  const auto* h = reinterpret_cast<const uint8_t*>(primary.data());
  const uint64_t fsBytes =
      uint64_t{Common::LoadBe32(h + kHdrBlockSize)} * Common::LoadBe32(h + kHdrTotalBlocks);

  for (const uint64_t extra : {uint64_t{0}, uint64_t{512}, uint64_t{1} << 20}) {
    SCOPED_TRACE("partition larger by " + std::to_string(extra));
    const std::string dst = dir.File("dst" + std::to_string(extra) + ".img");
    fstest::RunResult copy = fstest::FsProc("copy '" + iso + "' '" + dst + "'" + at + " --size " +
                                            std::to_string(fsBytes + extra));
    ASSERT_EQ(copy.keys["result"], "0x0") << copy.out;
    EXPECT_EQ(copy.keys["fs_size"], std::to_string(fsBytes));
    const std::string bytes = FileText(dst);
    ASSERT_EQ(bytes.size(), fsBytes + extra);
    EXPECT_EQ(bytes.substr(kHeaderOffset, kHeaderBytes), primary);
    EXPECT_EQ(bytes.substr(fsBytes - 1024, kHeaderBytes),
              FileText(iso).substr(offset + fsBytes - 1024, kHeaderBytes))
        << "the volume's own alternate header";
    EXPECT_EQ(bytes.substr(bytes.size() - 1024, kHeaderBytes), primary)
        << "the header where the partition ends";
    const std::string ours = fstest::Run("fsstat '" + dst + "'").out;
    for (const char* field : {"Volume Name", "Number of files", "Number of folders"})
      EXPECT_EQ(hfstest::Field(ours, field), hfstest::Field(theirs, field)) << field;
    EXPECT_EQ(fstest::FsProc("check '" + dst + "' --full").keys["verdict"], "clean");
  }
}

// One 512 KiB volume (4096-byte blocks, catalog at block 2+) per case,
// patched, then read.
struct Damage {
  const char* what;
  void (*patch)(const std::string& image, uint32_t catalogByte);
  int32_t sectorSize;
  const char* message;  // the error's text
};

const Damage kDamage[] = {
    {"block size 512 on 4096-byte sectors",
     [](const std::string& i, uint32_t) {
       PatchBe32(i, 1024 + kHdrBlockSize, 512);
       PatchBe32(i, 1024 + kHdrTotalBlocks, 1024);
     },
     4096, "Invalid format."},
    {"HX signature with version 4",
     [](const std::string& i, uint32_t) { PatchBe16(i, 1024, kSignatureHfsx); }, 512,
     "Invalid format."},
    {"more blocks than the volume",
     [](const std::string& i, uint32_t) { PatchBe32(i, 1024 + kHdrTotalBlocks, 129); }, 512,
     "Invalid format."},
    {"catalog extent in the reserved area",
     [](const std::string& i, uint32_t) { PatchBe32(i, 1024 + kHdrCatalogFork + 16, 0); }, 512,
     "Invalid format."},
    {"catalog extent past the end",
     [](const std::string& i, uint32_t) { PatchBe32(i, 1024 + kHdrCatalogFork + 16, 125); }, 512,
     "Invalid format."},
    {"journal info block past the end",
     [](const std::string& i, uint32_t) {
       PatchBe32(i, 1024 + kHdrAttributes, kAttrJournaled);
       PatchBe32(i, 1024 + kHdrJournalInfoBlock, 128);
     },
     512, "Invalid format."},
    {"node size 300",
     [](const std::string& i, uint32_t c) { PatchBe16(i, c + 14 + kBtNodeSize, 300); }, 512,
     "0x7001D Node is corrupted. [hfsplus::BTree: node descriptor is corrupted]"},
    {"free nodes unlike the map",
     [](const std::string& i, uint32_t c) { PatchBe32(i, c + 14 + kBtFreeNodes, 1); }, 512,
     "0x7001D Node is corrupted. [hfsplus::BTree: node map is corrupted]"},
    {"map chain that comes back to a node",
     [](const std::string& i, uint32_t c) {
       PatchBe32(i, c + kNodeForward, 1);         // header -> root leaf
       PatchBe32(i, c + 4096 + kNodeForward, 1);  // root leaf -> itself
     },
     512, "0x7001D Node is corrupted. [hfsplus::BTree: node descriptor is corrupted]"},
    {"root beyond the tree",
     [](const std::string& i, uint32_t c) { PatchBe32(i, c + 14 + kBtRoot, 7); }, 512,
     "0x7001D Node is corrupted. [hfsplus::BTree: invalid node number]"},
    {"record offset outside the node",
     [](const std::string& i, uint32_t c) { PatchBe16(i, c + 2 * 4096 - 2, 4090); }, 512,
     "0x7001D Node is corrupted. [hfsplus::BTree: invalid record offset]"},
};

TEST(HFSPlusReading, DamagedVolumes) {
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  ASSERT_EQ(fstest::FsProc("format '" + pristine + "' --type hfsplus --size 524288").exitCode, 0);
  const std::string header = FileText(pristine).substr(1024, 512);
  const uint32_t catalogByte =
      Common::LoadBe32(reinterpret_cast<const uint8_t*>(header.data()) + kHdrCatalogFork + 16) *
      4096;
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.what);
    const std::string image = dir.File("d.img");
    fstest::Run("cp '" + pristine + "' '" + image + "'");
    d.patch(image, catalogByte);
    Common::Error error;
    auto disk = Fdisk::FileDisk::Open(image, d.sectorSize, false, &error);
    if (!disk) {
      ADD_FAILURE() << fstest::Text(error);
      continue;
    }
    HFSPlusProcessor p;
    p.SetPlacement(disk.get(), 0, 0, disk->GetSize(), nullptr, 0);
    Common::Error e = fstest::Catch([&] {
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
    });
    const bool damage = std::string(d.message).rfind("0x", 0) == 0;
    EXPECT_EQ(damage ? hfstest::Reported(e) : fstest::Text(e), d.message);
  }
}

// The fixture's extents overflow tree has 4096 nodes of 512 bytes: its map
// continues from the header node (nodes 0-2047) into map node 2, which marks
// nodes 3000 and 4000 (zeros, in no tree).
TEST(HFSPlusReading, NodeMapAcrossMapNodes) {
  constexpr uint64_t kTree = 3100 * 4096, kMapNode = kTree + 2 * 512;
  struct Case {
    const char* what;
    uint64_t offset;
    uint8_t value;
    const char* message;  // null: reads
  } cases[] = {
      {"as built", 0, 0, nullptr},
      {"a map node bit lost", kMapNode + 14 + (3000 - 2048) / 8, 0,
       "0x7001D Node is corrupted. [hfsplus::BTree: node map is corrupted]"},
      {"the chain cut at the header", kTree + 3, 0,
       "0x7001D Node is corrupted. [hfsplus::BTree: node descriptor is corrupted]"},
      {"the map node of another kind", kMapNode + kNodeKind, 0xFF,
       "0x7001D Node is corrupted. [hfsplus::BTree: node descriptor is corrupted]"},
  };
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("m.img");
  ASSERT_EQ(hfstest::MakeFixture(pristine, "map-nodes").exitCode, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("d.img");
    fstest::Run("cp '" + pristine + "' '" + image + "'");
    if (c.offset != 0) PatchBytes(image, c.offset, &c.value, 1);
    Common::Error error;
    auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
    HFSPlusProcessor p;
    p.SetPlacement(disk.get(), 0, 0, disk->GetSize(), nullptr, 0);
    Common::Error e = fstest::Catch([&] {
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
    });
    if (c.message != nullptr) {
      EXPECT_EQ(hfstest::Reported(e), c.message);
      continue;
    }
    if (e) {
      ADD_FAILURE() << fstest::Text(e);
      continue;
    }
    // Nodes 3000 and 4000, marked in the map node, are reached by no tree:
    // the check reads them there and counts them leaked, as fsck.hfsplus
    // derives the map.
    EXPECT_EQ(p.extentsTree.nodeMap.Count(), 4096u);
    for (uint32_t n : {0u, 1u, 2u}) EXPECT_TRUE(p.extentsTree.nodeMap.Get(n)) << n;
    EXPECT_EQ(CountSetBits(p.extentsTree.nodeMap.Bytes(), 0, 4096), 3u);
    EXPECT_EQ(p.extentsTree.leakedNodes, 2u);
    EXPECT_NE(p.warnings & kHfsWarnLeakedNodes, 0u);
    EXPECT_EQ(std::u16string(p.label), u"Plain");
  }
}

TEST(HFSPlusReading, ForkChecks) {
  const VolumeBounds bounds{1, 100};
  struct Case {
    uint32_t fileId;
    uint32_t total;
    std::vector<Extent> extents;
    bool valid;
  } cases[] = {
      {kCatalogFileId, 5, {{10, 5}}, true},
      {kCatalogFileId, 6, {{10, 5}}, false},  // the extents fall short
      {kCatalogFileId, 5, {{0, 5}}, false},   // in the reserved area
      {kCatalogFileId, 5, {{96, 5}}, false},  // past the end
      {kCatalogFileId,
       99,
       {{1, 1}, {3, 1}, {5, 1}, {7, 1}, {9, 1}, {11, 1}, {13, 1}, {15, 1}},
       true},  // all eight used: the rest may be in the overflow file
      {kExtentsFileId,
       99,
       {{1, 1}, {3, 1}, {5, 1}, {7, 1}, {9, 1}, {11, 1}, {13, 1}, {15, 1}},
       false},
      {kExtentsFileId,
       8,
       {{1, 1}, {3, 1}, {5, 1}, {7, 1}, {9, 1}, {11, 1}, {13, 1}, {15, 1}},
       true},
      {kAttributesFileId, 0, {}, true},
  };
  for (const Case& c : cases) {
    uint8_t fork[kForkBytes] = {};
    Common::StoreBe32(fork + kForkTotalBlocks, c.total);
    for (size_t i = 0; i < c.extents.size(); ++i) {
      Common::StoreBe32(fork + kForkExtents + 8 * i, c.extents[i].start);
      Common::StoreBe32(fork + kForkExtents + 8 * i + 4, c.extents[i].count);
    }
    EXPECT_EQ(CheckFork(fork, c.fileId, bounds), c.valid) << c.fileId << " " << c.total;
  }
}

}  // namespace
}  // namespace resizer
