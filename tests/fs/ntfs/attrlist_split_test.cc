// Splitting a file whose attribute list lives in clusters of its own: a
// file with many hard links (its list non-resident, as ntfs-3g keeps it)
// whose data a shrink in place scatters into gaps, at the same, a smaller
// or (from 1 KiB clusters) a larger cluster size. The data is cut into
// extents over extension records and the list is rebuilt: back into the
// base record when it fits there (its clusters given back), into its old
// clusters, or into its old clusters and newly taken ones when it grew; the
// destination counts the new list's sectors as a whole check of the result
// does. A split's result, whose list names later extents, resized again
// into other clusters is split anew: its list is written once in the new
// clusters and not rescaled a second time, and a list that no longer fits
// the base record moves out into clusters of its own. A directory whose
// index blocks are found through its list keeps them under a new cluster
// size. Also the MFT's own split over record 15. Every result passes
// ntfsfix -n, ntfsresize -i -f and our own whole check, with the files'
// contents and the listing kept.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "ntfs_test_support.h"
#include "support/case_name.h"
#include "support/shared_image.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint64_t kCluster = 4096;
constexpr uint64_t kClusters = 16384;

// What ntfsinfo shows of a record's attributes.
struct ListShape {
  int dataExtents = 0;
  std::set<uint64_t> dataRecords;  // the records holding them
  bool list = false;
  bool listResident = false;
  uint64_t listAllocated = 0;
};

ListShape ShapeOf(const std::string& image, uint64_t record) {
  ListShape s;
  const std::string out = Tool({"ntfsinfo", "-f", "-v", "-i", std::to_string(record), image}).out;
  bool inList = false;
  for (const std::string& line : TestSupport::Lines(out)) {
    if (line.rfind("Dumping attribute ", 0) == 0) {
      inList = line.find("$ATTRIBUTE_LIST") != std::string::npos;
      s.list = s.list || inList;
      if (line.find("$DATA") != std::string::npos) {
        ++s.dataExtents;
        const size_t at = line.find("mft record ");
        if (at != std::string::npos) s.dataRecords.insert(std::stoull(line.substr(at + 11)));
      }
      continue;
    }
    if (!inList) continue;
    if (line.find("Resident:") != std::string::npos)
      s.listResident = line.find("Yes") != std::string::npos;
    const size_t at = line.find("Allocated size:");
    if (at != std::string::npos) s.listAllocated = std::stoull(line.substr(at + 15));
  }
  return s;
}

// Operations that write 1600 files of 4 KiB /s0 ... /s1599 (one cluster each
// at the usual cluster size).
std::vector<std::string> SmallFiles() {
  std::vector<std::string> ops;
  for (int i = 0; i < 1600; ++i)
    ops.insert(ops.end(), {"file", "/s" + std::to_string(i), std::to_string(kCluster)});
  return ops;
}

// Operations that delete every other small file, leaving one-cluster gaps.
std::vector<std::string> OddSmallFilesDeleted(std::vector<std::string> ops) {
  for (int i = 1; i < 1600; i += 2) ops.insert(ops.end(), {"delete", "/s" + std::to_string(i)});
  return ops;
}

uint64_t ShrinkInPlace(const std::string& image, uint64_t bytes, uint32_t clusterBytes = 0) {
  return ResizeWith(image, image, bytes, clusterBytes);
}

struct ListCase {
  const char* name;
  int links;                    // hard links of the split file
  uint32_t sourceClusterBytes;  // of the fixture (its files count in 4 KiB)
  uint32_t clusterBytes;        // of the destination; 0: the source's
  bool residentAfter;           // the rebuilt list fits the base record
  uint64_t listBytes;           // clusters of the list afterwards, in bytes
};

