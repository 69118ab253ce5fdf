// The names of the ext feature flags, from the on-disk format's tables.
#include "fs/ext/ext_feature_names.h"

#include <cstdio>

namespace resizer {

namespace {

// Turns three feature words into one readable list, each word looked up in its own table and
// appended to a shared string. The tables stay apart because a bit's meaning depends on its word:
// 0x4 is has_journal, needs_recovery or btree_dir.
struct Named {
  uint32_t bit;
  const char* name;
};

constexpr Named kCompat[] = {
    {0x1, "dir_prealloc"},    {0x2, "imagic_inodes"},  {0x4, "has_journal"},
    {0x8, "ext_attr"},        {0x10, "resize_inode"},  {0x20, "dir_index"},
    {0x40, "lazy_bg"},        {0x80, "exclude_inode"}, {0x100, "exclude_bitmap"},
    {0x200, "sparse_super2"}, {0x400, "fast_commit"},  {0x800, "stable_inodes"},
    {0x1000, "orphan_file"}};
constexpr Named kIncompat[] = {
    {0x1, "compression"},  {0x2, "filetype"},       {0x4, "needs_recovery"},
    {0x8, "journal_dev"},  {0x10, "meta_bg"},       {0x40, "extent"},
    {0x80, "64bit"},       {0x100, "mmp"},          {0x200, "flex_bg"},
    {0x400, "ea_inode"},   {0x1000, "dirdata"},     {0x2000, "metadata_csum_seed"},
    {0x4000, "large_dir"}, {0x8000, "inline_data"}, {0x10000, "encrypt"},
    {0x20000, "casefold"}};
constexpr Named kRoCompat[] = {
    {0x1, "sparse_super"},      {0x2, "large_file"}, {0x4, "btree_dir"},        {0x8, "huge_file"},
    {0x10, "uninit_bg"},        {0x20, "dir_nlink"}, {0x40, "extra_isize"},     {0x80, "snapshot"},
    {0x100, "quota"},           {0x200, "bigalloc"}, {0x400, "metadata_csum"},  {0x800, "replica"},
    {0x1000, "read-only"},      {0x2000, "project"}, {0x4000, "shared_blocks"}, {0x8000, "verity"},
    {0x10000, "orphan_present"}};

template <size_t N>
void AddNames(const char* word, uint32_t flags, const Named (&names)[N], std::string* out) {
  // Walking the bits, not the table, gives ascending order and also catches bits the table lacks.
  // Shifting out bit 31 leaves 0, which ends the loop.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((flags & bit) == 0) continue;
    const char* name = nullptr;
    for (const Named& n : names)
      if (n.bit == bit) name = n.name;
    // Declared outside the if because name may point into it until the append. The longest text,
    // "ro_compat 0x80000000", takes 21 bytes with its terminator.
    char unnamed[32];
    if (name == nullptr) {
      std::snprintf(unnamed, sizeof unnamed, "%s 0x%X", word, bit);
      name = unnamed;
    }
    *out += (out->empty() ? "" : ", ") + std::string(name);
  }
}

}  // namespace

std::string ExtFeatureNames(uint32_t compat, uint32_t incompat, uint32_t roCompat) {
  // Sharing one string puts the separator between words too: compat 0x4 with incompat 0x40 gives
  // "has_journal, extent".
  std::string out;
  AddNames("compat", compat, kCompat, &out);
  AddNames("incompat", incompat, kIncompat, &out);
  AddNames("ro_compat", roCompat, kRoCompat, &out);
  return out;
}

}  // namespace resizer
