// The internal log of an XFS volume, judged as the kernel judges it when it
// mounts: a volume cleanly unmounted has a log whose last record, written
// last, is an unmount record; the kernel then mounts without recovery, and
// a log it would have to recover is refused even read-only.
//
// The log is a ring of 512-byte sectors, each stamped with the cycle (the
// number of passes over the ring) it was written in: a record's header
// carries it after its magic, every other sector in its first 4 bytes. The
// kernel does not read the whole ring. It finds the head by the cycles: a
// log whose end was never written (cycle 0) has its head at the first
// sector of cycle 0; otherwise the head is where the cycle of the ring's
// last sector begins (a binary search from the ring's start), or the ring's
// end when the first and last sectors share a cycle. It then looks for a
// sector of the cycle that must not lie before the head in the largest
// span of records that can be in flight at once (2 MiB before the head;
// 256 KiB for version 1 logs), and moves the head back to the first one it
// finds; and it steps back to the last record header before the head
// (within the largest record), moving the head to that header when the
// record does not end at the head (one torn in its write). The volume is
// clean when the record before that head ends exactly at it and holds one
// operation, the unmount. What lies further back is never read again: a
// sector damaged there is not the kernel's concern, nor this check's,
// while one inside that span changes the head the kernel finds and is
// refused where it does. The forms the tools leave (xfs_admin -U,
// xfs_repair -L: an unmount record at the ring's start, and records of the
// cycle before to the ring's end) are read by the same search.
//
// The head is where the next record would go, as a log sequence number:
// the last record's cycle and the sector after it, or that cycle + 1 and
// sector 0 when it ends the ring. Metadata stamps lie before it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace resizer::xfs {

struct LogGeometry {
  uint64_t blocks = 0;            // of the log
  uint32_t blockLog = 0;          // log2 of the block size in bytes
  const uint8_t* uuid = nullptr;  // the superblock's UUID (16 bytes)
  bool version2 = true;           // the superblock's version 2 log bit
  // Reads `count` log blocks from log block `first` into `into`.
  std::function<void(uint64_t first, uint64_t count, uint8_t* into)> read;
};

// The head of the log when the kernel reads it as a cleanly unmounted
// volume's; nothing otherwise.
std::optional<uint64_t> CleanLogHead(const LogGeometry& log);

}  // namespace resizer::xfs
