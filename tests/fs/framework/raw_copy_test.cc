// The raw volume processor through ov_fsproc and the request entry point:
// copies between sector sizes and overlapping moves compared by sha256sum,
// cancellation and injected faults, bad placements, the wipe and the boot
// sector patch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/no_fs_processor.h"
#include "fs/framework/request.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

constexpr uint64_t kRawMiB = 1 << 20;

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(RawCopy, BetweenSectorSizesTheBytesAreEqual) {
  fstest::ScratchDir dir;
  const std::string src = dir.File("src.img");
  fstest::WriteRandomFile(src, 6 * kRawMiB, 3);
  const std::string want = fstest::Sha256(src, 0, 6 * kRawMiB);
  // 4096-byte sectors to 512-byte sectors: always possible for raw data.
  fstest::RunResult r = fstest::FsProc("copy " + src + " " + dir.File("d512.img") +
                                       " --sector-size 4096 --dst-sector-size 512");
  EXPECT_EQ(r.keys["result"], "0x0");
  EXPECT_EQ(fstest::Sha256(dir.File("d512.img"), 0, 6 * kRawMiB), want);
  // Same size, to another file: the four-slot queue path.
  r = fstest::FsProc("copy " + src + " " + dir.File("same.img"));
  EXPECT_EQ(r.keys["result"], "0x0");
  EXPECT_EQ(fstest::Sha256(dir.File("same.img"), 0, 6 * kRawMiB), want);
  // Raw data of 512-byte sectors has 512-byte blocks: no 4096-byte disk.
  r = fstest::FsProc("copy " + src + " " + dir.File("d4k.img") + " --dst-sector-size 4096");
  EXPECT_EQ(r.keys["message"], "Sector size mismatch.");
  EXPECT_EQ(r.exitCode, 1);
}

