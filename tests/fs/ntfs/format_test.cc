// Formatting: volumes of several sizes, sector sizes and requests made by
// ov_fsproc and judged by ntfs-3g's tools (ntfsfix -n, ntfsinfo -m for the
// version and cluster size, ntfslabel, ntfsls for the root directory,
// ntfscat for the log file), sleuthkit's fls, and our own whole check; the
// boot sector and its backup; and the geometry refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

std::string ReadBytes(const std::string& path, uint64_t offset, uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

std::string InfoField(const std::string& info, const std::string& name) {
  const size_t at = info.find(name + ": ");
  if (at == std::string::npos) return "?";
  const size_t end = info.find('\n', at);
  return info.substr(at + name.size() + 2, end - at - name.size() - 2);
}

struct FormatCase {
  uint64_t bytes;
  uint32_t sectorSize;
  uint32_t clusterRequested;  // 0: the format chooses
  uint32_t clusterExpected;
};

class NtfsFormat : public ::testing::TestWithParam<FormatCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_format"};
};

TEST_P(NtfsFormat, PeersAcceptTheNewVolume) {
  const FormatCase c = GetParam();
  const std::string image = dir_ / "new.img";
  FsProcRun run = FsProc({"format", image, "--type", "ntfs", "--size", std::to_string(c.bytes),
                          "--sector-size", std::to_string(c.sectorSize), "--cluster",
                          std::to_string(c.clusterRequested), "--label", "Fresh Volume"});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out;
  const std::string info = Tool({"ntfsinfo", "-f", "-m", image}).out;
  EXPECT_EQ(InfoField(info, "Volume Version"), "1.2");
  EXPECT_EQ(InfoField(info, "Volume Flags"), "0x0000");
  EXPECT_EQ(InfoField(info, "Cluster Size"), std::to_string(c.clusterExpected));
  EXPECT_EQ(InfoField(info, "Sector Size"), std::to_string(c.sectorSize));
  std::string label = Tool({"ntfslabel", "-f", image}).out;
  EXPECT_EQ(label, "Fresh Volume\n");
  // The eleven system files of the root, and nothing in use past them.
  const std::string root = Tool({"ntfsls", "-f", "-s", image}).out;
  EXPECT_EQ(root,
            "$AttrDef\n$BadClus\n$Bitmap\n$Boot\n$LogFile\n$MFT\n$MFTMirr\n$Quota\n$UpCase\n"
            "$Volume\n");  // and "." itself
  EXPECT_EQ(
      TestSupport::Lines(Tool({"fls", "-f", "ntfs", "-b", std::to_string(c.sectorSize), image}).out)
          .size(),
      12u);  // 10 files, $BadClus:$Bad and sleuthkit's own $OrphanFiles
  const std::string log = Tool({"ntfscat", "-f", image, "$LogFile"}).out;
  EXPECT_GE(log.size(), 2u << 20);
  EXPECT_EQ(log.find_first_not_of('\xFF'), std::string::npos);
  // Our own whole check finds it clean, with only the system records used.
  FsProcRun check =
      FsProc({"check", image, "--mode", "0", "--sector-size", std::to_string(c.sectorSize)});
  EXPECT_EQ(check.keys["verdict"], "clean") << check.keys["message"];
  // The backup boot sector is the last sector and equals the first.
  EXPECT_EQ(ReadBytes(image, c.bytes - c.sectorSize, c.sectorSize),
            ReadBytes(image, 0, c.sectorSize));
  const std::string boot = ReadBytes(image, 0, 512);
  EXPECT_EQ(boot.substr(3, 8), "NTFS    ");
  EXPECT_EQ(static_cast<uint8_t>(boot[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(boot[511]), 0xAA);
  EXPECT_EQ(static_cast<uint8_t>(boot[0]), 0xEB);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsFormat,
                         ::testing::Values(FormatCase{100ull << 20, 512, 0, 512},
                                           FormatCase{1536ull << 20, 512, 0, 2048},
                                           FormatCase{700ull << 20, 512, 0, 1024},
                                           FormatCase{3ull << 30, 512, 0, 4096},
                                           FormatCase{256ull << 20, 4096, 0, 4096},
                                           FormatCase{64ull << 20, 512, 65536, 65536},
                                           FormatCase{64ull << 20, 512, 8192, 8192}));

// A processor on a fresh image of `bytes` bytes.
struct Destination {
  TestSupport::TempDir dir{"ov_ntfs_format_geo"};
  std::unique_ptr<Fdisk::FileDisk> disk;
  resizer::NTFSProcessor processor;
  explicit Destination(uint64_t bytes) {
    const std::string path = dir / "dst.img";
    Tool({"truncate", "-s", std::to_string(bytes), path});
    Common::Error error;
    disk = Fdisk::FileDisk::Open(path, 512, true, &error);
    processor.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
  }
};

TEST(NtfsFormatGeometry, MinimalSizeLeavesNoFreeClusters) {
  Destination d(64 << 20);
  resizer::TargetParameters target;
  target.minimalSize = 1;
  d.processor.CalculateParameters(&target, nullptr);
  EXPECT_EQ(d.processor.freeBlocks, 0u);
  EXPECT_EQ(d.processor.sectorsPerBlock, 1u);
  EXPECT_EQ(d.processor.size, d.processor.blockCount + 1);
  d.processor.Format();
  const std::string image = d.dir / "dst.img";
  Tool({"truncate", "-s", std::to_string(d.processor.size * 512), image});
  EXPECT_EQ(Tool({"ntfsfix", "-n", image}).status, 0);
  const std::string info = Tool({"ntfsinfo", "-f", "-m", image}).out;
  EXPECT_EQ(InfoField(info, "Volume Size in Clusters"), std::to_string(d.processor.blockCount));
}

TEST(NtfsFormatGeometry, RefusesWhatCannotHoldAVolume) {
  {
    Destination d(64 << 20);
    resizer::TargetParameters target;
    target.sectorsPerBlock = 3;
    EXPECT_EQ(CodeOf([&] { d.processor.CalculateParameters(&target, nullptr); }),
              resizer::kErrFormatImpossible);
  }
  {
    Destination d(1 << 20);  // too small for the metadata and a 2 MiB log
    resizer::TargetParameters target;
    EXPECT_EQ(CodeOf([&] { d.processor.CalculateParameters(&target, nullptr); }),
              resizer::kErrFormatImpossible);
  }
}

TEST(NtfsFormatGeometry, MarkedDirtyOnRequest) {
  Destination d(32 << 20);
  resizer::TargetParameters target;
  target.markDirty = 1;
  d.processor.CalculateParameters(&target, nullptr);
  d.processor.Format();
  const std::string info = Tool({"ntfsinfo", "-f", "-m", d.dir / "dst.img"}).out;
  EXPECT_EQ(InfoField(info, "Volume Flags"), "0x0001 DIRTY");
}

}  // namespace
