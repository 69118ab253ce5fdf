// The data copy of a change to larger clusters (see enlarge_copy.h).
#include "fs/ntfs/enlarge_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/enlarge_placement.h"
#include "fs/ntfs/enlarge_source_table.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer::ntfs {

namespace {

constexpr uint64_t kBatchBytes = 0x1000000;
constexpr uint64_t kNone = ~uint64_t{0};
// Slot values below this carry no source cluster and are read as zeros; from 2 on, the value minus
// 2 is the rank that SourceClusterOfRank turns into a source cluster.
constexpr uint64_t kFirstRank = 2;
constexpr uint8_t kUnitStart = 1;
constexpr uint8_t kUnitRest = 2;
constexpr const char* kRemapRefusal = "Internal error: NTFS block remap function is incorrect";

class EnlargeCopy {
 public:
  EnlargeCopy(NTFSProcessor& source, FSProcessor& destination, EnlargeSourceTable& table,
              const EnlargePlacement& placement, const EnlargeBatchHook& hook,
              const EnlargeCopyOptions& options)
      : source_(source),
        destination_(destination),
        table_(table),
        placement_(placement),
        hook_(hook),
        options_(options),
        w_(table.Ratio()),
        sourceBytes_(source.ClusterBytes()),
        clusterBytes_(sourceBytes_ * w_),
        batch_(std::max<uint64_t>(kBatchBytes / (clusterBytes_ + 8 * w_), options.slack + 64)) {
    // The batch is counted in destination clusters. With 4096-byte source clusters and W = 16 it
    // is 16777216 / (65536 + 128) = 255. A slack of 300 raises it to 364, so that a full buffer
    // still has 64 clusters to write after holding the slack back.
    if (!options_.dryRun)
      buffer_.Allocate(batch_ * clusterBytes_, static_cast<uint64_t>(source.sectorSize));
    clusters_.resize(batch_ * w_);
    order_.resize(batch_);
    for (uint64_t a = 0; a < table_.DataClusters(); ++a)
      if (!placement_.Held(a)) copied_.push_back(a);
    // Must follow the loop above, since it walks copied_. Held clusters are absent from that list,
    // so the guard does not protect their data here.
    if (options_.guarded) NoteUnread();
  }

  EnlargeCopyCounts Run() {
    const uint64_t total = copied_.size();
    uint64_t carried = 0;
    for (uint64_t done = 0; done < total;) {
      // The carried clusters already occupy the head of the buffer, so only the remaining room is
      // offered to the new read.
      const uint64_t n = BatchLength(done, std::min(batch_ - carried, total - done));
      ReadBatch(carried, done, n);
      if (!options_.dryRun) {
        // The hook gets just the places read in this round. Carried places went through it, and
        // through decompression, in the round that read them, and must not pass twice.
        if (hook_) hook_(clusters_.data() + carried * w_, n * w_, Data(carried));
        if (table_.DecompressMapInUse()) Decompress(carried, n);
      }
      done += n;
      const uint64_t filled = carried + n;
      // The last clusters wait for the next batch's reads.
      carried = done < total ? std::min(options_.slack, filled) : 0;
      // With 40 places filled and a slack of 10, 30 are written and 10 carried. If clusters remain
      // but the slack would hold back the whole buffer, nothing could be written, so the copy
      // stops.
      if (done < total && filled <= options_.slack)
        ThrowInternal("Internal error: less data then gap size",
                      OV_PLACE("CopyDataEnlargeCluster"));
      WriteBatch(filled - carried);
      // Follows the write because it overwrites the head of the buffer, where the clusters just
      // written were.
      Carry(filled - carried, carried);
    }
    counts_.clusters = total;
    // Has to come last: a slot without data in a held cluster may lie over a source cluster that
    // another data cluster is still to be filled from.
    ZeroFill();
    return counts_;
  }

 private:
  uint8_t* Data(uint64_t b) { return buffer_.Data() + b * clusterBytes_; }

  // The source clusters the copy reads; the guard refuses a write over
  // one still to be read.
  void NoteUnread() {
    unread_.Init(source_.blockCount);
    for (uint64_t a : copied_)
      for (uint64_t i = a * w_; i < (a + 1) * w_; ++i) {
        const uint64_t v = table_.Slot(i);
        if (v >= kFirstRank) unread_.Set(table_.SourceClusterOfRank(v - kFirstRank), true);
      }
  }

  // Cuts a batch back to the start of a multi-cluster unit it would split.
  uint64_t BatchLength(uint64_t first, uint64_t n) const {
    // A cut at the end of the list needs no check, as no cluster follows it. Otherwise, with codes
    // 1, 2, 2, 1, 2 and n = 4, the cluster after the cut has code 2, so the end moves back to 3,
    // where a new unit starts.
    if (!table_.MultiClusterUnits() || first + n >= copied_.size()) return n;
    uint64_t end = first + n;
    while (end > first && table_.DecompressCode(copied_[end]) == kUnitRest) --end;
    if (end == first)
      ThrowInternal("Internal error: compressed unit larger than a batch",
                    OV_PLACE("CopyDataEnlargeCluster"));
    return end - first;
  }

