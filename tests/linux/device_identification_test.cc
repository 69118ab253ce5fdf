// Device identification: the 4K model lists, IDENTIFY words 106, 209 and
// 217, the READ CAPACITY(16) alignment, model texts, address parsers, and
// the identification of a loop device whose identify, INQUIRY and geometry
// answers are canned, and the sector size the kernel (or sysfs) gives every
// device.
#include "linux/device_identification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "common/byte_order.h"
#include "device_test_support.h"
#include "linux/device_handle.h"
#include "linux_test_support.h"

namespace {

using device_test::ActingSleeper;
using device_test::CannedIoctl;
using device_test::LoopDevice;
using device_test::RecordOf;

constexpr unsigned long kHdioGetIdentity = 0x030D;
constexpr unsigned long kHdioGetGeo = 0x0301;

struct Identify {
  unsigned char bytes[512] = {};
  Identify& Set(size_t word, uint16_t value) {
    Common::StoreLe16(bytes + 2 * word, value);
    return *this;
  }
};

TEST(FourKModels, ListsAndTheirEdges) {
  const struct {
    const char* model;
    bool four_k;
  } cases[] = {
      {"WDC WD20EARS-00MVWB0", true},
      {"WDC WD10EZRS-11J99B1", true},
      {"WDC WD20EADS-00R6B0", false},
      {"WD-1234", false},
      {"WDEARS-1", true},
      {"WDARS-1", false},  // the suffix must start two characters after the W
      {"ST2000DL003-9VT166", true},
      {"ST2000DL003 9VT166", true},
      {"ST2000DL003-9VT16", false},
      // Hitachi: the 20th character is "E"; HGST: the 17th, in a text of more
      // than 22 characters.
      {"Hitachi HTS545050B9E", true},
      {"HITACHI HTS545050B9E630", true},
      {"Hitachi HTS545050B9A630", false},
      {"Hitachi HTS545050BE", false},
      {"HGST HTS7210109AE630XYZ", true},
      {"HGST HTS7210109AE630XY", false},
      {"HGST HTS7210109AA630XYZ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxEx::IsFourKModel(c.model), c.four_k) << c.model;
}

TEST(SectorSizes, FromIdentifyWords) {
  const struct {
    uint16_t w106, w209, w217, w117, w118;
    uint32_t logical, physical, alignment;
  } cases[] = {
      {0x6003, 0x4001, 0, 0, 0, 512, 4096, 1},        // 8 logical per physical, offset 1
      {0x6003, 0x0001, 0, 0, 0, 512, 4096, 0},        // word 209 not valid
      {0x4000, 0, 0, 0, 0, 512, 512, 0},              // one logical per physical
      {0x4000, 0, 1, 0, 0, 512, 4096, 0},             // solid state
      {0x0000, 0, 1, 0, 0, 512, 4096, 0},             // word 106 not valid, solid state
      {0x0000, 0, 0, 0, 0, 512, 0, 0},                // nothing known
      {0x5000, 0, 0, 0x0800, 0, 4096, 4096, 0},       // 2048-word logical sectors
      {0x7001, 0x4000, 0, 0x0800, 0, 4096, 8192, 0},  // long logical, two per physical
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w106);
    Identify id;
    id.Set(106, c.w106).Set(209, c.w209).Set(217, c.w217).Set(117, c.w117).Set(118, c.w118);
    LinuxEx::SectorSizes sizes;
    LinuxEx::SectorSizesFromIdentify(id.bytes, sizes);
    EXPECT_EQ(sizes.logical, c.logical);
    EXPECT_EQ(sizes.physical, c.physical);
    EXPECT_EQ(sizes.alignment, c.alignment);
  }
}

TEST(SectorSizes, FromReadCapacityAlignment) {
  const struct {
    uint32_t block;
    unsigned char byte13, byte14, byte15;
    uint32_t physical, alignment;
  } cases[] = {
      {512, 3, 0, 7, 4096, 1},
      {512, 3, 0, 0, 4096, 0},
      {512, 0xF3, 0xC0, 1, 4096, 7},  // only the low bits count
      {4096, 0, 0, 0, 4096, 0},
  };
  for (const auto& c : cases) {
    unsigned char answer[32] = {};
    Common::StoreBe32(answer + 8, c.block);
    answer[13] = c.byte13;
    answer[14] = c.byte14;
    answer[15] = c.byte15;
    const LinuxEx::SectorSizes sizes = LinuxEx::SectorSizesFromReadCapacity(answer);
    EXPECT_EQ(sizes.logical, c.block);
    EXPECT_EQ(sizes.physical, c.physical);
    EXPECT_EQ(sizes.alignment, c.alignment);
  }
}

TEST(SectorSizes, SysfsNumbersAndUsableSizes) {
  const struct {
    const char* text;
    bool parsed;
    uint64_t number;
  } cases[] = {{"4096\n", true, 4096}, {"512", true, 512},
               {"0\n", true, 0},       {"", false, 0},
               {"\n", false, 0},       {" 512\n", false, 0},
               {"-512\n", false, 0},   {"512x\n", false, 0},
               {"512\n\n", false, 0},  {"99999999999999999999\n", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t number = 7;
    EXPECT_EQ(LinuxEx::ParseSysfsNumber(c.text, number), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(number, c.number);
    }
  }
  for (const uint64_t size : {512, 1024, 4096, 65536}) EXPECT_TRUE(LinuxEx::IsSectorSize(size));
  for (const uint64_t size : {0, 256, 1000, 4097, 131072})
    EXPECT_FALSE(LinuxEx::IsSectorSize(size));
}

TEST(Security, Words128And48) {
  bool security = true;
  bool tcg = true;
  Identify none;
  LinuxEx::SecurityFromIdentify(none.bytes, security, tcg);
  EXPECT_FALSE(security);
  EXPECT_FALSE(tcg);
  Identify locked;
  locked.Set(128, 3).Set(48, 0x4001);
  LinuxEx::SecurityFromIdentify(locked.bytes, security, tcg);
  EXPECT_TRUE(security);
  EXPECT_FALSE(tcg);
  Identify trusted;
  trusted.Set(128, 1).Set(48, 0x4001);
  LinuxEx::SecurityFromIdentify(trusted.bytes, security, tcg);
  EXPECT_FALSE(security);
  EXPECT_TRUE(tcg);
  trusted.Set(48, 0x0001);  // word 48 not valid
  LinuxEx::SecurityFromIdentify(trusted.bytes, security, tcg);
  EXPECT_FALSE(tcg);
}

TEST(ModelText, CleanAndAtaFields) {
  const unsigned char raw[] = "  Vendor\t\x01  Model  \0\0 ";
  EXPECT_EQ(LinuxEx::CleanModelText(raw, sizeof(raw) - 1), "Vendor Model");
  EXPECT_EQ(LinuxEx::CleanModelText(reinterpret_cast<const unsigned char*>("   "), 3), "");
  // After the byte swap: two blanks, a word, two blanks, a word, blanks.
  const char swapped[] = "  WDC  WD20EARS      ";  // 20 characters
  unsigned char field[20];
  for (size_t i = 0; i < 20; i += 2) {
    field[i] = static_cast<unsigned char>(swapped[i + 1]);
    field[i + 1] = static_cast<unsigned char>(swapped[i]);
  }
  LinuxEx::FixAtaString(field, sizeof(field));
  unsigned char expected[20] = {};
  memcpy(expected, "WDC WD20EARS", 12);
  EXPECT_EQ(memcmp(field, expected, 20), 0);
}

TEST(Addresses, ScsiRaidAndIdeNames) {
  uint32_t h = 9, b = 9, t = 9, l = 9;
  LinuxEx::ParseScsiAddressFromPath("ide/host1/bus0/target3/lun2/disc", h, b, t, l);
  EXPECT_EQ((std::vector<uint32_t>{h, b, t, l}), (std::vector<uint32_t>{1, 0, 3, 2}));
  LinuxEx::ParseScsiAddressFromPath("scsi/target2", h, b, t, l);
  EXPECT_EQ((std::vector<uint32_t>{h, b, t, l}), (std::vector<uint32_t>{0, 0, 2, 0}));
  LinuxEx::ParseScsiAddressFromPath("a/bus4/target5/lun6", h, b, t, l);
  EXPECT_EQ((std::vector<uint32_t>{h, b, t, l}), (std::vector<uint32_t>{0, 4, 5, 6}));
  LinuxEx::ParseRaidAddressFromPath("ida/host0/bus1/target2/lun3", h, b, t, l);
  EXPECT_EQ((std::vector<uint32_t>{h, b, t, l}), (std::vector<uint32_t>{1, 2, 3, 0}));
  l = 7;
  LinuxEx::ParseIdeAddressFromName("hdf", h, b, t);
  EXPECT_EQ((std::vector<uint32_t>{h, b, t, l}), (std::vector<uint32_t>{1, 0, 1, 7}));
  LinuxEx::ParseIdeAddressFromName("cdroms/hdc", h, b, t);
  EXPECT_EQ((std::vector<uint32_t>{h, b, t}), (std::vector<uint32_t>{0, 1, 0}));
}

using IdentificationTest = device_test::DeviceFixture;

TEST_F(IdentificationTest, GeometryFromTheKernelOrTheDefault) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes, 512, false);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  {
    canned.Fail(kHdioGetGeo);
    LinuxEx::DiskSupport support(MakeSetup());
    UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 16065000);
    record.partition = 1;
    LinuxEx::DetectGeometry(support, record);
    EXPECT_EQ(record.max_sector, 63);
    EXPECT_EQ(record.max_head, 254);
    EXPECT_EQ(record.max_cylinder, 1000u);
    EXPECT_EQ(record.size, bytes / 512);  // the kernel's size replaces the guess
  }
  {
    canned.On(kHdioGetGeo, [](int, void* argument) {
      unsigned char* geometry = static_cast<unsigned char*>(argument);
      geometry[0] = 16;  // heads
      geometry[1] = 32;  // sectors
      return 0;
    });
    LinuxEx::DiskSupport support(MakeSetup());
    UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 0);
    record.start = 64;
    record.size = 16 * 32 * 10 - 64;
    record.partition = 1;
    LinuxEx::DetectGeometry(support, record);
    EXPECT_EQ(record.max_sector, 32);
    EXPECT_EQ(record.max_head, 15);
    EXPECT_EQ(record.max_cylinder, 10u);
  }
}

