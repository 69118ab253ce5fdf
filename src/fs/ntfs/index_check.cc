// Directory and view index checks: the $INDEX_ROOT, every index buffer of
// the $INDEX_ALLOCATION, and the index $BITMAP: every allocated buffer must
// be referenced exactly once. Leaves of standard-size indexes are queued
// and checked later in one pass in sector order.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/index_traversal.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/update_sequence.h"

namespace resizer {

using namespace ntfs;

namespace {

[[noreturn]] void RaiseCorruptIndex(const Common::ErrorPlace& place) {
  throw CorruptIndex(place);
}

}  // namespace

// The state of one index walk.
struct NTFSProcessor::IndexWalk {
  StoredRunlist runlist;
  uint32_t recordBytes = 0;
  uint32_t blocksPerRecord = 0;
  uint32_t sectors = 0;  // per index record
  uint64_t nodes = 0;
  Bitmap allocation;
  Bitmap visited;
  // Allocated records no parent has referenced yet. VisitChildren refuses a second reference, so 0
  // means that each allocated record has been referenced exactly once.
  int64_t pending = 0;
  int sizeClass = -1;
  RawBuffer buffer;
};

int NTFSProcessor::IndexSizeClass(uint32_t sectors) const {
  // Floor of log2 of the sector count, moved down by one for 512-byte sectors: 8 sectors give 2.
  // One such sector gives -1, which is why users test sizeClass >= 0; 6 is the last slot.
  const int log = static_cast<int>(std::bit_width(sectors)) - 1;
  return std::min(6, sectorSize == 512 ? log - 1 : log);
}

uint64_t NTFSProcessor::CheckIndexRoot(uint8_t* attribute) {
  return CheckIndexRoot(attribute, nullptr);
}

uint64_t NTFSProcessor::CheckIndexRoot(uint8_t* attribute, std::vector<uint64_t>* children) {
  if (AttrType(attribute) != kAttrIndexRoot)
    ThrowInternal("Internal error: not index root", OV_PLACE("CheckIndexRoot"));
  if (AttrNonResident(attribute) || AttrValueLength(attribute) < kIndexRootMinimum)
    throw CorruptIndex(OV_PLACE("CheckIndexRoot"));
  const uint8_t* value = AttrValue(attribute);
  const uint32_t recordBytes = Common::LoadLe32(value + 8);
  const uint32_t blocks = value[0x0C];
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  // Index records smaller than a cluster are counted in 512-byte blocks, others in clusters: 4096
  // bytes give 8 with 8192-byte clusters and 2 with 2048-byte ones.
  if (recordBytes % ss != 0 || !IsSectorCountValid(recordBytes / ss) ||
      blocks != (recordBytes < ClusterBytes() ? recordBytes / 512 : recordBytes / ClusterBytes()))
    throw CorruptIndex(OV_PLACE("CheckIndexRoot"));
  return CheckIndexBuffer(value + 0x10, AttrValueLength(attribute) - 16, blocks, children);
}

// Walks the entries of one node, in the root or in an index record, and returns the number of
// child references. `allocated` is the space from the node header on and must match the header's
// own field.
uint64_t NTFSProcessor::CheckIndexBuffer(const uint8_t* header, uint32_t allocated,
                                         uint32_t blocksPerRecord,
                                         std::vector<uint64_t>* children) {
  const uint32_t firstOffset = Common::LoadLe32(header);
  const uint32_t inUse = Common::LoadLe32(header + 4);
  const bool subNodes = header[0x0C] & 1;
  // firstOffset must clear the 16-byte header, and one 16-byte entry header must fit behind it.
  // firstOffset >= inUse is tested before the subtraction, which would wrap otherwise.
  if (Common::LoadLe32(header + 8) != allocated || inUse > allocated || firstOffset <= 15 ||
      firstOffset >= inUse || inUse - firstOffset <= 15)
    throw CorruptIndex(OV_PLACE("CheckIndexBuffer"));
  uint32_t left = inUse - firstOffset;
  const uint8_t* e = header + firstOffset;
  uint64_t count = 0;
  for (;;) {
    const uint32_t flags = Common::LoadLe32(e + 0x0C);
    const uint32_t length = Common::LoadLe16(e + 8);
    // An entry holds its header, the key and, with a sub-node, an 8-byte child VCN at its very
    // end: a key of 82 bytes needs 16 + 82 + 8 = 106. As the minimum is never below the header
    // size, the loop moves on.
    const uint32_t minimum =
        Common::LoadLe16(e + 0x0A) + kIndexEntryHeader + (flags & kIndexEntrySubNode ? 8 : 0);
    if (((flags & kIndexEntrySubNode) != 0) != subNodes || length > left || length < minimum)
      throw CorruptIndex(OV_PLACE("CheckIndexBuffer"));
    if (flags & kIndexEntrySubNode) {
      const uint64_t vcn = Common::LoadLe64(e + length - 8);
      // Testing for 0 first keeps the modulo from dividing by zero. A child VCN must be the start
      // of a record: with 8 blocks each, 24 is record 3 and 20 is refused.
      if (blocksPerRecord == 0 || vcn % blocksPerRecord != 0)
        throw CorruptIndex(OV_PLACE("CheckIndexBuffer"));
      if (children != nullptr) children->push_back(vcn);
      ++count;
    }
    left -= length;
    e += length;
    if (flags & kIndexEntryLast) {
      if (left != 0) throw CorruptIndex(OV_PLACE("CheckIndexBuffer"));
      return count;
    }
    if (left < kIndexEntryHeader) throw CorruptIndex(OV_PLACE("CheckIndexBuffer"));
  }
}

void NTFSProcessor::VisitChildren(IndexWalk& walk, const std::vector<uint64_t>& children) {
  for (uint64_t vcn : children) {
    const uint64_t node = vcn / walk.blocksPerRecord;
    // Refusing a record that was already visited catches loops as well as two parents sharing one
    // child.
    if (node >= walk.allocation.Count() || !walk.allocation.Get(node) || walk.visited.Get(node))
      throw CorruptIndex(OV_PLACE("CheckIndex"));
    walk.visited.Set(node, true);
  }
}

void NTFSProcessor::CheckIndex(uint8_t* attribute, File& file) {
  std::vector<uint64_t> children;
  if (CheckIndexRoot(attribute, &children) == 0 || checkedSource_) return;
  // The root may sit in an extension record that the loads below replace:
  // take what is needed from it first.
  IndexWalk walk;
  const uint8_t* value = AttrValue(attribute);
  walk.recordBytes = Common::LoadLe32(value + 8);
  walk.blocksPerRecord = value[0x0C];
  walk.sectors = walk.recordBytes / static_cast<uint32_t>(sectorSize);
  walk.sizeClass = IndexSizeClass(walk.sectors);
  const AttrNameCopy name(attribute);
  const uint64_t bytes = LoadRunlist(walk.runlist, file, kAttrIndexAllocation, name.units,
                                     name.length, &RaiseCorruptIndex);
  if (bytes == 0 || bytes % walk.recordBytes != 0) throw CorruptIndex(OV_PLACE("CheckIndex"));
  walk.nodes = bytes / walk.recordBytes;
  LoadBitmap(walk.allocation, walk.nodes, true, file, kAttrBitmap, name.units, name.length,
             &RaiseCorruptIndex);
  walk.visited.Init(walk.nodes);
  VisitChildren(walk, children);
  const uint64_t allocated = CountSetBits(walk.allocation.Bytes(), 0, walk.nodes);
  // Starts with the root's references taken off; ReadIndexBatch takes off those of each record it
  // reads. With 5 allocated records and 2 children of the root, 3 remain for deeper levels.
  walk.pending = static_cast<int64_t>(allocated) - static_cast<int64_t>(children.size());
  const uint64_t batch =
      std::max<uint64_t>(1, std::min<uint64_t>(kChunkBytes / walk.recordBytes, allocated));
  walk.buffer.Allocate(batch * walk.recordBytes, static_cast<uint32_t>(sectorSize));
  uint64_t v = 0;
  while (v < walk.nodes) {
    if (!walk.allocation.Get(v)) {
      ++v;
      continue;
    }
    uint64_t end = v;
    while (end < walk.nodes && end - v < batch && walk.allocation.Get(end)) ++end;
    uint64_t count = end - v;
    if (walk.sectors == indexBlockSectors_) {
      uint64_t left = 0;
      const uint64_t sector = GetContinuousArea(walk.runlist, v * walk.sectors, &left);
      // At pending 0 each allocated record has its parent, so the records not read yet can only be
      // leaves: another reference would be a duplicate. They can therefore wait for the pass in
      // sector order. Only whole records in the continuous area are queued.
      if (walk.pending == 0 && left >= walk.sectors) {
        count = std::min(count, left / walk.sectors);
        for (uint64_t k = 0; k < count; ++k) {
          if (deferredNodes_.size() >= kDeferredNodes) CheckIndexNodes();
          deferredNodes_.push_back({(v + k) * walk.blocksPerRecord, sector + k * walk.sectors});
          // Record 0 adds to the statistics only when it has children, as in ReadIndexBatch; a
          // queued record has none.
          if (v + k != 0 && walk.sizeClass >= 0) indexStatistics_[walk.sizeClass] += walk.sectors;
        }
        v += count;
        continue;
      }
      // Rounds up so that a record crossing the end of the continuous area is still read: 20
      // sectors left with 8 a record give 3.
      count = std::min(count, (left + walk.sectors - 1) / walk.sectors);
    }
    ReadIndexBatch(walk, v, count);
    v += count;
  }
  // What is left over is allocated in the bitmap but referenced by no parent.
  if (walk.pending != 0) throw CorruptIndex(OV_PLACE("CheckIndex"));
}

void NTFSProcessor::ReadIndexBatch(IndexWalk& walk, uint64_t first, uint64_t count) {
  ReadRunlistSectors(walk.buffer.Data(), walk.runlist, first * walk.sectors, count * walk.sectors);
  std::vector<uint64_t> children;
  for (uint64_t k = 0; k < count; ++k) {
    uint8_t* record = walk.buffer.Data() + k * walk.recordBytes;
    const uint64_t node = first + k;
    if (!IndexBlockHeaderValid(record, node * walk.blocksPerRecord, walk.recordBytes))
      throw CorruptIndex(OV_PLACE("CheckIndex"));
    children.clear();
    CheckIndexBuffer(record + kIndexBufferHeader, walk.recordBytes - kIndexBufferHeader,
                     walk.blocksPerRecord, &children);
    walk.pending -= static_cast<int64_t>(children.size());
    if ((!children.empty() || node != 0) && walk.sizeClass >= 0)
      indexStatistics_[walk.sizeClass] += walk.sectors;
    VisitChildren(walk, children);
  }
}

void NTFSProcessor::CheckIndexNodes() {
  if (deferredNodes_.empty()) return;
  // Sorting brings neighbours together so that they share a read: with 8 sectors a leaf, queued
  // sectors 800, 808, 816 and 900 become one read of 24 sectors and one of 8.
  std::sort(deferredNodes_.begin(), deferredNodes_.end(),
            [](const DeferredNode& a, const DeferredNode& b) { return a.sector < b.sector; });
  const uint32_t recordBytes = indexBlockSectors_ * static_cast<uint32_t>(sectorSize);
  const size_t batch =
      std::max<size_t>(1, std::min<size_t>(kChunkBytes / recordBytes, deferredNodes_.size()));
  RawBuffer buffer;
  buffer.Allocate(batch * recordBytes, static_cast<uint32_t>(sectorSize));
  size_t i = 0;
  while (i < deferredNodes_.size()) {
    size_t n = 1;
    while (i + n < deferredNodes_.size() && n < batch &&
           deferredNodes_[i + n].sector == deferredNodes_[i + n - 1].sector + indexBlockSectors_)
      ++n;
    CheckIndexNodesBatch(i, n, buffer.Data());
    i += n;
  }
  // CheckIndex also calls this in mid-walk when the queue is full and goes on filling it.
  deferredNodes_.clear();
}

void NTFSProcessor::CheckIndexNodesBatch(size_t first, size_t count, uint8_t* buffer) {
  const uint32_t recordBytes = indexBlockSectors_ * static_cast<uint32_t>(sectorSize);
  Read(deferredNodes_[first].sector, count * indexBlockSectors_, buffer);
  const uint32_t blocks = IndexBlockCount(recordBytes);
  for (size_t k = 0; k < count; ++k) {
    uint8_t* record = buffer + k * recordBytes;
    // A sub-node flag is an error here: records were queued only once all the allocated ones had
    // been referenced, so a child of this one would be a second reference.
    if (!IndexBlockHeaderValid(record, deferredNodes_[first + k].vcn, recordBytes) ||
        (record[kIndexBufferHeader + 0x0C] & 1))
      throw CorruptIndex(OV_PLACE("CheckIndexNodes"));
    CheckIndexBuffer(record + kIndexBufferHeader, recordBytes - kIndexBufferHeader, blocks);
  }
}

}  // namespace resizer
