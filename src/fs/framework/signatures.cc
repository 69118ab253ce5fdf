// Signatures of the supported file systems. Offsets are bytes from the
// volume's start; every field goes through the bounded byte-order getters, so
// a window shorter than a structure simply does not match.
#include "fs/framework/signatures.h"

#include <cstring>
#include <string_view>

#include "fs/framework/partition_information.h"

namespace resizer {

namespace {

using Common::ByteSpan;

// The length comes from the view, so a text built with an explicit length can include zero bytes
// in the comparison.
bool HasText(ByteSpan w, size_t offset, std::string_view text) {
  return Common::FitsIn(w.size(), offset, text.size()) &&
         std::memcmp(w.data() + offset, text.data(), text.size()) == 0;
}

uint16_t Le16At(ByteSpan w, size_t off) {
  // Starts at 0 so that a getter that stores nothing yields 0, which none of the magic numbers
  // tested below equals.
  uint16_t v = 0;
  Common::GetLe16(w, off, &v);
  return v;
}
uint32_t Le32At(ByteSpan w, size_t off) {
  uint32_t v = 0;
  Common::GetLe32(w, off, &v);
  return v;
}
uint32_t Be32At(ByteSpan w, size_t off) {
  uint32_t v = 0;
  Common::GetBe32(w, off, &v);
  return v;
}

bool BootSignature(ByteSpan w) {
  return Le16At(w, 510) == 0xAA55;
}

// lo must be at least 1, because 0 would pass the bit test.
bool PowerOfTwoIn(uint32_t v, uint32_t lo, uint32_t hi) {
  return v >= lo && v <= hi && (v & (v - 1)) == 0;
}

// The FAT kind by cluster count, from a boot sector whose fields are sane.
// It reads the fields as the FAT processors do, so that it never turns away
// a volume one of them accepts: a bytes-per-sector field of 0 means 512, and
// FAT32 takes its 32-bit total first while FAT12/16 take the 16-bit one.
enum class FatKind { kNone, kFat12, kFat16, kFat32 };

FatKind ClassifyFat(ByteSpan w) {
  if (!Common::FitsIn(w.size(), 0, 512) || !BootSignature(w)) return FatKind::kNone;
  if (w[0] != 0xEB && w[0] != 0xE9) return FatKind::kNone;
  // A zero here would also break the divisions by bytesPerSector / 32 further down.
  const uint32_t bytesPerSector = Le16At(w, 11) != 0 ? Le16At(w, 11) : 512;
  const uint32_t perCluster = w[13];
  const uint32_t reserved = Le16At(w, 14);
  const uint32_t fats = w[16];
  const uint32_t rootEntries = Le16At(w, 17);
  const uint16_t fat16Size = Le16At(w, 22);
  const uint32_t fat32Size = Le32At(w, 36);
  const uint64_t total = fat16Size != 0 ? (Le16At(w, 19) != 0 ? Le16At(w, 19) : Le32At(w, 32))
                                        : (Le32At(w, 32) != 0 ? Le32At(w, 32) : Le16At(w, 19));
  if (!PowerOfTwoIn(bytesPerSector, 512, 4096) || !PowerOfTwoIn(perCluster, 1, 128))
    return FatKind::kNone;
  if (reserved == 0 || fats == 0 || total == 0) return FatKind::kNone;
  // A nonzero 16-bit FAT size selects FAT12/16 and zero selects FAT32; the cluster count only
  // tells FAT12 from FAT16. A small FAT32 volume thus stays FAT32.
  if (fat16Size != 0) {
    // Root entries take 32 bytes each and must fill whole sectors: 16 entries per sector of 512
    // bytes.
    if (rootEntries == 0 || rootEntries % (bytesPerSector / 32) != 0) return FatKind::kNone;
    // The first data sector. With 1 reserved sector, 2 FATs of 9 sectors and 224 root entries it
    // is 1 + 18 + 14 = 33; of 2880 sectors 2847 remain, which at one sector per cluster means
    // FAT12.
    const uint64_t first =
        reserved + uint64_t{fats} * fat16Size + rootEntries / (bytesPerSector / 32);
    // Must come before the subtraction, which is unsigned and would wrap to a huge cluster count.
    if (first >= total) return FatKind::kNone;
    const uint64_t clusters = (total - first) / perCluster;
    if (clusters < 1 || clusters > 65525) return FatKind::kNone;
    return clusters <= 4084 ? FatKind::kFat12 : FatKind::kFat16;
  }
  if (fat32Size == 0) return FatKind::kNone;
  // There is no fixed root directory area to add, as FAT32 keeps the root in clusters. The 64-bit
  // product holds even the largest FAT size times 255.
  const uint64_t first = reserved + uint64_t{fats} * fat32Size;
  if (first >= total) return FatKind::kNone;
  const uint64_t clusters = (total - first) / perCluster;
  if (clusters < 1 || clusters > 0x0FFFFFEE) return FatKind::kNone;
  return FatKind::kFat32;
}

// Ext feature masks (compatible, incompatible, read-only compatible).
struct ExtMasks {
  uint32_t compat, incompat, roCompat;
};
// The masks are nested: whatever fits kExt2 fits kExt3, and whatever fits kExt3 fits kExt4.
// TestExt relies on this to give a superblock to just one type, so a change to one mask must keep
// the nesting.
constexpr ExtMasks kExt2{0x39, 0x12, 0x3};
constexpr ExtMasks kExt3{0x3D, 0x16, 0x3};
constexpr ExtMasks kExt4{0x3D, 0x3D6, 0x7B};

// A bit outside the mask in any of the three fields rules the class out; missing bits do not
// matter.
bool Within(ByteSpan sb, const ExtMasks& m) {
  return (Le32At(sb, 92) & ~m.compat) == 0 && (Le32At(sb, 96) & ~m.incompat) == 0 &&
         (Le32At(sb, 100) & ~m.roCompat) == 0;
}

SignatureVerdict TestExt(int32_t type, ByteSpan w) {
  if (!Common::FitsIn(w.size(), 1024, 1024)) return SignatureVerdict::kAbsent;
  ByteSpan sb = w.subspan(1024, 1024);
  if (Le16At(sb, 56) != 0xEF53) return SignatureVerdict::kAbsent;
  // A block size past 64 KiB with the features of a class is that class's
  // volume with a damaged superblock, which its processor refuses; without
  // them the magic is taken for chance bytes.
  const bool blockSizeKnown = Le32At(sb, 24) <= 6;
  // Incompatible bits 0x2 fit all three classes when the other fields are 0, so the volume is
  // ext2. With 0x42 only ext4 fits, and with 0x1 none does.
  const bool ext2 = Within(sb, kExt2), ext3 = Within(sb, kExt3), ext4 = Within(sb, kExt4);
  switch (type) {
    case kFsExt2:
      return ext2 ? SignatureVerdict::kPresent : SignatureVerdict::kAbsent;
    case kFsExt3:
      return ext3 && !ext2 ? SignatureVerdict::kPresent : SignatureVerdict::kAbsent;
    // Reached for ext4 only, which also speaks for superblocks that fit no class. A probe made by
    // RegisterWithSignature accepts kUnsupportedVersion, since it only rejects kAbsent.
    default:
      if (!ext4)
        return blockSizeKnown ? SignatureVerdict::kUnsupportedVersion : SignatureVerdict::kAbsent;
      return ext3 ? SignatureVerdict::kAbsent : SignatureVerdict::kPresent;
  }
}

bool TestSwap(ByteSpan w) {
  // The magic is the last 10 bytes of the first page, whose size is not known yet, so each power
  // of two from 4 KiB to 64 KiB is tried; for 4 KiB that is offset 4086.
  for (size_t page = 4096; page <= 65536; page *= 2) {
    if (HasText(w, page - 10, "SWAPSPACE2") || HasText(w, page - 10, "SWAP-SPACE")) return true;
  }
  return false;
}

// Both magic pairs, in sectors 16 and 17, have to match as well as the boot sector; the offsets
// hold for 512-byte sectors only.
bool TestHpfs(ByteSpan w, int32_t sectorSize) {
  if (sectorSize != 512 || !BootSignature(w) || !HasText(w, 54, "HPFS    ")) return false;
  return Le32At(w, 16 * 512) == 0xF995E849 && Le32At(w, 16 * 512 + 4) == 0xFA53E9C5 &&
         Le32At(w, 17 * 512) == 0xF9911849 && Le32At(w, 17 * 512 + 4) == 0xFA5229C5;
}

bool TestLvm(ByteSpan w) {
  // The label may be in any of the first four sectors, so each is tried; the type text must follow
  // 24 bytes into the same sector.
  for (size_t at = 0; at < 4 * 512; at += 512) {
    if (HasText(w, at, "LABELONE") && HasText(w, at + 24, "LVM2 001")) return true;
  }
  return false;
}

bool TestReiserFS(ByteSpan w) {
  // The superblock is at 64 KiB or, in the older layout, at 8 KiB; the magic is 52 bytes into it.
  for (size_t at : {size_t{65536}, size_t{8192}}) {
    if (HasText(w, at + 52, "ReIsErFs") || HasText(w, at + 52, "ReIsEr2Fs") ||
        HasText(w, at + 52, "ReIsEr3Fs"))
      return true;
  }
  return false;
}

SignatureVerdict Verdict(bool present) {
  return present ? SignatureVerdict::kPresent : SignatureVerdict::kAbsent;
}

}  // namespace

SignatureVerdict TestSignature(int32_t type, ByteSpan w, int32_t sectorSize) {
  switch (type) {
    case kFsReiser4:
      // The explicit length makes the closing zero byte part of the match.
      return Verdict(HasText(w, 65536, std::string_view("ReIsEr4\0", 8)));
    case kFsReiserFS:
      return Verdict(TestReiserFS(w));
    case kFsJFS:
      return Verdict(HasText(w, 32768, "JFS1"));
    case kFsExt4:
    case kFsExt3:
    case kFsExt2:
      return TestExt(type, w);
    case kFsHFSPlus:
      // The version is stored big-endian, so version 4 reads as 0x0400 here, and version 5 as
      // 0x0500 for HFSX.
      return Verdict(HasText(w, 1024, "H+") && Le16At(w, 1026) == 0x0400);
    case kFsHFSX:
      return Verdict(HasText(w, 1024, "HX") && Le16At(w, 1026) == 0x0500);
    case kFsXFS:
      return Verdict(Be32At(w, 0) == 0x58465342);
    case kFsNTFS:
      return Verdict(BootSignature(w) && HasText(w, 3, "NTFS    "));
    case kFsReFS:
      return Verdict(HasText(w, 3, std::string_view("ReFS\0\0\0\0", 8)) && HasText(w, 16, "FSRS"));
    case kFsHPFS:
      return Verdict(TestHpfs(w, sectorSize));
    // FAT12 and FAT16 share this type; FatVariant tells them apart.
    case kFsFAT16: {
      const FatKind k = ClassifyFat(w);
      return Verdict(k == FatKind::kFat12 || k == FatKind::kFat16);
    }
    case kFsFAT32:
      return Verdict(ClassifyFat(w) == FatKind::kFat32);
    case kFsExFAT:
      return Verdict(HasText(w, 3, "EXFAT   ") && BootSignature(w));
    case kFsLinuxSwap:
      return Verdict(TestSwap(w));
    case kFsGFS2:
      return Verdict(Be32At(w, 65536) == 0x01161970);
    case kFsLvmPv:
      return Verdict(TestLvm(w));
    case kFsOracleASM:
      return Verdict(HasText(w, 32, "ORCLDISK"));
    default:
      return SignatureVerdict::kAbsent;
  }
}

// Apart from swap, the size field is read without testing the signature, so the result only means
// something for a volume that TestSignature matched. 0 stands for no known size.
uint32_t SignatureBlockBytes(int32_t type, ByteSpan w) {
  switch (type) {
    case kFsExt2:
    case kFsExt3:
    case kFsExt4: {
      const uint32_t log = Le32At(w, 1024 + 24);
      // The field is a shift count: 0 gives 1024 and 6 gives 65536. Larger values are refused
      // before the shift.
      return log <= 6 ? 1024u << log : 0;
    }
    case kFsXFS:
      return Be32At(w, 4);
    case kFsFAT16:
    case kFsFAT32:
      // The cluster size, for example 512 * 8 = 4096. w[13] is a plain index, hence the length
      // test.
      return (Le16At(w, 11) != 0 ? uint32_t{Le16At(w, 11)} : 512u) * (w.size() > 13 ? w[13] : 0);
    case kFsLinuxSwap:
      for (uint32_t page = 4096; page <= 65536; page *= 2) {
        if (HasText(w, page - 10, "SWAPSPACE2") || HasText(w, page - 10, "SWAP-SPACE")) return page;
      }
      return 0;
    default:
      return 0;
  }
}

const char* FatVariant(ByteSpan bootSector) {
  switch (ClassifyFat(bootSector)) {
    case FatKind::kFat12:
      return "fat12";
    case FatKind::kFat16:
      return "fat16";
    case FatKind::kFat32:
      return "fat32";
    default:
      return nullptr;
  }
}

namespace {

// Indexed by the type number, so the order must follow the type constants; null marks a number
// without a name.
constexpr const char* kNames[kFsTypeCount] = {
    "unknown", "reiser4", "reiserfs", "jfs",  "ext4",  "ext3",  "ext2",  "hfsplus",
    "hfsx",    "xfs",     "ntfs",     "refs", "hpfs",  "fat16", "fat32", "exfat",
    "swap",    "gfs2",    "lvm",      "asm",  nullptr, nullptr};

}  // namespace

const char* TypeName(int32_t type) {
  if (type < 0 || type >= kFsTypeCount || kNames[type] == nullptr) return "unknown";
  return kNames[type];
}

int32_t TypeFromName(const std::string& name) {
  if (name == "raw" || name == "none" || name == "unknown") return kFsNone;
  // FAT12 has no type of its own, so the name FatVariant gives it maps to the shared one.
  if (name == "fat12") return kFsFAT16;
  // Entry 0 was handled above under its name "unknown". The null test must come first, as a string
  // cannot be compared with a null pointer.
  for (int32_t t = 1; t < kFsTypeCount; ++t) {
    if (kNames[t] != nullptr && name == kNames[t]) return t;
  }
  return -1;
}

}  // namespace resizer
