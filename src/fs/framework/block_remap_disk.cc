// The remap table and the disk that reads through it.
#include "fs/framework/block_remap_disk.h"

#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

namespace {

// Overlays a table of relocated blocks on a partition: Add queues entries, Merge folds them into a
// vector kept sorted by block, and reads look there for the next remapped block. IoOp checks the
// requested range and hands it to ReadRemapped, which splits it into pieces from home and from
// journal locations. Commit copies the journal blocks home in batches, flushes and empties the
// table. Entries still pending affect neither reads nor Commit, so Merge has to run before the
// table is handed to the disk.
constexpr uint64_t kCommitBatchBytes = 4 * 1024 * 1024;

void ThrowBadIndex() {
  ThrowInternal("Internal error: invalid remap table index", OV_PLACE("RemapTable"));
}

}  // namespace

void RemapTable::Add(uint64_t block, uint64_t location, bool escaped) {
  // A removal gets the highest sequence number, so it sorts behind the additions of its block:
  // after Add(5, 100), Add(5, kRemoved), Add(5, 200) the sequences are 0, 0xFFFFFFFF and 2, and
  // Merge drops block 5.
  const uint32_t sequence =
      location == kRemoved ? 0xFFFFFFFFu : static_cast<uint32_t>(pending_.size());
  pending_.push_back(Pending{block, location, escaped, sequence});
}

size_t RemapTable::LowerBound(uint64_t block) const {
  return static_cast<size_t>(
      std::lower_bound(committed_.begin(), committed_.end(), block,
                       [](const Committed& c, uint64_t b) { return c.block < b; }) -
      committed_.begin());
}

void RemapTable::Merge() {
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    return a.block != b.block ? a.block < b.block : a.sequence < b.sequence;
  });
  const size_t before = committed_.size();
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (i + 1 < pending_.size() && pending_[i + 1].block == pending_[i].block) continue;
    const Pending& p = pending_[i];  // the last, winning entry of its block
    // The search covers only the entries present before this merge, since those appended below are
    // not yet in order with them. The iterator is taken anew in each round because push_back may
    // reallocate.
    auto end = committed_.begin() + static_cast<ptrdiff_t>(before);
    auto it = std::lower_bound(committed_.begin(), end, p.block,
                               [](const Committed& c, uint64_t b) { return c.block < b; });
    if (it != end && it->block == p.block) {
      it->location = p.location;
      it->escaped = p.escaped;
    } else if (p.location != kRemoved && p.block != kRemoved) {
      committed_.push_back(Committed{p.block, p.location, p.escaped});
    }
  }
  pending_.clear();
  for (size_t i = 0; i < committed_.size();) {
    // The last entry fills the gap and i stays put, so the entry moved in is tested too; this
    // disturbs the order, which the sort below restores for LowerBound.
    if (committed_[i].location == kRemoved) {
      committed_[i] = committed_.back();
      committed_.pop_back();
    } else {
      ++i;
    }
  }
  std::sort(committed_.begin(), committed_.end(),
            [](const Committed& a, const Committed& b) { return a.block < b.block; });
}

uint64_t RemapTable::Get(uint64_t i) const {
  if (i >= committed_.size()) ThrowBadIndex();
  return committed_[i].block;
}
uint64_t RemapTable::GetWhere(uint64_t i) const {
  if (i >= committed_.size()) ThrowBadIndex();
  return committed_[i].location;
}
bool RemapTable::GetEscaped(uint64_t i) const {
  if (i >= committed_.size()) ThrowBadIndex();
  return committed_[i].escaped;
}
uint64_t RemapTable::GetUncommited(uint64_t i) const {
  if (i >= pending_.size()) ThrowBadIndex();
  return pending_[i].location;
}

// The entry found may belong to a higher block than the one asked for, so a caller has to compare
// *found; ReadRemapped uses it to see how far it may read from home.
bool RemapTable::Find(uint64_t block, uint64_t* found, uint64_t* location, bool* escaped) const {
  const size_t i = LowerBound(block);
  if (i == committed_.size()) {
    *found = *location = kRemoved;
    *escaped = false;
    return false;
  }
  *found = committed_[i].block;
  *location = committed_[i].location;
  *escaped = committed_[i].escaped;
  return true;
}

