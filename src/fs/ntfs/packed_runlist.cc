// Mapping-pairs encoding.
#include "fs/ntfs/packed_runlist.h"

#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

// The fewest bytes (1 to 6, else 8) holding `v` as two's complement.
uint32_t FieldBytes(int64_t v) {
  for (uint32_t n = 1; n <= 6; ++n) {
    // A signed field of n bytes holds -2^(8n-1) to 2^(8n-1)-1, so 127 fits one byte but 128 needs
    // two: a lone 0x80 would read back as -128.
    const int64_t limit = int64_t{1} << (8 * n - 1);
    if (v >= -limit && v < limit) return n;
  }
  return 8;
}

void PutNumber(uint8_t* p, int64_t v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

}  // namespace

PackedRunlist::PackedRunlist(uint32_t limit) : limit_(limit) {
  buffer_.Allocate(limit == 0 ? 8 : limit, 8);
  std::memset(buffer_.Data(), 0, buffer_.Capacity());
}

void PackedRunlist::Reset() {
  used_ = 0;
  pending_ = false;
  lastLcn_ = 0;
}

void PackedRunlist::Add(int64_t lcn, int64_t count) {
  if (count == 0)
    ThrowInternal("Internal error: attempt to add empty run", OV_PLACE("PackedRunlist::Add"));
  if (pending_) {
    const bool bothSparse = lcn == kSparseLcn && pendingLcn_ == kSparseLcn;
    // A pending run of 8 clusters at 100 absorbs a run at 108 but not one at 109.
    const bool follows =
        lcn != kSparseLcn && pendingLcn_ != kSparseLcn && lcn == pendingLcn_ + pendingCount_;
    if (bothSparse || follows) {
      pendingCount_ += count;
      return;
    }
    // Size counts the terminator, so one less puts `used_` on that zero byte, which the next run's
    // header overwrites.
    used_ = Size() - 1;
    // Offsets count from the last run with data, so a sparse run leaves the base alone. This must
    // follow Size, which still encodes against the old base.
    if (pendingLcn_ != kSparseLcn) lastLcn_ = pendingLcn_;
  }
  pending_ = true;
  pendingLcn_ = lcn;
  pendingCount_ = count;
}

uint32_t PackedRunlist::Size() {
  if (!pending_) {
    if (used_ + 1 > limit_) throw NTFSProcessor::FullCopyingRequired(OV_PLACE("Size"));
    buffer_.Data()[used_] = 0;
    return used_ + 1;
  }
  // `used_` stays put and the run stays pending, so Size can be repeated and a later Add can still
  // extend the run.
  return used_ + Encode(pendingLcn_, pendingCount_) + 1;
}

uint32_t PackedRunlist::Encode(int64_t lcn, int64_t count) {
  const uint32_t n = FieldBytes(count);
  const uint32_t o = lcn == kSparseLcn ? 0 : FieldBytes(lcn - lastLcn_);
  // The 2 covers the header byte and the terminator; testing `used_` first keeps the unsigned
  // subtraction from wrapping.
  if (limit_ < used_ || limit_ - used_ < n + o + 2)
    throw NTFSProcessor::FullCopyingRequired(OV_PLACE("Size"));
  uint8_t* p = buffer_.Data() + used_;
  // With `lastLcn_` 0, 8 clusters at 100 become 11 08 64 and the terminator 00.
  p[0] = static_cast<uint8_t>(o << 4 | n);
  PutNumber(p + 1, count, n);
  if (o != 0) PutNumber(p + 1 + n, lcn - lastLcn_, o);
  p[1 + n + o] = 0;
  return 1 + n + o;
}

}  // namespace resizer::ntfs
