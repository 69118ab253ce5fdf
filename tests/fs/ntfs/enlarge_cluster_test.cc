// The pieces of a change to larger clusters that stand alone: the source
// block table (slots per destination cluster, gaps and padding, the
// decompression codes of compressed units, its sort), the placement of its
// data clusters around the metadata window, and the rescaling of runlists
// and attribute headers; then the table filled from real volumes that
// mkntfs made and libntfs-3g filled with compressed, fragmented and sparse
// files, which must reference every used cluster exactly once.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <map>
#include <random>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/enlarge_copy.h"
#include "fs/ntfs/enlarge_placement.h"
#include "fs/ntfs/enlarge_source_fill.h"
#include "fs/ntfs/enlarge_source_table.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/index_vcn_rescale.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/rescale_runlist.h"
#include "fs/ntfs/runlist.h"
#include "ntfs_test_support.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;
using resizer::Bitmap;
using resizer::ntfs::EnlargePlacement;
using resizer::ntfs::EnlargeSourceTable;
using SrcRun = EnlargeSourceTable::Run;
using Slots = std::vector<uint64_t>;

constexpr uint64_t kGap = 1;

// A used-cluster bitmap of `count` clusters with the given runs set.
void MarkUsed(Bitmap& used, uint64_t count,
              std::initializer_list<std::pair<uint64_t, uint64_t>> runs) {
  used.Init(count);
  for (auto [first, n] : runs) used.SetRange(first, first + n, true);
}

Slots AllSlots(const EnlargeSourceTable& t) {
  Slots s;
  for (uint64_t i = 0; i < t.DataClusters() * t.Ratio(); ++i) s.push_back(t.Slot(i));
  return s;
}

// Rank k as a slot value.
uint64_t R(uint64_t k) {
  return k + 2;
}

TEST(EnlargeSourceTable, SlotsFollowVcnPositionInsideEachCluster) {
  Bitmap used;
  // Ranks: clusters 10-13 are ranks 0-3, 20-27 ranks 4-11.
  MarkUsed(used, 64, {{10, 4}, {20, 8}});
  EnlargeSourceTable t(used, 4, 512, 2048, 16);
  // File A: sparse VCN 0-2 (inside one group: no slots), data from VCN 3.
  t.BeginAttribute(1);
  const SrcRun a[] = {{-1, 3}, {10, 4}};
  t.AddExtent(0, 6, a);
  t.FinishAttribute();
  // File B: data VCN 0-1, sparse VCN 2-9 crossing groups, data VCN 10-15
  // in two extents, the second starting inside a group.
  t.BeginAttribute(1);
  const SrcRun b1[] = {{20, 2}, {-1, 8}, {22, 3}};
  const SrcRun b2[] = {{25, 3}};
  t.AddExtent(0, 12, b1);
  t.AddExtent(13, 15, b2);
  t.FinishAttribute();
  const Slots expected = {kGap, kGap, kGap, R(0), R(1), R(2), R(3),  0,       // A
                          R(4), R(5), kGap, kGap,                             // B VCN 0-3
                          kGap, kGap, R(6), R(7), R(8), R(9), R(10), R(11)};  // VCN 8-15
  EXPECT_EQ(AllSlots(t), expected);
  EXPECT_EQ(t.DataClusters(), 5u);
  EXPECT_NO_THROW(t.CheckAllReferenced());
  EXPECT_FALSE(t.DecompressMapInUse());
  for (uint64_t k = 0; k < 12; ++k) EXPECT_EQ(t.SourceClusterOfRank(k), k < 4 ? 10 + k : 16 + k);
  EXPECT_EQ(t.SourceClusterOfRank(2), 12u);
  EXPECT_EQ(t.SourceClusterOfRank(12), ~uint64_t{0});
}

TEST(EnlargeSourceTable, InconsistentRunsAreRefused) {
  Bitmap used;
  MarkUsed(used, 64, {{10, 4}});
  struct Case {
    const char* name;
    std::vector<SrcRun> runs;
    uint64_t highest;
  };
  const Case cases[] = {
      {"run over a free cluster", {{12, 4}}, 3},
      {"cluster referenced twice", {{10, 2}, {11, 3}}, 4},
      {"extent shorter than its VCN range", {{10, 4}}, 5},
      {"unreferenced cluster", {{10, 3}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] {
                EnlargeSourceTable t(used, 2, 512, 1024, 8);
                t.BeginAttribute(1);
                t.AddExtent(0, c.highest, c.runs);
                t.FinishAttribute();
                t.CheckAllReferenced();
              }),
              resizer::kErrInternal);
  }
}

