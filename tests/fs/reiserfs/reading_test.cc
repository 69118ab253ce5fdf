// Recognition and the check of ReiserFS volumes: mkreiserfs images of every
// block size and both formats, volumes with files in a tree of several
// levels, directory entries keyed by each of the three name hashes, and
// damaged volumes that reiserfsck also refuses.
#include <gtest/gtest.h>

#include "../framework/damaged_volume.h"
#include "reiserfs_test_support.h"

namespace resizer {
namespace {

using namespace reiserfstest;

struct MkfsCase {
  const char* options;
  const char* blockSize;
  const char* label;
};

TEST(ReiserFSReading, MkreiserfsImagesAreDetectedAndChecked) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  const MkfsCase cases[] = {
      {"", "4096", ""},
      {"-b 1024", "1024", ""},
      {"-b 512", "512", ""},
      {"-b 8192", "8192", ""},
      {"-l mylabel", "4096", "mylabel"},
      // The 3.5 format has no label and no volume id.
      {"--format 3.5", "4096", ""},
  };
  fstest::ScratchDir dir;
  for (const MkfsCase& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string img = MakeVolume(dir, "v.img", 200 << 20, c.options);
    fstest::RunResult detect = fstest::FsProc("detect " + img);
    EXPECT_EQ(detect.keys["type"], "reiserfs");
    EXPECT_EQ(detect.keys["block_size"], c.blockSize);
    Outcome r = Check(img);
    if (r.error) {
      ADD_FAILURE() << fstest::Text(r.error);
      continue;
    }
    EXPECT_EQ(Label(r.info), c.label);
    // The used blocks agree with what debugreiserfs counts.
    const std::string debug = Debug(img);
    const uint64_t blocks = DebugNumber(debug, "Count of blocks on the device");
    const uint64_t free = DebugNumber(debug, "Free blocks");
    EXPECT_EQ(r.info.blockCount, blocks);
    EXPECT_EQ(r.info.freeBlocks, free);
    EXPECT_EQ(fstest::FsProc("bitmap " + img).keys["used_blocks"], std::to_string(blocks - free));
  }
}

TEST(ReiserFSReading, FilesInATreeOfTwoLevelsAreCounted) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20);
  ASSERT_EQ(Fixture("files", img, "--files 100 --blocks 4").exitCode, 0);
  ASSERT_TRUE(FsckClean(img));
  Outcome r = Check(img);
  ASSERT_FALSE(r.error) << fstest::Text(r.error);
  EXPECT_EQ(r.info.fileCount, 100u);
  EXPECT_EQ(r.info.directoryCount, 1u);
  EXPECT_EQ(r.info.totalFileBytes, 100u * 4 * 4096);
  // A saved description answers a later check without reading the tree.
  fstest::RunResult bitmap = fstest::FsProc("bitmap " + img);
  EXPECT_EQ(bitmap.keys["used_blocks"], std::to_string(r.info.blockCount - r.info.freeBlocks));
}

// A tree of the greatest height the format has (six: internal nodes of
// levels 2 to 5 over the leaves), made of 512-byte blocks filled with
// twenty thousand small files in 66 folders by the benchmark's volume
// builder (written apart from the processor): reiserfsck and the check both
// find it clean, and the check counts what the builder wrote.
TEST(ReiserFSReading, TreeOfTheGreatestHeightIsWalked) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 48 << 20, "-b 512");
  fstest::RunResult built =
      fstest::Run("python3 '" + TestSupport::SourcePath("bench/make_reiserfs_volume.py") + "' '" +
                  img + "' --fill 60 --per-dir 300 | tr ' ' '\\n'");
  ASSERT_EQ(built.exitCode, 0) << built.out;
  EXPECT_EQ(DebugNumber(Debug(img), "Tree height"), 6u);
  std::string fsck;
  EXPECT_TRUE(FsckClean(img, &fsck)) << fsck;
  Outcome r = Check(img);
  ASSERT_FALSE(r.error) << fstest::Text(r.error);
  EXPECT_EQ(std::to_string(r.info.fileCount), built.keys["files"]);
  EXPECT_EQ(std::to_string(r.info.directoryCount - 1), built.keys["folders"]);
}