// The logical sector size comes from the kernel for every device, also for
// a loop device or a partition that has no disk record to take it from;
// where the node cannot be opened (a user without access), from sysfs, and
// the size with it.
TEST_F(IdentificationTest, SectorSizeFromTheKernelForEveryDevice) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes, 4096, false);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  {
    LinuxEx::DiskSupport support(MakeSetup());
    UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 0xFFFFFFFEu, 0);
    record.partition = 1;
    LinuxEx::DetectGeometry(support, record);
    EXPECT_EQ(record.sectorSize, 4096u);
    EXPECT_EQ(record.size, bytes / 4096);
  }
  // A partition and a whole disk whose nodes do not open: the queue's
  // logical_block_size (a partition's is its disk's, one level up) and
  // the size in 512-byte units.
  const std::filesystem::path sys = dir / "sys";
  std::filesystem::create_directories(sys / "devices/disk/queue");
  std::filesystem::create_directories(sys / "devices/disk/part1");
  std::filesystem::create_directories(sys / "dev/block");
  linux_test::WriteFile(sys / "devices/disk/queue/logical_block_size", "4096\n");
  linux_test::WriteFile(sys / "devices/disk/size", "8192\n");
  linux_test::WriteFile(sys / "devices/disk/part1/size", "2048\n");
  std::filesystem::create_directory_symlink("../../devices/disk", sys / "dev/block/259:6");
  std::filesystem::create_directory_symlink("../../devices/disk/part1", sys / "dev/block/259:7");
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID partition = RecordOf(dir / "dev/missing1", 259, 7, 0xFFFFFFFEu, 1000);
  partition.partition = 1;
  LinuxEx::DetectGeometry(support, partition);
  EXPECT_EQ(partition.sectorSize, 4096u);
  EXPECT_EQ(partition.size, 2048u * 512 / 4096);
  UnixVolID disk = RecordOf(dir / "dev/missing", 259, 6, 0xFFFFFFFEu, 1000);
  disk.partition = 0;
  LinuxEx::DetectGeometry(support, disk);
  EXPECT_EQ(disk.sectorSize, 4096u);
  EXPECT_EQ(disk.size, 8192u * 512 / 4096);
  // Nothing in sysfs either: the defaults, and the enumeration's size stays.
  UnixVolID unknown = RecordOf(dir / "dev/missing2", 259, 8, 0xFFFFFFFEu, 1000);
  unknown.partition = 1;
  LinuxEx::DetectGeometry(support, unknown);
  EXPECT_EQ(unknown.sectorSize, 512u);
  EXPECT_EQ(unknown.size, 1000u);
}

