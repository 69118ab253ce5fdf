// The internal log of an XFS volume, read as the kernel reads it when it
// mounts: a volume cleanly unmounted has a log whose last record, written
// last, is an unmount record; the kernel then mounts without recovery, and
// a log it cannot read as that is refused even read-only.
//
// The log is a ring of 512-byte sectors, each stamped with the cycle (the
// number of passes over the ring) it was written in: a record's header
// carries it after its magic, every other sector in its first 4 bytes. A
// clean log is one pass read whole: every sector before the head of
// cycle c (c >= 1), every one from the head on of cycle c - 1 (0 where the
// first pass never wrote). The record that ends exactly at the head has a
// header naming its own place and cycle (its log sequence number), this
// volume's UUID, a tail not past itself, and one operation, the unmount.
// The tools that clear a log (xfs_admin -U, xfs_repair -L) leave another
// form the kernel reads as clean: an unmount record of cycle c at the
// start, zeros up to at most the largest record, and records of cycle
// c - 1 to the ring's end, the last an unmount record; the kernel takes
// the first record for torn and the head for the ring's start.
// The log is read in runs, so memory does not grow with its size.
//
// The head is where the next record would go, as a log sequence number:
// cycle c and the sector after the last record, or cycle c + 1 and sector
// 0 when that record ends the ring. Metadata stamps lie before it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace resizer::xfs {

struct LogGeometry {
  uint64_t blocks = 0;            // of the log
  uint32_t blockLog = 0;          // log2 of the block size in bytes
  const uint8_t* uuid = nullptr;  // the superblock's UUID (16 bytes)
  // Reads `count` log blocks from log block `first` into `into`.
  std::function<void(uint64_t first, uint64_t count, uint8_t* into)> read;
};

// The head of the log when it reads as a cleanly unmounted volume's;
// nothing otherwise.
std::optional<uint64_t> CleanLogHead(const LogGeometry& log);

}  // namespace resizer::xfs