TEST(RawCopy, FileSystemWithLargeBlocksGoesTo4096ByteSectors) {
  if (!fstest::HaveTool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 missing";
  fstest::ScratchDir dir;
  const std::string src = dir.File("ext4.img");
  ASSERT_EQ(fstest::Run("PATH=$PATH:/usr/sbin; mkfs.ext4 -q -F -b 4096 -O ^metadata_csum '" + src +
                        "' 24M")
                .exitCode,
            0);
  fstest::RunResult r = fstest::FsProc("copy " + src + " " + dir.File("d.img") +
                                       " --type raw --dst-sector-size 4096");
  EXPECT_EQ(r.keys["result"], "0x0");
  EXPECT_EQ(fstest::Sha256(dir.File("d.img"), 0, 24 * kRawMiB),
            fstest::Sha256(src, 0, 24 * kRawMiB));
  EXPECT_EQ(fstest::FsProc("detect " + dir.File("d.img") + " --sector-size 4096").keys["type"],
            "ext4");
  fstest::RunResult fsck =
      fstest::Run("PATH=$PATH:/usr/sbin:/sbin; e2fsck -fn '" + dir.File("d.img") + "' 2>&1");
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
  // A FAT volume keeps sector numbers in its boot sector: refused.
  if (fstest::HaveTool("mkfs.fat")) {
    ASSERT_EQ(fstest::Run("PATH=$PATH:/usr/sbin; truncate -s 8M '" + dir.File("fat.img") +
                          "' && mkfs.fat -s 8 '" + dir.File("fat.img") + "'")
                  .exitCode,
              0);
    r = fstest::FsProc("copy " + dir.File("fat.img") + " " + dir.File("f4k.img") +
                       " --type raw --dst-sector-size 4096");
    EXPECT_EQ(r.keys["message"], "Sector size mismatch.");
  }
}

// Moves inside one image: shifts up and down, overlapping by various
// amounts; the moved range must equal the original.
TEST(RawCopy, OverlappingMovesInPlace) {
  struct Case {
    uint64_t from, to, length;
  } cases[] = {
      {0, 512, 4 * kRawMiB},
      {0, kRawMiB, 4 * kRawMiB},
      {0, 3 * kRawMiB, 4 * kRawMiB},
      {kRawMiB, 512, 4 * kRawMiB},
      {3 * kRawMiB, 0, 4 * kRawMiB},
      {0, 17 * kRawMiB, 20 * kRawMiB},
      {17 * kRawMiB, 4096, 20 * kRawMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    fstest::ScratchDir dir;
    const std::string img = dir.File("m.img");
    fstest::WriteRandomFile(img, 40 * kRawMiB, static_cast<uint32_t>(c.from + c.to));
    const std::string want = fstest::Sha256(img, c.from, c.length);
    fstest::RunResult r =
        fstest::FsProc("copy " + img + " " + img + " --offset " + std::to_string(c.from) +
                       " --length " + std::to_string(c.length) + " --dst-offset " +
                       std::to_string(c.to) + " --size " + std::to_string(c.length));
    EXPECT_EQ(r.keys["result"], "0x0");
    EXPECT_EQ(fstest::Sha256(img, c.to, c.length), want);
  }
}

TEST(RawCopy, CancelDuringAnOverlappingMoveLeavesTheDataIntact) {
  fstest::ScratchDir dir;
  const std::string img = dir.File("m.img");
  fstest::WriteRandomFile(img, 40 * kRawMiB, 9);
  const std::string want = fstest::Sha256(img, 0, 20 * kRawMiB);
  // The cancel flag is raised after the first write; the move cannot stop
  // half-way, so it completes.
  fstest::RunResult r = fstest::FsProc("copy " + img + " " + img +
                                       " --length 20971520 --dst-offset 5242880 --size 20971520"
                                       " --cancel-after-writes 1");
  EXPECT_EQ(r.keys["result"], "0x0");
  EXPECT_EQ(fstest::Sha256(img, 5 * kRawMiB, 20 * kRawMiB), want);
  // Without overlap the same request is cancelled, after its first write
  // into the destination's range, which is then neither what stood there
  // nor the source, and is said to be so.
  r = fstest::FsProc("copy " + img + " " + img +
                     " --length 4194304 --dst-offset 31457280 --size 4194304"
                     " --cancel-after-writes 1");
  EXPECT_EQ(r.keys["result"], "0x70022");
  EXPECT_EQ(r.keys["message"],
            "Operation canceled by user; writing had begun: the destination volume is "
            "inconsistent.");
}

TEST(RawCopy, InjectedFaultsGiveClearErrors) {
  fstest::ScratchDir dir;
  const std::string src = dir.File("s.img");
  fstest::WriteRandomFile(src, 20 * kRawMiB, 5);
  const struct {
    const char* option;
    const char* result;
    std::string message;
  } cases[] = {
      {"--fail-write-at 9000", "0x70004", "Write error."},
      {"--short-write-at 40000", "0x70004", "Write error."},
      // A source that cannot be read is named, with what became of the
      // destination.
      {"--fail-read-at 12345", "0x70003",
       src + " could not be read (Error occurred while reading the file.); the new destination "
             "file was removed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    fstest::RunResult r = fstest::FsProc("copy " + src + " " + dir.File("d.img") + " " + c.option);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["result"], c.result);
    EXPECT_EQ(r.keys["message"], c.message);
  }
  // A failure in the middle of an overlapping move reports the damage.
  fstest::RunResult r = fstest::FsProc("copy " + src + " " + src +
                                       " --length 16777216 --dst-offset 1048576 --size 16777216"
                                       " --fail-write-at 20000");
  EXPECT_EQ(r.keys["result"], "0x70004");
  EXPECT_EQ(r.keys["modified"], "1");
}

TEST(RawCopy, BadPlacementsAreRefusedWithNothingWritten) {
  fstest::ScratchDir dir;
  const std::string src = dir.File("s.img");
  fstest::WriteRandomFile(src, 2 * kRawMiB, 6);
  fstest::WriteRandomFile(dir.File("small.img"), kRawMiB, 7);
  fstest::Run("touch '" + dir.File("empty.img") + "'");
  const std::string smallBefore = fstest::Sha256(dir.File("small.img"), 0, kRawMiB);
  const struct {
    std::string args;
    int exitCode;
    const char* message;
  } cases[] = {
      {"copy " + dir.File("empty.img") + " " + dir.File("x.img"), 1, "Invalid partition size."},
      {"copy " + src + " " + dir.File("small.img"), 1,
       "Resizing is unavailable. The volume needs at least 2097152 bytes (2 MiB); the "
       "destination has 1048576 bytes."},
      // A placement past the image's end is the command line's error.
      {"copy " + src + " " + dir.File("small.img") + " --dst-offset 524288 --size 1048576", 2,
       nullptr},
      {"copy " + src + " " + dir.File("small.img") + " --dst-offset 1000", 2, nullptr},
      {"copy " + src + " " + dir.File("small.img") + " --dst-sector-size 1000", 2, nullptr},
      {"detect " + src + " --offset 4194304", 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fstest::RunResult r = fstest::FsProc(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.message) {
      EXPECT_EQ(r.keys["message"], c.message);
    }
    EXPECT_EQ(fstest::Sha256(dir.File("small.img"), 0, kRawMiB), smallBefore);
    EXPECT_EQ(FileSize(dir.File("small.img")), kRawMiB);
  }
}

TEST(RawFormat, WipesTheSignatureAreasOnly) {
  fstest::MemoryDisk small(512, 100);
  std::fill(small.bytes.begin(), small.bytes.end(), 0xFF);
  PartitionInformation out;
  out.disk = &small;
  out.sectorSize = 512;
  out.size = 100;
  TargetParameters target;
  EXPECT_FALSE(
      RunRequest(kCreateDestination | kFormatDestination, &target, nullptr, &out, nullptr));
  ASSERT_EQ(small.transfers.size(), 1u);
  EXPECT_EQ(small.transfers[0].count, 100u);
  EXPECT_EQ(std::count(small.bytes.begin(), small.bytes.end(), 0), 100 * 512);

  fstest::MemoryDisk big(512, 4000);
  std::fill(big.bytes.begin(), big.bytes.end(), 0xFF);
  out.disk = &big;
  out.size = 4000;
  EXPECT_FALSE(
      RunRequest(kCreateDestination | kFormatDestination, &target, nullptr, &out, nullptr));
  EXPECT_EQ(big.bytes[2056 * 512 - 1], 0);
  EXPECT_EQ(big.bytes[2056 * 512], 0xFF);
  EXPECT_EQ(big.bytes[(4000 - 256) * 512 - 1], 0xFF);
  EXPECT_EQ(big.bytes[(4000 - 256) * 512], 0);
  target.sectorsPerBlock = 2;
  EXPECT_EQ(
      RunRequest(kCreateDestination | kFormatDestination, &target, nullptr, &out, nullptr).Code(),
      kErrFormatImpossible);
}

// A FAT boot sector copied to another place gets the destination's geometry
// and hidden sectors; a sector 0 without the boot signature is left alone.
TEST(RawCopy, BootSectorIsPatchedForItsNewPlace) {
  fstest::MemoryDisk source(512, 8192);
  uint8_t* b = source.bytes.data();
  const uint8_t boot[] = {0xEB, 0x3C, 0x90, 'm',  'k',  'f',  's',  '.',  'f',  'a', 't',
                          0x00, 0x02, 0x04, 0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x20};
  std::memcpy(b, boot, sizeof boot);
  b[21] = 0xF8;  // the media byte, which each FAT's first entry repeats
  b[22] = 8;     // sectors per FAT
  for (int copy = 0; copy < 2; ++copy) {
    uint8_t* fat = b + (4 + 8 * copy) * 512;
    fat[0] = 0xF8;
    fat[1] = fat[2] = 0xFF;  // FAT12: entries 0 and 1
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  for (bool signed_ : {true, false}) {
    SCOPED_TRACE(signed_);
    b[510] = signed_ ? 0x55 : 0;
    PartitionInformation info;
    info.disk = &source;
    info.size = 8192;
    info.allowedTypes = kAllTypes;
    ASSERT_FALSE(DetectFileSystem(info));
    EXPECT_EQ(info.type, signed_ ? kFsFAT16 : kFsNone);
    fstest::MemoryDisk dest(512, 20000);
    dest.geometry.highestHead = 254;
    PartitionInformation out;
    out.disk = &dest;
    out.sectorSize = 512;
    out.start = 3000;
    out.size = 10000;
    TargetParameters target;
    target.hiddenSectorsBase = 1000;
    EXPECT_FALSE(RunRequest(kDetectSource | kCreateDestination | kCopyToDestination, &target, &info,
                            &out, nullptr));
    const uint8_t* d = dest.bytes.data() + 3000 * 512;
    if (signed_) {
      EXPECT_EQ(Common::LoadLe32(d + 24), (255u << 16) | 63u);
      EXPECT_EQ(Common::LoadLe32(d + 28), 2000u);
      EXPECT_EQ(out.type, kFsFAT16);
    } else {
      EXPECT_EQ(std::memcmp(d, b, 512), 0);
    }
    EXPECT_EQ(std::memcmp(d + 512, b + 512, 8191 * 512), 0);
  }
}

// A raw copy one MiB into its destination, of volumes whose boot sectors
// the copy patches, is judged by each file system's own checker and found
// again by our detection. exFAT keeps its boot-region checksums (both
// regions), FAT32 its backup boot sector equal to sector 0. The same holds
// for a move inside one image.
TEST(RawCopy, PatchedBootSectorsPassTheirCheckers) {
  const struct {
    const char* type;
    const char* make;
    const char* check;
  } cases[] = {
      {"exfat", "truncate -s 16M IMG && mkfs.exfat IMG", "fsck.exfat -n IMG"},
      {"fat32", "truncate -s 40M IMG && mkfs.fat -F 32 -s 1 IMG", "fsck.fat -n IMG"},
      {"ntfs", "truncate -s 16M IMG && mkntfs -q -F -Q IMG", "ntfsfix -n IMG"},
  };
  const std::string path = "PATH=$PATH:/usr/sbin:/sbin; ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fstest::ScratchDir dir;
    const auto Line = [&](const std::string& line, const std::string& img) {
      return path + fstest::OnImage(line, img);
    };
    const std::string src = dir.File("src.img");
    ASSERT_EQ(fstest::Run(Line(c.make, src) + " >/dev/null 2>&1").exitCode, 0);
    const std::string dst = dir.File("dst.img");
    fstest::RunResult r = fstest::FsProc("copy " + src + " " + dst + " --type raw --dst-offset " +
                                         std::to_string(kRawMiB));
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    // The same volume moved up by 1 MiB inside its own image, which copies
    // from the end backwards.
    const std::string bytes = std::to_string(FileSize(src));
    const std::string moved = dir.File("moved.img");
    fstest::Run("cp --sparse=always '" + src + "' '" + moved + "' && truncate -s 64M '" + moved +
                "'");
    r = fstest::FsProc("copy " + moved + " " + moved + " --type raw --length " + bytes +
                       " --dst-offset " + std::to_string(kRawMiB) + " --size " + bytes);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    for (const std::string& image : {dst, moved}) {
      SCOPED_TRACE(image);
      const std::string part = dir.File("part.img");
      fstest::Run("rm -f '" + part + "'; dd if='" + image + "' of='" + part +
                  "' bs=1M skip=1 count=" + std::to_string(FileSize(src) / kRawMiB) +
                  " conv=sparse status=none");
      fstest::RunResult check = fstest::Run(Line(c.check, part) + " 2>&1");
      EXPECT_EQ(check.exitCode, 0) << check.out;
      EXPECT_EQ(fstest::FsProc("detect " + part).keys["type"], c.type);
      if (std::string(c.type) == "fat32") {
        EXPECT_EQ(fstest::Run("cmp -n 512 '" + part + "' '" + part + "' 0 3072").exitCode, 0);
        EXPECT_NE(fstest::Run("cmp -n 512 '" + src + "' '" + part + "'").exitCode, 0);
      }
    }
  }
}

// XFS and ReFS record the sector size they were made on: a copy onto other
// sectors is refused before anything is written.
TEST(RawCopy, FileSystemsThatRecordTheirSectorSizeAreNotCopiedOntoOthers) {
  if (!fstest::HaveTool("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed";
  fstest::ScratchDir dir;
  const std::string src = dir.File("x.img");
  ASSERT_EQ(fstest::Run("truncate -s 300M '" + src + "' && mkfs.xfs -q -m bigtime=0 '" + src + "'")
                .exitCode,
            0);
  for (const char* type : {"", " --type raw"}) {
    SCOPED_TRACE(type);
    const std::string dst = dir.File("x4k.img");
    fstest::WriteRandomFile(dst, 4 * kRawMiB, 9);
    fstest::Run("truncate -s 300M '" + dst + "'");
    const std::string before = fstest::Sha256(dst, 0, 300 * kRawMiB);
    fstest::RunResult r =
        fstest::FsProc("copy " + src + " " + dst + " --dst-sector-size 4096" + type);
    EXPECT_EQ(r.keys["message"], "Sector size mismatch.") << r.out;
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(fstest::Sha256(dst, 0, 300 * kRawMiB), before);
  }
}

}  // namespace
}  // namespace resizer
