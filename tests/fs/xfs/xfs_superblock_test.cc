// The superblock checks of the XFS processor on superblocks built here field
// by field: versions, feature words, geometry rules and the group coverage
// of volumes above 2^32 blocks.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/byte_order.h"
#include "fs/xfs/xfs_format.h"

namespace {

using Sector = std::vector<uint8_t>;

// A version 4 superblock of 4 groups of 19200 blocks of 4096 bytes.
Sector BaseSuperblock() {
  // Every byte not stored below stays zero, so the rows start with no stripe unit or width, no log
  // stripe unit, no quota inodes and no incompatible features.
  Sector s(512, 0);
  uint8_t* p = s.data();
  Common::StoreBe32(p, 0x58465342);
  Common::StoreBe32(p + 4, 4096);
  // 76800 is 4 * 19200, so the last group is full; the coverage rows move this total while the
  // group count stays at 4.
  Common::StoreBe64(p + 8, 76800);
  Common::StoreBe32(p + 80, 1);
  Common::StoreBe32(p + 84, 19200);
  Common::StoreBe32(p + 88, 4);
  Common::StoreBe16(p + 100, 0xA004);  // version 4, directories v2, more feature bits
  Common::StoreBe16(p + 102, 512);
  Common::StoreBe16(p + 104, 256);
  Common::StoreBe16(p + 106, 16);
  // The exponents must agree with the sizes stored above: 2^12 = 4096 for blocks, 2^9 = 512 for
  // sectors, 2^8 = 256 for inodes and 2^4 = 16 inodes per block. 15 is the smallest exponent whose
  // power holds a group, as 2^14 = 16384 < 19200 <= 2^15 = 32768, so the rows with 14 and 16 both
  // fail. The last value is the inode space in percent.
  p[120] = 12, p[121] = 9, p[122] = 8, p[123] = 4, p[124] = 15, p[127] = 25;
  Common::StoreBe32(p + 200, 0x8A);
  return s;
}

// Turns a base superblock into a valid version 5 one with the given incompatible-feature word. It
// overwrites the version and second feature words, the inode geometry and the chunk alignment, so
// a row has to call it first and make its own change afterwards, or that change would be lost. It
// relies on the 4096-byte blocks of BaseSuperblock.
void MakeV5(Sector& s, uint32_t incompat) {
  Common::StoreBe16(s.data() + 100, 0xB4A5);
  Common::StoreBe32(s.data() + 216, incompat);
  Common::StoreBe32(s.data() + 200, 0x18A);  // the old feature bits version 5 implies
  Common::StoreBe16(s.data() + 104, 512);
  Common::StoreBe16(s.data() + 106, 8);
  // Inodes double to 512 = 2^9 bytes, which leaves 4096 / 512 = 8 = 2^3 in a block; both exponents
  // must follow the two sizes above.
  s[122] = 9, s[123] = 3;
  // A chunk of 64 inodes takes 32768 bytes, or 8 blocks.
  Common::StoreBe32(s.data() + 180, 512 * 64 / 4096);  // sparse-inode chunk alignment
}

constexpr auto kValid = resizer::xfs::SuperblockVerdict::kValid;
constexpr auto kInvalid = resizer::xfs::SuperblockVerdict::kInvalid;
constexpr auto kUnknown = resizer::xfs::SuperblockVerdict::kUnknownFeatures;

TEST(XfsSuperblock, ChecksOfVersionFeaturesAndGeometry) {
  const struct {
    const char* name;
    // Applied to a fresh base superblock, so a row's verdict follows from its own change alone.
    std::function<void(Sector&)> change;
    resizer::xfs::SuperblockVerdict verdict;
  } kCases[] = {
      {"plain version 4", [](Sector&) {}, kValid},
      {"version 4 without version-2 directories",
       [](Sector& s) { Common::StoreBe16(s.data() + 100, 0x8004); }, kInvalid},
      {"version 4 shared volume", [](Sector& s) { Common::StoreBe16(s.data() + 100, 0xA204); },
       kInvalid},
      {"version 4 unknown second feature bit",
       [](Sector& s) { Common::StoreBe32(s.data() + 200, 0x8B); }, kUnknown},
      {"second feature word ignored without its bit",
       [](Sector& s) {
         // 0x2004 is the base word without 0x8000, the bit that announces the second feature word;
         // all ones there must then have no effect.
         Common::StoreBe16(s.data() + 100, 0x2004);
         Common::StoreBe32(s.data() + 200, 0xFFFFFFFF);
       },
       kValid},
      {"version 3", [](Sector& s) { Common::StoreBe16(s.data() + 100, 0xA003); }, kInvalid},
      {"version 5 with file types, sparse inodes, metadata UUID", [](Sector& s) { MakeV5(s, 7); },
       kValid},
      {"version 5 with large timestamps", [](Sector& s) { MakeV5(s, 8); }, kValid},
      {"version 5 without CRCs in the second feature word",
       [](Sector& s) {
         MakeV5(s, 7);
         // Drops 0x100 from the 0x18A that MakeV5 stored.
         Common::StoreBe32(s.data() + 200, 0x8A);
       },
       kInvalid},
      {"version 5 without the version 2 log bit",
       [](Sector& s) {
         MakeV5(s, 7);
         // 0xB4A5 without 0x400, the version 2 log bit.
         Common::StoreBe16(s.data() + 100, 0xB0A5);
       },
       kInvalid},
      {"version 5 with a later incompatible feature", [](Sector& s) { MakeV5(s, 0x20); }, kUnknown},
      {"later feature on a broken geometry",
       [](Sector& s) {
         // Feature 0x20 alone gives kUnknown in the row above. With a block exponent of 13 against
         // 4096-byte blocks the verdict must be kInvalid: broken geometry outranks an unknown
         // feature.
         MakeV5(s, 0x20);
         s[120] = 13;
       },
       kInvalid},
      {"sparse inodes with a wrong chunk alignment",
       [](Sector& s) {
         MakeV5(s, 3);
         // The sparse-inode bit, 2, is set in the 3 above, so the alignment must be the 8 blocks
         // of a whole chunk; 4 is half of one.
         Common::StoreBe32(s.data() + 180, 4);
       },
       kInvalid},
      {"40000 groups of 2^20 blocks",
       [](Sector& s) {
         Common::StoreBe32(s.data() + 84, 1u << 20);
         Common::StoreBe32(s.data() + 88, 40000);
         // The cast widens before the shift: 40000 * 2^20 is 41943040000, beyond 2^32, and a
         // 32-bit product would lose its high bits and no longer match the groups.
         Common::StoreBe64(s.data() + 8, uint64_t{40000} << 20);
         s[124] = 20;
       },
       kValid},
      {"group-block bits of inode numbers too few", [](Sector& s) { s[124] = 14; }, kInvalid},
      {"group-block bits of inode numbers too many", [](Sector& s) { s[124] = 16; }, kInvalid},
      {"inode numbers wider than 32 group bits",
       [](Sector& s) {
         // One group of 2^31 blocks, with the total and the exponent 31 in agreement. An inode
         // number would need 31 + 4 = 35 bits within the group, the 4 being the base's
         // inodes-per-block exponent.
         Common::StoreBe32(s.data() + 84, 0x80000000u);
         Common::StoreBe32(s.data() + 88, 1);
         Common::StoreBe64(s.data() + 8, 0x80000000u);
         s[124] = 31;
       },
       kInvalid},
      {"groups not covering the blocks", [](Sector& s) { Common::StoreBe64(s.data() + 8, 76801); },
       kInvalid},
      {"last group under 64 blocks",
       [](Sector& s) { Common::StoreBe64(s.data() + 8, 3 * 19200 + 63); }, kInvalid},
      {"last group of exactly 64 blocks",
       [](Sector& s) { Common::StoreBe64(s.data() + 8, 3 * 19200 + 64); }, kValid},
      {"block size not the exponent's", [](Sector& s) { s[120] = 13; }, kInvalid},
      {"block exponent below the sector exponent",
       [](Sector& s) {
         // Size and exponent agree, 2^8 = 256, so what remains wrong is a block smaller than the
         // 2^9-byte sector.
         Common::StoreBe32(s.data() + 4, 256);
         s[120] = 8;
       },
       kInvalid},
      {"inode exponent 12", [](Sector& s) { s[122] = 12; }, kInvalid},
      {"directory blocks of 64 KiB", [](Sector& s) { s[192] = 4; }, kValid},
      {"directory blocks above 64 KiB", [](Sector& s) { s[192] = 5; }, kInvalid},
      {"realtime extent below 4096 bytes", [](Sector& s) { Common::StoreBe32(s.data() + 80, 0); },
       kInvalid},
      {"log stripe unit beyond 256 KiB",
       [](Sector& s) { Common::StoreBe32(s.data() + 196, 0x40001); }, kInvalid},
      {"stripe unit without a width", [](Sector& s) { Common::StoreBe32(s.data() + 184, 1); },
       kInvalid},
      {"stripe width without a unit", [](Sector& s) { Common::StoreBe32(s.data() + 188, 8); },
       kInvalid},
      {"stripe width not a multiple of the unit",
       [](Sector& s) {
         // Both values are set, so the rows about a missing one don't apply; 12 / 8 is not whole.
         Common::StoreBe32(s.data() + 184, 8);
         Common::StoreBe32(s.data() + 188, 12);
       },
       kInvalid},
      {"stripe of two units",
       [](Sector& s) {
         Common::StoreBe32(s.data() + 184, 8);
         Common::StoreBe32(s.data() + 188, 16);
       },
       kValid},
      {"a user quota inode without the quota feature",
       [](Sector& s) { Common::StoreBe64(s.data() + 160, 131); }, kInvalid},
      {"group quota inode 2^63 - 1 without the quota feature",
       [](Sector& s) { Common::StoreBe64(s.data() + 168, ~uint64_t{0} >> 1); }, kInvalid},
      {"no quota inodes (all ones) without the quota feature",
       [](Sector& s) {
         // All ones means no inode. The row above differs from it just in the top bit and must
         // fail, so a test for a large value is not enough.
         for (size_t at : {160, 168}) Common::StoreBe64(s.data() + at, ~uint64_t{0});
       },
       kValid},
      // The project quota inode is a field of version 5 only: past a version
      // 4 superblock's last field the sector is zero.
      {"no quota inodes (all ones) on version 5 without the quota feature",
       [](Sector& s) {
         MakeV5(s, 8);
         // Offset 232 holds the project quota inode. The version word of MakeV5 has the quota bit
         // 0x40 clear, so all three fields must accept the all-ones mark.
         for (size_t at : {160, 168, 232}) Common::StoreBe64(s.data() + at, ~uint64_t{0});
       },
       kValid},
      {"quota inodes with the quota feature",
       [](Sector& s) {
         // The OR keeps the base's version and feature bits and adds the quota bit, giving 0xA044.
         // A real user quota inode and an absent group one may then stand side by side.
         Common::StoreBe16(s.data() + 100, Common::LoadBe16(s.data() + 100) | 0x40);
         Common::StoreBe64(s.data() + 160, 131);
         Common::StoreBe64(s.data() + 168, ~uint64_t{0});
       },
       kValid},
      {"log stripe unit of 8 blocks", [](Sector& s) { Common::StoreBe32(s.data() + 196, 32768); },
       kValid},
      {"log stripe unit of a block and a half",
       [](Sector& s) { Common::StoreBe32(s.data() + 196, 6144); }, kInvalid},
      {"log stripe unit of 512 bytes", [](Sector& s) { Common::StoreBe32(s.data() + 196, 512); },
       kInvalid},
      {"log stripe unit above 256 KiB",
       [](Sector& s) { Common::StoreBe32(s.data() + 196, 0x41000); }, kInvalid},
      {"inode space above 100 percent", [](Sector& s) { s[127] = 101; }, kInvalid},
      {"no groups", [](Sector& s) { Common::StoreBe32(s.data() + 88, 0); }, kInvalid},
      {"shared-volume version set", [](Sector& s) { s[179] = 1; }, kInvalid},
      {"bad magic", [](Sector& s) { s[0] = 'Y'; }, kInvalid},
  };
  for (const auto& c : kCases) {
    Sector s = BaseSuperblock();
    c.change(s);
    // Only the verdict is compared; the fields parsed into sb are not looked at.
    resizer::xfs::Superblock sb;
    EXPECT_EQ(resizer::xfs::ParseSuperblock(Common::Bytes(s.data(), s.size()), &sb), c.verdict)
        << c.name;
  }
  resizer::xfs::Superblock sb;
  Sector s = BaseSuperblock();
  // The unchanged base passes at its full 512 bytes, so this rejection comes from the length
  // alone.
  EXPECT_EQ(resizer::xfs::ParseSuperblock(Common::Bytes(s.data(), 263), &sb), kInvalid);
}

// The checksum field counts as zero, the stored value is little-endian.
TEST(XfsSuperblock, MetadataChecksumIgnoresItsOwnField) {
  Sector s = BaseSuperblock();
  resizer::xfs::StoreCrc(Common::MutableBytes(s.data(), s.size()), 224);
  // The stored checksum now fills the field at 224, which was zero when StoreCrc ran; a match
  // shows that the field's content does not enter the sum.
  EXPECT_TRUE(resizer::xfs::CrcMatches(Common::Bytes(s.data(), s.size()), 224));
  // Byte 300 lies outside the checksum field, so flipping one bit there must break the match.
  s[300] ^= 1;
  EXPECT_FALSE(resizer::xfs::CrcMatches(Common::Bytes(s.data(), s.size()), 224));
}

}  // namespace