void RemapTable::Clear() {
  committed_.clear();
  pending_.clear();
}

BlockRemapDisk::BlockRemapDisk(Fdisk::SimpleDisk* disk, uint64_t partitionStart,
                               uint32_t sectorsPerBlock, RemapTable& table,
                               uint64_t partitionSectors)
    : sectorsPerBlock_(sectorsPerBlock == 0 ? 1 : sectorsPerBlock),
      partitionStart_(partitionStart),
      partitionSectors_(partitionSectors),
      disk_(disk) {
  std::swap(table_, table);
  table.Clear();
  CopyShapeFrom(*disk);
  // Without a given size the volume runs to the end of the disk; if the disk's size does not reach
  // past the start, the bound stays 0 and the range checks are skipped.
  if (partitionSectors_ == 0 && size > partitionStart_) partitionSectors_ = size - partitionStart_;
}

void BlockRemapDisk::CheckInside(uint64_t sector, uint64_t count, const char* where) {
  if (partitionSectors_ == 0) return;  // the disk knows no size: it bounds itself
  // Comparing with the difference avoids an overflow of sector + count: in 1000 sectors, 8 may
  // start at 992 at the latest. The first test keeps the subtraction from wrapping.
  if (count > partitionSectors_ || sector > partitionSectors_ - count)
    throw InvalidBlockList(OV_PLACE(where));
}

void BlockRemapDisk::PerformIoOp(int32_t operation, uint64_t sector, uint64_t count, void* buffer) {
  Common::Error result = disk_->IoOp(operation, partitionStart_ + sector, buffer, count);
  if (!result) return;
  Common::Error error = operation == kRead ? Common::Error(ReadError(OV_PLACE("PerformIoOp")))
                                           : Common::Error(WriteError(OV_PLACE("PerformIoOp")));
  error.SetCause(result);
  throw error;
}

void BlockRemapDisk::FlushDisk() {
  Common::Error result = disk_->Flush();
  if (!result) return;
  Common::Error error = WriteError(OV_PLACE("FlushDisk"));
  error.SetCause(result);
  throw error;
}

void BlockRemapDisk::Unescape(void*) {
  ThrowInternal("Internal error: escaped journal blocks are not supported",
                OV_PLACE("BlockRemapDisk::Unescape"));
}

// Example with 8 sectors per block and block 3 remapped to 50: reading 20 sectors from 20 takes 20
// to 23 from home, 400 to 407 for block 3 and, as no further entry follows, 32 to 39 from home in
// one go.
void BlockRemapDisk::ReadRemapped(uint64_t b, uint64_t count, uint8_t* out) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize), spb = sectorsPerBlock_;
  RawBuffer scratch;
  while (count > 0) {
    uint64_t block = 0, location = 0;
    bool escaped = false;
    if (!table_.Find(b / spb, &block, &location, &escaped) || block * spb >= b + count) {
      PerformIoOp(kRead, b, count, out);
      return;
    }
    if (block * spb > b) {
      const uint64_t n = block * spb - b;
      PerformIoOp(kRead, b, n, out);
      b += n, out += n * ss, count -= n;
      continue;
    }
    const uint64_t m = b % spb, n = std::min(spb - m, count);
    // Dividing first keeps location * spb from overflowing; a location equal to the quotient still
    // passes here and is refused by CheckInside.
    if (location > partitionSectors_ / spb && partitionSectors_ != 0)
      throw InvalidBlockList(OV_PLACE("BlockRemapDisk::IoOp"));
    CheckInside(location * spb, spb, "BlockRemapDisk::IoOp");
    if (!escaped) {
      PerformIoOp(kRead, location * spb + m, n, out);
    } else if (m == 0 && n == spb) {
      PerformIoOp(kRead, location * spb, spb, out);
      Unescape(out);
    } else {
      // Unescape takes a whole block, so a partly covered one goes through a scratch block,
      // allocated at first need and reused for the rest of the call.
      if (scratch.Data() == nullptr) scratch.Allocate(spb * ss, ss);
      PerformIoOp(kRead, location * spb, spb, scratch.Data());
      Unescape(scratch.Data());
      std::memcpy(out, scratch.Data() + m * ss, n * ss);
    }
    b += n, out += n * ss, count -= n;
  }
}