// A list of 704 bytes (18 links), 2048 bytes (60) or 4096 bytes (124); the
// split of a shrink adds one entry. Shrunk into larger clusters, the file's
// data goes into gaps between other files: its runlist outgrows the base
// record and moves into an extension record.
const ListCase kCases[] = {
    {"list moves back into the record", 18, 4096, 0, true, 0},
    {"list rewritten in its cluster", 60, 4096, 0, false, kCluster},
    {"list grows into a new cluster", 124, 4096, 0, false, 2 * kCluster},
    {"into 1 KiB clusters list moves back into the record", 18, 4096, 1024, true, 0},
    {"into 1 KiB clusters list keeps part of its old cluster", 60, 4096, 1024, false, 3 * 1024},
    {"into 512-byte clusters list keeps part of its old cluster", 60, 4096, 512, false, 5 * 512},
    {"into 1 KiB clusters list grows past its old cluster", 124, 4096, 1024, false, 5 * 1024},
    {"from 1 KiB into 4 KiB clusters list joins its clusters into one", 60, 1024, 4096, false,
     4096},
    {"from 1 KiB into 2 KiB clusters list joins its clusters in pairs", 124, 1024, 2048, false,
     4096},
};

// The fixture of a list split: 1600 4 KiB files, a file of 4800 times 4 KiB
// with its links that ends at the volume's end, more data and a file taking
// every cluster left; every other small file is deleted again, leaving gaps
// that a shrink in place by 1000 times 4 KiB scatters /pad's end into.
bool BuildLinkedVolume(const std::string& image, int links, uint32_t clusterBytes = kCluster) {
  if (!MakeVolume(image, kClusters * kCluster, clusterBytes)) return false;
  std::vector<std::string> ops = SmallFiles();
  ops.insert(ops.end(), {"file", "/pad", std::to_string(4800 * kCluster), "links", "/pad",
                         std::to_string(links), "file", "/gap", std::to_string(600 * kCluster),
                         "file", "/late", std::to_string(900 * kCluster), "fill", "/fill"});
  return Populate(image, ops) && Populate(image, OddSmallFilesDeleted({"delete", "/gap"}));
}

// A copy of that image at `image`: made once per build and shared by the
// tests that start from it.
bool MakeLinkedVolume(const std::string& image, int links, uint32_t clusterBytes = kCluster) {
  return TestSupport::CopySharedImage(
      "ntfs-linked-" + std::to_string(links) + "-" + std::to_string(clusterBytes), image,
      [&](const std::string& path) { return BuildLinkedVolume(path, links, clusterBytes); });
}

const std::vector<std::string> kLinkedFiles = {"/pad", "/late", "/fill", "/s0", "/s800", "/s1598"};
constexpr uint64_t kShrunk = (kClusters - 1000) * kCluster;

// What a resize must keep of the linked volume: the files' contents and the
// listing.
struct Kept {
  std::map<std::string, std::string> digests;
  std::string listing;
};

Kept KeptOf(const std::string& image) {
  return {Digests(image, kLinkedFiles), Tool({"ntfsls", "-f", "-R", image}).out};
}

// The destination counted the list sectors a whole check finds, both peers
// and our check accept it, and it kept what `before` holds.
void ExpectKept(const std::string& image, uint64_t counted, const Kept& before) {
  EXPECT_EQ(counted, CheckedListSectors(image));
  ExpectPeersAccept(image);
  const Kept now = KeptOf(image);
  EXPECT_EQ(now.digests, before.digests);
  EXPECT_EQ(now.listing, before.listing);
}

class NtfsListSplit : public ::testing::TestWithParam<ListCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_list_split"};
};

