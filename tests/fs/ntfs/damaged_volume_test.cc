// Damaged volumes: a mkntfs image with one field broken on purpose must end
// in the error that names the damage, never in a crash or a clean verdict;
// bitmap bits that nothing uses are dropped with a warning.
#include "fs/framework/damaged_volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "fs/framework/copy_refusal.h"
#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint32_t kDamagedCluster = 4096;
constexpr uint64_t kDamagedImageBytes = 32ull << 20;

// Reads and writes bytes of an image file in place.
class ImageBytes {
 public:
  explicit ImageBytes(const std::string& path, uint32_t cluster = kDamagedCluster)
      : f_(path, std::ios::in | std::ios::out | std::ios::binary), cluster_(cluster) {}
  std::vector<uint8_t> Get(uint64_t at, size_t n) {
    std::vector<uint8_t> b(n);
    f_.seekg(static_cast<std::streamoff>(at));
    f_.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return b;
  }
  void Put(uint64_t at, const std::vector<uint8_t>& b) {
    f_.seekp(static_cast<std::streamoff>(at));
    f_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    f_.flush();
  }
  uint64_t Le(uint64_t at, size_t n) {
    std::vector<uint8_t> b = Get(at, n);
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | b[i];
    return v;
  }
  // Byte offset of MFT record `n` (the first records lie in the first run).
  uint64_t Record(uint64_t n) { return Le(0x30, 8) * cluster_ + n * 1024; }
  // Byte offset (inside the image) of attribute `type` of record `n`.
  uint64_t Attribute(uint64_t n, uint32_t type) {
    const uint64_t record = Record(n);
    uint64_t at = record + Le(record + 0x14, 2);
    while (Le(at, 4) != type && Le(at, 4) != 0xFFFFFFFF) at += Le(at + 4, 4);
    return Le(at, 4) == type ? at : 0;
  }
  // The LCN of the first run of a non-resident attribute at `attribute`.
  uint64_t FirstLcn(uint64_t attribute) {
    const uint64_t pairs = attribute + Le(attribute + 0x20, 2);
    const uint8_t header = Get(pairs, 1)[0];
    return Le(pairs + 1 + (header & 0xF), header >> 4);
  }
  void FlipBit(uint64_t byte, int bit) {
    Put(byte, {static_cast<uint8_t>(Get(byte, 1)[0] ^ (1 << bit))});
  }

 private:
  std::fstream f_;
  uint32_t cluster_;
};

class DamagedNtfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("ov_ntfs_damaged");
    pristine_ = *dir_ / "pristine.img";
    ASSERT_TRUE(MakeVolume(pristine_, kDamagedImageBytes, kDamagedCluster, "Damaged"));
    ASSERT_TRUE(
        Populate(pristine_, {"mkdir",  "/d",      "many",    "/d",    "200",     "file",    "/big",
                             "100000", "file",    "/linked", "1000",  "links",   "/linked", "20",
                             "file",   "/listed", "100000",  "links", "/listed", "20"}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    image_ = *dir_ / "damaged.img";
    ASSERT_EQ(Tool({"cp", "--sparse=always", pristine_, image_}).status, 0);
  }
  // The result code of the whole check, as ov_fsproc prints it.
  std::string Check() { return FsProc({"check", image_, "--mode", "0"}).keys["result"]; }

  // image_ made anew from the pristine volume; false (with a failure) when
  // it cannot be.
  bool FreshImage() {
    if (Tool({"cp", "--sparse=always", pristine_, image_}).status == 0) return true;
    ADD_FAILURE() << "no copy of the volume";
    return false;
  }

  // The damaged image_ judged: ntfsfix -n must agree with `refused`, and
  // then every copy refuses it with `message`, or every copy passes.
  void ExpectJudgedLikeNtfsfix(bool refused, const char* message) {
    const TestSupport::ProgramRun ntfsfix = Tool({"ntfsfix", "-n", image_});
    if ((ntfsfix.status != 0) != refused) {
      ADD_FAILURE() << "ntfsfix -n does not agree: " << ntfsfix.out;
      return;
    }
    if (refused)
      fstest::ExpectEveryCopyRefuses(image_, message);
    else
      fstest::ExpectEveryCopyPasses(image_);
  }

  static TestSupport::TempDir* dir_;
  static std::string pristine_;
  std::string image_;
};
TestSupport::TempDir* DamagedNtfs::dir_ = nullptr;
std::string DamagedNtfs::pristine_;