TEST(EnlargeSourceTable, CompressedUnitsGetDecompressionCodes) {
  // Source clusters of 512 bytes, units of 16 clusters (8 KiB), W = 2:
  // a unit spans 8 destination clusters.
  Bitmap used;
  MarkUsed(used, 256, {{100, 15}, {120, 10}, {140, 16}});
  EnlargeSourceTable t(used, 2, 512, 1024, 64);
  t.BeginAttribute(16);
  // Unit 0: 15 clusters and a sparse one; unit 1: 10 clusters and 6 sparse,
  // whose tail takes gap slots: both are decompressed over their 8
  // destination clusters; unit 2: 16 clusters, not compressed, copied.
  const SrcRun runs[] = {{100, 15}, {-1, 1}, {120, 10}, {-1, 6}, {140, 16}};
  t.AddExtent(0, 47, runs);
  t.FinishAttribute();
  ASSERT_TRUE(t.DecompressMapInUse());
  ASSERT_TRUE(t.MultiClusterUnits());
  ASSERT_EQ(t.DataClusters(), 8u + 8 + 8);
  std::vector<uint8_t> codes;
  for (uint64_t b = 0; b < t.DataClusters(); ++b) codes.push_back(t.DecompressCode(b));
  std::vector<uint8_t> expected = {1, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2,
                                   2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(t.Slot(15), kGap);
  for (uint64_t s = 26; s < 32; ++s) EXPECT_EQ(t.Slot(s), kGap) << s;

  // A sparse part inside a unit followed by data in the same unit cannot
  // be regrouped.
  Bitmap few;
  MarkUsed(few, 64, {{10, 8}});
  EnlargeSourceTable u(few, 2, 512, 1024, 16);
  u.BeginAttribute(16);
  const SrcRun broken[] = {{10, 4}, {-1, 3}, {14, 4}};
  EXPECT_EQ(CodeOf([&] { u.AddExtent(0, 10, broken); }), resizer::kErrResizeImpossible);
}

TEST(EnlargeSourceTable, ExtentsStartingInsideAUnitNameWhereTheUnitBegins) {
  // Units of 16 clusters, W = 4: unit 0 holds data at clusters 200-201 and
  // is cut after them, unit 1 begins with a hole and is cut inside it,
  // unit 2 is cut inside its data (clusters 210-214, the unit at 210).
  Bitmap used;
  MarkUsed(used, 256, {{200, 2}, {210, 5}});
  EnlargeSourceTable t(used, 4, 512, 2048, 64);
  t.BeginAttribute(16);
  const SrcRun first[] = {{200, 2}};
  const SrcRun second[] = {{-1, 14}, {-1, 4}};
  const SrcRun third[] = {{-1, 12}, {210, 3}};
  const SrcRun fourth[] = {{213, 2}, {-1, 11}};
  EXPECT_EQ(t.OpenUnitSource(), ~uint64_t{0});
  t.AddExtent(0, 1, first);
  EXPECT_EQ(t.OpenUnitSource(), 200u);
  t.AddExtent(2, 19, second);
  EXPECT_EQ(t.OpenUnitSource(), EnlargeSourceTable::kHoleUnit);
  t.AddExtent(20, 34, third);
  EXPECT_EQ(t.OpenUnitSource(), 210u);
  t.AddExtent(35, 47, fourth);
  EXPECT_EQ(t.OpenUnitSource(), ~uint64_t{0});
  t.FinishAttribute();
  // Both compressed units are stored plain over their 4 clusters each; the
  // hole of unit 1 takes none.
  ASSERT_EQ(t.DataClusters(), 8u);
  for (uint64_t b = 0; b < 8; ++b) EXPECT_EQ(t.DecompressCode(b), b % 4 == 0 ? 1 : 2) << b;
}

TEST(EnlargeSourceTable, SmallUnitsInsideOneClusterGetTheirOwnCode) {
  // 512-byte source clusters, W = 32 (16 KiB destination clusters), units
  // of 16 clusters: two units per destination cluster.
  Bitmap used;
  MarkUsed(used, 128, {{40, 3}, {60, 16}});
  EnlargeSourceTable t(used, 32, 512, 16384, 8);
  t.BeginAttribute(16);
  const SrcRun runs[] = {{40, 3}, {-1, 13}, {60, 16}};
  t.AddExtent(0, 31, runs);
  t.FinishAttribute();
  ASSERT_EQ(t.DataClusters(), 1u);
  EXPECT_EQ(t.CodeByte(1), 1);
  EXPECT_EQ(t.CodeByte(2), 2);
  EXPECT_EQ(t.CodeByte(3), 16 + 3);
  EXPECT_EQ(t.DecompressCode(0), 3);
  for (uint64_t s = 3; s < 16; ++s) EXPECT_EQ(t.Slot(s), kGap) << s;
}

TEST(EnlargeSourceTable, SortPutsEligibleClustersFirstThenBySmallestRank) {
  Bitmap used;
  // A fragmented file: its second run lies before its first on disk.
  MarkUsed(used, 64, {{0, 2}, {10, 2}, {30, 6}});
  EnlargeSourceTable t(used, 4, 512, 2048, 8);
  t.BeginAttribute(1);
  const SrcRun boot[] = {{0, 2}};
  t.AddExtent(0, 1, boot);
  t.FinishAttribute();
  t.BeginAttribute(1);
  const SrcRun file[] = {{30, 6}, {10, 2}};
  t.AddExtent(0, 7, file);
  t.FinishAttribute();
  // Ranks: 0-1 boot, 2-3 the second run, 4-9 the first run.
  t.Sort([](uint64_t rank) { return rank < 2; });
  // The file's second cluster has the smaller rank (2) and sorts first.
  const Slots sorted = {R(0), R(1), 0, 0, R(8), R(9), R(2), R(3), R(4), R(5), R(6), R(7)};
  EXPECT_EQ(AllSlots(t), sorted);

  // Placement: data clusters around a window of 2 at position 1.
  EnlargePlacement p(t, 1, 2, 16);
  EXPECT_EQ(p.BlockPlacement(0), 0u);
  EXPECT_EQ(p.BlockPlacement(1), 3u);
  EXPECT_EQ(p.BlockPlacement(2), 4u);
  EXPECT_EQ(p.BlockPlacement(3), 1u);  // metadata
  EXPECT_EQ(p.BlockPlacement(4), 2u);
  EXPECT_EQ(CodeOf([&] { p.BlockPlacement(5); }), resizer::kErrInternal);
  // Source cluster 30 starts the file's first destination cluster, which
  // sorted last; cluster 34 starts the second one, which sorted first.
  EXPECT_EQ(p.RemapBlock(0), 0u);
  EXPECT_EQ(p.RemapBlock(30), 4u);
  EXPECT_EQ(p.RemapBlock(34), 3u);
  EXPECT_EQ(CodeOf([&] { p.RemapBlock(31); }), resizer::kErrInternal);
  EXPECT_EQ(p.TailCursor(), 5u);
}

// Data cluster c is the one that starts with source cluster c and lies at
// destination cluster c + 1000.
class OffsetMap : public resizer::ntfs::EnlargeClusterMap {
 public:
  uint64_t DataClusterOf(uint64_t c) const override { return c; }
  uint64_t BlockPlacement(uint64_t a) const override { return a + 1000; }
};

// Rescales `runs` with W = 4; the runs added.
std::vector<std::pair<int64_t, int64_t>> Rescale(std::vector<SrcRun> runs, uint64_t lowest,
                                                 uint64_t highest, bool* kept,
                                                 resizer::ntfs::RescaledExtent* extent,
                                                 uint32_t unitFill = 0,
                                                 uint64_t cutUnitSource = ~uint64_t{0}) {
  resizer::ntfs::PackedRunlist builder(4096);
  *kept = resizer::ntfs::RescaleRuns(runs, lowest, highest, 4, unitFill, cutUnitSource, OffsetMap(),
                                     builder, extent);
  const uint32_t size = builder.Size();
  resizer::ntfs::Runlist decoded(1u << 30, builder.Data(), size);
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t lcn, length;
  while (decoded.GetRun(&lcn, &length)) out.push_back({lcn, length});
  return out;
}

TEST(RescaleRuns, RunsRegroupIntoLargerClusters) {
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    std::vector<SrcRun> runs;
    uint64_t lowest, highest;
    Runs expected;
    uint64_t dataClusters;
    uint32_t unitFill = 0;
    uint64_t cutUnitSource = ~uint64_t{0};
  };
  const Case cases[] = {
      {"second run gives its first clusters to the first run's last cluster",
       {{100, 6}, {300, 3}},
       0,
       8,
       {{1100, 1}, {1104, 1}, {1302, 1}},
       3},
      {"sparse start opens a cluster that data closes",
       {{-1, 6}, {500, 4}},
       0,
       9,
       {{-1, 1}, {1500, 1}, {1502, 1}},
       2},
      {"extent starting inside a group", {{200, 7}}, 5, 11, {{1203, 1}}, 1},
      {"sparse tail that ends inside a group", {{40, 4}, {-1, 5}}, 0, 8, {{1040, 1}, {-1, 2}}, 1},
      // Units of 16: the first keeps 6 clusters and a sparse tail, which
      // becomes the two data clusters after its own; the second unit is
      // wholly sparse and stays a hole.
      {"compressed unit stored plain",
       {{300, 6}, {-1, 10}, {-1, 16}, {500, 16}},
       0,
       47,
       {{1300, 1}, {1304, 3}, {-1, 4}, {1500, 1}, {1504, 1}, {1508, 1}, {1512, 1}},
       8,
       16},
      // The unit of VCN 16-31 began at cluster 700 in the previous extent,
      // whose last destination cluster (data cluster 700) also takes VCN
      // 18-19; the tail's other clusters are the unit's next three.
      {"extent starting inside a unit begun by the previous extent",
       {{-1, 14}, {800, 16}},
       18,
       47,
       {{1701, 3}, {1800, 1}, {1804, 1}, {1808, 1}, {1812, 1}},
       7,
       16,
       700},
      {"extent starting inside a unit that began with a hole",
       {{-1, 12}, {800, 16}},
       20,
       47,
       {{-1, 3}, {1800, 1}, {1804, 1}, {1808, 1}, {1812, 1}},
       4,
       16,
       EnlargeSourceTable::kHoleUnit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool kept = false;
    resizer::ntfs::RescaledExtent e;
    EXPECT_EQ(Rescale(c.runs, c.lowest, c.highest, &kept, &e, c.unitFill, c.cutUnitSource),
              c.expected);
    EXPECT_TRUE(kept);
    EXPECT_EQ(e.dataClusters, c.dataClusters);
    EXPECT_EQ(e.lowestVcn, (c.lowest + 3) / 4);
    EXPECT_EQ(e.highestVcn, c.highest / 4);
  }
  bool kept = true;
  resizer::ntfs::RescaledExtent e;
  Rescale({{70, 2}}, 5, 6, &kept, &e);
  EXPECT_FALSE(kept);  // lies wholly inside the previous extent's last cluster
  // Without the unit's start its tail has no destination clusters.
  EXPECT_EQ(CodeOf([&] {
              Rescale({{-1, 14}, {800, 16}}, 18, 47, &kept, &e, 16);
            }),
            resizer::kErrResizeImpossible);
}

TEST(RescaleRuns, CompressedAttributeIsStoredPlainAndSparse) {
  // A compressed first extent's header: flags 1, exponent 4.
  for (uint32_t ratio : {2u, 4u, 16u}) {
    SCOPED_TRACE(ratio);
    std::vector<uint8_t> a(0x50, 0);
    Common::StoreLe32(a.data(), 0x80);
    Common::StoreLe32(a.data() + 4, 0x50);
    a[8] = 1;
    Common::StoreLe16(a.data() + 0x0C, 1);
    Common::StoreLe16(a.data() + 0x20, 0x48);
    a[0x22] = 4;
    Common::StoreLe64(a.data() + 0x18, 47);
    Common::StoreLe64(a.data() + 0x28, 48 * 512);
    Common::StoreLe64(a.data() + 0x40, 20 * 512);
    resizer::ntfs::RescaledExtent e;
    e.lowestVcn = 0;
    e.highestVcn = 47 / ratio;
    e.dataClusters = 5;
    e.oldDataClusters = 20;
    resizer::ntfs::RescaleAttributeHeader(a.data(), e, ratio, 512 * ratio, {}, 40);
    EXPECT_EQ(a[0x22], 0);
    EXPECT_EQ(Common::LoadLe16(a.data() + 0x0C), 0x8000);
    EXPECT_EQ(Common::LoadLe64(a.data() + 0x28),
              uint64_t{512} * ratio * ((48 + ratio - 1) / ratio));
    EXPECT_EQ(Common::LoadLe64(a.data() + 0x18), e.highestVcn);
    EXPECT_EQ(Common::LoadLe64(a.data() + 0x40), 5u * 512 * ratio);

    // A later extent of the attribute (VCN 48-95) loses its unit too: every
    // extent carries the same flags. Its sizes are the first extent's.
    Common::StoreLe16(a.data() + 0x0C, 1);
    a[0x22] = 4;
    Common::StoreLe64(a.data() + 0x10, 48);
    Common::StoreLe64(a.data() + 0x18, 95);
    Common::StoreLe64(a.data() + 0x28, 0);
    Common::StoreLe64(a.data() + 0x40, 0);
    e.lowestVcn = 48 / ratio;
    e.highestVcn = 95 / ratio;
    resizer::ntfs::RescaleAttributeHeader(a.data(), e, ratio, 512 * ratio, {}, 41);
    EXPECT_EQ(a[0x22], 0);
    EXPECT_EQ(Common::LoadLe16(a.data() + 0x0C), 0x8000);
    EXPECT_EQ(Common::LoadLe64(a.data() + 0x10), 48u / ratio);
    EXPECT_EQ(Common::LoadLe64(a.data() + 0x28), 0u);
    EXPECT_EQ(Common::LoadLe64(a.data() + 0x40), 0u);
  }
}

// Volumes of every small cluster size with compressed, fragmented and
// sparse files: the table references every used cluster exactly once.
class EnlargeSourceFill : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

TEST_P(EnlargeSourceFill, EveryUsedClusterIsInTheTableOnce) {
  const auto [clusterBytes, ratio] = GetParam();
  TestSupport::TempDir dir("ov_enlarge");
  const std::string image = dir / "v.img";
  ASSERT_TRUE(MakeVolume(image, 48 << 20, clusterBytes));
  ASSERT_TRUE(
      Populate(image, {"cmkdir", "/c",   "file",   "/c/a",   "300000", "file", "/c/b",   "70000",
                       "mkdir",  "/d",   "many",   "/d",     "200",    "file", "/d/big", "2000000",
                       "append", "/c/a", "100000", "append", "/d/big", "30000"}));
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image, false));
  resizer::NTFSProcessor& p = *placed.processor;
  p.ReadControlStructures(0, nullptr);
  const uint64_t capacity = p.ReqBlocks(0);
  resizer::ntfs::EnlargeSource source =
      resizer::ntfs::FillSrcBlockTable(p, ratio, uint64_t{clusterBytes} * ratio, capacity + 64);
  EnlargeSourceTable& t = *source.table;
  std::vector<uint8_t> seen(t.UsedCount(), 0);
  for (uint64_t i = 0; i < t.DataClusters() * ratio; ++i)
    if (t.Slot(i) >= 2) ++seen[t.Slot(i) - 2];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(t.UsedCount()));
  EXPECT_TRUE(t.DecompressMapInUse());
  EXPECT_LE(t.DataClusters(), capacity + 64);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EnlargeSourceFill,
                         ::testing::Values(std::tuple{512u, 2u}, std::tuple{1024u, 4u},
                                           std::tuple{4096u, 2u}, std::tuple{2048u, 32u}),
                         TestSupport::JoinedNumbers());

}  // namespace