TEST_P(NtfsListSplit, RebuildsTheListAndPeersAgree) {
  const ListCase& c = GetParam();
  const std::string img = dir_ / "v.img";
  ASSERT_TRUE(MakeLinkedVolume(img, c.links, c.sourceClusterBytes));
  const Kept before = KeptOf(img);
  const uint64_t pad = RecordOf(img, "pad");
  ASSERT_NE(pad, ~uint64_t{0});
  const ListShape old = ShapeOf(img, pad);
  ASSERT_TRUE(old.list && !old.listResident);
  ASSERT_EQ(old.dataExtents, 1);

  const uint64_t counted = ShrinkInPlace(img, kShrunk, c.clusterBytes);
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(kShrunk), img}).status, 0);
  const ListShape now = ShapeOf(img, pad);
  EXPECT_NE(now.dataRecords, old.dataRecords);
  EXPECT_TRUE(now.list);
  EXPECT_EQ(now.listResident, c.residentAfter);
  if (!c.residentAfter) {
    EXPECT_EQ(now.listAllocated, c.listBytes);
  }
  // The count is what the destination would save for a later change of
  // cluster size.
  ExpectKept(img, counted, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsListSplit, ::testing::ValuesIn(kCases),
                         TestSupport::CaseName());

struct ResplitCase {
  const char* name;
  int links;
  uint32_t sourceClusterBytes;
  uint32_t clusterBytes;  // of the second resize
  bool inPlace;           // the second resize over its source, else into a new image
  bool residentBefore;    // the list the first split made fits the base record
  uint64_t listBytes;     // clusters of the list afterwards, in bytes
};

// With 22 links (23 with 1 KiB clusters) the first split's list just fits
// the base record: the extent the second resize adds moves it out.
const ResplitCase kResplitCases[] = {
    {"list in clusters into 1 KiB clusters", 60, 4096, 1024, false, false, 3 * 1024},
    {"list in clusters into 512-byte clusters", 124, 4096, 512, false, false, 9 * 512},
    {"list moves out into 1 KiB clusters", 22, 4096, 1024, false, true, 1024},
    {"list moves out enlarged in place from 1 KiB to 2 KiB clusters", 23, 1024, 2048, true, true,
     2048},
};

class NtfsListResplit : public ::testing::TestWithParam<ResplitCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_list_resplit"};
};

// The result of a split, whose list names extents past VCN 0, resized into
// another cluster size: the longer runlists split the file again, and the
// list the split writes in the new clusters is left alone by the rescaling
// of lists after the copy (rescaled twice, the entries name extents that do
// not exist and the whole check fails). A list that no longer fits the base
// record moves into clusters taken from the destination's free ones.
TEST_P(NtfsListResplit, ListNamingLaterExtentsIsWrittenOnce) {
  const ResplitCase& c = GetParam();
  const std::string img = dir_ / "v.img";
  const std::string copy = c.inPlace ? img : dir_ / "copy.img";
  ASSERT_TRUE(MakeLinkedVolume(img, c.links, c.sourceClusterBytes));
  ShrinkInPlace(img, kShrunk);
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(kShrunk), img}).status, 0);
  const uint64_t pad = RecordOf(img, "pad");
  const ListShape split = ShapeOf(img, pad);
  ASSERT_TRUE(split.list);
  ASSERT_EQ(split.listResident, c.residentBefore);
  const Kept before = KeptOf(img);

  const uint64_t counted = ResizeWith(img, copy, kShrunk, c.clusterBytes);
  const ListShape now = ShapeOf(copy, pad);
  EXPECT_GT(now.dataExtents, split.dataExtents);
  EXPECT_TRUE(now.list && !now.listResident);
  EXPECT_EQ(now.listAllocated, c.listBytes);
  ExpectKept(copy, counted, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsListResplit, ::testing::ValuesIn(kResplitCases),
                         TestSupport::CaseName());

// A directory of 4800 one-cluster files, written as they came: its index
// blocks lie between the files' clusters, their runlist spans several
// extents and its list lives in a cluster of its own. Copied into another
// cluster size, the list's first VCNs are rewritten before the index blocks
// are looked up through it (in the other order the blocks past the first
// extent were not found, after writing had begun).
struct IndexCase {
  const char* name;
  std::vector<std::string> options;
};

const IndexCase kIndexCases[] = {
    {"into 1 KiB clusters", {"--cluster", "1024"}},
    {"into 512-byte clusters", {"--cluster", "512"}},
    {"into 16 KiB clusters", {"--cluster", "16384", "--size", std::to_string(128 << 20)}},
};

class NtfsListedIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(NtfsListedIndex, CopyRenumbersBlocksInEveryExtent) {
  TestSupport::TempDir dir{"ov_ntfs_listed_index"};
  const std::string img = dir / "v.img", copy = dir / "copy.img";
  ASSERT_TRUE(MakeVolume(img, kClusters * kCluster, kCluster));
  std::vector<std::string> ops;
  for (int i = 0; i < 4800; ++i)
    ops.insert(ops.end(), {"file", "/s" + std::to_string(i), std::to_string(kCluster)});
  ASSERT_TRUE(Populate(img, ops));
  const ListShape root = ShapeOf(img, 5);
  ASSERT_TRUE(root.list && !root.listResident);
  const std::vector<std::string> files = {"/s0", "/s2400", "/s4799"};
  const auto before = Digests(img, files);
  const std::string listing = Tool({"ntfsls", "-f", "-R", img}).out;

  std::vector<std::string> args = {"copy", img, copy};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  FsProcRun run = FsProc(args);
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  ExpectPeersAccept(copy);
  EXPECT_EQ(Digests(copy, files), before);
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", copy}).out, listing);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsListedIndex, ::testing::ValuesIn(kIndexCases),
                         TestSupport::CaseName());

// The MFT itself: grown in four-cluster pieces near the volume's end, it
// is moved by a shrink in place into one-cluster gaps and its runlist no
// longer fits record 0. Its data is split with record 15 as the first
// extension record, the first extent covering records 0 to 15, and the
// volume still opens and checks clean.
TEST(NtfsMftSplit, ShrinkSplitsTheMftOverRecordFifteen) {
  TestSupport::TempDir dir{"ov_ntfs_mft_split"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(MakeVolume(img, kClusters * kCluster, kCluster));
  std::vector<std::string> ops = SmallFiles();
  ops.insert(ops.end(), {"file", "/pad", std::to_string(4800 * kCluster), "fill", "/fill"});
  ASSERT_TRUE(Populate(img, ops));
  ASSERT_TRUE(Populate(img, OddSmallFilesDeleted({"delete", "/pad"})));
  // 3000 new records: the MFT grows into the clusters /pad left.
  ASSERT_TRUE(Populate(img, {"mkdir", "/m", "many", "/m", "3000"}));
  const std::vector<std::string> files = {"/fill", "/s0", "/s1598", "/m/f000000", "/m/f002999"};
  const auto before = Digests(img, files);
  const std::string listing = Tool({"ntfsls", "-f", "-R", img}).out;
  ASSERT_FALSE(ShapeOf(img, 0).list);

  const uint64_t bytes = (kClusters - 3000) * kCluster;
  FsProcRun run = FsProc({"copy", img, img, "--size", std::to_string(bytes)});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(bytes), img}).status, 0);
  const ListShape mft = ShapeOf(img, 0);
  EXPECT_TRUE(mft.list);
  EXPECT_GT(mft.dataExtents, 1);
  const std::string records = Tool({"ntfsinfo", "-f", "-v", "-i", "0", img}).out;
  EXPECT_NE(records.find("$DATA (0x80) from mft record 15 "), std::string::npos);
  ExpectPeersAccept(img);
  EXPECT_EQ(Digests(img, files), before);
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", img}).out, listing);
}

// The fragmenting shrink of a file with no list: 1600 one-cluster files,
// a 4800-cluster file /pad ending at the volume's end, /late after it and a
// file taking every cluster left; every other small file is deleted again,
// leaving one-cluster gaps that a shrink by 1000 clusters scatters /pad into.
bool BuildFragmentingVolume(const std::string& image) {
  if (!MakeVolume(image, kClusters * kCluster, kCluster)) return false;
  std::vector<std::string> ops = SmallFiles();
  ops.insert(ops.end(), {"file", "/pad", std::to_string(4800 * kCluster), "file", "/gap",
                         std::to_string(600 * kCluster), "file", "/late",
                         std::to_string(900 * kCluster), "fill", "/fill"});
  return Populate(image, ops) && Populate(image, OddSmallFilesDeleted({"delete", "/gap"}));
}