// A boot sector that still names NTFS (its OEM name in place) but fails the
// checks is a damaged NTFS volume: ntfsfix calls it bad, and detection ends
// with the refusal instead of going on to a copy of raw sectors that would
// carry the damage as success. The whole check, both copies and every write
// refuse it with the bytes unchanged. A total cut short is the same damage
// seen by the backup boot sector: no copy of sector 0 follows the sectors
// it counts.
TEST_F(DamagedNtfs, BootSectorDamageIsRefusedNotCopiedRaw) {
  EXPECT_EQ(Check(), "0x0");
  const uint64_t total = ImageBytes(pristine_).Le(0x28, 8);
  const auto Le64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    for (auto& byte : b) byte = static_cast<uint8_t>(v), v >>= 8;
    return b;
  };
  const struct {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"sectors per cluster 3", 0x0D, {3}, "Invalid format."},
      {"sectors per cluster 0", 0x0D, {0}, "Invalid format."},
      // A size no disk has; one of another disk's sectors (1024, 4096) is
      // that disk's volume, left unrecognised with a hint (FsprocMessages).
      {"bytes per sector 1000", 0x0B, {0xE8, 0x03}, "Invalid format."},
      {"no boot signature", 0x1FE, {0x55, 0x55}, "Invalid format."},
      {"$MFT and $MFTMirr at one cluster", 0x38, Le64(4), "Invalid format."},
      {"record size of 4 bytes", 0x40, {0xFE}, "Invalid format."},
      {"no clusters", 0x28, Le64(0), "Invalid format."},
      {"volume larger than its partition", 0x28, Le64(1ull << 24), "Invalid partition size."},
      {"total cut short by 2048 sectors", 0x28, Le64(total - 2048), "Invalid format."},
      {"total cut short by 9 sectors", 0x28, Le64(total - 9), "Invalid format."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!FreshImage()) continue;
    ImageBytes(image_).Put(c.at, c.bytes);
    EXPECT_NE(Tool({"ntfsfix", "-n", image_}).status, 0);
    fstest::ExpectEveryCopyRefuses(image_, c.message);
  }
  // Without its OEM name the volume is NTFS for no tool here (blkid, the
  // driver): it is copied as raw sectors, byte for byte.
  ASSERT_TRUE(FreshImage());
  ImageBytes(image_).Put(3, {'X'});
  EXPECT_EQ(FsProc({"check", image_}).keys["verdict"], "unrecognised");
  const std::string copy = *dir_ / "raw.img";
  EXPECT_EQ(FsProc({"copy", image_, copy}).keys["result"], "0x0");
  EXPECT_EQ(Tool({"cmp", image_, copy}).status, 0);
  std::remove(copy.c_str());
}

// The fields of the FAT boot sector that NTFS leaves zero: ntfsfix refuses
// the volume ("Reserved fields aren't zero") and ntfs-3g does not mount it.
// It is still recognised as NTFS, so that the whole check reports it and a
// copy refuses it before writing its destination.
TEST_F(DamagedNtfs, BootSectorFieldsThatMustBeZero) {
  ASSERT_EQ(Tool({"ntfsfix", "-n", image_}).status, 0);
  const std::string dst = *dir_ / "refused.img";
  ASSERT_EQ(Tool({"sh", "-c", "head -c 8388608 /dev/urandom > '" + dst + "'"}).status, 0);
  const auto digest = [&] { return Tool({"sha256sum", dst}).out; };
  const std::string before = digest();
  const struct {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"reserved sectors", 0x0E, {1, 0}}, {"FAT count", 0x10, {2}},
      {"root entries", 0x11, {0, 2}},     {"small sector count", 0x13, {0x40, 0}},
      {"sectors per FAT", 0x16, {9, 0}},  {"large sector count", 0x20, {0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!FreshImage()) continue;
    ImageBytes(image_).Put(c.at, c.bytes);
    EXPECT_NE(Tool({"ntfsfix", "-n", image_}).status, 0);
    FsProcRun check = FsProc({"check", image_});
    EXPECT_EQ(check.keys["type"], "ntfs");
    EXPECT_EQ(check.keys["verdict"], "errors");
    EXPECT_EQ(check.keys["message"], "Invalid format.");
    FsProcRun copy = FsProc({"copy", image_, dst});
    EXPECT_NE(copy.status, 0);
    EXPECT_EQ(copy.keys["message"], "Invalid format.");
    EXPECT_EQ(digest(), before) << "the refused copy wrote its destination";
    fstest::ExpectEveryWriteToItRefuses(image_, "Invalid format.");
  }
}

