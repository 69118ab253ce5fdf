// Listing with a sink's answers turned into a file filter, the filter's
// effect on the used clusters and on a restore, and the incremental hash of
// directories and open files.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "common/byte_order.h"
#include "common/text_conversion.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/framework/fs_errors.h"

namespace {

const fattest::ImageSpec kImage = {"fat16-512.img", 16, 512, "20M", ""};

// The little-endian field of `bytes` bytes at `at` of the image's boot sector.
uint64_t BootField(const std::string& image, int at, int bytes) {
  return std::stoul(fattest::Output("od -An -tu" + std::to_string(bytes) + " -j" +
                                    std::to_string(at) + " -N" + std::to_string(bytes) + " '" +
                                    image + "'"));
}

// The layout fields of a FAT12/16 boot sector, in sectors.
struct BootLayout {
  uint64_t reserved, fats, fatSectors, rootSectors, perCluster;
  explicit BootLayout(const std::string& image)
      : reserved(BootField(image, 14, 2)),
        fats(BootField(image, 16, 1)),
        fatSectors(BootField(image, 22, 2)),
        rootSectors(BootField(image, 17, 2) * 32 / 512),
        perCluster(BootField(image, 13, 1)) {}
};

// A filled volume's copy and the filter a listing of it writes: what a
// filtered fix-up is given.
struct FilteredVolume {
  fstest::ScratchDir dir;
  std::string image = fattest::CopyOf(fattest::FilledImage(kImage), dir);
  std::string filter = dir.File("filter");
  bool listed =
      fstest::FsProc("list '" + image + "' --filter-out '" + filter + "'").keys["result"] == "0x0";
};

// The damage is refused by check and by the filtered fix-up, which leaves
// the bytes as they were.
void ExpectRefusedUntouched(const FilteredVolume& v) {
  fstest::RunResult check = fstest::FsProc("check '" + v.image + "' --full");
  EXPECT_EQ(check.keys["verdict"], "errors") << check.out;
  EXPECT_EQ(check.keys["message"], "FAT is corrupted.") << check.out;
  const std::string before = fattest::Output("sha256sum < '" + v.image + "'");
  fstest::RunResult fix = fstest::FsProc("fixup '" + v.image + "' --keep '" + v.filter + "'");
  EXPECT_NE(fix.exitCode, 0) << fix.out;
  EXPECT_EQ(fix.keys["message"], "FAT is corrupted.");
  EXPECT_EQ(fattest::Output("sha256sum < '" + v.image + "'"), before);
}

// Answers by path; entries not named get `otherwise`.
class AnsweringSink : public resizer::FileFilterCallback {
 public:
  int32_t OnFile(BackupFileInfo& entry) override {
    std::string path;
    Common::WideToUtf8(path, static_cast<const char16_t*>(entry.GetNameData()));
    reported.push_back(path);
    auto it = answers.find(path);
    return it != answers.end() ? it->second : otherwise;
  }
  std::map<std::string, int32_t> answers;
  int32_t otherwise = resizer::IncludeAndEnter;
  std::vector<std::string> reported;
};

// A memory disk that also answers as a snapshot disk with a list of open files.
class SnapshotMemoryDisk : public Fdisk::SnapshotDisk {
 public:
  explicit SnapshotMemoryDisk(std::unique_ptr<fstest::MemoryDisk> inner)
      : inner_(std::move(inner)) {
    sectorSize = inner_->sectorSize;
    size = inner_->size;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    return inner_->IoOp(op, first, buffer, count);
  }
  Common::Error PrepareSnapshot(int32_t, int32_t, uint64_t, const uint8_t*) override { return {}; }
  Common::Error SetSnapshotBitmap(int32_t, int32_t, uint64_t, const uint8_t*) override {
    return {};
  }
  Common::Error GetNextChangedSector(SimpleDisk**, uint64_t*) override { return {}; }
  Common::Error GetOpenFiles(uint64_t** list, uint64_t* count) override {
    *list = open.data();
    *count = open.size();
    return {};
  }
  std::vector<uint8_t>& Bytes() { return inner_->bytes; }
  std::vector<uint64_t> open;