// A copy of that image at `image`: made once per build and shared by the
// tests that start from it.
bool MakeFragmentingVolume(const std::string& image) {
  return TestSupport::CopySharedImage("ntfs-fragmenting", image, [&](const std::string& path) {
    return BuildFragmentingVolume(path);
  });
}

constexpr uint64_t kShrunkBytes = (kClusters - 1000) * kCluster;

FsProcRun ShrinkCopy(const std::string& image) {
  return FsProc({"copy", image, image, "--size", std::to_string(kShrunkBytes)});
}

// Reads and writes little-endian fields of an image file in place.
class ImageFields {
 public:
  explicit ImageFields(const std::string& path)
      : f_(path, std::ios::in | std::ios::out | std::ios::binary) {}
  uint64_t Get(uint64_t at, int n) {
    uint8_t b[8] = {};
    f_.seekg(static_cast<std::streamoff>(at));
    f_.read(reinterpret_cast<char*>(b), n);
    uint64_t v = 0;
    for (int i = n; i-- > 0;) v = v << 8 | b[i];
    return v;
  }
  void Put(uint64_t at, uint64_t v, int n) {
    f_.seekp(static_cast<std::streamoff>(at));
    for (int i = 0; i < n; ++i, v >>= 8) f_.put(static_cast<char>(v & 0xFF));
    f_.flush();
  }
  // Byte offset of MFT record `n`, the MFT taken as one run.
  uint64_t Record(uint64_t n) { return Get(0x30, 8) * kCluster + n * 1024; }

 private:
  std::fstream f_;
};

// A record in use that names as its base a file the resize splits, though
// the file's list does not name it: once the split has rewritten that base,
// the stray record would be kept as an extension of a file that no longer
// knows it. The resize refuses the volume as damaged before writing.
TEST(NtfsSplitConsistency, StrayRecordOfASplitFileIsRefused) {
  TestSupport::TempDir dir{"ov_ntfs_split_stray"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(MakeFragmentingVolume(img));
  const uint64_t pad = RecordOf(img, "pad");
  const uint64_t late = RecordOf(img, "late");
  ASSERT_LT(pad, late);
  {
    ImageFields fields(img);
    const uint64_t at = fields.Record(late);
    ASSERT_EQ(fields.Get(at, 4), 0x454C4946u);  // "FILE"
    ASSERT_EQ(fields.Get(at + 0x2C, 4), late);
    const uint64_t sequence = fields.Get(fields.Record(pad) + 0x10, 2);
    fields.Put(at + 0x20, sequence << 48 | pad, 8);
  }
  const std::string before = Tool({"md5sum", img}).out;
  FsProcRun run = ShrinkCopy(img);
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.keys["result"], "0x7001B");
  EXPECT_EQ(run.keys["message"], "Attribute list is corrupted.");
  EXPECT_EQ(Tool({"md5sum", img}).out, before);
}

// MFT records free from record 24 on, as our processor counts them.
uint64_t FreeRecordsFrom24(const std::string& image) {
  PlacedProcessor placed;
  EXPECT_FALSE(placed.Open(image, false));
  if (!placed.processor) return 0;
  try {
    placed.processor->ReadControlStructures(0, nullptr);
  } catch (const Common::Error& e) {
    ADD_FAILURE() << std::hex << e.Code();
    return 0;
  }
  const std::string bitmap = Tool({"ntfscat", "-f", "-a", "BITMAP", image, "$MFT"}).out;
  if (bitmap.size() < 3) return 0;
  uint64_t freeBelow = 0;
  for (int i = 0; i < 24; ++i)
    freeBelow += ((static_cast<uint8_t>(bitmap[i / 8]) >> (i % 8)) & 1) == 0;
  return placed.processor->FreeMftRecords() - freeBelow;
}