// The records ntfsfix reads first and ntfs-3g needs to mount: the copies
// $MFTMirr keeps of the first records, compared with $MFT in every byte in
// use, $Volume's $VOLUME_INFORMATION with a version the driver knows, and
// $AttrDef's unnamed $DATA (the table ntfs-3g loads; an empty one mounts).
// Each kind is refused by the whole check and by every request that would
// copy or write the volume, the bytes left as they were; its healthy
// twins pass.
TEST_F(DamagedNtfs, SystemRecordKinds) {
  ImageBytes pristine(pristine_);
  const uint64_t mirror = pristine.Le(0x38, 8) * kDamagedCluster;
  const uint64_t volume = pristine.Record(3);
  const uint64_t information = pristine.Attribute(3, 0x70);
  ASSERT_NE(information, 0u);
  const uint64_t value = information + pristine.Le(information + 0x14, 2);
  const uint64_t inUse = pristine.Le(volume + 0x18, 4);
  using Damage = std::function<void(ImageBytes&)>;
  // A change of byte `at` (an offset in $Volume's record) in $MFT, in
  // $MFTMirr, or in both.
  const auto InRecord = [&](uint64_t at, std::vector<uint8_t> bytes, bool home,
                            bool copy) -> Damage {
    return [=](ImageBytes& img) {
      if (home) img.Put(volume + at, bytes);
      if (copy) img.Put(mirror + 3 * 1024 + at, bytes);
    };
  };
  const uint64_t type = information - volume, version = value + 8 - volume;
  const uint64_t length = information + 0x10 - volume;
  const uint64_t table = pristine.Attribute(4, 0x80);
  ASSERT_NE(table, 0u);
  // A change of bytes at `at` in $AttrDef's $DATA (not mirrored).
  const auto InTable = [&](uint64_t at, std::vector<uint8_t> bytes) -> Damage {
    return [=](ImageBytes& img) { img.Put(table + at, bytes); };
  };
  const struct {
    const char* what;
    Damage damage;
    bool refused;
  } cases[] = {
      {"$MFTMirr's $Volume with another update sequence offset",
       InRecord(4, {static_cast<uint8_t>(pristine.Le(volume + 4, 1) ^ 2)}, false, true), true},
      {"$MFTMirr's $MFT with another log sequence number",
       [&](ImageBytes& img) { img.FlipBit(mirror + 8, 0); }, true},
      {"$VOLUME_INFORMATION retyped in $MFT alone", InRecord(type, {0x6F}, true, false), true},
      {"$VOLUME_INFORMATION retyped in both copies", InRecord(type, {0x6F}, true, true), true},
      {"$VOLUME_INFORMATION of 11 bytes", InRecord(length, {11}, true, true), true},
      {"version 3.2", InRecord(version, {3, 2}, true, true), true},
      {"version 1.3", InRecord(version, {1, 3}, true, true), true},
      {"version 1.2", InRecord(version, {1, 2}, true, true), false},
      {"version 2.0", InRecord(version, {2, 0}, true, true), false},
      {"$MFTMirr's $Volume changed past its bytes in use",
       InRecord(inUse + 16, {0x5A}, false, true), false},
      {"$AttrDef's $DATA typed 0xFFFFFFFE", InTable(0, {0xFE, 0xFF, 0xFF, 0xFF}), true},
      {"$AttrDef's $DATA of no bytes", InTable(0x30, std::vector<uint8_t>(16, 0)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!FreshImage()) continue;
    {
      ImageBytes img(image_);
      c.damage(img);
    }
    ExpectJudgedLikeNtfsfix(c.refused, "File record is corrupted.");
  }
}

// $UpCase's allocated size (a signed count that its runs stay within),
// changed alone or with its data and initialized sizes: ntfs-3g cannot read
// $UpCase past it ("Corrupt attribute") and ntfsfix -n fails to mount. Each
// is refused by the check and by every request that would copy or write
// the volume, the bytes left as they were; an allocation beyond the runs,
// which both accept, is a healthy twin.
TEST_F(DamagedNtfs, AllocatedSizeAgainstTheRuns) {
  const uint64_t data = ImageBytes(pristine_).Attribute(10, 0x80);
  ASSERT_NE(data, 0u);
  ASSERT_EQ(ImageBytes(pristine_).Le(data + 0x28, 8), 0x20000u);
  // The allocated, data and initialized sizes, little-endian.
  const auto Sizes = [](std::initializer_list<uint64_t> sizes) {
    std::vector<uint8_t> bytes;
    for (uint64_t v : sizes)
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> sizes;
    bool refused;
  } cases[] = {
      {"allocated size with the top bit (negative)", Sizes({uint64_t{1} << 63}), true},
      {"all three sizes one cluster short of the runs", Sizes({0x1F000, 0x1F000, 0x1F000}), true},
      {"allocated size one cluster beyond the runs", Sizes({0x21000}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!FreshImage()) continue;
    ImageBytes(image_).Put(data + 0x28, c.sizes);
    ExpectJudgedLikeNtfsfix(c.refused, "Run list is corrupted.");
  }
}

// Fields of $UpCase's record: a data size beyond the allocation and an
// attribute type below $STANDARD_INFORMATION's (ntfs-3g cannot load
// $UpCase, ntfsfix -n fails to mount), and a base record reference that
// makes the record an extension of no record in use. Each is refused by the
// check and every request that copies or writes, the bytes left as they
// were; a fix-up with a filter (which asks whether to keep a record by its
// base) among them: it used to leave the bad reference to its deletion of
// the files left out, which met it after its first write.
TEST_F(DamagedNtfs, UpCaseRecordFields) {
  ImageBytes pristine(pristine_);
  const uint64_t record = pristine.Record(10);
  const uint64_t data = pristine.Attribute(10, 0x80), standard = pristine.Attribute(10, 0x10);
  ASSERT_NE(data, 0u);
  ASSERT_NE(standard, 0u);
  const struct {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
    bool ntfsfixRefuses;
    const char* message;
  } cases[] = {
      {"data size beyond the allocation",
       data + 0x30,
       {0, 0, 4, 0, 0, 0, 0, 0},
       true,
       "File record is corrupted."},
      {"$STANDARD_INFORMATION typed 8", standard, {8, 0, 0, 0}, true, "File record is corrupted."},
      {"base record reference to no record",
       record + 0x20,
       {0x2D, 0xF2, 0x8D, 0x32, 0, 0, 0, 0},
       false,
       "Invalid file reference."},
  };
  const std::string all = *dir_ / "all.flt";
  ASSERT_EQ(Tool({"sh", "-c", "head -c 8192 /dev/zero | tr '\\0' '\\377' > '" + all + "'"}).status,
            0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!FreshImage()) continue;
    ImageBytes(image_).Put(c.at, c.bytes);
    const TestSupport::ProgramRun ntfsfix = Tool({"ntfsfix", "-n", image_});
    EXPECT_EQ(ntfsfix.status != 0, c.ntfsfixRefuses) << ntfsfix.out;
    fstest::ExpectEveryCopyRefuses(image_, c.message);
    const std::string before = Tool({"md5sum", image_}).out;
    FsProcRun fixup = FsProc({"fixup", image_, "--keep", all});
    EXPECT_EQ(fixup.keys["message"], c.message);
    EXPECT_EQ(Tool({"md5sum", image_}).out, before) << "the refused fix-up wrote the volume";
  }
}

// Attribute header bytes ntfs-3g judges before it opens a record (found by
// the sweep): the form byte is 0 or 1, and $STANDARD_INFORMATION holds at
// least its first version's 48 bytes. Shortening a longer one to those 48
// bytes is the healthy twin ntfsfix and every copy pass.
TEST_F(DamagedNtfs, AttributeFormAndStandardInformationLength) {
  ImageBytes pristine(pristine_);
  const uint64_t bitmapData = pristine.Attribute(6, 0x80);
  const uint64_t standard = pristine.Attribute(4, 0x10);
  ASSERT_NE(bitmapData, 0u);
  ASSERT_NE(standard, 0u);
  ASSERT_EQ(pristine.Le(bitmapData + 8, 1), 1u);
  ASSERT_GE(pristine.Le(standard + 0x10, 4), 48u);
  const struct {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
    bool refused;
  } cases[] = {
      {"$Bitmap's data with form byte 2", bitmapData + 8, {2}, true},
      {"$Bitmap's data with form byte 0x81", bitmapData + 8, {0x81}, true},
      {"$AttrDef's $STANDARD_INFORMATION of 24 bytes", standard + 0x10, {0x18, 0, 0, 0}, true},
      {"$AttrDef's $STANDARD_INFORMATION of 47 bytes", standard + 0x10, {0x2F, 0, 0, 0}, true},
      {"$AttrDef's $STANDARD_INFORMATION of 48 bytes", standard + 0x10, {0x30, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!FreshImage()) continue;
    ImageBytes(image_).Put(c.at, c.bytes);
    ExpectJudgedLikeNtfsfix(c.refused, "File record is corrupted.");
  }
}

TEST_F(DamagedNtfs, TornRecordUpdateSequence) {
  ImageBytes img(image_);
  img.FlipBit(img.Record(0) + 510, 0);
  EXPECT_EQ(Check(), "0x70019");
}

TEST_F(DamagedNtfs, RunlistWithZeroWidthField) {
  ImageBytes img(image_);
  const uint64_t data = img.Attribute(0, 0x80);
  ASSERT_NE(data, 0u);
  const uint64_t pairs = data + img.Le(data + 0x20, 2);
  img.Put(pairs, {static_cast<uint8_t>(img.Get(pairs, 1)[0] & 0xF0)});
  EXPECT_EQ(Check(), "0x7001C");
}

TEST_F(DamagedNtfs, MftOfFifteenRecords) {
  ImageBytes img(image_);
  const uint64_t data = img.Attribute(0, 0x80);
  ASSERT_NE(data, 0u);
  img.Put(data + 0x30, {0x00, 0x3C, 0, 0, 0, 0, 0, 0});  // 15 records of 1 KiB
  EXPECT_EQ(Check(), "0x70019");
}

TEST_F(DamagedNtfs, AttributeListOfOneByte) {
  // The base record of /linked: the first record past the system files
  // with an attribute list (ntfs-3g stores it outside the record).
  ImageBytes img(image_);
  uint64_t list = 0;
  for (uint64_t n = 64; n < 400 && list == 0; ++n) {
    if (img.Get(img.Record(n), 4) != std::vector<uint8_t>{'F', 'I', 'L', 'E'}) continue;
    const uint64_t a = img.Attribute(n, 0x20);
    if (a != 0) list = a;
  }
  ASSERT_NE(list, 0u);
  EXPECT_EQ(Check(), "0x0");
  if (img.Get(list + 8, 1)[0] == 0) {
    img.Put(list + 0x10, {1, 0, 0, 0});  // value length
  } else {
    img.Put(list + 0x30, {1, 0, 0, 0, 0, 0, 0, 0});  // data size
    img.Put(list + 0x38, {1, 0, 0, 0, 0, 0, 0, 0});  // initialized size
  }
  EXPECT_EQ(Check(), "0x7001B");
}

// /big's only extent moved to VCN 2^62: no attribute reaches that far (2^74
// bytes). The check refuses it, and so does a copy into 512-byte clusters
// before it writes (counted in them, the VCNs passed 2^64 and came out as
// VCN 0, a file the source does not hold).
TEST_F(DamagedNtfs, ExtentPastTheLargestAttribute) {
  ImageBytes img(image_);
  const uint64_t big = RecordOf(image_, "big");
  ASSERT_NE(big, ~uint64_t{0});
  const uint64_t data = img.Attribute(big, 0x80);
  ASSERT_NE(data, 0u);
  ASSERT_EQ(img.Le(data + 0x10, 8), 0u);
  const uint64_t clusters = img.Le(data + 0x18, 8) + 1;
  std::vector<uint8_t> vcns(16);
  const uint64_t first = uint64_t{1} << 62;
  for (int i = 0; i < 8; ++i) {
    vcns[i] = static_cast<uint8_t>(first >> (8 * i));
    vcns[8 + i] = static_cast<uint8_t>((first + clusters - 1) >> (8 * i));
  }
  img.Put(data + 0x10, vcns);
  EXPECT_EQ(Check(), "0x70019");
  const std::string copy = *dir_ / "copy.img";
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(kDamagedImageBytes), copy}).status, 0);
  const std::string empty = Tool({"md5sum", copy}).out.substr(0, 32);
  EXPECT_EQ(FsProc({"copy", image_, copy, "--cluster", "512"}).keys["result"], "0x70019");
  EXPECT_EQ(Tool({"md5sum", copy}).out.substr(0, 32), empty);
}