  // Reads copied clusters [first, first + n) into buffer places from `at`.
  void ReadBatch(uint64_t at, uint64_t first, uint64_t n) {
    uint64_t* list = clusters_.data() + at * w_;
    for (uint64_t b = 0; b < n; ++b) {
      order_[at + b] = copied_[first + b];
      for (uint64_t s = 0; s < w_; ++s) {
        const uint64_t v = table_.Slot(copied_[first + b] * w_ + s);
        list[b * w_ + s] = v < kFirstRank ? kNone : table_.SourceClusterOfRank(v - kFirstRank);
        // Cleared in a dry run too, before the return below, so that WriteBatch checks the same
        // state of the guard as in the real copy.
        if (v >= kFirstRank && options_.guarded) unread_.Set(list[b * w_ + s], false);
      }
    }
    if (options_.dryRun) return;
    const uint64_t slots = n * w_;
    const uint64_t spc = source_.sectorsPerBlock;
    // Runs may cross destination cluster boundaries because the buffer is contiguous. For the list
    // 10, 11, 12, gap, gap, 20 this reads three clusters at 10, zeroes two and reads one at 20.
    for (uint64_t i = 0; i < slots;) {
      uint8_t* to = Data(at) + i * sourceBytes_;
      uint64_t k = 1;
      if (list[i] == kNone) {
        while (i + k < slots && list[i + k] == kNone) ++k;
        std::memset(to, 0, k * sourceBytes_);
      } else {
        while (i + k < slots && list[i + k] == list[i] + k) ++k;
        source_.Read(list[i] * spc, k * spc, to);
      }
      i += k;
    }
  }

  // Units with code 1 (and the code-2 clusters after it) are decompressed
  // whole; clusters of a smaller unit's code hold units of CodeByte - 3
  // source clusters, each decompressed when it ends in a gap.
  void Decompress(uint64_t at, uint64_t n) {
    for (uint64_t b = at; b < at + n;) {
      const uint64_t a = order_[b];
      const uint8_t code = table_.DecompressCode(a);
      if (code == kUnitStart) {
        // The count stays inside the new places; BatchLength made sure the unit's last cluster is
        // among them.
        uint64_t c = 1;
        while (b + c < at + n && table_.DecompressCode(order_[b + c]) == kUnitRest) ++c;
        ntfs::Decompress(Data(b), static_cast<uint32_t>(c * clusterBytes_));
        ++counts_.decompressed;
        b += c;
        continue;
      }
      if (code > kUnitRest) {
        const uint64_t unit = table_.CodeByte(code) - 3u;
        for (uint64_t s = 0; s < w_; s += unit) {
          const uint64_t slot = a * w_ + s;
          // Slot value 1 is a gap. With a unit of 4, slots 7, 8, 1, 1 are decompressed; 7, 8, 9,
          // 10 fill the unit and stay as read; a unit that starts with a gap keeps its data
          // unchanged. The walk relies on the unit being nonzero and dividing W.
          if (table_.Slot(slot + unit - 1) == 1 && table_.Slot(slot) != 1) {
            ntfs::Decompress(Data(b) + s * sourceBytes_,
                             static_cast<uint32_t>(unit * sourceBytes_));
            ++counts_.decompressed;
          }
        }
      }
      ++b;
    }
  }

  // Whether destination cluster p covers a source cluster still to read.
  bool Blocked(uint64_t p) const {
    // Both volumes are compared in disk sectors, as their grids may be offset. With s = 8, W = 2,
    // source start 100 and destination start 104, position 0 covers sectors 104 to 119 and so
    // touches source clusters 0 to 2, three instead of two. Clamping to the source's range keeps
    // the unsigned subtractions from wrapping.
    const uint64_t s = source_.sectorsPerBlock;
    const uint64_t first = destination_.start + p * s * w_;
    const uint64_t last = first + s * w_ - 1;
    const uint64_t sourceEnd = source_.start + source_.blockCount * s;
    if (last < source_.start || first >= sourceEnd) return false;
    const uint64_t from = (std::max(first, source_.start) - source_.start) / s;
    const uint64_t to = (std::min(last, sourceEnd - 1) - source_.start) / s;
    for (uint64_t c = from; c <= to; ++c)
      if (unread_.Get(c)) return true;
    return false;
  }

