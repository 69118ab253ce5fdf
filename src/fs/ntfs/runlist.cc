// Mapping-pairs decoding.
#include "fs/ntfs/runlist.h"

#include <algorithm>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer::ntfs {

// Walks mapping pairs front to back, keeping a cursor, the bytes left and the last LCN, because
// each LCN is stored as a difference from the one before. Runlist::GetRun decodes and checks one
// run; CountingRunlist::GetRun hides it, tracks the VCN and feeds allocated runs to
// ShiftedClusterCount. Counts and Vcn() cover only the runs read so far, so totals need a loop
// until GetRun returns false.
Runlist::Runlist(const NTFSProcessor& processor, const uint8_t* attribute)
    : Runlist(processor.blockCount, attribute + AttrMappingPairsOffset(attribute),
              AttrLength(attribute) - AttrMappingPairsOffset(attribute)) {}

Runlist::Runlist(uint64_t clusterCount, const uint8_t* pairs, uint32_t bytes)
    : clusterCount_(clusterCount), cursor_(pairs), left_(bytes) {}

int64_t Runlist::DecodeNumber(const uint8_t* bytes, uint32_t n) {
  if (n == 0 || n > 8) throw CorruptRunList(OV_PLACE("DecodeNumber"));
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint64_t{bytes[i]} << (8 * i);
  // Extends the sign: the single byte F0 becomes -16. Eight bytes need no extension, and a shift
  // by 64 would be undefined.
  if (n < 8 && (bytes[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

bool Runlist::GetRun(int64_t* lcn, int64_t* length) {
  if (left_ == 0 || cursor_[0] == 0) return false;
  // The header byte holds two field sizes: 21 hex means one length byte and two LCN bytes, 4 bytes
  // in total.
  const uint32_t l = cursor_[0] & 0x0F;
  const uint32_t o = cursor_[0] >> 4;
  const uint32_t total = 1 + l + o;
  // A terminator byte must remain after the run.
  if (total >= left_) throw CorruptRunList(OV_PLACE("GetRun"));
  const int64_t count = DecodeNumber(cursor_ + 1, l);
  // A negative length is as meaningless as a zero one, sparse or not: it
  // would move every later VCN backwards.
  if (count <= 0) throw CorruptRunList(OV_PLACE("GetRun"));
  if (o == 0) {
    *lcn = kSparseLcn;
  } else {
    // Added as unsigned because a damaged difference could overflow a signed sum. A negative
    // result other than -1 becomes a huge cluster number and fails the volume check.
    lcn_ = static_cast<int64_t>(static_cast<uint64_t>(lcn_) +
                                static_cast<uint64_t>(DecodeNumber(cursor_ + 1 + l, o)));
    if (lcn_ != kSparseLcn) {
      const uint64_t first = static_cast<uint64_t>(lcn_);
      if (first >= clusterCount_ || static_cast<uint64_t>(count) > clusterCount_ - first)
        throw CorruptRunList(OV_PLACE("GetRun"));
    }
    *lcn = lcn_;
  }
  *length = count;
  cursor_ += total;
  left_ -= total;
  return true;
}

CountingRunlist::CountingRunlist(const NTFSProcessor& processor, const uint8_t* attribute,
                                 uint64_t firstVcn)
    : Runlist(processor, attribute), vcn_(firstVcn) {}

CountingRunlist::CountingRunlist(uint64_t clusterCount, const uint8_t* pairs, uint32_t bytes,
                                 uint64_t firstVcn)
    : Runlist(clusterCount, pairs, bytes), vcn_(firstVcn) {}

namespace {

uint64_t CeilShift(uint64_t v, uint32_t i) {
  return (v >> i) + ((v & ((uint64_t{1} << i) - 1)) != 0 ? 1 : 0);
}

}  // namespace

void ShiftedClusterCount::Add(uint64_t vcn, uint64_t n) {
  for (uint32_t i = 0; i < 8; ++i) {
    // Skips the larger cluster that the previous range already counted. For i = 2, after a range
    // ending at 5, VCNs 6 to 9 give from = max(2, 1) = 2 and to = 3, so one cluster is added.
    const uint64_t from = std::max(CeilShift(end_, i), vcn >> i);
    const uint64_t to = CeilShift(vcn + n, i);
    if (to > from) counters_[i] += to - from;
  }
  end_ = vcn + n;
}

bool CountingRunlist::GetRun(int64_t* lcn, int64_t* length) {
  if (!Runlist::GetRun(lcn, length)) return false;
  const uint64_t n = static_cast<uint64_t>(*length);
  // VCNs are signed and below 2^63 on any volume: a list reaching VCN 2^63
  // is broken (its runs, merged, would not fit a signed count).
  constexpr uint64_t kSignedVcnEnd = uint64_t{1} << 63;
  if (vcn_ >= kSignedVcnEnd || n >= kSignedVcnEnd - vcn_) throw CorruptRunList(OV_PLACE("GetRun"));
  const uint64_t v = vcn_;
  // Sparse runs advance the VCN too, but need no clusters.
  vcn_ += n;
  if (*lcn != kSparseLcn) allocated_.Add(v, n);
  return true;
}

uint64_t CountingRunlist::ReqBlocks(uint32_t i) const {
  if (i > 7)
    ThrowInternal("Internal error: invalid index CountingRunlist::ReqBlocks",
                  OV_PLACE("CountingRunlist::ReqBlocks"));
  return allocated_.Clusters(i);
}

}  // namespace resizer::ntfs