// A $DATA extent that no chain of extents from VCN 0 reaches: moved to
// VCN 10 in a file without an attribute list (/big) and, with its list
// entry, in one whose list names it (/listed). The check refuses both, and
// a copy into larger or smaller clusters refuses them before it writes
// (into larger ones it used to end in an internal error; into smaller ones
// it copied the stray extent as it was).
TEST_F(DamagedNtfs, ExtentNoChainReaches) {
  for (const char* name : {"big", "listed"}) {
    SCOPED_TRACE(name);
    if (Tool({"cp", "--sparse=always", pristine_, image_}).status != 0) {
      ADD_FAILURE() << "no copy of the volume";
      continue;
    }
    ImageBytes img(image_);
    const uint64_t base = RecordOf(image_, name);
    const uint64_t list = base == ~uint64_t{0} ? 0 : img.Attribute(base, 0x20);
    if (base == ~uint64_t{0} || (std::string(name) == "listed") != (list != 0)) {
      ADD_FAILURE() << "the file's record is not as made";
      continue;
    }
    uint64_t holder = base;
    if (list != 0) {
      const bool resident = img.Get(list + 8, 1)[0] == 0;
      const uint64_t bytes = resident ? img.Le(list + 0x10, 4) : img.Le(list + 0x30, 8);
      const uint64_t at =
          resident ? list + img.Le(list + 0x14, 2) : img.FirstLcn(list) * kDamagedCluster;
      uint64_t entry = at;
      while (entry < at + bytes && img.Le(entry, 4) != 0x80) entry += img.Le(entry + 4, 2);
      if (entry >= at + bytes) {
        ADD_FAILURE() << "no data entry in the attribute list";
        continue;
      }
      holder = img.Le(entry + 0x10, 6);
      img.Put(entry + 8, {10, 0, 0, 0, 0, 0, 0, 0});
    }
    const uint64_t data = img.Attribute(holder, 0x80);
    if (data == 0 || img.Le(data + 0x10, 8) != 0) {
      ADD_FAILURE() << "no first data extent to move";
      continue;
    }
    const uint64_t last = img.Le(data + 0x18, 8) + 10;
    img.Put(data + 0x10, {10, 0, 0, 0, 0, 0, 0, 0});
    img.Put(data + 0x18,
            {static_cast<uint8_t>(last), static_cast<uint8_t>(last >> 8), 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Check(), "0x7001C");
    for (const char* cluster : {"512", "16384"}) {
      const std::string copy = *dir_ / "copy.img";
      if (Tool({"rm", "-f", copy}).status != 0 ||
          Tool({"truncate", "-s", std::to_string(kDamagedImageBytes), copy}).status != 0) {
        ADD_FAILURE() << "no destination made";
        continue;
      }
      const std::string empty = Tool({"md5sum", copy}).out.substr(0, 32);
      EXPECT_EQ(FsProc({"copy", image_, copy, "--cluster", cluster}).keys["result"], "0x7001C")
          << cluster;
      EXPECT_EQ(Tool({"md5sum", copy}).out.substr(0, 32), empty) << cluster;
    }
  }
}

// A compressed file whose runs fill several extents (512-byte clusters),
// with a later extent that disagrees with the first on compression: readers
// of the volume go by the first extent, a copy cuts each extent into units
// by its own header, so the check refuses it.
TEST(DamagedNtfsExtents, LaterExtentDisagreesOnCompression) {
  TestSupport::TempDir dir{"ov_ntfs_damaged"};
  const std::string pristine = dir / "pristine.img", image = dir / "damaged.img";
  ASSERT_TRUE(MakeVolume(pristine, 8ull << 20, 512, "Damaged"));
  ASSERT_TRUE(Populate(pristine, {"cmkdir", "/c", "file", "/c/a-compressed-file", "1500000"}));
  ASSERT_EQ(FsProc({"check", pristine, "--mode", "0"}).keys["result"], "0x0");
  const struct {
    const char* what;
    uint32_t offset;
    uint8_t value;
  } cases[] = {
      {"a compression unit of 8 clusters", 0x22, 3},
      {"no compression flag", 0x0C, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (Tool({"cp", "--sparse=always", pristine, image}).status != 0) {
      ADD_FAILURE() << "no copy of the volume";
      continue;
    }
    {  // closed before the tool runs: a process holding it open for writing is refused
      ImageBytes img(image, 512);
      // The first extension record holding a later extent of the file's data.
      uint64_t extent = 0;
      for (uint64_t n = 16; n < 200 && extent == 0; ++n) {
        if (img.Get(img.Record(n), 4) != std::vector<uint8_t>{'F', 'I', 'L', 'E'}) continue;
        const uint64_t a = img.Attribute(n, 0x80);
        if (a != 0 && img.Get(a + 8, 1)[0] == 1 && img.Le(a + 0x10, 8) != 0 &&
            (img.Le(a + 0x0C, 2) & 0xFF) != 0)
          extent = a;
      }
      // Found, and not in an update-sequence slot.
      if (extent == 0 || (extent + c.offset) % 512 == 510) {
        ADD_FAILURE() << "no later extent to damage at " << extent;
        continue;
      }
      img.Put(extent + c.offset, {c.value});
    }
    FsProcRun check = FsProc({"check", image, "--mode", "0"});
    EXPECT_EQ(check.keys["result"], "0x7001C");
    fstest::ExpectEveryWriteToItRefuses(image, check.keys["message"]);
  }
}

TEST_F(DamagedNtfs, ClusterInUseButFreeInBitmap) {
  ImageBytes img(image_);
  const uint64_t bitmap = img.FirstLcn(img.Attribute(6, 0x80)) * kDamagedCluster;
  img.FlipBit(bitmap, 0);  // cluster 0 holds the boot sector
  EXPECT_EQ(Check(), "0x70016");
}

TEST_F(DamagedNtfs, RecordInUseButFreeInMftBitmap) {
  ImageBytes img(image_);
  const uint64_t mftBitmap = img.FirstLcn(img.Attribute(0, 0xB0)) * kDamagedCluster;
  img.FlipBit(mftBitmap + 64 / 8, 0);  // record 64: the first one ntfs-3g gave out
  EXPECT_EQ(Check(), "0x70018");
  // A free record with a wiped header counts as free instead (its data was
  // resident, so no cluster refers to it).
  img.Put(img.Record(64), {0, 0, 0, 0});
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image_, false));
  placed.processor->ReadControlStructures(0, nullptr);
  ImageBytes pristine(pristine_);
  PlacedProcessor before;
  ASSERT_FALSE(before.Open(pristine_, false));
  before.processor->ReadControlStructures(0, nullptr);
  EXPECT_EQ(placed.processor->FreeMftRecords(), before.processor->FreeMftRecords() + 1);
  EXPECT_EQ(placed.processor->fileCount + placed.processor->directoryCount,
            before.processor->fileCount + before.processor->directoryCount - 1);
}