namespace {

// The content of one file read back from the destination of the data copy
// through its runlist rescaled for the larger clusters; units that stay
// compressed are decoded at the new unit size.
std::string ReadThroughRescaledRuns(resizer::NTFSProcessor& source,
                                    const EnlargePlacement& placement, uint32_t ratio,
                                    const std::string& destination, uint64_t record) {
  resizer::ntfs::FileRecord rec(source, false);
  rec.Load(record);
  const uint8_t* a = rec.FindAttr(resizer::ntfs::kAttrData, 0, nullptr, 0);
  if (a == nullptr || !resizer::ntfs::AttrNonResident(a)) return "(no data)";
  std::vector<SrcRun> runs;
  resizer::ntfs::Runlist decoder(source, a);
  int64_t lcn, length;
  while (decoder.GetRun(&lcn, &length)) runs.push_back({lcn, static_cast<uint64_t>(length)});
  resizer::ntfs::PackedRunlist builder(65536);
  resizer::ntfs::RescaledExtent extent;
  const uint32_t unitFill =
      resizer::ntfs::AttrCompressionUnit(a) != 0 ? 1u << resizer::ntfs::AttrCompressionUnit(a) : 0;
  resizer::ntfs::RescaleRuns(runs, 0, resizer::ntfs::AttrLastVcn(a), ratio, unitFill, ~uint64_t{0},
                             placement, builder, &extent);
  const uint32_t size = builder.Size();
  const uint64_t clusterBytes = source.ClusterBytes() * ratio;
  std::vector<int64_t> lcns;
  resizer::ntfs::Runlist rescaled(1u << 30, builder.Data(), size);
  while (rescaled.GetRun(&lcn, &length))
    for (int64_t k = 0; k < length; ++k) lcns.push_back(lcn < 0 ? -1 : lcn + k);
  const uint64_t unit = 1;  // compressed units are stored plain
  std::ifstream in(destination, std::ios::binary);
  std::string plain;
  for (size_t v = 0; v < lcns.size(); v += unit) {
    std::vector<uint8_t> bytes(unit * clusterBytes, 0);
    size_t holes = 0;
    for (size_t k = 0; k < unit && v + k < lcns.size(); ++k) {
      if (lcns[v + k] < 0) {
        ++holes;
        continue;
      }
      in.seekg(static_cast<std::streamoff>(lcns[v + k] * int64_t(clusterBytes)));
      in.read(reinterpret_cast<char*>(bytes.data() + k * clusterBytes),
              std::streamsize(clusterBytes));
    }
    if (unit > 1 && holes != 0 && holes != unit)
      resizer::ntfs::Decompress(bytes.data(), static_cast<uint32_t>(bytes.size()));
    plain.append(bytes.begin(), bytes.end());
  }
  plain.resize(resizer::ntfs::AttrDataSize(a));
  return plain;
}

class EnlargeDataCopy : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

// Copies the data clusters of a volume with compressed, plain and
// fragmented files into an image with clusters W times larger; every
// file read back through its rescaled runlist equals ntfscat of the source.
TEST_P(EnlargeDataCopy, FilesReadBackThroughRescaledRunsEqualNtfscat) {
  const auto [clusterBytes, ratio] = GetParam();
  TestSupport::TempDir dir("ov_enlarge_copy");
  const std::string image = dir / "v.img", target = dir / "t.img", host = dir / "words";
  ASSERT_TRUE(MakeVolume(image, 48 << 20, clusterBytes));
  std::string words;
  for (int i = 0; words.size() < 700000; ++i)
    words += std::to_string(i * 7919 % 1000) + (i % 13 ? " " : "\n");
  words.append(200000, '\0');
  words += "end";
  std::ofstream(host, std::ios::binary).write(words.data(), std::streamsize(words.size()));
  // Chunks that compress to about 90%: units that fill all but their last
  // cluster, which become plain data when clusters grow.
  std::string dense;
  std::mt19937 random(7);
  while (dense.size() < 400000) {
    for (int k = 0; k < 3300; ++k) dense.push_back(static_cast<char>(random()));
    dense.append(796, '\0');
  }
  std::ofstream(dir / "dense", std::ios::binary).write(dense.data(), std::streamsize(dense.size()));
  ASSERT_TRUE(Populate(
      image, {"cmkdir", "/c",     "file",  "/c/a",     "300000", "mkdir", "/d",      "file",
              "/d/big", "900000", "file",  "/d/small", "5000",   "file",  "/d/next", "100000",
              "append", "/d/big", "70000", "append",   "/c/a",   "90000"}));
  ASSERT_EQ(Tool({"ntfscp", "-f", image, host, "/c/words"}).status, 0);
  ASSERT_EQ(Tool({"ntfscp", "-f", image, dir / "dense", "/c/dense"}).status, 0);
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image, false));
  resizer::NTFSProcessor& p = *placed.processor;
  p.ReadControlStructures(0, nullptr);
  const uint32_t shift = static_cast<uint32_t>(std::bit_width(ratio) - 1);
  resizer::ntfs::EnlargeSource source =
      resizer::ntfs::FillSrcBlockTable(p, ratio, p.ClusterBytes() * ratio, p.ReqBlocks(shift) + 64);
  EnlargeSourceTable& t = *source.table;
  const uint64_t boot = p.BootClusters();
  t.Sort([&](uint64_t rank) { return rank < boot; });
  const uint64_t clusters = (48u << 20) / (p.ClusterBytes() * ratio);
  const uint64_t bootAfter = (boot + ratio - 1) / ratio;
  EnlargePlacement placement(t, bootAfter, 7, clusters);

  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(48 << 20), target}).status, 0);
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(target, 512, true, &error);
  ASSERT_TRUE(disk);
  resizer::NTFSProcessor destination;
  destination.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
  destination.sectorsPerBlock = p.sectorsPerBlock * ratio;
  const resizer::ntfs::EnlargeCopyCounts counts =
      resizer::ntfs::CopyDataEnlargeCluster(p, destination, t, placement);
  EXPECT_EQ(counts.clusters, t.DataClusters());
  EXPECT_GT(counts.decompressed, 0u);
  for (const std::string path : {"/c/a", "/c/words", "/c/dense", "/d/big", "/d/small", "/d/next"}) {
    SCOPED_TRACE(path);
    const size_t slash = path.rfind('/');
    const uint64_t record = RecordOf(image, path.substr(slash + 1), path.substr(0, slash));
    ASSERT_NE(record, ~uint64_t{0});
    const std::string reference = Tool({"ntfscat", "-f", image, path}).out;
    EXPECT_TRUE(ReadThroughRescaledRuns(p, placement, ratio, target, record) == reference);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EnlargeDataCopy,
                         ::testing::Values(std::tuple{512u, 2u}, std::tuple{512u, 4u},
                                           std::tuple{1024u, 4u}, std::tuple{4096u, 2u},
                                           std::tuple{1024u, 32u}),
                         TestSupport::JoinedNumbers());

}  // namespace