TEST_F(IdentificationTest, WholeDiskFromCannedAnswers) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes, 512, false);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  Identify id;
  const char model[] = "  WDC WD20EARS-00MVWB0                   ";  // 40 bytes, swapped below
  for (size_t i = 0; i < 40; i += 2) {
    id.bytes[54 + i] = static_cast<unsigned char>(model[i + 1]);
    id.bytes[54 + i + 1] = static_cast<unsigned char>(model[i]);
  }
  id.Set(106, 0x4000).Set(128, 3);
  canned.On(kHdioGetIdentity, [&](int, void* argument) {
    memcpy(argument, id.bytes, 512);
    return 0;
  });
  canned.Fail(kHdioGetGeo);
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 0xFFFFFFFEu, 0);
  record.interface = kInterfaceAta;
  record.partition = 0;
  LinuxEx::DetectModel(support, record);
  LinuxEx::DetectSecurity(support, record);
  LinuxEx::DetectGeometry(support, record);
  EXPECT_EQ(record.model, "WDC WD20EARS-00MVWB0");
  EXPECT_TRUE(record.ata_security);
  EXPECT_EQ(record.sectorSize, 512u);  // the kernel's BLKSSZGET
  EXPECT_EQ(record.physical_sector_size, 4096u);
  EXPECT_EQ(record.alignment_offset, 0u);
  EXPECT_EQ(record.size, bytes / 512);
}