TEST_F(DamagedNtfs, UnusedClusterMarkedUsedIsDroppedWithWarning) {
  ImageBytes img(image_);
  const uint64_t clusters = (kDamagedImageBytes - 512) / kDamagedCluster;
  const uint64_t spare = clusters - 100;
  const uint64_t bitmap = img.FirstLcn(img.Attribute(6, 0x80)) * kDamagedCluster;
  ASSERT_EQ(img.Get(bitmap + spare / 8, 1)[0] & (1 << (spare % 8)), 0);
  img.FlipBit(bitmap + spare / 8, spare % 8);
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image_, false));
  placed.processor->ReadControlStructures(0, nullptr);
  EXPECT_EQ(placed.processor->warnings & 8, 8u);
  EXPECT_FALSE(placed.processor->ClusterBitmap().Get(spare));
  EXPECT_FALSE(placed.processor->BackupBootInMiddle());
}

// A resize lays out an empty $LogFile. A restart page that shows changes
// the writer has not yet applied (a client in use, the volume not marked
// clean) is refused before any write, in place and into another image; one
// marked clean is resized. ntfs-3g resets the log when it mounts and
// writes no records, so the page is written here by hand.
TEST_F(DamagedNtfs, ResizeRefusesALogFileWithPendingWork) {
  const auto restartPage = [](uint16_t flags) {
    std::vector<uint8_t> page(4096, 0);
    const auto put = [&](size_t at, uint64_t v, size_t n) {
      for (size_t i = 0; i < n; ++i) page[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    std::memcpy(page.data(), "RSTR", 4);
    put(0x04, 0x1E, 2);    // update sequence array offset
    put(0x06, 9, 2);       // its count
    put(0x10, 4096, 4);    // system page size
    put(0x14, 4096, 4);    // log page size
    put(0x18, 0x30, 2);    // restart area offset
    put(0x1A, 1, 2);       // minor version
    put(0x1C, 1, 2);       // major version
    put(0x30, 0x1000, 8);  // current LSN
    put(0x38, 1, 2);       // clients
    put(0x3A, 0xFFFF, 2);  // free client list: none
    put(0x3C, 0, 2);       // client 0 in use
    put(0x3E, flags, 2);
    return page;
  };
  const std::string copy = *dir_ / "log_copy.img";
  for (const uint16_t flags : {uint16_t{0}, uint16_t{2}}) {
    SCOPED_TRACE(flags);
    if (Tool({"cp", "--sparse=always", pristine_, image_}).status != 0) {
      ADD_FAILURE() << "no copy of the volume";
      continue;
    }
    {  // closed before the tool runs: a process holding it open for writing is refused
      ImageBytes img(image_);
      const uint64_t log = img.Attribute(2, 0x80);
      if (log == 0) {
        ADD_FAILURE() << "no $LogFile data attribute";
        continue;
      }
      img.Put(img.FirstLcn(log) * kDamagedCluster, restartPage(flags));
    }
    Tool({"sh", "-c", "rm -f '" + copy + "' && truncate -s 24M '" + copy + "'"});
    const std::string before = Tool({"md5sum", image_}).out;
    const FsProcRun shrink = FsProc({"copy", image_, image_, "--size", "25165824"});
    const FsProcRun other = FsProc({"copy", image_, copy, "--size", "25165824"});
    if (flags == 0) {
      for (const FsProcRun* r : {&shrink, &other}) {
        EXPECT_EQ(r->keys.at("result"), "0x7001E");
        EXPECT_EQ(r->keys.at("message"), "Journal contains unfinished transactions.");
      }
      EXPECT_EQ(Tool({"md5sum", image_}).out, before);
      EXPECT_EQ(Tool({"sh", "-c", "tr -d '\\0' < '" + copy + "' | wc -c"}).out, "0\n");
    } else {
      EXPECT_EQ(shrink.keys.at("result"), "0x0");
      EXPECT_EQ(other.keys.at("result"), "0x0");
      EXPECT_EQ(Tool({"ntfsfix", "-n", copy}).status, 0);
    }
  }
}

TEST_F(DamagedNtfs, IndexBufferWithWrongVcn) {
  // The first index buffer of the volume (the root's or /d's).
  ImageBytes img(image_);
  uint64_t at = 0;
  for (uint64_t c = 0; c < (kDamagedImageBytes / kDamagedCluster) && at == 0; ++c) {
    std::vector<uint8_t> head = img.Get(c * kDamagedCluster, 4);
    if (std::string(head.begin(), head.end()) == "INDX") at = c * kDamagedCluster;
  }
  ASSERT_NE(at, 0u);
  img.FlipBit(at + 0x10, 5);
  EXPECT_EQ(Check(), "0x70025");
}

}  // namespace

// A large directory whose index bitmap disagrees with its tree: the listing
// reads the blocks the bitmap marks, so a cleared bit would drop the
// entries of its block unseen and a filtered backup built on that listing
// would lose those files. The listing, the hash and the whole check refuse
// it; so do the other index faults the whole check knows.
class DamagedNtfsIndex : public DamagedNtfs {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("ov_ntfs_damaged_index");
    pristine_ = *dir_ / "pristine.img";
    ASSERT_TRUE(MakeVolume(pristine_, kDamagedImageBytes, kDamagedCluster, "Index"));
    std::vector<std::string> ops = {"mkdir", "/big", "many", "/big", "5000"};
    // Emptied leaves keep their blocks allocated, their bits clear.
    for (int i = 1000; i < 2500; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/big/f%06d", i);
      ops.insert(ops.end(), {"delete", name});
    }
    ASSERT_TRUE(Populate(pristine_, ops));
    ASSERT_EQ(Tool({"ntfsfix", "-n", pristine_}).status, 0);
  }
  // The resident $I30 index bitmap of /big: its first byte in the image and
  // its length.
  std::pair<uint64_t, uint32_t> IndexBitmap(ImageBytes& img) {
    const uint64_t record = RecordOf(image_, "big");
    EXPECT_NE(record, ~uint64_t{0});
    const uint64_t at = img.Attribute(record, 0xB0);
    EXPECT_NE(at, 0u);
    EXPECT_EQ(img.Le(at + 8, 1), 0u) << "index bitmap not resident";
    return {at + img.Le(at + 0x14, 2), static_cast<uint32_t>(img.Le(at + 0x10, 4))};
  }
  // Results of the commands that read the index, with the whole check's.
  void ExpectRefused(const std::string& what) {
    const std::string select = *dir_ / "select.txt";
    std::ofstream(select) << "/big\n";
    EXPECT_EQ(FsProc({"check", image_, "--full"}).keys["result"], "0x70025") << what;
    EXPECT_EQ(FsProc({"list", image_}).keys["result"], "0x70025") << what;
    EXPECT_EQ(FsProc({"list", image_, "--select", select}).keys["result"], "0x70025") << what;
    EXPECT_EQ(FsProc({"hash", image_}).keys["result"], "0x70025") << what;
  }
};

