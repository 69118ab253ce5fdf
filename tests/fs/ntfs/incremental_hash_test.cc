// The incremental hash: which files get a digest, which are marked
// unchanged after time, size and access changes made by libntfs-3g, the
// unchanged clusters against the data clusters sleuthkit's istat reports,
// the rebuilt cluster bitmap against $Bitmap as ntfscat reads it, open
// files, and the hash-block bitmap.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

// The data clusters of record `inode` as istat lists them.
std::set<uint64_t> IstatClusters(const std::string& image, uint64_t inode) {
  const std::string out = Tool({"istat", "-f", "ntfs", image, std::to_string(inode)}).out;
  std::set<uint64_t> clusters;
  bool inData = false;
  for (const std::string& line : TestSupport::Lines(out)) {
    if (line.rfind("Type: ", 0) == 0) {
      inData = line.rfind("Type: $DATA (128-", 0) == 0;
      continue;
    }
    if (!inData) continue;
    std::istringstream words(line);
    uint64_t c = 0;
    while (words >> c) clusters.insert(c);
  }
  return clusters;
}

std::set<uint64_t> SetBits(const resizer::Bitmap& b) {
  std::set<uint64_t> out;
  for (uint64_t i = 0; i < b.Count(); ++i)
    if (b.Get(i)) out.insert(i);
  return out;
}

// A snapshot disk over an image file that only reports open files.
class OpenFilesDisk : public Fdisk::SnapshotDisk {
 public:
  explicit OpenFilesDisk(Fdisk::FileDisk* file) : file_(file) {
    sectorSize = file->GetSectorSize();
    size = file->GetSize();
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    return file_->IoOp(op, first, buffer, count);
  }
  Common::Error PrepareSnapshot(int32_t, int32_t, uint64_t, const uint8_t*) override { return {}; }
  Common::Error SetSnapshotBitmap(int32_t, int32_t, uint64_t, const uint8_t*) override {
    return {};
  }
  Common::Error GetNextChangedSector(Fdisk::SimpleDisk**, uint64_t*) override { return {}; }
  Common::Error GetOpenFiles(uint64_t** list, uint64_t* count) override {
    *list = open.data();
    *count = open.size();
    return {};
  }
  std::vector<uint64_t> open;

 private:
  Fdisk::FileDisk* file_;
};

struct HashResult {
  resizer::Bitmap hashed;
  std::vector<uint8_t> digests;
  resizer::Bitmap unchanged;
  resizer::Bitmap used;
  resizer::Bitmap metadata;
  resizer::Bitmap starts;
  uint64_t freeClusters = 0;
};

class NtfsHash : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "hash.img";
    ASSERT_TRUE(MakeVolume(image_, 32 << 20, 1024));
    ASSERT_TRUE(
        Populate(image_, {"mkdir", "/d",    "file",      "/same", "30000",   "file",   "/accessed",
                          "30000", "file",  "/modified", "30000", "file",    "/grown", "30000",
                          "file",  "/tiny", "100",       "file",  "/d/deep", "8000"}));
  }

  // One hashing pass continuing `previous`.
  void Hash(HashResult& r, int32_t mode = 0, const std::vector<uint64_t>& open = {}) {
    Common::Error error;
    auto file = Fdisk::FileDisk::Open(image_, 512, false, &error);
    ASSERT_TRUE(file) << error.Code();
    OpenFilesDisk disk(file.get());
    disk.open = open;
    resizer::NTFSProcessor p;
    p.SetPlacement(&disk, 512, 0, disk.GetSize(), nullptr, 0);
    p.ReadSuperblock();
    p.hashMode = mode;
    p.GetIncrementalHash(&r.hashed, &r.digests, &r.unchanged);
    p.GetFSBitmaps(&r.metadata, &r.starts);
    p.GetBitmap(&r.used);
    r.freeClusters = p.freeBlocks;
  }

  // Moves only the last access time of record `n` (in its standard
  // information and its name) a day on, in place, as an access does; the
  // libntfs-3g time setter also moves the record's change time.
  void TouchAccessTime(uint64_t n) {
    PlacedProcessor placed;
    ASSERT_FALSE(placed.Open(image_, false));
    resizer::NTFSProcessor& p = *placed.processor;
    p.MinimalReadControlStructures();
    resizer::ntfs::FileRecord record(p, false);
    record.Load(n);
    uint64_t left = 0;
    const uint64_t recordByte = n * p.RecordSize();
    const int64_t lcn = p.MftRunlist().Lookup(recordByte / p.ClusterBytes(), &left);
    ASSERT_GE(lcn, 0);
    const uint64_t at =
        static_cast<uint64_t>(lcn) * p.ClusterBytes() + recordByte % p.ClusterBytes();
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    for (uint8_t* a = record.FirstAttribute(); resizer::ntfs::AttrType(a) != 0xFFFFFFFF;
         a = resizer::ntfs::FileRecord::NextAttribute(a)) {
      const uint32_t type = resizer::ntfs::AttrType(a);
      const uint32_t field = type == 0x10 ? 24 : type == 0x30 ? 32 : 0;
      if (field == 0) continue;
      const uint8_t* v = resizer::ntfs::AttrValue(a) + field;
      uint8_t bytes[8];
      Common::StoreLe64(bytes, Common::LoadLe64(v) + 864000000000ull);
      f.seekp(static_cast<std::streamoff>(at + static_cast<uint64_t>(v - record.Data())));
      f.write(reinterpret_cast<const char*>(bytes), 8);
    }
  }

  TestSupport::TempDir dir_{"ov_ntfs_hash"};
  std::string image_;
};

