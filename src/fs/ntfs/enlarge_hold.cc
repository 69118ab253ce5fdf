// Data clusters held in place by a change to larger clusters (see
// enlarge_hold.h).
#include "fs/ntfs/enlarge_hold.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/enlarge_source_table.h"

namespace resizer::ntfs {

namespace {

constexpr uint64_t kNone = ~uint64_t{0};
constexpr uint64_t kMaxClusters = ~uint64_t{0} - 255;
constexpr uint64_t kFirstRank = 2;

// The destination position whose first sector is source cluster b's first
// sector once the destination starts at `start`; all ones when there is
// none or it is one of $Boot's.
uint64_t SamePlace(const HoldGeometry& g, uint64_t clusterSectors, uint64_t start,
                   uint64_t clusters, uint64_t b) {
  const uint64_t sector = g.sourceStart + b * g.sourceClusterSectors;
  if (sector < start || (sector - start) % clusterSectors != 0) return kNone;
  const uint64_t p = (sector - start) / clusterSectors;
  return p >= g.bootPositions && p < clusters ? p : kNone;
}

}  // namespace

uint64_t InPlaceBase(EnlargeSourceTable& table, uint64_t a) {
  if (table.DecompressCode(a) != 0) return kNone;
  const uint64_t w = table.Ratio();
  uint64_t base = kNone;
  for (uint64_t i = 0; i < w; ++i) {
    const uint64_t v = table.Slot(a * w + i);
    if (v == 0) break;
    if (v < kFirstRank) continue;
    const uint64_t c = table.SourceClusterOfRank(v - kFirstRank);
    if (c == kNone || c < i) return kNone;
    if (base == kNone)
      base = c - i;
    else if (c - i != base)
      return kNone;
  }
  return base;
}

void FindHeldClusters(EnlargeSourceTable& table, const HoldGeometry& g, HoldPlan& plan) {
  const uint64_t s = g.sourceClusterSectors;
  const uint64_t w = table.Ratio();
  const uint64_t clusterSectors = s * w;
  const uint64_t n = table.DataClusters();
  plan.destinationClusters =
      g.destinationSectors == 0
          ? 0
          : std::min((g.destinationSectors - 1) / clusterSectors, kMaxClusters);
  // The shift that puts destination cluster boundaries on source cluster
  // boundaries.
  const uint64_t d0 = (g.sourceStart % s + s - g.destinationStart % s) % s;
  if (d0 > g.startSlack) return;
  // Data slots of the clusters that could stay, by their base modulo W.
  std::vector<uint64_t> bases(n, kNone);
  std::vector<uint64_t> slots(w, 0);
  for (uint64_t a = 0; a < n; ++a) {
    // $Boot goes to the volume's first clusters wherever it was.
    const uint64_t first = table.Slot(a * w);
    if (first >= kFirstRank && first - kFirstRank < g.sourceBootClusters) continue;
    bases[a] = InPlaceBase(table, a);
    if (bases[a] == kNone) continue;
    for (uint64_t i = 0; i < w; ++i) slots[bases[a] % w] += table.Slot(a * w + i) >= kFirstRank;
  }
  // The move (d0 plus m source clusters) whose grid keeps the most slots;
  // on equal counts the smaller move.
  const uint64_t moves = std::min((g.startSlack - d0) / s, w - 1);
  uint64_t bestMove = 0, bestSlots = 0;
  for (uint64_t m = 0; m <= moves; ++m) {
    const uint64_t start = g.destinationStart + d0 + m * s;
    // Source cluster b lies on the grid when (sourceStart - start) / s + b
    // is a multiple of W.
    const uint64_t offset =
        (g.sourceStart % clusterSectors + clusterSectors - start % clusterSectors) %
        clusterSectors / s;
    const uint64_t residue = (w - offset % w) % w;
    if (slots[residue] > bestSlots) bestSlots = slots[residue], bestMove = m;
  }
  const uint64_t shift = d0 + bestMove * s;
  if (bestSlots == 0 || g.destinationSectors <= shift + 1) return;
  plan.shift = shift;
  const uint64_t start = g.destinationStart + plan.shift;
  plan.destinationClusters =
      std::min((g.destinationSectors - plan.shift - 1) / clusterSectors, kMaxClusters);
  // Each position keeps one cluster: the first in table order.
  Bitmap taken;
  taken.Init(plan.destinationClusters);
  plan.held.Init(n);
  for (uint64_t a = 0; a < n; ++a) {
    if (bases[a] == kNone) continue;
    const uint64_t p = SamePlace(g, clusterSectors, start, plan.destinationClusters, bases[a]);
    if (p == kNone || taken.Get(p)) continue;
    taken.Set(p, true);
    plan.held.Set(a, true);
    plan.positions.push_back(p);
  }
  if (plan.positions.empty()) plan.held.Init(0);
}

uint64_t PlaceMetadataWindow(HoldPlan& plan, uint64_t length, uint64_t bootPositions) {
  const uint64_t clusters = plan.destinationClusters;
  if (plan.positions.empty()) return bootPositions;
  const auto [low, high] = std::minmax_element(plan.positions.begin(), plan.positions.end());
  // The hold stretch begins after the window: the window stays after $Boot.
  if (*low >= bootPositions + length) return bootPositions;
  // Room after the hold stretch.
  if (clusters > *high && clusters - *high - 1 >= length) return *high + 1;
  // The place after $Boot covering the fewest held clusters, the earlier of
  // equals, the first covering none.
  Bitmap held;
  held.Init(clusters);
  for (uint64_t p : plan.positions) held.Set(p, true);
  if (bootPositions + length > clusters)
    ThrowInternal("Internal error: not enough blocks while filling block map",
                  OV_PLACE("CalculateExactBlockBitmap"));
  uint64_t covered = CountSetBits(held.Bytes(), bootPositions, bootPositions + length);
  uint64_t best = bootPositions, fewest = covered;
  for (uint64_t at = bootPositions; fewest != 0 && at + length < clusters; ++at) {
    covered -= held.Get(at);
    covered += held.Get(at + length);
    if (covered < fewest) fewest = covered, best = at + 1;
  }
  // The held clusters under the window are copied after all.
  if (fewest != 0) {
    std::vector<uint64_t> kept;
    Bitmap stays;
    stays.Init(plan.held.Count());
    uint64_t k = 0;
    for (uint64_t a = 0; a < plan.held.Count(); ++a) {
      if (!plan.held.Get(a)) continue;
      const uint64_t p = plan.positions[k++];
      if (p >= best && p < best + length) continue;
      stays.Set(a, true);
      kept.push_back(p);
    }
    plan.held.Swap(stays);
    plan.positions.swap(kept);
    if (plan.positions.empty()) plan.held.Init(0);
  }
  return best;
}

}  // namespace resizer::ntfs