namespace {

// An $INDEX_ROOT value for 4 KiB index blocks with one sub-node entry
// pointing at `vcn` and the end entry.
std::vector<uint8_t> IndexRoot(uint64_t vcn, uint8_t blocks) {
  std::vector<uint8_t> v(0x10 + 0x10 + 24 + 24, 0);
  Common::StoreLe32(v.data() + 8, 4096);
  v[0x0C] = blocks;
  uint8_t* h = v.data() + 0x10;
  Common::StoreLe32(h, 0x10);
  Common::StoreLe32(h + 4, 0x10 + 48);
  Common::StoreLe32(h + 8, 0x10 + 48);
  h[0x0C] = 1;
  for (int k = 0; k < 2; ++k) {
    uint8_t* e = h + 0x10 + 24 * k;
    Common::StoreLe16(e + 8, 24);
    Common::StoreLe32(e + 0x0C, k == 0 ? 1 : 3);
    Common::StoreLe64(e + 16, vcn * (k + 1));
  }
  return v;
}

TEST(IndexVcnRescale, VcnsFollowTheUnitOfTheNewClusterSize) {
  struct Case {
    uint64_t from, to, vcn, expected;
    uint8_t blocks;
  };
  // 4 KiB blocks: VCNs in clusters up to 4 KiB clusters, in 512-byte units
  // above.
  const Case cases[] = {{4096, 16384, 3, 24, 8},
                        {1024, 4096, 4, 1, 1},
                        {512, 1024, 8, 4, 4},
                        {8192, 65536, 16, 16, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::vector<uint8_t> v = IndexRoot(c.vcn, 0);
    resizer::ntfs::RescaleIndexRoot(v.data(), static_cast<uint32_t>(v.size()), c.from, c.to, false);
    EXPECT_EQ(v[0x0C], c.blocks);
    EXPECT_EQ(Common::LoadLe64(v.data() + 0x20 + 16), c.expected);
  }
  std::vector<uint8_t> odd = IndexRoot(3, 0);
  EXPECT_EQ(CodeOf([&] {
              resizer::ntfs::RescaleIndexRoot(odd.data(), static_cast<uint32_t>(odd.size()), 1024,
                                              4096, false);
            }),
            resizer::kErrCorruptIndex);
  std::vector<uint8_t> cut = IndexRoot(4, 0);
  Common::StoreLe16(cut.data() + 0x20 + 8, 200);
  EXPECT_EQ(CodeOf([&] {
              resizer::ntfs::RescaleIndexRoot(cut.data(), static_cast<uint32_t>(cut.size()), 4096,
                                              16384, false);
            }),
            resizer::kErrCorruptIndex);
}

}  // namespace
