// MBR geometry from crafted partition tables (and from sfdisk's, where it is
// installed), and the BIOS drive number from EDD fixtures under a test root.
#include "linux/mbr_geometry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/byte_order.h"
#include "common/checksum.h"
#include "device_test_support.h"
#include "linux/device_handle.h"
#include "linux/device_identification.h"
#include "linux_test_support.h"

namespace {

using device_test::ActingSleeper;
using device_test::LoopDevice;
using linux_test::WriteFile;

// One partition entry, its CHS fields worked out from a geometry of H heads
// and S sectors per track (the way a partitioning tool writes them).
struct Part {
  uint32_t lba;
  uint32_t count;
  unsigned char type = 0x83;
};

// Writes the three-byte CHS address of `lba`: the head, the sector with cylinder bits 8 and 9
// above it, then the low eight cylinder bits. Sectors count from 1, cylinders and heads from 0:
// with 255 heads and 63 sectors, lba 32129 is cylinder 1, head 254, sector 63. A cylinder above
// 1023 loses its higher bits.
void PutChs(unsigned char* at, uint32_t lba, uint32_t heads, uint32_t sectors) {
  const uint32_t cylinder = lba / (heads * sectors);
  const uint32_t head = (lba / sectors) % heads;
  const uint32_t sector = lba % sectors + 1;
  at[0] = static_cast<unsigned char>(head);
  at[1] = static_cast<unsigned char>(sector | ((cylinder >> 2) & 0xC0));
  at[2] = static_cast<unsigned char>(cylinder & 0xFF);
}

// Builds a 512-byte boot sector. The table starts at byte 446 with 16 bytes an entry, so at most
// four parts fit before the end mark at byte 510. Entries not given stay zero and count as unused.
std::vector<unsigned char> Mbr(const std::vector<Part>& parts, uint32_t heads, uint32_t sectors,
                               uint32_t signature = 0) {
  std::vector<unsigned char> mbr(512, 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    unsigned char* entry = &mbr[446 + 16 * i];
    entry[4] = parts[i].type;
    PutChs(entry + 1, parts[i].lba, heads, sectors);
    // The end address is that of the last sector, hence the minus 1: lba 63 with count 32067 ends
    // at 32129.
    PutChs(entry + 5, parts[i].lba + parts[i].count - 1, heads, sectors);
    Common::StoreLe32(entry + 8, parts[i].lba);
    Common::StoreLe32(entry + 12, parts[i].count);
  }
  Common::StoreLe32(&mbr[440], signature);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return mbr;
}

TEST(MbrGeometry, FromCraftedTables) {
  struct Case {
    const char* name;
    std::vector<unsigned char> mbr;
    bool ok;
    uint32_t heads, sectors;
  };
  std::vector<unsigned char> two_geometries = Mbr({{63, 16065 * 2 - 63}}, 255, 63);
  {
    // A second entry written with 16 heads and 63 sectors.
    std::vector<unsigned char> other = Mbr({{0, 0}, {1008 * 4, 1008 * 3}}, 16, 63);
    // Only the second entry is copied; the {0, 0} part just moves the other one to slot 1. The
    // copied start, lba 4032, is cylinder 4 under 16/63, while cylinder 4 under 255/63 starts at
    // 64260, so no single geometry fits both entries.
    memcpy(&two_geometries[446 + 16], &other[446 + 16], 16);
  }
  // CHS sectors count from 1, so a sector of 0 is no real address. The mask 0xC0 clears the six
  // sector bits and keeps the two cylinder bits in the same byte.
  std::vector<unsigned char> zero_sectors = Mbr({{63, 1000}}, 255, 63);
  zero_sectors[446 + 2] &= 0xC0;  // start sector 0
  zero_sectors[446 + 6] &= 0xC0;
  std::vector<unsigned char> den_zero(512, 0);
  den_zero[446 + 4] = 0x83;  // every CHS field 0
  // Two addresses with known lbas settle a geometry. In the 16/63 case lba 2048 is cylinder 2,
  // head 0, sector 33, so a cylinder has (2048 - 32) / 2 = 1008 sectors; lba 102047 is cylinder
  // 101, head 3, sector 51, so a track has (102047 - 101 * 1008 - 50) / 3 = 63.
  const Case cases[] = {
      {"255/63 on cylinder boundaries",
       Mbr({{63, 16065 * 10 - 63}, {16065 * 10, 16065 * 5}}, 255, 63), true, 255, 63},
      {"16/63 inside cylinders", Mbr({{2048, 100000}}, 16, 63), true, 16, 63},
      {"240/63", Mbr({{63, 15120 * 3 - 63}}, 240, 63), true, 240, 63},
      {"no used entry", Mbr({}, 255, 63), false, 0, 0},
      {"two geometries", two_geometries, false, 0, 0},
      {"zero sectors", zero_sectors, false, 0, 0},
      {"den zero", den_zero, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxEx::MbrGeometry geometry;
    EXPECT_EQ(LinuxEx::GeometryFromPartitionTable(c.mbr.data(), c.mbr.size(), geometry), c.ok);
    if (c.ok) {
      EXPECT_EQ(geometry.heads, c.heads);
      EXPECT_EQ(geometry.sectors, c.sectors);
    }
  }
  LinuxEx::MbrGeometry geometry;
  // The same table that passed above is refused when the buffer is one byte short of a sector.
  EXPECT_FALSE(LinuxEx::GeometryFromPartitionTable(cases[0].mbr.data(), 511, geometry));
}

TEST(MbrGeometry, SfdiskTablesAgree) {
  if (TestSupport::Shell("command -v sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
  linux_test::TempDir dir("ov_mbr");
  const std::string image = dir / "disk.img";
  int status = -1;
  TestSupport::Shell("truncate -s 200M '" + image +
                         "' && printf 'label: dos\\n,50M\\n,50M\\n' | "
                         "sfdisk -q '" +
                         image + "' >/dev/null 2>&1",
                     &status);
  ASSERT_EQ(status, 0);
  std::string bytes(512, '\0');
  FILE* file = fopen(image.c_str(), "r");
  ASSERT_NE(file, nullptr);
  bytes.resize(fread(bytes.data(), 1, bytes.size(), file));
  fclose(file);
  LinuxEx::MbrGeometry geometry;
  ASSERT_TRUE(LinuxEx::GeometryFromPartitionTable(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), geometry));
  const std::string out = TestSupport::Shell("sfdisk -g '" + image + "'");
  EXPECT_NE(out.find(std::to_string(geometry.heads) + " heads, " +
                     std::to_string(geometry.sectors) + " sectors/track"),
            std::string::npos)
      << out;
}

// Gives each test a root in a temporary directory, with EDD files laid out as under /sys, and a
// modprobe script that logs its arguments and fails, so the machine's own modules are not touched.
class EddTest : public ::testing::Test {
 protected:
  EddTest() {
    WriteFile(dir / "modprobe",
              "#!/bin/sh\necho \"$@\" >> '" + dir.path() + "/modprobe.log'\nexit 1\n", 0755);
  }
  LinuxEx::DiskSupportSetup MakeSetup() {
    LinuxEx::DiskSupportSetup setup;
    setup.root = dir.path();
    setup.kernel_release = "6.1.0";
    setup.sleeper = &sleeper;
    setup.tools =
        LinuxEx::ToolTable(std::map<std::string, std::string>{{"modprobe", dir / "modprobe"}});
    return setup;
  }
  void Drive(const std::string& name, const char* signature, const char* cylinders,
             const char* heads, const char* sectors) {
    const std::string base = dir / ("sys/firmware/edd/" + name + "/");
    std::filesystem::create_directories(base);
    WriteFile(base + "mbr_signature", signature);
    WriteFile(base + "default_cylinders", cylinders);
    WriteFile(base + "default_heads", heads);
    WriteFile(base + "default_sectors_per_track", sectors);
  }
  linux_test::TempDir dir{"ov_edd"};
  ActingSleeper sleeper;
};

TEST_F(EddTest, SignatureGivesTheBiosNumber) {
  Drive("int13_dev80", "0x11111111\n", "1024\n", "255\n", "63\n");
  Drive("int13_dev81", "0xcafe0001\n", "1000\n", "0\n", "63\n");  // heads 0: no geometry
  Drive("int13_dev82", "0xcafe0002\n", "0x200\n", "16\n", "32\n");
  Drive("int13_dev00", "0xcafe0003\n", "1\n", "1\n", "1\n");  // number 0 is skipped
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID disk;
  // 51200 sectors, which at 16 heads and 32 sectors per track make 100 cylinders: the value
  // expected for drive 0x82, not the 512 (0x200) in its file.
  disk.size = 16 * 32 * 100;
  disk.nt = 0xcafe0001;
  // Known values beforehand, so the checks show that a drive with heads 0 gives its number but
  // leaves the geometry as it was.
  LinuxEx::SetMaxLocus(disk, 63, 254, 7);
  EXPECT_TRUE(LinuxEx::ParseMapToVolID(support, disk));
  EXPECT_EQ(disk.bn, 0x81u);
  EXPECT_EQ(disk.max_head, 254);
  EXPECT_EQ(disk.max_cylinder, 7u);
  disk.nt = 0xcafe0002;
  EXPECT_TRUE(LinuxEx::ParseMapToVolID(support, disk));
  EXPECT_EQ(disk.bn, 0x82u);
  EXPECT_EQ(disk.max_sector, 32);
  EXPECT_EQ(disk.max_head, 15);
  EXPECT_EQ(disk.max_cylinder, 100u);
  disk.nt = 0xcafe0003;
  // Still 0x82 from the last match; cleared so that the check below shows that a failed lookup
  // sets nothing.
  disk.bn = 0;
  EXPECT_FALSE(LinuxEx::ParseMapToVolID(support, disk));
  EXPECT_EQ(disk.bn, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "modprobe.log"));  // already loaded
}

TEST_F(EddTest, ModuleThatCannotLoadIsTriedOnce) {
  WriteFile(dir / "proc/modules", "ext4 1 0 - Live 0x0\n");
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID disk;
  disk.nt = 1;
  EXPECT_FALSE(LinuxEx::ParseMapToVolID(support, disk));
  EXPECT_FALSE(LinuxEx::ParseMapToVolID(support, disk));
  // The script appends a line at each start, so one line after two lookups means the second did
  // not try again.
  EXPECT_EQ(linux_test::ReadFile(dir / "modprobe.log"), "edd\n");
}

TEST_F(EddTest, GuessFromTheDiskAndItsSignature) {
  LoopDevice loop(dir / "backing", 16065 * 512 * 4, 512, false);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  Drive("int13_dev80", "0x0BADF00D\n", "4\n", "255\n", "63\n");
  const std::vector<unsigned char> mbr = Mbr({{63, 16065 * 2 - 63}}, 255, 63, 0x0BADF00D);
  {
    // r+ overwrites the first 512 bytes and keeps the file's length; w would truncate the file
    // behind the loop device.
    FILE* file = fopen((dir / "backing").c_str(), "r+");
    ASSERT_NE(file, nullptr);
    fwrite(mbr.data(), 1, mbr.size(), file);
    fclose(file);
  }
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID disk = device_test::RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 16065 * 4);
  ASSERT_TRUE(LinuxEx::GuessGeometryFromMBR(support, disk));
  // max_head is the number of the last head, so 255 heads give 254, while max_cylinder is a count:
  // 64260 sectors / (255 * 63) = 4.
  EXPECT_EQ(disk.max_sector, 63);
  EXPECT_EQ(disk.max_head, 254);
  EXPECT_EQ(disk.max_cylinder, 4u);
  EXPECT_EQ(disk.nt, 0x0BADF00Du);
  EXPECT_EQ(disk.bn, 0x80u);
  EXPECT_EQ(disk.mbr_checksum, Common::Adler32(mbr.data(), 512, 1));
  // An empty table: false, and the signature is not looked at.
  const std::vector<unsigned char> empty = Mbr({}, 255, 63, 0x1234);
  FILE* file = fopen((dir / "backing").c_str(), "r+");
  fwrite(empty.data(), 1, empty.size(), file);
  fclose(file);
  // Whatever the registry holds for this device number from the first guess goes, so the second
  // one starts from the rewritten sector.
  support.Devices().Erase(loop.Major(), loop.Minor());
  UnixVolID blank = device_test::RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 16065 * 4);
  EXPECT_FALSE(LinuxEx::GuessGeometryFromMBR(support, blank));
  EXPECT_EQ(blank.nt, 0u);
}

}  // namespace
