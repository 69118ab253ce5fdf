// Copies into a new layout: grow, shrink, a start moved on the same image
// (overlapping ranges), cluster-size changes and the FAT16/FAT32
// conversions, each checked by fsck.fat and by the md5 of every file that
// mcopy reads back; the order of reads and writes on an overlapping move;
// refusals that write nothing.
#include <gtest/gtest.h>

#include <set>

#include "fs/fat/fat_fixtures.h"
#include "fs/framework/fs_errors.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

struct SourceImage {
  const char* name;
  int fatBits;
  const char* size;
  const char* mkfs;  // mkfs.fat options
  int fill;          // scale of the file set
};

const SourceImage kFat12{"resize12.img", 12, "4M", "-F 12 -s 4", 1};
const SourceImage kFat16{"resize16.img", 16, "64M", "-F 16 -s 4", 4};
const SourceImage kFat32{"resize32.img", 32, "300M", "-F 32 -s 8", 4};
// Only one-cluster files, packed: larger clusters need far more room than
// the source's data takes.
const SourceImage kSmallFiles{"resize16small.img", 16, "64M", "-F 16 -s 4", 0};

// Puts a made fixture in place unless a parallel test got there first: the
// contents are random, and a test must see one image from start to end.
std::string KeepFirst(const std::string& tmp, const std::string& path) {
  return "{ ln '" + tmp + "' '" + path + "' 2>/dev/null || true; }; rm -f '" + tmp + "'";
}

