// The exFAT processor against exfatprogs: volumes made by mkfs.exfat are
// detected and read (cluster counts and used clusters as dump.exfat reports
// them), our formats and copies pass fsck.exfat -n, and damaged boot
// sectors and directories are refused clearly.
#include <gtest/gtest.h>

#include <cstring>

#include "common/byte_order.h"
#include "exfat_support.h"
#include "fs/exfat/exfat_boot_sector.h"
#include "fs/exfat/exfat_processor.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/request.h"

namespace resizer {
namespace {

using exfattest::DumpValue;
using exfattest::FsckClean;
using exfattest::MakeImage;
using exfattest::ReadBytes;
using exfattest::WriteBytes;

class ExFatTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fstest::HaveTool("mkfs.exfat") || !fstest::HaveTool("dump.exfat"))
      GTEST_FAIL() << "exfatprogs is not installed (scripts/test installs it)";
  }
  fstest::ScratchDir dir;
};

TEST_F(ExFatTools, MkfsImagesAreDetectedAndTheirBitmapMatchesDumpExfat) {
  struct Case {
    const char* name;
    uint64_t bytes;
    const char* options;
  } cases[] = {{"default.img", 64 << 20, ""},
               {"big_clusters.img", 96 << 20, "-c 32K -L DATA"},
               {"small_clusters.img", 8 << 20, "-c 512"},
               {"huge_clusters.img", 200 << 20, "-c 1M"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = MakeImage(dir, c.name, c.bytes, c.options);
    ASSERT_FALSE(img.empty());
    // Mark some clusters allocated, as files would, so that the bitmap is
    // more than the volume's own structures.
    const uint64_t heap = DumpValue(img, "Cluster Heap Offset (sector offset):");
    const uint64_t bitmapCluster = DumpValue(img, "Bitmap start cluster:");
    const uint64_t clusterBytes = DumpValue(img, "Cluster size:");
    const uint64_t bitmapAt = heap * 512 + (bitmapCluster - 2) * clusterBytes;
    std::vector<uint8_t> bits = ReadBytes(img, bitmapAt, 64);
    bits[5] |= 0xF0;
    bits[40] = 0xFF;
    WriteBytes(img, bitmapAt, bits);

    fstest::RunResult d = fstest::FsProc("detect " + img);
    EXPECT_EQ(d.keys["type"], "exfat");
    EXPECT_EQ(d.keys["result"], "0x0");
    EXPECT_EQ(d.keys["block_size"], std::to_string(clusterBytes));
    const uint64_t total = DumpValue(img, "Total Clusters:");
    EXPECT_EQ(d.keys["blocks"], std::to_string(total));

    const std::string out = img + ".bits";
    fstest::RunResult b = fstest::FsProc("bitmap " + img + " --out " + out);
    EXPECT_EQ(b.keys["result"], "0x0");
    EXPECT_EQ(b.keys["used_blocks"], std::to_string(total - DumpValue(img, "Free Clusters:")));
    const std::vector<uint8_t> ours = ReadBytes(out, 0, 64);
    const std::vector<uint8_t> theirs = ReadBytes(img, bitmapAt, ours.size());
    EXPECT_EQ(ours, theirs);
  }
}

TEST_F(ExFatTools, LabelAndMetadataOfAMkfsImage) {
  const std::string img = MakeImage(dir, "label.img", 64 << 20, "-L Backups");
  ASSERT_FALSE(img.empty());
  Common::Error error;
  auto file = Fdisk::FileDisk::Open(img, 512, false, &error);
  ASSERT_TRUE(file) << fstest::Text(error);
  ExFATProcessor p;
  p.SetPlacement(file.get(), 512, 0, file->GetSize(), nullptr, 0);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  EXPECT_EQ(std::u16string(p.label), u"Backups");
  EXPECT_EQ(p.fatOffset, DumpValue(img, "FAT Offset(sector offset):"));
  EXPECT_EQ(p.freeBlocks, DumpValue(img, "Free Clusters:"));
  NumberArray runs;
  p.GetMetadata(&runs);
  ASSERT_EQ(runs.Count(), 5u);  // boot regions, gap, FAT, gap up to the heap
  EXPECT_EQ(runs.Get(1), 24u);
  EXPECT_EQ(runs.Get(3), uint64_t{p.fatOffset} + p.fatLength);
  EXPECT_EQ(runs.Get(4), p.heapOffset);
}

TEST_F(ExFatTools, OurFormatsPassFsckAndReadBack) {
  struct Case {
    const char* name;
    uint64_t bytes;
    int sectorSize;
    const char* options;
    uint64_t clusterBytes;
  } cases[] = {
      {"f128k.img", uint64_t{0x40000} * 512, 512, "--label Photos", 4096},
      {"f128k1.img", uint64_t{0x40001} * 512, 512, "", 32768},
      {"f3m.img", 3 << 20, 512, "", 4096},
      {"f4k.img", 256 << 20, 4096, "--label ElevenUnits", 32768},
      {"f4k_big.img", uint64_t{0x40001} * 4096, 4096, "", 64 * 4096},
      {"fcluster.img", 64 << 20, 512, "--cluster 65536", 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = dir.File(c.name);
    const std::string ss = " --sector-size " + std::to_string(c.sectorSize);
    fstest::RunResult f = fstest::FsProc("format " + img + " --type exfat --size " +
                                         std::to_string(c.bytes) + ss + " " + c.options);
    ASSERT_EQ(f.keys["result"], "0x0") << f.keys["message"];
    EXPECT_TRUE(FsckClean(img));
    fstest::RunResult d = fstest::FsProc("detect " + img + ss);
    EXPECT_EQ(d.keys["type"], "exfat");
    EXPECT_EQ(d.keys["block_size"], std::to_string(c.clusterBytes));
    EXPECT_EQ(DumpValue(img, "FAT Offset(sector offset):"), (1u << 20) / c.sectorSize);
    EXPECT_EQ(DumpValue(img, "Cluster Heap Offset (sector offset):") * c.sectorSize % (1 << 20),
              0u);
    // The backup boot region repeats the main one, checksum included.
    const std::vector<uint8_t> region = ReadBytes(img, 0, 24 * c.sectorSize);
    EXPECT_TRUE(std::equal(region.begin(), region.begin() + 12 * c.sectorSize,
                           region.begin() + 12 * c.sectorSize));
    fstest::RunResult b = fstest::FsProc("bitmap " + img + ss);
    EXPECT_EQ(b.keys["used_blocks"],
              std::to_string(DumpValue(img, "Total Clusters:") - DumpValue(img, "Free Clusters:")));
  }
  fstest::RunResult r =
      fstest::Run(std::string(exfattest::kTools) + "exfatlabel '" + dir.File("f4k.img") + "'");
  // The most an exFAT label holds, 11 units, whole (a longer one is
  // refused, not cut).
  EXPECT_NE(r.out.find("ElevenUnits"), std::string::npos) << r.out;
  fstest::RunResult small = fstest::FsProc("format " + dir.File("small.img") +
                                           " --type exfat --size " + std::to_string(3 << 19));
  EXPECT_EQ(small.keys["message"],
            "Formatting is unavailable. The volume needs at least 3145728 bytes (3 MiB); the "
            "destination has 1572864 bytes.");
  fstest::RunResult odd = fstest::FsProc("format " + dir.File("odd.img") +
                                         " --type exfat --size 67108864 --cluster 1536");
  EXPECT_EQ(odd.keys["message"], "Formatting is unavailable.");
}

TEST_F(ExFatTools, CopiesCarryTheUsedClustersAndPassFsck) {
  const std::string src = MakeImage(dir, "src.img", 64 << 20);
  ASSERT_FALSE(src.empty());
  // Free clusters hold old data that a copy leaves behind.
  fstest::WriteRandomFile(dir.File("noise"), 60 << 20, 7);
  ASSERT_EQ(fstest::Run("dd if='" + dir.File("noise") + "' of='" + src +
                        "' bs=1M seek=3 conv=notrunc status=none")
                .exitCode,
            0);
  const std::string dst = dir.File("dst.img");
  fstest::RunResult c = fstest::FsProc("copy " + src + " " + dst + " --size 104857600");
  ASSERT_EQ(c.keys["result"], "0x0") << c.keys["message"];
  // exFAT is copied, not grown: the volume keeps its own size.
  EXPECT_EQ(c.keys["size"], "104857600");
  EXPECT_EQ(c.keys["fs_size"], std::to_string(64 << 20));
  EXPECT_TRUE(FsckClean(dst));
  const uint64_t heapBytes = 4096 * 512 + 3 * 4096;  // boot, FAT, bitmap, up-case, root
  EXPECT_EQ(fstest::Sha256(dst, 0, heapBytes), fstest::Sha256(src, 0, heapBytes));
  EXPECT_EQ(fstest::Sha256(dst, 3 << 20, 1 << 20), fstest::Sha256("/dev/zero", 0, 1 << 20));

  // A move up the same image overlaps its source and runs from the top.
  const std::string moved = dir.File("moved.img");
  ASSERT_EQ(
      fstest::Run("cp '" + src + "' '" + moved + "' && truncate -s 80M '" + moved + "'").exitCode,
      0);
  fstest::RunResult m = fstest::FsProc("copy " + moved + " " + moved + " --dst-offset 4194304");
  ASSERT_EQ(m.keys["result"], "0x0") << m.keys["message"];
  EXPECT_EQ(fstest::Sha256(moved, 4 << 20, heapBytes), fstest::Sha256(src, 0, heapBytes));
  ASSERT_EQ(fstest::Run("dd if='" + moved + "' of='" + dir.File("back.img") +
                        "' bs=1M skip=4 status=none")
                .exitCode,
            0);
  EXPECT_TRUE(FsckClean(dir.File("back.img")));

  fstest::RunResult sectors =
      fstest::FsProc("copy " + src + " " + dir.File("d4k.img") + " --dst-sector-size 4096");
  EXPECT_EQ(sectors.keys["message"], "Resizing is unavailable.");
  fstest::RunResult small =
      fstest::FsProc("copy " + src + " " + dir.File("dsmall.img") + " --size 33554432");
  EXPECT_EQ(small.keys["message"],
            "Resizing is unavailable. The volume needs at least 67108864 bytes (64 MiB); the "
            "destination has 33554432 bytes.");
}

// A volume whose length runs past the end of its cluster heap (mkfs.exfat
// leaves room short of a whole cluster unused, megabytes with large
// clusters). exFAT is copied, not shrunk: a destination, or a minimised
// copy, that ends between the heap and the volume's own length would cut
// off what the boot sector still counts. Each such request refuses and
// leaves no destination, or what it writes passes fsck.exfat and is as
// long as its boot sector says.
TEST_F(ExFatTools, CopiesKeepTheRoomPastTheHeap) {
  const std::string src = MakeImage(dir, "slack.img", 64 << 20, "-c 4M");
  ASSERT_FALSE(src.empty());
  const uint64_t heapEnd = DumpValue(src, "Cluster Heap Offset (sector offset):") * 512 +
                           DumpValue(src, "Cluster Count:") * (4 << 20);
  ASSERT_LT(heapEnd, uint64_t{64} << 20) << "the volume has no room past its heap";
  const char* const requests[] = {"--minimize", "--size HEAP", "--size 64000000"};
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    std::string options = request;
    if (options.find("HEAP") != std::string::npos) options = "--size " + std::to_string(heapEnd);
    const std::string dst = dir.File("dst.img");
    fstest::Run("rm -f '" + dst + "'");
    fstest::RunResult c = fstest::FsProc("copy " + src + " " + dst + " " + options);
    if (c.keys["result"] != "0x0") {
      EXPECT_NE(fstest::Run("test -e '" + dst + "'").exitCode, 0) << "the refused copy left it";
      continue;
    }
    EXPECT_EQ(c.keys["fs_size"], std::to_string(DumpValue(dst, "Volume Length(sectors):") * 512));
    EXPECT_TRUE(FsckClean(dst)) << fstest::Run("fsck.exfat -n '" + dst + "' 2>&1").out;
  }
}

// A volume written by the exFAT driver (FUSE): files in nested directories,
// two grown in turns so their chains interleave. Its copy passes fsck and
// reads back equal; once part of its allocation bitmap is zeroed (clusters
// of files marked free, which fsck.exfat reports), the whole check and the
// bitmap (also after a quick read) refuse it and a copy, also one onto
// itself, writes nothing, since the copy would leave those clusters out.
TEST_F(ExFatTools, AllocationBitmapIsSetAgainstTheFilesBeforeACopy) {
  const std::string src = MakeImage(dir, "written.img", 64 << 20);
  ASSERT_FALSE(src.empty());
  bool ok = false;
  const std::string skip = exfattest::WithDriverMount(
      dir, src,
      "mkdir -p \"$M/d/e\" && for i in $(seq 1 40); do head -c $((i * 7000)) /dev/urandom > "
      "\"$M/d/s$i\"; done && for i in $(seq 1 25); do head -c 60000 /dev/urandom >> "
      "\"$M/d/e/f1\"; head -c 50000 /dev/urandom >> \"$M/f2\"; done",
      &ok);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(ok);
  ASSERT_TRUE(FsckClean(src));
  const std::string listing = exfattest::DriverListing(dir, src);
  ASSERT_NE(listing.find("./d/e/f1"), std::string::npos);

  EXPECT_EQ(fstest::FsProc("check " + src + " --full").keys["verdict"], "clean");
  const std::string copy = dir.File("copy.img");
  fstest::RunResult c = fstest::FsProc("copy " + src + " " + copy + " --size 67108864");
  ASSERT_EQ(c.keys["result"], "0x0") << c.keys["message"];
  EXPECT_TRUE(FsckClean(copy));
  EXPECT_EQ(exfattest::DriverListing(dir, copy), listing);

  // Bitmap bytes 1 to 512: clusters 10 to 4105, past the metadata that
  // mkfs.exfat puts first (bitmap at cluster 2, up-case, root).
  ASSERT_EQ(DumpValue(src, "Bitmap start cluster:"), 2u);
  const uint64_t bitmapByte = DumpValue(src, "Cluster Heap Offset (sector offset):") * 512;
  WriteBytes(src, bitmapByte + 1, std::vector<uint8_t>(512, 0));
  ASSERT_FALSE(FsckClean(src));
  fstest::RunResult full = fstest::FsProc("check " + src + " --full");
  EXPECT_EQ(full.keys["verdict"], "errors");
  EXPECT_EQ(full.keys["message"], "Block bitmap is corrupted.");
  const std::string dst = dir.File("dst.img");
  fstest::WriteRandomFile(dst, 64 << 20, 3);
  const std::string before = fstest::Sha256(dst, 0, 64 << 20);
  fstest::RunResult refused = fstest::FsProc("copy " + src + " " + dst);
  EXPECT_EQ(refused.keys["message"], "Block bitmap is corrupted.");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_EQ(fstest::Sha256(dst, 0, 64 << 20), before);
  // A copy onto itself at the same size writes nothing, but its success
  // would vouch for the volume all the same.
  const std::string source = fstest::Sha256(src, 0, 64 << 20);
  fstest::RunResult itself = fstest::FsProc("copy " + src + " " + src);
  EXPECT_EQ(itself.keys["message"], "Block bitmap is corrupted.");
  EXPECT_NE(itself.exitCode, 0);
  EXPECT_EQ(fstest::Sha256(src, 0, 64 << 20), source);
  EXPECT_EQ(fstest::FsProc("bitmap " + src).keys["message"], "Block bitmap is corrupted.");
  // A quick read first does not let the bitmap out unchecked.
  EXPECT_EQ(fstest::FsProc("bitmap " + src + " --mode 1").keys["message"],
            "Block bitmap is corrupted.");
}

// Damaged volumes: the boot sector's fields are patched in a mkfs.exfat
// image and detection or reading must give a clear error.
TEST_F(ExFatTools, DamagedVolumesAreRefusedClearly) {
  struct Patch {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* command;
    const char* type;
    const char* result;
  } patches[] = {
      {"two FATs", 110, {2}, "detect", "exfat", "0x7000A"},
      {"revision 2.0", 104, {0x00, 0x02}, "detect", "exfat", "0x7000A"},
      {"cluster of 64 MiB", 109, {17}, "detect", "exfat", "0x70005"},
      {"FAT inside the boot region", 80, {11, 0, 0, 0}, "detect", "exfat", "0x70005"},
      {"clusters beyond the volume", 72, {0, 0x10, 0, 0}, "detect", "exfat", "0x70005"},
      {"root cluster past the end", 96, {0xFF, 0xFF, 0, 0}, "detect", "exfat", "0x70005"},
      {"active FAT 1 of 1", 106, {1, 0}, "detect", "exfat", "0x70005"},
      {"volume longer than the image", 0, {}, "detect", "exfat", "0x70006"},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    const std::string img = MakeImage(dir, "damaged.img", 64 << 20);
    if (img.empty() ||
        (p.bytes.empty() && fstest::Run("truncate -s 32M '" + img + "'").exitCode != 0)) {
      ADD_FAILURE() << "no volume made";
      continue;
    }
    WriteBytes(img, p.offset, p.bytes);
    fstest::RunResult r = fstest::FsProc(std::string(p.command) + " " + img);
    EXPECT_EQ(r.keys["type"], p.type);
    EXPECT_EQ(r.keys["result"], p.result);
    if (std::string(p.result) == "0x7000A") {
      EXPECT_EQ(r.keys["message"], "Unsupported file system version.");
    }
    fstest::ExpectEveryWriteToItRefuses(img, r.keys["message"]);
  }
}

TEST_F(ExFatTools, DamagedRootDirectoriesAreRefusedClearly) {
  struct Case {
    const char* what;
    size_t entryOffset;  // inside the bitmap entry of the root directory
    std::vector<uint8_t> bytes;
    const char* result;
  } cases[] = {
      {"no bitmap entry", 0, {0x01}, "0x7000E"},
      {"bitmap of 8 GiB", 24, {0, 0, 0, 0, 2, 0, 0, 0}, "0x70010"},
      {"bitmap too short for the clusters", 24, {16, 0, 0, 0, 0, 0, 0, 0}, "0x7000E"},
      {"bitmap cluster past the heap", 20, {0xFF, 0xFF, 0, 0}, "0x7000E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = MakeImage(dir, "rootdamaged.img", 64 << 20);
    if (img.empty()) {
      ADD_FAILURE() << "no volume made";
      continue;
    }
    const uint64_t heap = DumpValue(img, "Cluster Heap Offset (sector offset):");
    const uint64_t root = DumpValue(img, "Root Cluster (cluster offset):");
    const uint64_t rootAt = heap * 512 + (root - 2) * 4096;
    std::vector<uint8_t> dirBytes = ReadBytes(img, rootAt, 4096);
    size_t entry = 0;
    while (entry < dirBytes.size() && dirBytes[entry] != 0x81) entry += 32;
    if (entry >= dirBytes.size()) {
      ADD_FAILURE() << "no bitmap entry in the root";
      continue;
    }
    WriteBytes(img, rootAt + entry + c.entryOffset, c.bytes);
    fstest::RunResult r = fstest::FsProc("check " + img);
    EXPECT_EQ(r.keys["type"], "exfat");
    EXPECT_EQ(r.keys["result"], c.result);
    EXPECT_EQ(r.keys["verdict"], "errors");
    fstest::ExpectEveryWriteToItRefuses(img, r.keys["message"]);
  }
}

// Layout rules of a new volume, on a disk in memory.
TEST(ExFatFormat, LayoutOfANewVolume) {
  fstest::MemoryDisk disk(512, 8 << 11);  // 8 MiB
  PartitionInformation out;
  out.disk = &disk;
  out.sectorSize = 512;
  out.size = disk.size;
  TargetParameters target;
  target.destinationType = kFsExFAT;
  ASSERT_FALSE(
      RunRequest(kCreateDestination | kFormatDestination, &target, nullptr, &out, nullptr));
  ExFATProcessor p;
  p.SetPlacement(&disk, 512, 0, disk.size, nullptr, 0);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  EXPECT_EQ(p.fatOffset, 2048u);
  EXPECT_EQ(p.heapOffset % 2048, 0u);
  EXPECT_EQ(p.sectorsPerBlock, 8u);
  EXPECT_EQ(p.label[0], u'\0');
  EXPECT_EQ(disk.bytes[p.heapOffset * 512 + (p.rootLocation) * 4096], 0x03);  // empty label entry
  // One cluster of bitmap, two of up-case table, one of root directory.
  EXPECT_EQ(p.blockCount - p.freeBlocks, 4u);
  // Sectors between the backup boot region and the FAT are not written.
  for (const auto& t : disk.transfers) {
    if (t.op == Fdisk::SimpleDisk::kWrite) {
      EXPECT_FALSE(t.first >= 24 && t.first < 2048);
    }
  }
  const uint8_t* boot = disk.bytes.data();
  const uint32_t sum = ExFatBootChecksum(Common::Bytes(boot, 11 * 512), 512);
  EXPECT_EQ(Common::LoadLe32(boot + 11 * 512), sum);
  EXPECT_EQ(Common::LoadLe32(boot + 12 * 512 - 4), sum);

  // The smallest volume: 3 MiB whatever the placement.
  target.minimalSize = 1;
  ASSERT_FALSE(
      RunRequest(kCreateDestination | kFormatDestination, &target, nullptr, &out, nullptr));
  EXPECT_EQ(out.fsSize, uint64_t{p.sectorsPerBlock} * out.blockCount + 4096);
  EXPECT_LE(out.fsSize, uint64_t{3} << 11);
}

TEST(ExFatBootSector, FatEndingAtTheHeapHasFourMetadataBoundaries) {
  ExFATProcessor p;
  p.fatCount = 1;
  p.fatOffset = 128;
  p.fatLength = 64;
  p.heapOffset = 192;
  NumberArray runs;
  p.GetMetadata(&runs);
  EXPECT_EQ(runs.Count(), 4u);
  p.fatCount = 2;
  EXPECT_EQ(fstest::Catch([&] { p.GetMetadata(&runs); }).Code(), kErrUnsupportedFS);
}

}  // namespace
}  // namespace resizer
