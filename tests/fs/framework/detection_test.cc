// Detection: images made by Debian's mkfs tools are recognised through
// ov_fsproc, the stand-in for file systems without a processor names them
// and refuses their operations clearly, and the entry points keep their
// rules on hints, allowed types, empty volumes and cancellation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "common/byte_order.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/request.h"
#include "fs_test_support.h"
#include "support/source_paths.h"

namespace resizer {
namespace {

// Images shared by the tests of one build tree, made once. Two tests that
// run side by side may both make one: each writes under a name of its own
// and renames it into place whole.
std::string Image(const std::string& name, const std::string& make) {
  const std::string dir = TestSupport::BinaryPath("fs_images");
  const std::string path = dir + "/" + name;
  if (fstest::Run("test -s '" + path + "' && echo ok").exitCode == 0) return path;
  fstest::Run("mkdir -p '" + dir + "'");
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  if (fstest::Run("rm -f '" + tmp + "'; PATH=$PATH:/usr/sbin:/sbin; " + fstest::OnImage(make, tmp) +
                  " >/dev/null && mv '" + tmp + "' '" + path + "'")
          .exitCode != 0)
    return "";
  return path;
}

struct MkfsCase {
  const char* name;
  const char* tool;
  const char* make;
  const char* type;
  const char* result;
  const char* blockSize;
};

const MkfsCase kMkfsCases[] = {
    {"fat12.img", "mkfs.fat", "truncate -s 2M IMG && mkfs.fat -F 12 IMG", "fat12", "0x0", "2048"},
    {"fat16.img", "mkfs.fat", "truncate -s 16M IMG && mkfs.fat -F 16 IMG", "fat16", "0x0", "2048"},
    {"fat32.img", "mkfs.fat", "truncate -s 64M IMG && mkfs.fat -F 32 -s 8 IMG", "fat32", "0x0",
     "4096"},
    {"xfs4k.img", "mkfs.xfs", "truncate -s 300M IMG && mkfs.xfs -q -m bigtime=0 IMG", "xfs", "0x0",
     "4096"},
    // This mkfs.xfs's default features, large timestamps among them.
    {"xfs.img", "mkfs.xfs", "truncate -s 300M IMG && mkfs.xfs -q IMG", "xfs", "0x0", "4096"},
    {"swap.img", "mkswap", "truncate -s 8M IMG && mkswap IMG", "swap", "0x0", "4096"},
    {"ext2.img", "mke2fs", "mke2fs -q -F -t ext2 -b 1024 IMG 8M", "ext2", "0x0", "1024"},
    {"ext3.img", "mke2fs", "mke2fs -q -F -t ext3 -b 1024 IMG 8M", "ext3", "0x0", "1024"},
    {"ext4.img", "mkfs.ext4", "mkfs.ext4 -q -F -b 4096 -O ^metadata_csum IMG 16M", "ext4", "0x0",
     "4096"},
    // Default ext4 features (checksummed metadata) lie outside what the
    // ext4 processor takes: recognised, and refused with the type kept.
    {"ext4csum.img", "mkfs.ext4", "mkfs.ext4 -q -F IMG 16M", "ext4", "0x7000A", nullptr},
    {"reiserfs.img", "mkfs.reiserfs",
     "truncate -s 40M IMG && mkfs.reiserfs -q -f IMG >/dev/null 2>&1", "reiserfs", "0x0", "4096"},
};

TEST(Detection, ImagesOfDebianMkfsTools) {
  for (const MkfsCase& c : kMkfsCases) {
    SCOPED_TRACE(c.name);
    if (!fstest::HaveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/test installs it)";
      continue;
    }
    const std::string img = Image(c.name, c.make);
    ASSERT_FALSE(img.empty());
    fstest::RunResult r = fstest::FsProc("detect " + img);
    EXPECT_EQ(r.keys["type"], c.type);
    EXPECT_EQ(r.keys["result"], c.result);
    EXPECT_EQ(r.exitCode, std::string(c.result) == "0x0" ? 0 : 1);
    if (c.blockSize) {
      EXPECT_EQ(r.keys["block_size"], c.blockSize);
    } else {
      EXPECT_EQ(
          r.keys["message"],
          "Unsupported file system version: the volume uses ext4 features that are not handled "
          "(metadata_csum).");
    }
  }
}

// A FAT volume whose bytes-per-sector field is 0 is read by the FAT
// processors as 512-byte sectors; detection finds it too. On FAT32 the boot
// sector then differs from its backup, and a stray 16-bit total differs
// from the 32-bit one: fsck.fat refuses both, and so does the processor,
// with the type kept.
TEST(Detection, FatFieldsAreReadAsTheProcessorsReadThem) {
  if (!fstest::HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
  const struct {
    const char* name;
    const char* make;
    const char* type;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* result;
  } cases[] = {
      // Sectors of 0 bytes: the kernel mounts no such volume and fsck.fat
      // refuses it, so it is not read as 512.
      {"fat16.img", "truncate -s 16M IMG && mkfs.fat -F 16 IMG", "fat16", 11, {0, 0}, "0x70005"},
      {"fat32.img",
       "truncate -s 64M IMG && mkfs.fat -F 32 -s 8 IMG",
       "fat32",
       11,
       {0, 0},
       "0x70005"},
      // The ext magic where an ext superblock keeps it, here a FAT entry:
      // the ext processors call the superblock damaged, and the FAT
      // processor, a later candidate, claims the volume.
      {"fat16.img",
       "truncate -s 16M IMG && mkfs.fat -F 16 IMG",
       "fat16",
       1080,
       {0x53, 0xEF},
       "0x0"},
      // A stray 16-bit total that would leave no room for the data area.
      {"fat32.img",
       "truncate -s 64M IMG && mkfs.fat -F 32 -s 8 IMG",
       "fat32",
       19,
       {0x10, 0},
       "0x70005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::to_string(c.offset));
    const std::string img = Image(c.name, c.make);
    ASSERT_FALSE(img.empty());
    const std::string copy = img + ".patched";
    fstest::Run("cp --sparse=always '" + img + "' '" + copy + "'");
    std::fstream io(copy, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(c.offset));
    io.write(reinterpret_cast<const char*>(c.bytes.data()),
             static_cast<std::streamsize>(c.bytes.size()));
    io.close();
    fstest::RunResult r = fstest::FsProc("detect " + copy);
    EXPECT_EQ(r.keys["type"], c.type);
    EXPECT_EQ(r.keys["result"], c.result) << r.keys["message"];
    fstest::Run("rm -f '" + copy + "'");
  }
}

TEST(Detection, RawVolumeWhenNothingIsRecognised) {
  fstest::MemoryDisk disk(512, 300);
  for (size_t i = 0; i < disk.bytes.size(); ++i) disk.bytes[i] = static_cast<uint8_t>(i * 37 + 1);
  PartitionInformation v;
  v.disk = &disk;
  v.sectorSize = 512;
  v.size = 300;
  v.allowedTypes = kAllTypes;
  EXPECT_FALSE(DetectFileSystem(v));
  EXPECT_EQ(v.type, kFsNone);
  EXPECT_EQ(v.sectorsPerBlock, 1u);
  EXPECT_EQ(v.blockCount, 300u);
}

// Signatures that the mkfs tools of this machine cannot make, placed by
// hand at the offsets their formats give.
TEST(Detection, HandPlacedSignatures) {
  struct Case {
    int32_t sectorSize;
    size_t offset;
    std::string bytes;
    int32_t type;
  } cases[] = {
      {512, 32, "ORCLDISK", kFsOracleASM},
      {4096, 512, std::string("LABELONE") + std::string(16, '\0') + "LVM2 001", kFsLvmPv},
      {512, 65536, std::string("\x01\x16\x19\x70", 4), kFsGFS2},
      {4096, 65536, std::string("\x01\x16\x19\x70", 4), kFsGFS2},
      {512, 54, "HPFS    ", kFsHPFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fstest::MemoryDisk disk(c.sectorSize, 256 * 1024 / c.sectorSize);
    std::memcpy(disk.bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
    if (c.type == kFsHPFS) {
      const uint32_t words[] = {0xF995E849, 0xFA53E9C5, 0xF9911849, 0xFA5229C5};
      for (int i = 0; i < 4; ++i)
        Common::StoreLe32(disk.bytes.data() + (16 + i / 2) * 512 + (i % 2) * 4, words[i]);
      disk.bytes[510] = 0x55;
      disk.bytes[511] = 0xAA;
      // The sizes HPFS's superblock must agree on: volume and directory band.
      Common::StoreLe16(disk.bytes.data() + 19, 512);
      Common::StoreLe32(disk.bytes.data() + 16 * 512 + 16, 512);
      Common::StoreLe32(disk.bytes.data() + 16 * 512 + 48, 1);
      Common::StoreLe32(disk.bytes.data() + 16 * 512 + 52, 100);
      Common::StoreLe32(disk.bytes.data() + 16 * 512 + 56, 100);
    }
    PartitionInformation v;
    v.disk = &disk;
    v.size = disk.size;
    v.allowedTypes = kAllTypes;
    EXPECT_FALSE(DetectFileSystem(v));
    EXPECT_EQ(v.type, c.type);
  }
}

TEST(Detection, HintsAllowedTypesEmptyVolumesAndCancellation) {
  fstest::MemoryDisk disk(512, 300);
  PartitionInformation v;
  v.disk = &disk;
  v.size = 300;
  v.type = kFsHFSPlus;
  v.allowedTypes = kAllTypes;
  Common::Error e = DetectFileSystem(v);
  EXPECT_EQ(e.Code(), kErrInvalidFileSystem);
  EXPECT_EQ(v.type, kFsHFSPlus);
  EXPECT_EQ(v.allowedTypes, 0u);
  EXPECT_EQ(v.error.Code(), kErrInvalidFileSystem);

  PartitionInformation ntfsOnly;
  ntfsOnly.disk = &disk;
  ntfsOnly.size = 300;
  ntfsOnly.type = kFsNTFS;
  EXPECT_EQ(DetectFileSystem(ntfsOnly).Code(), kErrInvalidFileSystem);

  PartitionInformation empty;
  empty.disk = &disk;
  empty.allowedTypes = kAllTypes;
  EXPECT_EQ(DetectFileSystem(empty).Code(), kErrInvalidPartitionSize);
  empty.allowedTypes = 0;  // raw alone decides, and refuses the same way
  EXPECT_EQ(DetectFileSystem(empty).Code(), kErrInvalidPartitionSize);

  PartitionInformation past;
  past.disk = &disk;
  past.start = 200;
  past.size = 101;
  past.allowedTypes = kAllTypes;
  EXPECT_EQ(DetectFileSystem(past).Code(), kErrInvalidPartitionSize);

  // A cancellation is seen after a transfer: the Oracle ASM test reads.
  std::memcpy(disk.bytes.data() + 32, "ORCLDISK", 8);
  bool cancel = true;
  PartitionInformation c;
  c.disk = &disk;
  c.size = 300;
  c.cancelFlag = &cancel;
  c.allowedTypes = kAllTypes;
  c.type = kFsNTFS;
  c.blockCount = 1234;
  EXPECT_TRUE(IsCanceled(DetectFileSystem(c)));
  EXPECT_EQ(c.type, kFsNTFS);
  EXPECT_EQ(c.blockCount, 1234u);
  EXPECT_EQ(c.allowedTypes, kAllTypes);
  EXPECT_FALSE(c.error);
}

TEST(CreatorTable, UnknownTypesAreInvalidFormat) {
  for (int32_t type : {-1, 20, 21, 22, 1000}) {
    try {
      delete DoCreateFSProcessor(type);
      ADD_FAILURE() << type;
    } catch (const InvalidFileSystem&) {
    }
  }
  for (int32_t type = 0; type < 20; ++type) EXPECT_NE(FindCreator(type), nullptr) << type;
}

}  // namespace
}  // namespace resizer