// A filled image with fragmented files and deleted entries: a first file
// set, every other file of it deleted, larger files written into the holes,
// a few of those deleted again. Made once per build tree.
std::string ResizeImage(const SourceImage& spec) {
  const std::string path = fattest::FixtureDir() + "/" + spec.name;
  if (fattest::Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string tree = tmp + ".tree";
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  const std::string n = std::to_string(spec.fill);
  if (spec.fill == 0) {
    fstest::Run("set -e; rm -rf '" + tree + "' '" + tmp + "'; mkdir -p '" + tree + "/many'; cd '" +
                tree + "'; for i in $(seq 1 400); do head -c 2000 /dev/urandom > many/s$i; done; " +
                "truncate -s " + spec.size + " '" + tmp + "'; mkfs.fat " + spec.mkfs +
                " -n MYLABEL '" + tmp + "' >/dev/null; " + m + "mcopy -s -i '" + tmp +
                "' many ::/; " + KeepFirst(tmp, path) + "; rm -rf '" + tree + "'");
    return path;
  }
  fstest::Run(
      "set -e; rm -rf '" + tree + "' '" + tmp + "'; mkdir -p '" + tree + "'/first/sub '" + tree +
      "'/second '" + tree + "'/'Empty folder'; cd '" + tree +
      "'; for i in $(seq 1 40); do head -c $((i * 1733 * " + n +
      ")) /dev/urandom > first/f$i.bin; done; for i in $(seq 1 12); do head -c $((i * 511)) "
      "/dev/urandom > 'first/sub/A long name number '$i.dat; done; : > empty.txt; printf hi > "
      "second/tiny.txt; truncate -s " +
      spec.size + " '" + tmp + "'; mkfs.fat " + spec.mkfs + " -n MYLABEL '" + tmp +
      "' >/dev/null; " + m + "mcopy -s -i '" + tmp +
      "' first empty.txt 'Empty folder' ::/; for i in $(seq 2 2 40); do " + m + "mdel -i '" + tmp +
      "' ::/first/f$i.bin; done; for i in 1 2 3; do head -c $((i * 90000 * " + n +
      ")) /dev/urandom > second/big$i.bin; done; " + m + "mcopy -s -i '" + tmp + "' second ::/; " +
      m + "mdel -i '" + tmp + "' ::/first/f3.bin ::/second/big2.bin; " + KeepFirst(tmp, path) +
      "; rm -rf '" + tree + "'");
  return path;
}

// The md5 of every file and the list of directories that mcopy reads from
// the volume at `offset` of `image`.
std::string Manifest(const std::string& image, uint64_t offset, const fstest::ScratchDir& dir) {
  const std::string out = dir.File("extract");
  const std::string at = offset != 0 ? "@@" + std::to_string(offset) : "";
  return fattest::Output("rm -rf '" + out + "' && mkdir '" + out +
                         "' && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + image + at + "' '::/*' '" +
                         out + "/' && cd '" + out +
                         "' && find . -type d | sort && find . -type f -exec md5sum {} + | sort");
}

// fsck.fat -n -v of the volume at `offset` (copied out when not at 0).
fstest::RunResult Fsck(const std::string& image, uint64_t offset, uint64_t bytes,
                       const fstest::ScratchDir& dir) {
  std::string target = image;
  if (offset != 0 || bytes != 0) {
    target = dir.File("volume.img");
    fstest::Run("dd if='" + image + "' of='" + target +
                "' bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                (bytes != 0 ? " count=" + std::to_string(bytes) : "") + " status=none");
  }
  return fstest::Run("fsck.fat -n -v '" + target + "'");
}

struct ResizeCase {
  const char* name;
  const SourceImage* source;
  uint64_t sourceOffset;  // where the volume starts in the image file
  uint64_t fileBytes;     // the image file's size before the copy (0: unchanged)
  const char* args;       // after "copy IMG IMG"
  uint64_t destOffset;
  uint64_t destBytes;  // the new volume's size
  const char* width;   // fsck.fat's name for the FAT entries afterwards
};

class FatResizeTest : public testing::TestWithParam<ResizeCase> {};

TEST_P(FatResizeTest, FsckCleanAndEveryFileUnchanged) {
  const ResizeCase& c = GetParam();
  fstest::ScratchDir dir;
  const std::string source = ResizeImage(*c.source);
  const std::string image = dir.File("image.img");
  ASSERT_EQ(
      fstest::Run("dd if='" + source + "' of='" + image +
                  "' bs=1M conv=sparse status=none seek=" + std::to_string(c.sourceOffset / kMiB))
          .exitCode,
      0);
  if (c.fileBytes != 0) fstest::Run("truncate -s " + std::to_string(c.fileBytes) + " " + image);
  const uint64_t sourceBytes = std::stoull(fattest::Output("stat -c %s '" + source + "'"));
  const std::string before = Manifest(source, 0, dir);
  ASSERT_NE(before.find("big3.bin"), std::string::npos) << before;

  const fstest::RunResult r = fstest::FsProc(
      "copy " + image + " " + image + " --offset " + std::to_string(c.sourceOffset) + " --length " +
      std::to_string(sourceBytes) + " --dst-offset " + std::to_string(c.destOffset) + " --size " +
      std::to_string(c.destBytes) + " " + c.args);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.keys.at("size"), std::to_string(c.destBytes));

  const fstest::RunResult fsck = Fsck(image, c.destOffset, c.destBytes, dir);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
  EXPECT_NE(fsck.out.find(c.width), std::string::npos) << fsck.out;
  EXPECT_TRUE(Manifest(image, c.destOffset, dir) == before);
  EXPECT_EQ(fattest::Output("MTOOLS_SKIP_CHECK=1 mlabel -s -i '" + image + "@@" +
                            std::to_string(c.destOffset) + "' ::"),
            " Volume label is MYLABEL    \n");
}

const ResizeCase kResizeCases[] = {
    {"fat12_grow", &kFat12, 0, 6 * kMiB, "--cluster 2048", 0, 6 * kMiB, "12 bit entries"},
    {"fat12_shrink", &kFat12, 0, 0, "--cluster 2048", 0, 3 * kMiB + kMiB / 2, "12 bit entries"},
    {"fat12_move_forward", &kFat12, 0, 5 * kMiB, "--cluster 2048", kMiB, 4 * kMiB,
     "12 bit entries"},
    {"fat12_larger_clusters", &kFat12, 0, 0, "--cluster 4096", 0, 4 * kMiB, "12 bit entries"},
    {"fat16_grow", &kFat16, 0, 96 * kMiB, "--cluster 2048", 0, 96 * kMiB, "16 bit entries"},
    {"fat16_shrink", &kFat16, 0, 0, "--cluster 2048", 0, 40 * kMiB, "16 bit entries"},
    {"fat16_move_forward", &kFat16, 0, 67 * kMiB, "", 3 * kMiB, 64 * kMiB, "16 bit entries"},
    {"fat16_move_back", &kFat16, 3 * kMiB, 0, "", 0, 64 * kMiB, "16 bit entries"},
    {"fat16_larger_clusters", &kFat16, 0, 0, "--cluster 8192", 0, 64 * kMiB, "16 bit entries"},
    {"fat16_smaller_clusters", &kFat16, 0, 0, "--cluster 1024", 0, 64 * kMiB, "16 bit entries"},
    {"fat16_to_fat32", &kFat16, 0, 300 * kMiB, "--type fat32", 0, 300 * kMiB, "32 bit entries"},
    {"fat32_grow", &kFat32, 0, 400 * kMiB, "--cluster 4096", 0, 400 * kMiB, "32 bit entries"},
    {"fat32_shrink", &kFat32, 0, 0, "--cluster 4096", 0, 270 * kMiB, "32 bit entries"},
    {"fat32_move_forward", &kFat32, 0, 301 * kMiB, "", kMiB, 300 * kMiB, "32 bit entries"},
    {"fat32_smaller_clusters", &kFat32, 0, 0, "--cluster 1024", 0, 300 * kMiB, "32 bit entries"},
    {"fat32_to_fat16", &kFat32, 0, 0, "--type fat16", 0, 300 * kMiB, "16 bit entries"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, FatResizeTest, testing::ValuesIn(kResizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Places a copy of the volume on its own disk at `destStart` and runs it.
struct MemoryCopy {
  std::unique_ptr<fstest::MemoryDisk> disk;
  std::unique_ptr<resizer::FATProcessor> source, dest;
  resizer::TargetParameters target;

  MemoryCopy(const SourceImage& spec, uint64_t extraBytes) {
    disk = fattest::LoadImage(ResizeImage(spec), 512);
    const uint64_t sectors = disk->size;
    disk->bytes.resize(disk->bytes.size() + extraBytes);
    disk->size += extraBytes / 512;
    source = fattest::New(spec.fatBits);
    source->SetPlacement(disk.get(), 512, 0, sectors, nullptr, 0);
    source->ReadSuperblock();
  }
  Common::Error Run(int destBits, uint64_t destStart, uint64_t destSectors, uint32_t cluster) {
    dest = fattest::New(destBits);
    dest->SetPlacement(disk.get(), 512, destStart, destSectors, nullptr, 0);
    // A buffer far smaller than the data: reads and writes interleave.
    dest->copyBufferBytes = 64 * 1024;
    target.sectorsPerBlock = static_cast<int32_t>(cluster);
    return fstest::Catch([&] {
      dest->CalculateParameters(&target, source.get());
      disk->transfers.clear();
      dest->Resize(source.get());
    });
  }
};

// Sectors of the source that hold data the copy needs, absolute on the
// disk: directory clusters whole, file clusters up to the end of the file;
// released (lost) clusters hold nothing.
std::set<uint64_t> UsedDataSectors(resizer::FATProcessor& p) {
  std::set<uint64_t> sectors;
  for (uint64_t r = 0; r < p.usedCount; ++r) {
    if (p.fat.Get(r) < 2) continue;
    uint32_t n = p.sectorsPerBlock;
    if (!p.directoryClusters.Get(r) && p.sectorsPerBlock > 1)
      n = static_cast<uint32_t>(p.usedSectors.Get(r)) + 1;
    const uint64_t first = p.start + p.ClusterSector(p.Select(r));
    for (uint32_t k = 0; k < n; ++k) sectors.insert(first + k);
  }
  return sectors;
}

struct OrderCase {
  const char* name;
  const SourceImage* source;
  int destBits;
  uint64_t destStartSectors;
  uint32_t cluster;  // sectors; 0 chooses
};

class FatMoveOrderTest : public testing::TestWithParam<OrderCase> {};

// Every sector of source data that a write reaches has been read before.
TEST_P(FatMoveOrderTest, NoSourceDataOverwrittenBeforeItIsRead) {
  const OrderCase& c = GetParam();
  MemoryCopy copy(*c.source, 4 * kMiB);
  const uint64_t sectors = copy.source->size;
  const Common::Error e = copy.Run(c.destBits, c.destStartSectors, sectors, c.cluster);
  ASSERT_FALSE(e) << fstest::Text(e);
  // The reads of planning came before the cleared transfer list; data the
  // copy reads later is what matters.
  std::set<uint64_t> unread = UsedDataSectors(*copy.source);
  uint64_t written = 0, violations = 0;
  for (const auto& t : copy.disk->transfers) {
    for (uint64_t s = t.first; s < t.first + t.count; ++s) {
      if (t.op == Fdisk::SimpleDisk::kRead) {
        unread.erase(s);
      } else {
        ++written;
        // A kept block is neither read nor written; any write on unread
        // data breaks the source before the copy has it.
        if (unread.count(s) != 0) ++violations;
      }
    }
  }
  EXPECT_GT(written, 0u);
  EXPECT_EQ(violations, 0u);
  fstest::ScratchDir dir;
  const std::string out = dir.File("out.img");
  {
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(copy.disk->bytes.data()),
            static_cast<std::streamsize>(copy.disk->bytes.size()));
  }
  const uint64_t at = c.destStartSectors * 512;
  EXPECT_EQ(Fsck(out, at, copy.dest->size * 512, dir).exitCode, 0);
  EXPECT_TRUE(Manifest(out, at, dir) == Manifest(ResizeImage(*c.source), 0, dir));
}

const OrderCase kOrderCases[] = {
    {"fat16_forward_half_cluster", &kFat16, 16, 1, 4},
    {"fat16_forward_smaller_clusters", &kFat16, 16, 2048, 1},
    {"fat16_back_larger_clusters", &kFat16, 16, 0, 16},
    {"small_files_much_larger_clusters", &kSmallFiles, 16, 0, 64},
    {"fat16_to_fat32_forward", &kFat16, 32, 64, 1},
    {"fat32_forward_smaller_clusters", &kFat32, 32, 4097, 2},
    {"fat32_to_fat16", &kFat32, 16, 8, 0},
};

INSTANTIATE_TEST_SUITE_P(Moves, FatMoveOrderTest, testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What planning takes over from the source and refuses, before any write.
TEST(FatResizePlanning, ReservedAreaClusterSizeAndRefusals) {
  {
    MemoryCopy copy(kFat16, 0);  // mkfs.fat gives FAT16 4 reserved sectors
    const uint32_t reserved = [&] {
      copy.source->ReadControlStructures(0, nullptr);
      return copy.source->reservedSectors;
    }();
    ASSERT_EQ(copy.Run(16, 0, copy.source->size, 4).Code(), 0u);
    EXPECT_EQ(copy.dest->reservedSectors, reserved);
  }
  {
    MemoryCopy copy(kFat16, 300 * kMiB);
    ASSERT_FALSE(copy.Run(32, 0, 300 * kMiB / 512, 0));
    EXPECT_GE(copy.dest->reservedSectors, 32u);  // grows only to line clusters up
    EXPECT_LT(copy.dest->reservedSectors, 32u + copy.dest->sectorsPerBlock);
  }
  {
    MemoryCopy copy(kFat16, 0);
    const std::vector<uint8_t> before = copy.disk->bytes;
    EXPECT_EQ(copy.Run(16, 0, copy.source->size, 128).Code(), resizer::kErrFormatImpossible);
    copy.target.allowHugeClusters = 1;
    EXPECT_EQ(copy.Run(16, 0, copy.source->size, 3).Code(), resizer::kErrFormatImpossible);
    EXPECT_TRUE(copy.disk->bytes == before);
  }
}

// A shrink that keeps the cluster size leaves the clusters that line up
// with the new layout where they are: far less is written than the data.
TEST(FatResizePlanning, ShrinkLeavesAlignedBlocksInPlace) {
  MemoryCopy copy(kFat32, 0);
  ASSERT_FALSE(copy.Run(32, 0, 270 * kMiB / 512, 8));
  const std::set<uint64_t> data = UsedDataSectors(*copy.source);
  uint64_t written = 0;
  for (const auto& t : copy.disk->transfers)
    if (t.op != Fdisk::SimpleDisk::kRead) written += t.count;
  EXPECT_LT(written, data.size() / 4) << "data sectors " << data.size();
}

// Refusals come before the first write.
TEST(FatResizeRefusal, ShrinkBelowTheUsedSizeWritesNothing) {
  for (const SourceImage* spec : {&kFat12, &kFat16, &kFat32}) {
    MemoryCopy copy(*spec, 0);
    const std::vector<uint8_t> before = copy.disk->bytes;
    const Common::Error e = copy.Run(spec->fatBits, 0, 2048, 0);
    EXPECT_EQ(e.Code(), resizer::kErrResizeImpossible) << spec->name << fstest::Text(e);
    EXPECT_TRUE(copy.disk->bytes == before) << spec->name;
  }
}

TEST(FatResizeRefusal, FailedWriteSaysTheDestinationIsInconsistent) {
  fstest::ScratchDir dir;
  const std::string image = fattest::CopyOf(ResizeImage(kFat16), dir);
  fstest::RunResult r =
      fstest::FsProc("copy " + image + " " + image + " --cluster 8192 --fail-write-at 0");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.keys["message"].find("inconsistent"), std::string::npos) << r.out;
  EXPECT_EQ(r.keys["modified"], "1") << r.out;
}

}  // namespace