// Fills the free MFT records from 24 up, so that only the `left` lowest
// free ones stay free: each is made a copy of record `model` (a small file
// with nothing outside its record, so nothing but its record is shared)
// and marked in use in the MFT bitmap.
void LeaveFreeRecords(const std::string& image, uint64_t model, uint64_t left) {
  ImageFields fields(image);
  const uint64_t mft = fields.Record(0);
  uint64_t records = 0, bitmap = 0;
  for (uint64_t at = mft + fields.Get(mft + 0x14, 2); fields.Get(at, 4) != 0xFFFFFFFF;
       at += fields.Get(at + 4, 4)) {
    const uint64_t type = fields.Get(at, 4);
    if (type == 0x80 && fields.Get(at + 0x10, 8) == 0) records = fields.Get(at + 0x30, 8) / 1024;
    if (type != 0xB0) continue;
    const uint64_t pairs = at + fields.Get(at + 0x20, 2);
    const uint64_t header = fields.Get(pairs, 1);
    bitmap = fields.Get(pairs + 1 + (header & 0xF), static_cast<int>(header >> 4)) * kCluster;
  }
  ASSERT_GT(records, 24u);
  ASSERT_NE(bitmap, 0u);
  std::vector<uint64_t> copy(128);
  for (uint64_t i = 0; i < copy.size(); ++i) copy[i] = fields.Get(fields.Record(model) + 8 * i, 8);
  for (uint64_t n = 24; n < records; ++n) {
    const uint64_t byte = fields.Get(bitmap + n / 8, 1);
    if ((byte >> (n % 8)) & 1) continue;
    if (left > 0) {
      --left;
      continue;
    }
    for (uint64_t i = 0; i < copy.size(); ++i) fields.Put(fields.Record(n) + 8 * i, copy[i], 8);
    fields.Put(fields.Record(n) + 0x2C, n, 4);
    fields.Put(bitmap + n / 8, byte | uint64_t{1} << (n % 8), 1);
  }
}

// A split that takes new MFT records needs one more free record left after
// them: with one spare the split goes through and takes its records; with
// none it is refused, and the resize takes a layout that needs no new one.
TEST(NtfsSplitConsistency, SplitLeavesOneFreeRecord) {
  TestSupport::TempDir dir{"ov_ntfs_split_records"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(MakeFragmentingVolume(img));
  ASSERT_TRUE(Populate(img, {"file", "/tiny", "100"}));
  const uint64_t tiny = RecordOf(img, "tiny");
  ASSERT_NE(tiny, ~uint64_t{0});
  // How many records the split of /pad takes.
  const uint64_t free = FreeRecordsFrom24(img);
  const std::string trial = dir / "trial.img";
  ASSERT_EQ(Tool({"cp", "--sparse=always", img, trial}).status, 0);
  FsProcRun run = ShrinkCopy(trial);
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  const uint64_t taken = free - FreeRecordsFrom24(trial);
  ASSERT_GT(taken, 0u);

  // One spare record left after those taken: the shrink goes through.
  ASSERT_EQ(Tool({"cp", "--sparse=always", img, trial}).status, 0);
  LeaveFreeRecords(trial, tiny, taken + 1);
  ASSERT_EQ(FreeRecordsFrom24(trial), taken + 1);
  run = ShrinkCopy(trial);
  EXPECT_EQ(run.status, 0) << run.keys["message"];
  EXPECT_EQ(FreeRecordsFrom24(trial), 1u);

  // None left after them: the split is refused and the resize falls back
  // to a layout that takes no new record, so the last free ones stay free.
  LeaveFreeRecords(img, tiny, taken);
  ASSERT_EQ(FreeRecordsFrom24(img), taken);
  run = ShrinkCopy(img);
  EXPECT_EQ(run.status, 0) << run.keys["message"];
  EXPECT_EQ(FreeRecordsFrom24(img), taken);
}

}  // namespace