struct DamageCase {
  const char* variant;
  const char* result;
  const char* message;
};

// Each damage is refused with the error that names it; reiserfsck agrees
// that the volume is damaged. The bitmap-only check (mode 1) does not walk
// the tree, so damage inside the tree passes it.
TEST(ReiserFSReading, DamagedVolumesAreRefused) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  const DamageCase cases[] = {
      {"twice", "0x7001D", "Node is corrupted."},
      {"leafpointer", "0x7001D", "Node is corrupted."},
      {"badlevel", "0x7001D", "Node is corrupted."},
      {"unreferenced", "0x70016", "Block bitmap is corrupted."},
      {"rootfree", "0x70016", "Block bitmap is corrupted."},
      {"version1", "0x7000A", "Unsupported file system version."},
  };
  fstest::ScratchDir dir;
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string img = MakeVolume(dir, "v.img", 64 << 20);
    if (Fixture("files", img, "--files 100 --blocks 4").exitCode != 0 ||
        Fixture("damage", img, std::string("--variant ") + c.variant).exitCode != 0) {
      ADD_FAILURE() << "the damage was not made";
      continue;
    }
    fstest::RunResult full = fstest::FsProc("check " + img + " --full");
    EXPECT_EQ(full.keys["result"], c.result);
    EXPECT_EQ(full.keys["message"], c.message);
    // A version the processor does not take is no damage.
    const char* refused = std::string(c.result) == "0x7000A" ? "unsupported" : "errors";
    EXPECT_EQ(full.keys["verdict"], refused);
    const bool inTree =
        std::string(c.result) == "0x7001D" || std::string(c.variant) == "unreferenced";
    EXPECT_EQ(fstest::FsProc("check " + img + " --mode 1").keys["verdict"],
              inTree ? "clean" : refused);
    if (std::string(c.variant) != "version1") {
      EXPECT_FALSE(FsckClean(img));
    }
    // Nor is a label, the dirty flag or the fix-up written onto it.
    fstest::ExpectEveryWriteToItRefuses(img, c.message);
  }
}

// The last bitmap block describes blocks past the volume's end, and those
// bits must be set: a block count one short of what mkreiserfs wrote leaves
// the last block's bit clear there (reiserfsck: "Zero bit found in on-disk
// bitmap after the last valid bit"). The check, the bitmap-only check and
// every request that copies or writes refuse it, the bytes left as they
// were; with that bit set and the free count to match, reiserfsck and the
// check accept the shorter volume and both copies succeed.
TEST(ReiserFSReading, BitsPastTheVolumesEndMustBeSet) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  constexpr uint64_t kBytes = 64 << 20, kBlocks = kBytes / 4096;
  // The first bitmap block follows the superblock's (block 16).
  constexpr uint64_t kBitmap = 17 * 4096;
  fstest::ScratchDir dir;
  const std::string pristine = MakeVolume(dir, "pristine.img", kBytes);
  ASSERT_EQ(Fixture("files", pristine, "--files 100 --blocks 4").exitCode, 0);
  ASSERT_EQ(ReadField(pristine, 65536, 4), kBlocks);
  ASSERT_EQ(ReadField(pristine, kBitmap + (kBlocks - 1) / 8, 1), 0u);
  const uint64_t free = ReadField(pristine, 65536 + 4, 4);
  for (const bool bitSet : {false, true}) {
    SCOPED_TRACE(bitSet ? "the bit past the end set" : "the bit past the end clear");
    const std::string image = dir.File("v.img");
    ASSERT_EQ(fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode, 0);
    WriteField(image, 65536, 4, kBlocks - 1);
    if (bitSet) {
      WriteField(image, 65536 + 4, 4, free - 1);
      WriteField(image, kBitmap + (kBlocks - 1) / 8, 1, 0x80);
    }
    std::string fsck;
    EXPECT_EQ(FsckClean(image, &fsck), bitSet) << fsck;
    if (bitSet) {
      fstest::ExpectEveryCopyPasses(image);
      continue;
    }
    EXPECT_NE(fsck.find("Zero bit found in on-disk bitmap after the last valid bit"),
              std::string::npos)
        << fsck;
    EXPECT_EQ(fstest::FsProc("check " + image + " --mode 1").keys["message"],
              "Block bitmap is corrupted.");
    fstest::ExpectEveryCopyRefuses(image, "Block bitmap is corrupted.");
  }
}