 private:
  std::unique_ptr<fstest::MemoryDisk> inner_;
};

uint64_t SetBits(const resizer::Bitmap& b) {
  return resizer::CountSetBits(b.Bytes(), 0, b.Count());
}

class FatListingTest : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = fattest::OpenImage(fattest::FilledImage(kImage), 512);
    p_ = fattest::Place(disk_.get(), 16);
    p_->ReadSuperblock();
  }
  std::unique_ptr<Fdisk::FileDisk> disk_;
  std::unique_ptr<resizer::FATProcessor> p_;
};

TEST_F(FatListingTest, EnterOnlyDirectoryWithNothingIncludedIsLeftOut) {
  AnsweringSink sink;
  sink.answers["/Sub Directory"] = resizer::EnterOnly;
  sink.answers["/Sub Directory/A long file name.bin"] = resizer::Exclude;
  sink.answers["/Sub Directory/deeper"] = resizer::Exclude;
  p_->TraverseDirectoryTree(&sink, 1, false);
  resizer::Bitmap filter, used;
  p_->GetFilterBitmap(&filter);
  p_->GetBitmap(&used);
  // a.txt (1 cluster), BIG.DAT (35 clusters of 2 KiB), empty_dir (1): the
  // subdirectory and everything below it are gone.
  EXPECT_EQ(SetBits(used), 1u + 35u + 1u);
  EXPECT_EQ(SetBits(filter), 3u);
}

TEST_F(FatListingTest, OneIncludedEntryBelowIncludesItsDirectory) {
  AnsweringSink sink;
  sink.answers["/Sub Directory"] = resizer::EnterOnly;
  sink.answers["/Sub Directory/A long file name.bin"] = resizer::Exclude;
  sink.answers["/Sub Directory/deeper"] = resizer::IncludeFile;
  p_->TraverseDirectoryTree(&sink, 1, false);
  resizer::Bitmap filter;
  p_->GetFilterBitmap(&filter);
  EXPECT_EQ(SetBits(filter), 5u);  // a.txt, BIG.DAT, empty_dir, Sub Directory, deeper
  // "deeper" answered 0: its entries are never reported, its cluster stays.
  for (const std::string& path : sink.reported) EXPECT_EQ(path.find("deeper/"), std::string::npos);
  resizer::Bitmap used;
  p_->GetBitmap(&used);
  EXPECT_EQ(SetBits(used), 1u + 35u + 1u + 1u + 1u);
}

TEST_F(FatListingTest, IncludeTreeReportsNothingBelow) {
  AnsweringSink sink;
  sink.answers["/Sub Directory"] = resizer::IncludeTree;
  p_->TraverseDirectoryTree(&sink, 1, false);
  EXPECT_EQ(sink.reported.size(), 5u);  // the root's five entries
  resizer::Bitmap used;
  p_->GetBitmap(&used);
  EXPECT_EQ(SetBits(used), 91u);  // as fsck.fat counts the whole volume
}

TEST_F(FatListingTest, NothingIncludedGivesAOneBitFilter) {
  AnsweringSink sink;
  sink.otherwise = resizer::Exclude;
  p_->TraverseDirectoryTree(&sink, 1, false);
  resizer::Bitmap filter;
  p_->GetFilterBitmap(&filter);
  EXPECT_EQ(filter.Count(), 1u);
  EXPECT_EQ(SetBits(filter), 0u);
}

TEST_F(FatListingTest, AnAnswerOutsideTheTableCancels) {
  AnsweringSink sink;
  sink.otherwise = 9;
  const Common::Error e = fstest::Catch([&] { p_->TraverseDirectoryTree(&sink, 1, false); });
  EXPECT_EQ(e.Code(), resizer::kErrCanceled);
}