Common::Error BlockRemapDisk::IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                                   uint64_t count) {
  NewHandlerGuard guard;
  try {
    if (operation != kRead)
      ThrowInternal("Internal error: unsupported operation", OV_PLACE("BlockRemapDisk::IoOp"));
    if (firstSector < partitionStart_)
      ThrowInternal("Internal error: read outside of partition", OV_PLACE("BlockRemapDisk::IoOp"));
    const uint64_t relative = firstSector - partitionStart_;
    if (partitionSectors_ != 0 &&
        (count > partitionSectors_ || relative > partitionSectors_ - count))
      ThrowInternal("Internal error: read outside of partition", OV_PLACE("BlockRemapDisk::IoOp"));
    ReadRemapped(relative, count, static_cast<uint8_t*>(buffer));
    return Common::NoError();
  } catch (const Common::Error& e) {
    return e;
  }
}

// Slot i of the buffer belongs to entry first + i throughout: reads follow runs of journal
// locations, writes follow runs of home blocks, and the two need not match. Locations 70, 71, 90
// for home blocks 4, 5, 6 take two reads and one write.
void BlockRemapDisk::CommitBatch(size_t first, size_t n, uint8_t* buffer) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize), spb = sectorsPerBlock_;
  const uint64_t blockBytes = spb * ss;
  // Journal blocks in: one read per run of consecutive locations.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && table_.GetWhere(first + j) == table_.GetWhere(first + j - 1) + 1) ++j;
    PerformIoOp(kRead, table_.GetWhere(first + i) * spb, (j - i) * spb, buffer + i * blockBytes);
    i = j;
  }
  for (size_t i = 0; i < n; ++i) {
    if (table_.GetEscaped(first + i)) Unescape(buffer + i * blockBytes);
  }
  // Home blocks out: one write per run of consecutive home blocks.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && table_.Get(first + j) == table_.Get(first + j - 1) + 1) ++j;
    PerformIoOp(kWrite, table_.Get(first + i) * spb, (j - i) * spb, buffer + i * blockBytes);
    i = j;
  }
}

Common::Error BlockRemapDisk::Commit() {
  NewHandlerGuard guard;
  try {
    const size_t count = table_.CommittedCount();
    if (count == 0) return Common::NoError();
    const uint64_t spb = sectorsPerBlock_, ss = static_cast<uint64_t>(sectorSize);
    // The whole plan is checked before the first write: a journal naming a
    // block outside the volume must not make the commit write there.
    for (size_t i = 0; i < count; ++i) {
      for (uint64_t block : {table_.Get(i), table_.GetWhere(i)}) {
        if (partitionSectors_ != 0 && block > partitionSectors_ / spb)
          throw InvalidBlockList(OV_PLACE("BlockRemapDisk::Commit"));
        CheckInside(block * spb, spb, "BlockRemapDisk::Commit");
      }
    }
    // 4 MiB worth of blocks, but at least one and at most the whole table: 1024 blocks of 4 KiB,
    // or just 10 when the table holds 10.
    const size_t batch = static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(kCommitBatchBytes / (ss * spb), 1), count));
    RawBuffer buffer;
    buffer.Allocate(batch * spb * ss, ss);
    for (size_t first = 0; first < count; first += batch)
      CommitBatch(first, std::min(batch, count - first), buffer.Data());
    // The home blocks reach the medium before a caller marks the journal
    // replayed: a crash in between leaves a journal that replays again.
    FlushDisk();
    // Reached only after a successful flush: a failed commit keeps the table, so reads still come
    // from the journal and Commit can be called again.
    table_.Clear();
    return Common::NoError();
  } catch (const Common::Error& e) {
    return e;
  }
}

}  // namespace resizer
