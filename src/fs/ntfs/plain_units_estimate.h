// What compressed files cost when a copy changes the cluster size.
//
// NTFS compresses in units of 16 clusters, which no other cluster size
// keeps, so a copy into larger or smaller clusters stores every unit that
// holds compressed data (data clusters followed by a sparse tail) plain and
// whole. The whole check counts that cost next to the cluster requirements,
// once per extent, so that the destination's size (the minimal one too) can
// be calculated without another pass over the MFT: at every larger cluster
// size the clusters such units need beyond their data, and the source
// clusters of the units themselves, which a copy into smaller clusters lays
// out whole in a row.
//
// A unit cut between two extents whose part in the later extent is wholly
// sparse is counted as stored plain: whether its earlier part ended in a
// sparse tail is not known from this extent, so the estimate may exceed
// the need by at most one unit per such cut, never fall short of it.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {
class NTFSProcessor;
}

namespace resizer::ntfs {

class PlainUnitsEstimate {
 public:
  // One extent of a non-resident attribute whose runs were checked; those
  // of attributes that are not compressed add nothing.
  void AddExtent(const NTFSProcessor& volume, const uint8_t* attribute);

  // Clusters of 2^i times the volume's size that the units stored plain
  // need beyond what their allocated runs need (i = 0 to 7).
  uint64_t Extra(uint32_t i) const { return extra_[i]; }
  // Clusters of the volume's size that the units stored plain take whole.
  uint64_t UnitClusters() const { return unitClusters_; }

  void Clear() { *this = PlainUnitsEstimate(); }
  // The estimate of a saved description, whose cluster requirements at
  // larger sizes count the extra clusters already: only the unit clusters.
  void Restore(uint64_t unitClusters) {
    Clear();
    unitClusters_ = unitClusters;
  }

 private:
  struct Range {
    uint64_t vcn;
    uint64_t length;
  };

  uint64_t extra_[8] = {};
  uint64_t unitClusters_ = 0;
  std::vector<Range> data_;  // the allocated ranges of the unit being read
};

}  // namespace resizer::ntfs