// The fix-up after a filtered restore deletes what the filter left out and
// frees its clusters; on FAT32 the free count the FSInfo sector states
// follows (fsck.fat names a count that is not the FAT's).
TEST(FatRestoreFilter, EntriesOutsideTheFilterAreDeletedAndFsckAgrees) {
  const struct {
    fattest::ImageSpec spec;
    const char* usedAfter;  // clusters fsck.fat counts used after the fix-up
  } kVolumes[] = {
      // BIG.DAT's 35 clusters and z.txt's 3 in the emptied "deeper" are free
      // again, not bad: 91 - 38 used clusters remain.
      {kImage, ", 53/"},
      // One sector a cluster: BIG.DAT's 137 and z.txt's 10 of 348 freed.
      {{"fat32-512-filter.img", 32, 512, "40M", "-s 1"}, ", 201/"},
  };
  for (const auto& volume : kVolumes) {
    SCOPED_TRACE(volume.spec.name);
    fstest::ScratchDir dir;
    const std::string copy = fattest::CopyOf(fattest::FilledImage(volume.spec), dir);
    resizer::Bitmap filter;
    {
      auto disk = fattest::OpenImage(copy, 512);
      auto p = fattest::Place(disk.get(), volume.spec.fatBits);
      p->ReadSuperblock();
      AnsweringSink sink;
      sink.answers["/BIG.DAT"] = resizer::Exclude;
      sink.answers["/Sub Directory/deeper"] = resizer::IncludeFile;
      p->TraverseDirectoryTree(&sink, 1, false);
      p->GetFilterBitmap(&filter);
    }
    auto disk = fattest::OpenImage(copy, 512, true);
    auto p = fattest::Place(disk.get(), volume.spec.fatBits);
    p->ReadSuperblock();
    p->SetFileFilterBitmap(&filter);
    resizer::TargetParameters target;
    target.keepBootGeometry = 1;
    p->FixAfterRestore(&target);
    const fstest::RunResult fsck = fstest::Run("fsck.fat -n -v " + copy);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
    EXPECT_NE(fsck.out.find(volume.usedAfter), std::string::npos) << fsck.out;
    EXPECT_EQ(fattest::Output("fsck.fat -n -v " + copy + " | grep -c -i bad"), "0\n");
    const std::string listing = fattest::Output("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + copy);
    EXPECT_EQ(listing.find("BIG.DAT"), std::string::npos) << listing;
    EXPECT_NE(listing.find("deeper/"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("z.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("A long file name.bin"), std::string::npos) << listing;
  }
}

// Diskette volumes as mkfs.fat makes them carry a media byte other than
// 0xF8; the first FAT entry repeats it. The filtered fix-up rewrites the
// tables, and what it writes must keep the two equal: mtools refuses a
// volume whose FAT names another medium than its boot sector.
TEST(FatRestoreFilter, FilteredFixupKeepsTheMediaByte) {
  fstest::ScratchDir dir;
  for (const char* size : {"360", "720", "1440", "2880"}) {
    SCOPED_TRACE(std::string(size) + " KiB");
    const std::string image = dir.File("floppy.img"), filter = dir.File("filter");
    ASSERT_EQ(fstest::Run("rm -f '" + image + "' && mkfs.fat -C '" + image + "' " + size +
                          " >/dev/null && echo hello > '" + dir.File("a.txt") + "' && mcopy -i '" +
                          image + "' '" + dir.File("a.txt") + "' ::/")
                  .exitCode,
              0);
    const std::string media = fattest::Output("xxd -s 21 -l 1 -p '" + image + "'");
    ASSERT_NE(media, "f8\n");
    ASSERT_EQ(fstest::FsProc("list '" + image + "' --filter-out '" + filter + "'").keys["result"],
              "0x0");
    fstest::RunResult fix = fstest::FsProc("fixup '" + image + "' --keep '" + filter + "'");
    ASSERT_EQ(fix.keys["result"], "0x0") << fix.out;
    EXPECT_EQ(fattest::Output("xxd -s 512 -l 1 -p '" + image + "'"), media);
    EXPECT_EQ(fstest::Run("fsck.fat -n '" + image + "'").exitCode, 0);
    const fstest::RunResult listing = fstest::Run("mdir -i '" + image + "' ::/ 2>&1");
    EXPECT_EQ(listing.exitCode, 0) << listing.out;
  }
}

// A FAT too small for the clusters the boot sector counts (the volume made
// longer than its FAT can map): fsck.fat names it as an error, though the
// kernel maps only what the FAT holds. The check refuses it (it called it
// clean), and so does the filtered fix-up, which checks only what its kept
// files need and does not rewrite the boot sector (it succeeded and left
// the volume as it was), before writing.
TEST(FatRestoreFilter, FixupRefusesAFatTooSmallForItsClusters) {
  FilteredVolume v;
  ASSERT_TRUE(v.listed);
  const BootLayout l(v.image);
  const uint64_t firstData = l.reserved + l.fats * l.fatSectors + l.rootSectors;
  const uint64_t total = firstData + (l.fatSectors * 512 / 2 - 2 + 64) * l.perCluster;
  ASSERT_LT(total, 65536u);
  fstest::Patch(v.image, 19, {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)});
  fstest::Patch(v.image, 32, {0, 0, 0, 0});
  ASSERT_EQ(
      fstest::Run("truncate -s " + std::to_string(total * 512) + " '" + v.image + "'").exitCode, 0);
  const fstest::RunResult fsck = fstest::Run("{ fsck.fat -n '" + v.image + "' 2>&1; }");
  ASSERT_NE(fsck.out.find("but only space for"), std::string::npos) << fsck.out;
  ExpectRefusedUntouched(v);
}

// A FAT grown past its layout (the boot sector's FAT size raised) moves the
// root and the data after it: the kept files' chains stay in use in the FAT,
// but the root now read (zeros here) reaches none of them. The kernel and
// fsck.fat find no file, and fsck.fat names the lost clusters; the filtered
// fix-up, which releases what no entry reaches, freed the kept files and
// succeeded. A chain the filter keeps that no entry reaches is refused
// before the first write.
TEST(FatRestoreFilter, FixupRefusesKeptChainsNoEntryReaches) {
  FilteredVolume v;
  ASSERT_TRUE(v.listed);
  const BootLayout l(v.image);
  const uint64_t fatSectors = l.fatSectors + 8;
  fstest::Patch(v.image, 22,
                {static_cast<uint8_t>(fatSectors), static_cast<uint8_t>(fatSectors >> 8)});
  fstest::Patch(v.image, (l.reserved + l.fats * fatSectors) * 512,
                std::vector<uint8_t>(l.rootSectors * 512, 0));
  const fstest::RunResult fsck = fstest::Run("{ fsck.fat -n '" + v.image + "' 2>&1; }");
  ASSERT_NE(fsck.out.find("unused clusters"), std::string::npos) << fsck.out;
  ExpectRefusedUntouched(v);
}

class FatHashTest : public testing::Test {
 protected:
  std::unique_ptr<resizer::FATProcessor> Run(SnapshotMemoryDisk* disk, resizer::Bitmap* previous,
                                             std::vector<uint8_t>* digests,
                                             resizer::Bitmap* unchanged, int32_t hashMode = 0) {
    auto p = fattest::Place(disk, 16);
    p->ReadSuperblock();
    p->hashMode = hashMode;
    p->GetIncrementalHash(previous, digests, unchanged);
    return p;
  }
};

TEST_F(FatHashTest, UnchangedVolumeMarksEveryHashedDirectoryUnchanged) {
  SnapshotMemoryDisk disk(fattest::LoadImage(fattest::FilledImage(kImage), 512));
  resizer::Bitmap previous, unchanged;
  std::vector<uint8_t> digests;
  Run(&disk, &previous, &digests, &unchanged);
  EXPECT_EQ(unchanged.Count(), 0u);
  const uint64_t hashed = SetBits(previous);
  EXPECT_EQ(hashed, 3u);  // empty_dir, Sub Directory, deeper (the fixed root is not hashed)
  EXPECT_EQ(digests.size(), hashed * 16);
  auto p = Run(&disk, &previous, &digests, &unchanged);
  EXPECT_EQ(SetBits(unchanged), 3u);
  resizer::Bitmap directories, blocks;
  p->GetFSBitmaps(&directories, &blocks);
  EXPECT_EQ(SetBits(directories), 3u);
  EXPECT_EQ(blocks.Count(), 0u);
}

TEST_F(FatHashTest, OpenFileKeepsItsDigestWhenOnlyItsAccessDateChanges) {
  SnapshotMemoryDisk disk(fattest::LoadImage(fattest::FilledImage(kImage), 512));
  // BIG.DAT's entry in the fixed root area.
  const uint64_t root = 512 * (1 + 2 * Common::LoadLe16(disk.Bytes().data() + 22) +
                               Common::LoadLe16(disk.Bytes().data() + 14) - 1);
  uint64_t big = 0;
  for (uint64_t at = root; at < root + 16384; at += 32)
    if (std::memcmp(disk.Bytes().data() + at, "BIG     DAT", 11) == 0) big = at;
  ASSERT_NE(big, 0u);
  disk.open = {big};
  resizer::Bitmap previous, unchanged;
  std::vector<uint8_t> digests;
  Run(&disk, &previous, &digests, &unchanged);
  EXPECT_EQ(SetBits(previous), 4u);
  Common::StoreLe16(disk.Bytes().data() + big + 18, 0x1234);
  Run(&disk, &previous, &digests, &unchanged);
  EXPECT_EQ(SetBits(unchanged), 3u + 35u);
  Common::StoreLe32(disk.Bytes().data() + big + 28, 69999);  // its size changes
  Run(&disk, &previous, &digests, &unchanged);
  EXPECT_EQ(SetBits(unchanged), 3u);
}

TEST_F(FatHashTest, HashBlocksStartEveryFourClustersAndAtJumps) {
  SnapshotMemoryDisk disk(fattest::LoadImage(fattest::FilledImage(kImage), 512));
  auto p = fattest::Place(&disk, 16);
  p->ReadSuperblock();
  p->hashMode = 4;
  resizer::Bitmap directories, blocks;
  p->GetFSBitmaps(&directories, &blocks);
  // Contiguous chains: a.txt 1, BIG.DAT 35, long file 49, z.txt 3 clusters,
  // and one block per directory cluster.
  EXPECT_EQ(SetBits(blocks), 1u + 9u + 13u + 1u + 3u);
}

// A plain image has no snapshot and no open files: the hash of every FAT
// type runs on it, a second run over the unchanged volume finds every
// directory unchanged, and a file added to one directory changes that
// directory's digest only.
TEST(FatHashOfImage, PlainImageHashesWithoutSnapshot) {
  for (const char* bits : {"16", "32"}) {
    SCOPED_TRACE(std::string("FAT") + bits);
    fstest::ScratchDir dir;
    const std::string img = dir.File("v.img"), digests = dir.File("digests");
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    ASSERT_EQ(fstest::Run("truncate -s 64M '" + img + "' && mkfs.fat -F " + bits + " '" + img +
                          "' && echo hi > '" + dir.File("s") + "' && " + mtools + "mmd -i '" + img +
                          "' ::d1 ::d2 && " + mtools + "mcopy -i '" + img + "' '" + dir.File("s") +
                          "' ::d1/s")
                  .exitCode,
              0);
    fstest::RunResult first = fstest::FsProc("hash '" + img + "' --out '" + digests + "'");
    ASSERT_EQ(first.keys["result"], "0x0") << first.out;
    fstest::RunResult again = fstest::FsProc("hash '" + img + "' --previous '" + digests + "'");
    ASSERT_EQ(again.keys["result"], "0x0") << again.out;
    EXPECT_EQ(again.out.find("changed_inode="), std::string::npos) << again.out;
    ASSERT_EQ(
        fstest::Run(mtools + "mcopy -i '" + img + "' '" + dir.File("s") + "' ::d2/t").exitCode, 0);
    fstest::RunResult changed = fstest::FsProc("hash '" + img + "' --previous '" + digests + "'");
    ASSERT_EQ(changed.keys["result"], "0x0") << changed.out;
    size_t count = 0;
    for (size_t at = changed.out.find("changed_inode="); at != std::string::npos;
         at = changed.out.find("changed_inode=", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << changed.out;
  }
}

}  // namespace