// A superblock that still says ReiserFS but fails the superblock's checks
// is a damaged volume, which reiserfsck names: detection ends there with
// "Invalid format.", and no request copies it as raw sectors (a copy of a
// volume the detection passed over would be reported as success), nor
// writes anything onto it.
TEST(ReiserFSReading, DamagedSuperblockIsRefusedNotCopiedRaw) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  struct Row {
    const char* what;
    uint32_t at;  // bytes into the superblock
    size_t width;
    uint64_t value;
    const char* fsck;
  };
  // mkreiserfs's 64 MiB volume: 16384 blocks of 4096 bytes, one bitmap
  // block, the journal from block 18 and the root past it.
  const Row rows[] = {
      {"a root block inside the journal", 8, 4, 5, "Bad root block 5"},
      {"three bitmap blocks for one", 70, 2, 3, "wrong either bitmaps number"},
      {"a journal that does not follow the superblock", 12, 4, 17, "wrong journal parameters"},
      {"a block size of no power of two", 44, 2, 3000, "Failed to open"},
  };
  fstest::ScratchDir dir;
  const std::string pristine = MakeVolume(dir, "pristine.img", 64 << 20);
  ASSERT_EQ(ReadField(pristine, 65536, 4), 16384u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("v.img");
    ASSERT_EQ(fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode, 0);
    WriteField(image, 65536 + row.at, row.width, row.value);
    std::string fsck;
    EXPECT_FALSE(FsckClean(image, &fsck));
    EXPECT_NE(fsck.find(row.fsck), std::string::npos) << fsck;
    EXPECT_EQ(fstest::FsProc("detect " + image).keys["message"], "Invalid format.");
    fstest::ExpectEveryCopyRefuses(image, "Invalid format.");
    ExpectFilteredCopyRefused(image);
  }
}

// A directory entry's offset carries its name's hash under the hash the
// superblock names. Entries written with names of 1 to 40 bytes (beyond
// ASCII among them) under each hash are accepted by reiserfsck and by the
// check; one name byte changed (its offset kept) is named by reiserfsck,
// refused by the check, and a copy writes nothing.
TEST(ReiserFSReading, DirectoryEntriesCarryTheirNamesHash) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  constexpr uint64_t kBytes = 64 << 20;
  fstest::ScratchDir dir;
  for (const char* hash : {"r5", "tea", "rupasov"}) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(hash) + (damaged ? " damaged" : " healthy"));
      const std::string img = MakeVolume(dir, "v.img", kBytes, std::string("-h ") + hash);
      if (Fixture("files", img, "--files 40 --blocks 1 --names varied").exitCode != 0 ||
          (damaged && Fixture("damage", img, "--variant hash").exitCode != 0)) {
        ADD_FAILURE() << "the volume was not made";
        continue;
      }
      std::string fsck;
      EXPECT_EQ(FsckClean(img, &fsck), !damaged) << fsck;
      if (!damaged) {
        EXPECT_EQ(fstest::FsProc("check " + img).keys["verdict"], "clean");
        continue;
      }
      EXPECT_NE(fsck.find("not properly hashed"), std::string::npos) << fsck;
      fstest::ExpectCheckAndCopyRefuse(img, dir, kBytes, "Directory is corrupted.");
      fstest::ExpectEveryWriteToItRefuses(img, "Directory is corrupted.");
    }
  }
}

}  // namespace
}  // namespace resizer
