// The 32-byte stat data of the 3.5 layout held to the same rules as the
// 44-byte one, and the directory item after it: the root folder of a
// volume mkreiserfs made in that format, one field changed at a time, is
// named by reiserfsck and refused by the check and by every request that
// writes. (The kernel's driver refuses the
// 3.5 volumes mkreiserfs makes, so no kernel-written twin exists here; the
// untouched volume checks clean in reading_test.cc.)
#include <gtest/gtest.h>

#include "reiserfs_test_support.h"

namespace {

using namespace reiserfstest;

// Stat data of the 3.5 layout: mode at 0, links at 2, size at 8, blocks at
// 24. The root folder's two entries take 35 bytes, one 512-byte unit. The
// directory item's head follows the stat data's (24 bytes on), its entry
// count at 16.
const FieldDamage kKinds[] = {
    {"link count 0", "/", Place::kStatData, 2, Le(0, 2), "bad nlink number (0)",
     "Inconsistent link count."},
    {"no type", "/", Place::kStatData, 0, Le(0, 2), "wrong mode", "I-node is corrupted."},
    {"size beyond the entries", "/", Place::kStatData, 8, Le(36, 4),
     "wrong size in the StatData (36)", "Invalid file size."},
    {"block count one too many", "/", Place::kStatData, 24, Le(2, 4),
     "wrong block count in the StatData (2), should be (1)", "I-node is corrupted."},
    {"entry count one short of the entry heads", "/", Place::kItemHead, 24 + 16, Le(1, 2),
     "has the corrupted entry structure", "Directory is corrupted."},
};

TEST(ReiserFSOldStatData, EachKindIsRefusedByEveryRequest) {
  if (!HaveTools()) GTEST_FAIL() << "reiserfsprogs is missing (scripts/test installs it)";
  fstest::ScratchDir dir;
  const std::string pristine = MakeVolume(dir, "old.img", 40 << 20, "--format 3.5");
  std::string fsck;
  ASSERT_TRUE(FsckClean(pristine, &fsck)) << fsck;
  const Places places = FindPlaces(pristine, kKinds);
  for (const FieldDamage& kind : kKinds)
    ExpectFieldDamageRefused(pristine, dir.File("damaged.img"), kind, 32, places);
}

}  // namespace