  // Writes buffer places [0, n).
  void WriteBatch(uint64_t n) {
    const uint64_t spc = destination_.sectorsPerBlock;
    for (uint64_t b = 0; b < n;) {
      const uint64_t position = placement_.BlockPlacement(order_[b]);
      if (options_.guarded && Blocked(position))
        ThrowInternal(kRemapRefusal, OV_PLACE("CopyDataEnlargeCluster"));
      uint64_t k = 1;
      // A run also ends before a blocked position. The clusters ahead of it are written, and the
      // next round of the outer loop then refuses it.
      while (b + k < n && placement_.BlockPlacement(order_[b + k]) == position + k &&
             !(options_.guarded && Blocked(position + k)))
        ++k;
      if (!options_.dryRun) destination_.Write(position * spc, k * spc, Data(b));
      b += k;
    }
  }

  // Moves the `n` clusters from buffer place `from` to the head.
  void Carry(uint64_t from, uint64_t n) {
    // The ranges can overlap, hence memmove: with 364 places filled and a slack of 300, 300
    // clusters move down by just 64. The last batch carries nothing and returns here.
    if (n == 0 || from == 0) return;
    std::memmove(order_.data(), order_.data() + from, n * sizeof(uint64_t));
    std::memmove(clusters_.data(), clusters_.data() + from * w_, n * w_ * sizeof(uint64_t));
    if (!options_.dryRun) std::memmove(Data(0), Data(from), n * clusterBytes_);
  }

  // The slots of held clusters that hold no data are zeroed in place.
  void ZeroFill() {
    if (placement_.HeldCount() == 0) return;
    RawBuffer zeros;
    if (!options_.dryRun) {
      // One cluster of zeros is enough, since a run of empty slots ends at the cluster's last
      // slot.
      zeros.Allocate(clusterBytes_, static_cast<uint64_t>(source_.sectorSize));
      std::memset(zeros.Data(), 0, clusterBytes_);
    }
    const uint64_t s = source_.sectorsPerBlock;
    for (uint64_t a = 0; a < table_.DataClusters(); ++a) {
      if (!placement_.Held(a)) continue;
      const uint64_t sector = placement_.BlockPlacement(a) * s * w_;
      for (uint64_t i = 0; i < w_;) {
        // For W = 4 and slots 5, 1, 1, 8 the two middle source clusters are zeroed with one write
        // at sector + s, and zeroSlots grows by 2. Slots with data are left untouched, as they
        // already hold it.
        if (table_.Slot(a * w_ + i) >= kFirstRank) {
          ++i;
          continue;
        }
        uint64_t k = 1;
        while (i + k < w_ && table_.Slot(a * w_ + i + k) < kFirstRank) ++k;
        if (!options_.dryRun) destination_.Write(sector + i * s, k * s, zeros.Data());
        counts_.zeroSlots += k;
        i += k;
      }
    }
  }

  NTFSProcessor& source_;
  FSProcessor& destination_;
  EnlargeSourceTable& table_;
  const EnlargePlacement& placement_;
  const EnlargeBatchHook& hook_;
  const EnlargeCopyOptions options_;
  // Members are initialized in declaration order, and clusterBytes_ and batch_ are computed from
  // the ones before them, so this order must be kept.
  const uint64_t w_;
  const uint64_t sourceBytes_;
  const uint64_t clusterBytes_;
  const uint64_t batch_;
  RawBuffer buffer_;
  std::vector<uint64_t> clusters_;  // source cluster of every slot in the buffer
  std::vector<uint64_t> order_;     // data cluster of every buffer place
  std::vector<uint64_t> copied_;    // the data clusters to copy, in order
  // Set up only for a guarded copy, so Blocked may be called only after testing options_.guarded.
  Bitmap unread_;
  EnlargeCopyCounts counts_;
};

}  // namespace

// Ranges are half-open: a destination starting at the sector right after the source's last cluster
// does not overlap.
bool EnlargeOverlaps(const NTFSProcessor& source, const FSProcessor& destination) {
  return Fdisk::SameDisk(source.disk, destination.disk) &&
         source.start < destination.start + destination.size &&
         destination.start < source.start + source.blockCount * source.sectorsPerBlock;
}

EnlargeCopyCounts CopyDataEnlargeCluster(NTFSProcessor& source, FSProcessor& destination,
                                         EnlargeSourceTable& table,
                                         const EnlargePlacement& placement,
                                         const EnlargeBatchHook& hook,
                                         const EnlargeCopyOptions& options) {
  // Only the source's clusters matter: what lies behind them on its
  // placement may be overwritten. An overlap must be guarded.
  if (EnlargeOverlaps(source, destination) && !options.guarded)
    throw NTFSProcessor::FullCopyingRequired(OV_PLACE("CopyDataEnlargeCluster"));
  // WriteBatch steps by the destination's own cluster size, while Blocked and ZeroFill use source
  // sectors times W. This equality keeps them on the same sectors.
  if (destination.sectorsPerBlock != source.sectorsPerBlock * table.Ratio())
    ThrowInternal("Internal error: invalid enlarge ratio", OV_PLACE("CopyDataEnlargeCluster"));
  return EnlargeCopy(source, destination, table, placement, hook, options).Run();
}

}  // namespace resizer::ntfs
