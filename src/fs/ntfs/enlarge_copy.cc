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
constexpr uint8_t kUnitStart = 1;
constexpr uint8_t kUnitRest = 2;

class EnlargeCopy {
 public:
  EnlargeCopy(NTFSProcessor& source, FSProcessor& destination, EnlargeSourceTable& table,
              const EnlargePlacement& placement, const EnlargeBatchHook& hook)
      : source_(source),
        destination_(destination),
        table_(table),
        placement_(placement),
        hook_(hook),
        w_(table.Ratio()),
        sourceBytes_(source.ClusterBytes()),
        clusterBytes_(sourceBytes_ * w_),
        batch_(std::max<uint64_t>(kBatchBytes / (clusterBytes_ + 8 * w_), 64)) {
    buffer_.Allocate(batch_ * clusterBytes_, static_cast<uint64_t>(source.sectorSize));
    clusters_.resize(batch_ * w_);
  }

  EnlargeCopyCounts Run() {
    const uint64_t total = table_.DataClusters();
    for (uint64_t done = 0; done < total;) {
      const uint64_t n = BatchLength(done, std::min(batch_, total - done));
      ReadBatch(done, n);
      if (hook_) hook_(clusters_.data(), n * w_, buffer_.Data());
      if (table_.DecompressMapInUse()) Decompress(done, n);
      WriteBatch(done, n);
      done += n;
    }
    counts_.clusters = total;
    return counts_;
  }

 private:
  // Cuts a batch back to the start of a multi-cluster unit it would split.
  uint64_t BatchLength(uint64_t first, uint64_t n) const {
    if (!table_.MultiClusterUnits() || first + n >= table_.DataClusters()) return n;
    uint64_t end = first + n;
    while (end > first && table_.DecompressCode(end) == kUnitRest) --end;
    if (end == first)
      ThrowInternal("Internal error: compressed unit larger than a batch",
                    OV_PLACE("CopyDataEnlargeCluster"));
    return end - first;
  }

  void ReadBatch(uint64_t first, uint64_t n) {
    const uint64_t slots = n * w_;
    for (uint64_t i = 0; i < slots; ++i) {
      const uint64_t v = table_.Slot(first * w_ + i);
      clusters_[i] = v < 2 ? kNone : table_.SourceClusterOfRank(v - 2);
    }
    const uint64_t spc = source_.sectorsPerBlock;
    for (uint64_t i = 0; i < slots;) {
      uint8_t* at = buffer_.Data() + i * sourceBytes_;
      uint64_t k = 1;
      if (clusters_[i] == kNone) {
        while (i + k < slots && clusters_[i + k] == kNone) ++k;
        std::memset(at, 0, k * sourceBytes_);
      } else {
        while (i + k < slots && clusters_[i + k] == clusters_[i] + k) ++k;
        source_.Read(clusters_[i] * spc, k * spc, at);
      }
      i += k;
    }
  }

  // Units with code 1 (and the code-2 clusters after it) are decompressed
  // whole; clusters of a smaller unit's code hold units of CodeByte - 3
  // source clusters, each decompressed when it ends in a gap.
  void Decompress(uint64_t first, uint64_t n) {
    for (uint64_t b = 0; b < n;) {
      const uint8_t code = table_.DecompressCode(first + b);
      uint8_t* at = buffer_.Data() + b * clusterBytes_;
      if (code == kUnitStart) {
        uint64_t c = 1;
        while (b + c < n && table_.DecompressCode(first + b + c) == kUnitRest) ++c;
        ntfs::Decompress(at, static_cast<uint32_t>(c * clusterBytes_));
        ++counts_.decompressed;
        b += c;
        continue;
      }
      if (code > kUnitRest) {
        const uint64_t unit = table_.CodeByte(code) - 3u;
        for (uint64_t s = 0; s < w_; s += unit) {
          const uint64_t slot = (first + b) * w_ + s;
          if (table_.Slot(slot + unit - 1) == 1 && table_.Slot(slot) != 1) {
            ntfs::Decompress(at + s * sourceBytes_, static_cast<uint32_t>(unit * sourceBytes_));
            ++counts_.decompressed;
          }
        }
      }
      ++b;
    }
  }

  void WriteBatch(uint64_t first, uint64_t n) {
    const uint64_t spc = destination_.sectorsPerBlock;
    for (uint64_t b = 0; b < n;) {
      const uint64_t position = placement_.BlockPlacement(first + b);
      uint64_t k = 1;
      while (b + k < n && placement_.BlockPlacement(first + b + k) == position + k) ++k;
      destination_.Write(position * spc, k * spc, buffer_.Data() + b * clusterBytes_);
      b += k;
    }
  }

  NTFSProcessor& source_;
  FSProcessor& destination_;
  EnlargeSourceTable& table_;
  const EnlargePlacement& placement_;
  const EnlargeBatchHook& hook_;
  const uint64_t w_;
  const uint64_t sourceBytes_;
  const uint64_t clusterBytes_;
  const uint64_t batch_;
  RawBuffer buffer_;
  std::vector<uint64_t> clusters_;
  EnlargeCopyCounts counts_;
};

}  // namespace

EnlargeCopyCounts CopyDataEnlargeCluster(NTFSProcessor& source, FSProcessor& destination,
                                         EnlargeSourceTable& table,
                                         const EnlargePlacement& placement,
                                         const EnlargeBatchHook& hook) {
  // Only the source's clusters matter: what lies behind them on its
  // placement may be overwritten.
  if (Fdisk::SameDisk(source.disk, destination.disk) &&
      source.start < destination.start + destination.size &&
      destination.start < source.start + source.blockCount * source.sectorsPerBlock)
    throw NTFSProcessor::FullCopyingRequired(OV_PLACE("CopyDataEnlargeCluster"));
  if (destination.sectorsPerBlock != source.sectorsPerBlock * table.Ratio())
    ThrowInternal("Internal error: invalid enlarge ratio", OV_PLACE("CopyDataEnlargeCluster"));
  return EnlargeCopy(source, destination, table, placement, hook).Run();
}

}  // namespace resizer::ntfs