TEST_F(NtfsHash, MarksOnlyTheFilesThatDidNotChange) {
  HashResult first;
  Hash(first);
  // No previous run: nothing can be unchanged.
  EXPECT_EQ(first.unchanged.Count(), 0u);
  const uint64_t same = RecordOf(image_, "same"), accessed = RecordOf(image_, "accessed"),
                 modified = RecordOf(image_, "modified"), grown = RecordOf(image_, "grown"),
                 tiny = RecordOf(image_, "tiny");
  // Files with data outside their record get a digest; a resident one none.
  for (uint64_t r : {same, accessed, modified, grown}) EXPECT_TRUE(first.hashed.Get(r)) << r;
  EXPECT_FALSE(first.hashed.Get(tiny));
  EXPECT_EQ(first.digests.size(),
            16 * resizer::CountSetBits(first.hashed.Bytes(), 0, first.hashed.Count()));

  ASSERT_TRUE(Populate(image_, {"touch", "/modified", "1", "append", "/grown", "5000"}));
  TouchAccessTime(accessed);
  ASSERT_EQ(Tool({"ntfsfix", "-n", image_}).status, 0);
  HashResult second;
  second.hashed.Swap(first.hashed);
  second.digests = first.digests;
  Hash(second);
  std::set<uint64_t> expected = IstatClusters(image_, same);
  const std::set<uint64_t> accessedClusters = IstatClusters(image_, accessed);
  expected.insert(accessedClusters.begin(), accessedClusters.end());
  const std::set<uint64_t> deep = IstatClusters(image_, RecordOf(image_, "deep", "/d"));
  ASSERT_FALSE(expected.empty());
  // /d/deep did not change either.
  std::set<uint64_t> unchanged = SetBits(second.unchanged);
  for (uint64_t c : deep) unchanged.erase(c);
  EXPECT_EQ(unchanged, expected);
  // A third pass over an unchanged volume keeps every digest.
  HashResult third;
  third.hashed.Assign(second.hashed);
  third.digests = second.digests;
  Hash(third);
  EXPECT_EQ(third.digests, second.digests);
  EXPECT_TRUE(SetBits(second.unchanged) != SetBits(third.unchanged));
  for (uint64_t c : IstatClusters(image_, grown)) EXPECT_TRUE(third.unchanged.Get(c)) << c;
}

TEST_F(NtfsHash, RebuildsTheClusterBitmapAndCounts) {
  HashResult r;
  Hash(r, 4);
  const uint64_t clusters = ((32u << 20) - 512) / 1024;
  std::string onDisk = Tool({"ntfscat", "-f", image_, "$Bitmap"}).out;
  ASSERT_GE(onDisk.size(), (clusters + 7) / 8);
  ASSERT_EQ(r.used.Count(), clusters);
  for (uint64_t c = 0; c < clusters; ++c)
    ASSERT_EQ(r.used.Get(c), ((onDisk[c / 8] >> (c % 8)) & 1) != 0) << "cluster " << c;
  const std::string info = Tool({"ntfsinfo", "-f", "-m", image_}).out;
  const size_t at = info.find("Free Clusters:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.freeClusters, std::stoull(info.substr(at + 14)));
  // Metadata always copied: the boot cluster, $MFT data, $UpCase; never
  // file data.
  EXPECT_TRUE(r.metadata.Get(0));
  for (uint64_t c : IstatClusters(image_, 10)) EXPECT_TRUE(r.metadata.Get(c)) << c;
  for (uint64_t c : IstatClusters(image_, RecordOf(image_, "same")))
    EXPECT_FALSE(r.metadata.Get(c)) << c;
  // Hash blocks start at the first cluster of every file run, inside the
  // used clusters.
  for (uint64_t c = 0; c < clusters; ++c)
    if (r.starts.Get(c)) {
      ASSERT_TRUE(r.used.Get(c)) << c;
    }
  EXPECT_TRUE(r.starts.Get(*IstatClusters(image_, RecordOf(image_, "same")).begin()));
}

TEST_F(NtfsHash, OpenFilesAreNeverHashed) {
  const uint64_t same = RecordOf(image_, "same");
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image_, false));
  placed.processor->MinimalReadControlStructures();
  resizer::ntfs::FileRecord record(*placed.processor, false);
  record.Load(same);
  const uint64_t reference = resizer::ntfs::MakeFileReference(same, record.Sequence());
  HashResult first;
  Hash(first, 0, {reference});
  EXPECT_FALSE(first.hashed.Get(same));
  HashResult second;
  second.hashed.Assign(first.hashed);
  second.digests = first.digests;
  Hash(second, 0, {reference});
  for (uint64_t c : IstatClusters(image_, same)) EXPECT_FALSE(second.unchanged.Get(c)) << c;
  // With another sequence number the reference names another file.
  HashResult third;
  Hash(third, 0, {reference + (uint64_t{1} << 48)});
  EXPECT_TRUE(third.hashed.Get(same));
}

}  // namespace
