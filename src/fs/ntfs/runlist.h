// Decoding of mapping pairs (runlists) of a non-resident attribute.
//
// Runlist reads the runs one by one, checking every field against the bytes
// left in the attribute and every allocated run against the volume.
// CountingRunlist also counts, for cluster sizes 2^i times larger (i = 0 to
// 7), how many clusters the runs read so far would need.
#pragma once

#include <cstdint>

namespace resizer {
class NTFSProcessor;
}

namespace resizer::ntfs {

// The LCN of a sparse run.
inline constexpr int64_t kSparseLcn = -1;

class Runlist {
 public:
  // Reads the mapping pairs of a checked non-resident attribute.
  Runlist(const NTFSProcessor& processor, const uint8_t* attribute);
  // Reads `bytes` mapping-pair bytes of a volume of `clusterCount` clusters.
  Runlist(uint64_t clusterCount, const uint8_t* pairs, uint32_t bytes);

  // The next run; false at the terminator. A sparse run has LCN -1.
  // Throws CorruptRunList for a field that does not fit, a zero or negative
  // length or an allocated run outside the volume.
  bool GetRun(int64_t* lcn, int64_t* length);

  // n bytes little-endian, sign-extended; n must be 1 to 8.
  static int64_t DecodeNumber(const uint8_t* bytes, uint32_t n);

 private:
  uint64_t clusterCount_;
  const uint8_t* cursor_;
  uint32_t left_;
  int64_t lcn_ = 0;
};

// Clusters that VCN ranges, added in ascending order, need at cluster sizes
// 2^i times larger (i = 0 to 7): a larger cluster that two ranges share is
// counted once.
class ShiftedClusterCount {
 public:
  void Add(uint64_t vcn, uint64_t n);
  uint64_t Clusters(uint32_t i) const { return counters_[i]; }

 private:
  uint64_t end_ = 0;
  uint64_t counters_[8] = {};
};

class CountingRunlist : public Runlist {
 public:
  CountingRunlist(const NTFSProcessor& processor, const uint8_t* attribute, uint64_t firstVcn = 0);
  CountingRunlist(uint64_t clusterCount, const uint8_t* pairs, uint32_t bytes,
                  uint64_t firstVcn = 0);

  bool GetRun(int64_t* lcn, int64_t* length);
  // Clusters the allocated runs need at 2^i times the cluster size.
  uint64_t ReqBlocks(uint32_t i) const;
  // The VCN after the last run read.
  uint64_t Vcn() const { return vcn_; }

 private:
  uint64_t vcn_;
  ShiftedClusterCount allocated_;
};

}  // namespace resizer::ntfs
