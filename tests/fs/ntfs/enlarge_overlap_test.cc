// A change to larger clusters over its own source: the clusters that stay
// in place and the start move that keeps the most of them, the metadata
// window around them, the order of the copied clusters over source data not
// read yet (with the read-ahead it needs, which the guarded dry run of the
// copy confirms and which a shorter read-ahead breaks), and the free
// clusters handed out after the placement.
#include "fs/ntfs/enlarge_overlap.h"

#include <gtest/gtest.h>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/enlarge_copy.h"
#include "fs/ntfs/enlarge_hold.h"
#include "fs/ntfs/enlarge_placement.h"
#include "fs/ntfs/enlarge_source_table.h"
#include "ntfs_test_support.h"

namespace {

using namespace ntfstest;
using resizer::Bitmap;
using resizer::ntfs::EnlargeSourceTable;
using SrcRun = EnlargeSourceTable::Run;

// A table of 512-byte source clusters W times larger, with $Boot in the
// first `boot` clusters and one plain file per run list.
struct Fixture {
  Bitmap used;
  std::unique_ptr<EnlargeSourceTable> table;

  Fixture(uint32_t w, uint64_t clusters, uint64_t boot, std::vector<std::vector<SrcRun>> files) {
    used.Init(clusters);
    used.SetRange(0, boot, true);
    for (const auto& runs : files)
      for (const SrcRun& r : runs) used.SetRange(r.lcn, r.lcn + r.length, true);
    table = std::make_unique<EnlargeSourceTable>(used, w, 512, 512 * w, 16);
    files.insert(files.begin(), {{0, boot}});
    for (const auto& runs : files) {
      uint64_t length = 0;
      for (const SrcRun& r : runs) length += r.length;
      table->BeginAttribute(1);
      table->AddExtent(0, length - 1, runs);
      table->FinishAttribute();
    }
    table->Sort([boot](uint64_t rank) { return rank < boot; });
  }
};

std::vector<uint64_t> HeldPositions(const resizer::ntfs::HoldPlan& plan) {
  return plan.positions;
}

TEST(EnlargeHold, TheStartMoveKeepingMostDataWinsAndSmallerMovesWinTies) {
  // W = 4. A: clusters 8-15 (bases 8 and 12); B: clusters 17-28 (bases 17,
  // 21, 25), on the grid only once the start moves by one sector.
  Fixture f(4, 64, 4, {{{8, 8}}, {{17, 12}}});
  resizer::ntfs::HoldGeometry g;
  g.sourceClusterSectors = 1;
  g.destinationSectors = 64;
  g.bootPositions = 1;
  g.sourceBootClusters = 4;
  {
    // A fixed start keeps A only.
    resizer::ntfs::HoldPlan plan;
    FindHeldClusters(*f.table, g, plan);
    EXPECT_EQ(plan.shift, 0u);
    EXPECT_EQ(HeldPositions(plan), (std::vector<uint64_t>{2, 3}));
  }
  {
    // A start that may move keeps B, which has more data slots.
    g.startSlack = 10;
    resizer::ntfs::HoldPlan plan;
    FindHeldClusters(*f.table, g, plan);
    EXPECT_EQ(plan.shift, 1u);
    EXPECT_EQ(plan.destinationClusters, 15u);
    EXPECT_EQ(HeldPositions(plan), (std::vector<uint64_t>{4, 5, 6}));
  }
  // Equal slots on two grids: the smaller move.
  Fixture tie(4, 64, 4, {{{8, 4}}, {{17, 4}}});
  resizer::ntfs::HoldPlan plan;
  FindHeldClusters(*tie.table, g, plan);
  EXPECT_EQ(plan.shift, 0u);
  EXPECT_EQ(HeldPositions(plan), (std::vector<uint64_t>{2}));
  // A compressed unit on the grid is rewritten, never kept.
  {
    Bitmap used;
    used.Init(64);
    used.SetRange(0, 4, true);
    used.SetRange(8, 11, true);
    EnlargeSourceTable t(used, 4, 512, 2048, 16);
    t.BeginAttribute(1);
    const SrcRun boot[] = {{0, 4}};
    t.AddExtent(0, 3, boot);
    t.FinishAttribute();
    t.BeginAttribute(16);
    const SrcRun unit[] = {{8, 3}, {-1, 13}};
    t.AddExtent(0, 15, unit);
    t.FinishAttribute();
    t.Sort([](uint64_t rank) { return rank < 4; });
    ASSERT_NE(t.DecompressCode(1), 0);
    resizer::ntfs::HoldGeometry fixed = g;
    fixed.startSlack = 0;
    resizer::ntfs::HoldPlan compressed;
    FindHeldClusters(t, fixed, compressed);
    EXPECT_TRUE(compressed.positions.empty());
  }
  // $Boot never stays, even where the grid would keep it.
  g.destinationStart = 0;
  g.startSlack = 0;
  g.bootPositions = 0;
  resizer::ntfs::HoldPlan noBoot;
  FindHeldClusters(*tie.table, g, noBoot);
  for (uint64_t p : noBoot.positions) EXPECT_NE(p, 0u);
}

TEST(EnlargeHold, TheMetadataWindowGoesAfterTheHeldStretchOrWhereItCoversFewest) {
  Fixture f(4, 64, 4, {{{17, 12}}});
  resizer::ntfs::HoldGeometry g;
  g.sourceClusterSectors = 1;
  g.destinationSectors = 33;  // 8 clusters
  g.bootPositions = 1;
  g.sourceBootClusters = 4;
  g.startSlack = 4;
  const auto held = [&] {
    auto plan = std::make_unique<resizer::ntfs::HoldPlan>();
    FindHeldClusters(*f.table, g, *plan);
    return plan;
  };
  // Held at 4, 5, 6 (moved by one sector): a window of 2 fits before them.
  auto plan = held();
  ASSERT_EQ(HeldPositions(*plan), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(PlaceMetadataWindow(*plan, 2, 1), 1u);
  EXPECT_EQ(plan->positions.size(), 3u);
  // A window of 4 fits neither before nor after: the place covering the
  // fewest held clusters, whose cluster is copied after all.
  plan = held();
  EXPECT_EQ(PlaceMetadataWindow(*plan, 4, 1), 1u);
  EXPECT_EQ(HeldPositions(*plan), (std::vector<uint64_t>{5, 6}));
  EXPECT_FALSE(plan->held.Get(1));
  EXPECT_TRUE(plan->held.Get(2));
  // With room after the stretch the window goes right after it.
  g.destinationSectors = 65;
  plan = held();
  EXPECT_EQ(PlaceMetadataWindow(*plan, 4, 1), 7u);
  EXPECT_EQ(plan->positions.size(), 3u);
}

// The destination starts one destination cluster after the source, which
// is full: each copied cluster lands on the source data of the next one,
// also across the copy's batches (of some 16000 clusters here).
TEST(EnlargeOverlap, ClustersOverUnreadDataWaitForTheReadAheadTheGuardConfirms) {
  const uint64_t m = 20000;  // the file's destination clusters
  Fixture f(2, 2 + 2 * m, 2, {{{2, 2 * m}}});
  const uint64_t clusters = m + 3, window = m + 2;
  resizer::ntfs::OverlapGeometry g;
  g.sourceClusterSectors = 1;
  g.destinationStart = 2;
  g.destinationClusters = clusters;
  g.bootPositions = 1;
  g.windowStart = window;
  g.windowLength = 1;
  resizer::ntfs::OverlapPlan plan = PlaceOverlapping(*f.table, g, Bitmap(), {});
  // $Boot's place holds the file's first cluster: one cluster of read-ahead,
  // and every cluster one place down from its own source data.
  EXPECT_EQ(plan.slack, 1u);
  ASSERT_EQ(plan.positions.size(), m + 1);
  for (uint64_t k = 0; k <= m; ++k) ASSERT_EQ(plan.positions[k], k);

  auto source = GeometryOnly(1, 2 + 2 * m);
  auto destination = GeometryOnly(2, clusters);
  source->start = 0;
  destination->start = 2;
  const auto placement = [&] {
    resizer::ntfs::EnlargeLayout layout;
    layout.windowStart = window;
    layout.windowLength = 1;
    layout.destinationClusters = clusters;
    layout.positions = plan.positions;
    return std::make_unique<resizer::ntfs::EnlargePlacement>(*f.table, layout);
  };
  const auto dryRun = [&](uint64_t slack) {
    const auto p = placement();
    resizer::ntfs::EnlargeCopyOptions options;
    options.guarded = true;
    options.dryRun = true;
    options.slack = slack;
    return CodeOf(
        [&] { CopyDataEnlargeCluster(*source, *destination, *f.table, *p, nullptr, options); });
  };
  EXPECT_EQ(dryRun(1), 0u);
  // Without the read-ahead a batch's last cluster would overwrite the next
  // batch's first source data: the guard stops it.
  EXPECT_EQ(dryRun(0), resizer::kErrInternal);

  // After the placement: the position nothing took, then none.
  const auto p = placement();
  EXPECT_EQ(p->TailCursor(), clusters);
  EXPECT_EQ(p->TakeFreeCluster(), m + 1);
  EXPECT_EQ(p->TakeFreeCluster(), ~uint64_t{0});
}

// Held clusters keep their place, the others and the window go around
// them, and free clusters come from the tail first.
TEST(EnlargePlacement, HeldClustersKeepTheirPlaceAndFreeClustersSkipThem) {
  Fixture f(4, 64, 4, {{{8, 8}}, {{33, 5}}});
  resizer::ntfs::EnlargeLayout layout;
  layout.windowStart = 1;
  layout.windowLength = 1;
  layout.destinationClusters = 12;
  layout.held.Init(f.table->DataClusters());
  // Data clusters: $Boot, A (2), B (2: its clusters straddle a group).
  ASSERT_EQ(f.table->DataClusters(), 5u);
  layout.held.Set(1, true);
  layout.held.Set(2, true);
  layout.heldPositions = {2, 3};
  resizer::ntfs::EnlargePlacement p(*f.table, layout);
  EXPECT_EQ(p.HeldCount(), 2u);
  EXPECT_EQ(p.CopiedClusters(), 3u);
  EXPECT_EQ(p.BlockPlacement(0), 0u);
  EXPECT_EQ(p.BlockPlacement(1), 2u);
  EXPECT_EQ(p.BlockPlacement(2), 3u);
  EXPECT_EQ(p.BlockPlacement(3), 4u);
  EXPECT_EQ(p.BlockPlacement(4), 5u);
  EXPECT_EQ(p.BlockPlacement(5), 1u);  // metadata
  EXPECT_EQ(p.RemapBlock(12), 3u);
  EXPECT_EQ(p.TailCursor(), 6u);
  EXPECT_EQ(p.TakeFreeCluster(), 6u);
}

}  // namespace