TEST_F(DamagedNtfsIndex, PristineIsListedWhole) {
  const FsProcRun list = FsProc({"list", image_});
  EXPECT_EQ(list.status, 0) << list.keys.at("message");
  EXPECT_EQ(FsProc({"hash", image_}).status, 0);
  EXPECT_EQ(FsProc({"check", image_}).keys["verdict"], "clean");
}

TEST_F(DamagedNtfsIndex, BitmapFaults) {
  ImageBytes img(image_);
  const auto [bitmap, bytes] = IndexBitmap(img);
  ASSERT_GT(bytes, 2u);
  std::vector<uint8_t> bits = img.Get(bitmap, bytes);
  const uint64_t allocation = img.Attribute(RecordOf(image_, "big"), 0xA0);
  ASSERT_NE(allocation, 0u);
  const uint64_t blocks = img.Le(allocation + 0x30, 8) / 4096;
  ASSERT_LE(blocks, uint64_t{bytes} * 8);
  // Block numbers of a used and of an allocated but unused block.
  int64_t used = -1, unused = -1;
  for (uint64_t b = 1; b < blocks; ++b) {
    const bool set = bits[b / 8] >> (b % 8) & 1;
    if (set && used < 0) used = static_cast<int64_t>(b);
    if (!set && unused < 0) unused = static_cast<int64_t>(b);
  }
  ASSERT_GE(used, 0);
  ASSERT_GE(unused, 0) << "no emptied block";
  img.FlipBit(bitmap + used / 8, static_cast<int>(used % 8));
  ExpectRefused("a used block left out of the bitmap");
  // Only the whole check, the default, reads the indexes; the layout read
  // does not, and says which one ran.
  const FsProcRun quick = FsProc({"check", image_, "--quick"});
  EXPECT_EQ(quick.keys.at("mode"), "1");
  EXPECT_EQ(quick.keys.at("verdict"), "clean");
  const FsProcRun whole = FsProc({"check", image_});
  EXPECT_EQ(whole.keys.at("mode"), "0");
  EXPECT_EQ(whole.keys.at("verdict"), "errors");
  img.FlipBit(bitmap + used / 8, static_cast<int>(used % 8));
  img.FlipBit(bitmap + unused / 8, static_cast<int>(unused % 8));
  ExpectRefused("an emptied block marked used");
}
