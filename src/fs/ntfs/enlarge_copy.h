// The data copy of a change to larger clusters: each destination data
// cluster of the source block table is filled from its W source clusters
// (gaps read as zeros), compressed units that must become plain data are
// decompressed, and the cluster is written where the placement puts it.
// Batches of up to 16 MiB of destination data; every stretch of
// consecutive source clusters is read, and every stretch of consecutive
// destination clusters written, in one request. A batch never ends inside
// a compressed unit that spans several destination clusters.
//
// The copy writes only data clusters; the caller rewrites the metadata
// (file records, bitmaps, log file, boot sectors) around it. Clusters held
// in place are not copied; their slots without data are zeroed at the end.
//
// When the destination overlaps the source on one disk the copy is
// guarded: every batch keeps its last `slack` clusters back until the next
// one is read, and a write that would reach a source cluster not read yet
// is an internal error. A dry run plays the whole copy through without
// reading or writing, so that a placement that would break the guard is
// refused before the first write.
#pragma once

#include <cstdint>
#include <functional>

namespace resizer {
class FSProcessor;
class NTFSProcessor;
}  // namespace resizer

namespace resizer::ntfs {

class EnlargeSourceTable;
class EnlargePlacement;

// Sees every batch after it was read and before it is decompressed and
// written: the source cluster of each of its `slots` slots (all ones for a
// gap) and the data, one source cluster per slot. The resize updates the
// MFT records that pass through the copy here.
using EnlargeBatchHook =
    std::function<void(const uint64_t* sourceClusters, uint64_t slots, uint8_t* data)>;

struct EnlargeCopyCounts {
  uint64_t clusters = 0;      // destination data clusters written
  uint64_t decompressed = 0;  // compressed units stored as plain data
  uint64_t zeroSlots = 0;     // source-cluster parts of held clusters zeroed
};

struct EnlargeCopyOptions {
  bool guarded = false;  // the destination overlaps the source on one disk
  uint64_t slack = 0;    // clusters read ahead of the one written
  bool dryRun = false;   // check the order only: no reads, no writes
};

EnlargeCopyCounts CopyDataEnlargeCluster(NTFSProcessor& source, FSProcessor& destination,
                                         EnlargeSourceTable& table,
                                         const EnlargePlacement& placement,
                                         const EnlargeBatchHook& hook = nullptr,
                                         const EnlargeCopyOptions& options = {});

// Whether the destination overlaps the source's clusters on one disk.
bool EnlargeOverlaps(const NTFSProcessor& source, const FSProcessor& destination);

}  // namespace resizer::ntfs
