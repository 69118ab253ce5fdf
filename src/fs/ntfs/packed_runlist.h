// Encoding of mapping pairs. Runs are added in VCN order; contiguous runs
// and neighbouring sparse runs merge, and the last run stays pending until
// the next one or Size writes it. The encoding never exceeds its byte limit:
// a runlist that does not fit its room means the record must be rebuilt.
#pragma once

#include <cstdint>

#include "fs/framework/raw_buffer.h"

namespace resizer::ntfs {

class PackedRunlist {
 public:
  explicit PackedRunlist(uint32_t limit);

  // Appends a run of `count` clusters at `lcn` (-1: sparse).
  void Add(int64_t lcn, int64_t count);
  // Writes the pending run and a terminator; the encoded size including the
  // terminator. FullCopyingRequired when it does not fit the limit.
  uint32_t Size();
  void Reset();

  const uint8_t* Data() const { return buffer_.Data(); }

 private:
  // Encodes `lcn`/`count` at `used_`; returns the bytes written (terminator
  // not counted).
  uint32_t Encode(int64_t lcn, int64_t count);

  RawBuffer buffer_;
  uint32_t limit_;
  uint32_t used_ = 0;
  bool pending_ = false;
  int64_t pendingLcn_ = 0;
  int64_t pendingCount_ = 0;
  int64_t lastLcn_ = 0;
};

}  // namespace resizer::ntfs
