// The placement of a resize against a direct model: compact indexes below,
// into the gaps of and after the in-place zone, the runs RemapRun and
// PlaceRange hand out against cluster-by-cluster answers, every used
// cluster landing on its own destination cluster, and the refusals of
// places outside the destination. Into smaller clusters the placement
// counts units (a source cluster of S units); the model then works on the
// bitmap expanded unit by unit.
#include "fs/ntfs/resize_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"

namespace {

using resizer::Bitmap;
using resizer::ntfs::ResizePlacement;
using resizer::ntfs::ResizeZone;

// Clusters used with probability `percent` in 100, cluster 0 always.
void RandomUsed(Bitmap& used, uint64_t n, int percent, uint32_t seed) {
  std::mt19937 random(seed);
  used.Init(n);
  for (uint64_t i = 0; i < n; ++i)
    used.Set(i, i == 0 || static_cast<int>(random() % 100) < percent);
}

uint64_t Rank(const Bitmap& used, uint64_t from, uint64_t to) {
  uint64_t n = 0;
  for (uint64_t i = from; i < to && i < used.Count(); ++i) n += used.Get(i) ? 1 : 0;
  return n;
}

// The model's answers.
uint64_t FreeAfter(const Bitmap& used, uint64_t start, uint64_t n) {
  for (uint64_t p = start;; ++p)
    if (p >= used.Count() || !used.Get(p)) {
      if (n == 0) return p;
      --n;
    }
}

uint64_t Place(const Bitmap& used, const ResizeZone& z, uint64_t a) {
  if (a < z.destinationBase) return a;
  const uint64_t k = a - z.destinationBase;
  if (k < z.fill) return FreeAfter(used, z.sourceBase, k) + z.destinationBase - z.sourceBase;
  return z.destinationEnd + k - z.fill;
}

uint64_t Remap(const Bitmap& used, const ResizeZone& z, uint64_t u) {
  if (u < z.sourceBase) return Place(used, z, Rank(used, 0, u));
  if (u < z.sourceEnd) return u + z.destinationBase - z.sourceBase;
  return Place(used, z, z.usedBefore + Rank(used, z.sourceEnd, u));
}

struct ZoneCase {
  const char* name;
  int percent;
  int64_t shift;  // destination cluster = source cluster - shift inside the zone
  uint64_t base, end;
  bool fillGaps;
};

// Every cluster of `clusters` as `shrink` units.
void Expand(const Bitmap& clusters, uint32_t shrink, Bitmap& units) {
  units.Init(clusters.Count() * shrink);
  for (uint64_t c = 0; c < clusters.Count(); ++c)
    if (clusters.Get(c)) units.SetRange(c * shrink, (c + 1) * shrink, true);
}

class NtfsResizePlacement : public ::testing::TestWithParam<std::tuple<ZoneCase, uint32_t>> {};

TEST_P(NtfsResizePlacement, AgreesWithTheModelAndNeverPlacesTwiceOnOneCluster) {
  const auto [c, shrink] = GetParam();
  Bitmap clusters;
  RandomUsed(clusters, 3000 / shrink, c.percent, 7);
  Bitmap used;
  Expand(clusters, shrink, used);
  ResizeZone z;
  if (c.end != 0) {
    z.sourceBase = c.base;  // a used cluster starts the zone, one ends it
    while (!used.Get(z.sourceBase)) ++z.sourceBase;
    z.sourceEnd = c.end;
    while (!used.Get(z.sourceEnd - 1)) --z.sourceEnd;
    z.destinationBase = z.sourceBase - static_cast<uint64_t>(c.shift);
    z.destinationEnd = z.sourceEnd - static_cast<uint64_t>(c.shift);
    z.usedBefore = Rank(used, 0, z.sourceBase);
    const uint64_t gaps = z.sourceEnd - z.sourceBase - Rank(used, z.sourceBase, z.sourceEnd);
    z.fill = c.fillGaps ? gaps / 2 : 0;
  }
  const uint64_t outside = Rank(used, 0, used.Count()) - Rank(used, z.sourceBase, z.sourceEnd);
  // The gaps take only what the space below the zone does not; after the
  // zone there is room for the rest, with nothing to spare.
  const uint64_t below = std::min(outside, z.destinationBase);
  z.fill = std::min(z.fill, outside - below);
  const uint64_t destinationClusters =
      c.end == 0 ? outside : z.destinationEnd + (outside - below - z.fill);
  ResizePlacement p(clusters, destinationClusters, shrink);
  p.SetZone(z);
  // The unit counts and selections the zone choice uses.
  for (uint64_t start = 0; start < used.Count(); start += 97) {
    for (uint64_t n : {uint64_t{0}, uint64_t{5}, uint64_t{333}}) {
      const uint64_t end = std::min<uint64_t>(used.Count(), start + 1500);
      uint64_t expected = ~uint64_t{0};
      for (uint64_t u = start, seen = 0; u < end; ++u)
        if (used.Get(u) && seen++ == n) {
          expected = u;
          break;
        }
      ASSERT_EQ(p.SelectUsed(start, n, end), expected) << start << " " << n;
      ASSERT_EQ(p.SelectFree(start, n), FreeAfter(used, start, n)) << start << " " << n;
      ASSERT_EQ(p.CountUsed(start, end), Rank(used, start, end)) << start;
    }
  }
  std::set<uint64_t> taken;
  for (uint64_t u = 0; u < used.Count(); ++u) {
    if (!used.Get(u)) continue;
    const uint64_t d = p.RemapBlock(u);
    ASSERT_EQ(d, Remap(used, z, u)) << "cluster " << u;
    ASSERT_LT(d, destinationClusters);
    ASSERT_TRUE(taken.insert(d).second) << "cluster " << u << " lands on " << d << " twice";
  }
  // Runs of used clusters come out as the clusters one by one would.
  for (uint64_t u = 0; u < used.Count();) {
    if (!used.Get(u)) {
      ++u;
      continue;
    }
    uint64_t n = 1;
    while (u + n < used.Count() && used.Get(u + n)) ++n;
    std::vector<uint64_t> pieces;
    p.RemapRun(u, n, [&](uint64_t d, uint64_t m) {
      for (uint64_t i = 0; i < m; ++i) pieces.push_back(d + i);
    });
    ASSERT_EQ(pieces.size(), n);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(pieces[i], Remap(used, z, u + i));
    u += n;
  }
  std::vector<uint64_t> placed;
  p.PlaceRange(0, outside, [&](uint64_t d, uint64_t m) {
    for (uint64_t i = 0; i < m; ++i) placed.push_back(d + i);
  });
  ASSERT_EQ(placed.size(), outside);
  for (uint64_t a = 0; a < outside; ++a) ASSERT_EQ(placed[a], Place(used, z, a));
  // One compact index more has no place (unless there is room below the zone).
  if (outside >= z.destinationBase) {
    EXPECT_EQ(ntfstest::CodeOf([&] { p.BlockPlacement(outside); }), resizer::kErrInternal);
  }
}

const ZoneCase kZones[] = {
    {"no zone, packed from 0", 40, 0, 0, 0, false},
    {"zone in place, nothing into its gaps", 40, 0, 100, 2000, false},
    {"zone in place, half its gaps filled", 40, 0, 100, 2000, true},
    {"zone moved down, gaps filled", 60, 50, 300, 2500, true},
    {"sparse use, zone filled", 10, 0, 2, 2900, true},
};

INSTANTIATE_TEST_SUITE_P(Zones, NtfsResizePlacement,
                         ::testing::Combine(::testing::ValuesIn(kZones),
                                            ::testing::Values(1u, 2u, 8u)),
                         [](const ::testing::TestParamInfo<std::tuple<ZoneCase, uint32_t>>& info) {
                           std::string n;
                           for (const char* q = std::get<0>(info.param).name; *q; ++q)
                             n.push_back(std::isalnum(static_cast<unsigned char>(*q)) ? *q : '_');
                           return n + "_units_" + std::to_string(std::get<1>(info.param));
                         });

TEST(NtfsResizePlacement, FreeAndUsedClustersAreRefusedAsSources) {
  Bitmap used;
  RandomUsed(used, 100, 50, 3);
  ResizePlacement p(used, 100);
  uint64_t freeCluster = 1;
  while (used.Get(freeCluster)) ++freeCluster;
  EXPECT_EQ(ntfstest::CodeOf([&] { p.RemapBlock(freeCluster); }), resizer::kErrInternal);
  EXPECT_EQ(ntfstest::CodeOf([&] { p.RemapBlock(100); }), resizer::kErrInternal);
  // Unused clusters past the bitmap count as free.
  EXPECT_EQ(p.SelectFree(0, 100 - Rank(used, 0, 100)), 100u);
  EXPECT_EQ(p.SelectFree(90, 1000), FreeAfter(used, 90, 1000));
}

}  // namespace
