// The names of the XFS superblock's feature bits, from the on-disk format's
// tables, so that a volume refused for a feature names it as mkfs.xfs does.
#include <cstdio>

#include "fs/xfs/xfs_format.h"

namespace resizer::xfs {

namespace {

// One feature bit and its printed name; `bit` is a mask with a single bit set, since AddNames
// compares it with one bit at a time.
struct Named {
  uint32_t bit;
  const char* name;
};

constexpr Named kIncompat[] = {{0x1, "ftype"},     {0x2, "sparse"},       {0x4, "meta_uuid"},
                               {0x8, "bigtime"},   {0x10, "needsrepair"}, {0x20, "nrext64"},
                               {0x40, "exchange"}, {0x80, "parent"},      {0x100, "metadir"},
                               {0x200, "zoned"}};
constexpr Named kFeatures2[] = {{0x2, "lazy-count"},   {0x8, "attr2"}, {0x10, "parent"},
                                {0x80, "projid32bit"}, {0x100, "crc"}, {0x200, "ftype"}};
constexpr Named kLogIncompat[] = {{0x1, "logged attributes"}};

// Appends to what `out` already holds, so the comma also separates names from different tables.
// Names come in rising bit order, whatever the table's order.
template <size_t N>
void AddNames(const char* word, uint32_t flags, const Named (&names)[N], std::string* out) {
  // Shifting out the top bit gives 0, which ends the loop after all 32 bits.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((flags & bit) == 0) continue;
    std::string name;
    for (const Named& n : names)
      if (n.bit == bit) name = n.name;
    // A bit without a table entry is still reported: incompat 0x402 gives "sparse, incompat
    // 0x400".
    if (name.empty()) {
      char unnamed[40];
      std::snprintf(unnamed, sizeof unnamed, "%s 0x%X", word, bit);
      name = unnamed;
    }
    *out += (out->empty() ? "" : ", ") + name;
  }
}

}  // namespace

// Empty when no bit is set in the three words.
std::string FeatureNames(const FeatureBits& bits) {
  std::string out;
  AddNames("incompat", bits.incompat, kIncompat, &out);
  AddNames("features2", bits.features2, kFeatures2, &out);
  AddNames("log_incompat", bits.logIncompat, kLogIncompat, &out);
  return out;
}

}  // namespace resizer::xfs