TEST_F(IdentificationTest, ScsiDiskGetsIdentifyOnlyFromAnAtaVendor) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes, 512, false);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  canned.Fail(kHdioGetIdentity);
  Identify id;
  id.Set(0, 0x0040).Set(217, 1);
  canned.OnScsi(0x85, [&](sg_io_hdr_t& io) {
    memcpy(io.dxferp, id.bytes, 512);
    return 0;
  });
  for (const char* vendor : {"ATA", "ATAPI", "SEAGATE"}) {
    SCOPED_TRACE(vendor);
    canned.ScsiAnswer(0x12, device_test::InquiryData(vendor, "Disk", "1.0", 0));
    LinuxEx::DiskSupport support(MakeSetup());
    UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 512, 0);
    record.interface = kInterfaceScsi;
    const bool ata = std::string(vendor) == "ATA";
    const unsigned char* identify =
        support.Devices().GetDeviceEntry(record)->GetAtaIdentify(record);
    EXPECT_EQ(identify != nullptr, ata);
    LinuxEx::DetectModel(support, record);
    if (!ata) {
      EXPECT_EQ(record.model, std::string(vendor) + " Disk");
    }
  }
}

TEST_F(IdentificationTest, UsbDiskSectorSizesFromReadCapacity) {
  const uint64_t bytes = 1 << 20;
  LoopDevice loop(dir / "backing", bytes, 512, false);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  canned.Fail(kHdioGetIdentity);
  std::vector<unsigned char> answer(32, 0);
  answer[10] = 2;  // 512-byte blocks
  answer[13] = 3;
  answer[15] = 7;
  canned.ScsiAnswer(0x9E, answer);
  LinuxEx::DiskSupport support(MakeSetup());
  UnixVolID record = RecordOf(loop.Path(), loop.Major(), loop.Minor(), 0xFFFFFFFEu, 0);
  record.interface = kInterfaceUsb;
  LinuxEx::DetectSectorSize(support, record);
  EXPECT_EQ(record.physical_sector_size, 4096u);
  EXPECT_EQ(record.alignment_offset, 1u);
}

}  // namespace
