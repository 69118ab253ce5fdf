// Placement of the copied data clusters over an overlapping source (see
// enlarge_overlap.h).
#include "fs/ntfs/enlarge_overlap.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

#include "fs/framework/fs_errors.h"
#include "fs/framework/number_array.h"
#include "fs/ntfs/enlarge_source_table.h"

namespace resizer::ntfs {

namespace {

constexpr uint64_t kFirstRank = 2;
constexpr uint64_t kNone = ~uint64_t{0};

class OverlapPlacer {
 public:
  OverlapPlacer(EnlargeSourceTable& table, const OverlapGeometry& g, const Bitmap& held,
                const std::vector<uint64_t>& heldPositions)
      : table_(table), g_(g), held_(held) {
    open_.Init(g.destinationClusters);
    open_.SetRange(0, g.destinationClusters, true);
    open_.SetRange(g.windowStart, g.windowStart + g.windowLength, false);
    for (uint64_t p : heldPositions) open_.Set(p, false);
    openRank_ = std::make_unique<RankedBitmap>(open_);
    count_ = openRank_->Total();
    copied_ = table.DataClusters() - heldPositions.size();
  }

  OverlapPlan Run() {
    if (copied_ > count_) throw ResizeImpossible(OV_PLACE("PrepareEnlargeCluster"));
    NoteSourceData();
    OverlapPlan plan;
    plan.positions.reserve(copied_);
    // Free positions whose source data the copy has read by then; those
    // with data still to read wait, by the last cluster that reads it.
    ready_.Init(count_);
    used_.Init(count_);
    std::vector<std::pair<uint64_t, uint64_t>> waiting;
    for (uint64_t q = 0; q < count_; ++q) {
      if (last_.Get(q) != 0)
        waiting.push_back({last_.Get(q) - 1, q});
      else
        ready_.Set(q, true);
    }
    std::sort(waiting.begin(), waiting.end());
    size_t next = 0;
    uint64_t after = 0;  // one past the position last taken
    for (uint64_t k = 0; k < copied_; ++k) {
      uint64_t q = kNone;
      if (k < g_.bootPositions) {
        // $Boot stays at the volume's start: the slack covers what lies there.
        q = k;
        if (last_.Get(q) > k + plan.slack + 1) plan.slack = last_.Get(q) - 1 - k;
      }
      while (q == kNone) {
        for (; next < waiting.size() && waiting[next].first <= k + plan.slack; ++next)
          if (!used_.Get(waiting[next].second)) ready_.Set(waiting[next].second, true);
        // The position after the last one taken keeps neighbouring clusters
        // together; else the next stretch of ready positions long enough
        // for the runs that must stay whole, else any ready position.
        q = after < count_ && ready_.Get(after) ? after : Stretch(after);
        if (q == kNone) q = Stretch(0);
        if (q == kNone) q = NextReady(after);
        if (q == kNone) q = NextReady(0);
        if (q != kNone) break;
        if (next == waiting.size())
          ThrowInternal("Internal error: not enough blocks while filling block map",
                        OV_PLACE("PrepareEnlargeCluster"));
        plan.slack = waiting[next].first - k;
      }
      ready_.Set(q, false);
      used_.Set(q, true);
      after = q + 1;
      plan.positions.push_back(q);
    }
    return plan;
  }

 private:
  // The first ready position at or after `from`; all ones when none.
  uint64_t NextReady(uint64_t from) const {
    const uint64_t* words = reinterpret_cast<const uint64_t*>(ready_.Bytes());
    for (uint64_t i = from / 64; i * 64 < count_; ++i) {
      uint64_t word = words[i];
      if (i == from / 64) word &= ~uint64_t{0} << (from % 64);
      if (word != 0) {
        const uint64_t q = i * 64 + static_cast<uint64_t>(std::countr_zero(word));
        return q < count_ ? q : kNone;
      }
    }
    return kNone;
  }

  // The first position at or after `from` that starts g.keepTogether
  // consecutive ready positions; all ones when none.
  uint64_t Stretch(uint64_t from) const {
    const uint64_t want = std::max<uint64_t>(g_.keepTogether, 1);
    uint64_t run = 0;
    for (uint64_t q = NextReady(from); q != kNone && q < count_;) {
      if (ready_.Get(q)) {
        if (++run == want) return q + 1 - want;
        ++q;
      } else {
        run = 0;
        q = NextReady(q);
      }
    }
    return kNone;
  }

  // For each free position, 1 + the last cluster to copy (in copy order)
  // with source data in it; 0 for none.
  void NoteSourceData() {
    last_.Init(count_, copied_);
    const uint64_t s = g_.sourceClusterSectors;
    const uint64_t w = table_.Ratio();
    const uint64_t clusterSectors = s * w;
    const uint64_t n = table_.DataClusters();
    const uint64_t end = g_.destinationStart + g_.destinationClusters * clusterSectors;
    uint64_t k = 0;
    for (uint64_t a = 0; a < n; ++a) {
      if (held_.Count() != 0 && held_.Get(a)) continue;
      ++k;
      for (uint64_t i = a * w; i < (a + 1) * w; ++i) {
        const uint64_t v = table_.Slot(i);
        if (v < kFirstRank) continue;
        const uint64_t first = g_.sourceStart + table_.SourceClusterOfRank(v - kFirstRank) * s;
        const uint64_t last = first + s - 1;
        if (last < g_.destinationStart || first >= end) continue;
        const uint64_t from =
            (std::max(first, g_.destinationStart) - g_.destinationStart) / clusterSectors;
        const uint64_t to = (std::min(last, end - 1) - g_.destinationStart) / clusterSectors;
        for (uint64_t p = from; p <= to; ++p) {
          if (!open_.Get(p)) continue;
          const uint64_t q = openRank_->Rank(0, p);
          if (last_.Get(q) < k) last_.Set(q, k);
        }
      }
    }
  }

  EnlargeSourceTable& table_;
  const OverlapGeometry& g_;
  const Bitmap& held_;
  Bitmap open_;
  std::unique_ptr<RankedBitmap> openRank_;
  uint64_t count_ = 0;
  uint64_t copied_ = 0;
  NumberArray last_;
  Bitmap ready_;
  Bitmap used_;
};

}  // namespace

OverlapPlan PlaceOverlapping(EnlargeSourceTable& table, const OverlapGeometry& geometry,
                             const Bitmap& held, const std::vector<uint64_t>& heldPositions) {
  return OverlapPlacer(table, geometry, held, heldPositions).Run();
}

}  // namespace resizer::ntfs
