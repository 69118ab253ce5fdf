// Checking an exFAT allocation bitmap against the directory tree.
//
// A copy moves only the clusters the bitmap marks, so a bitmap that leaves
// out a cluster of a file, a directory, the bitmap itself or the up-case
// table would make a copy that silently loses that data. The walk visits
// every directory from the root, follows each entry set's clusters (through
// the FAT, or as one run when the set says it has no chain) and requires
// each cluster inside the heap and marked used.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/exfat/exfat_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

namespace {

constexpr uint8_t kEntryEnd = 0x00;
constexpr uint8_t kEntryInUse = 0x80;
constexpr uint8_t kEntryBitmap = 0x81;
constexpr uint8_t kEntryUpcase = 0x82;
constexpr uint8_t kEntryFile = 0x85;
constexpr uint8_t kEntryStream = 0xC0;
constexpr uint16_t kAttrDirectory = 0x10;
constexpr uint8_t kStreamNoFatChain = 0x02;
// The format caps a directory at 256 MiB.
constexpr uint64_t kMaxDirectoryBytes = uint64_t{256} << 20;
constexpr uint32_t kFatEndMin = 0xFFFFFFF8;
// FAT sectors read at a time while following chains.
constexpr uint64_t kFatWindowSectors = 128;

// Where a run of clusters comes from: a chain in the FAT, or consecutive
// clusters from `first`.
struct Extent {
  uint32_t first = 0;
  uint64_t bytes = 0;
  bool contiguous = false;
};

class AllocationWalk {
 public:
  explicit AllocationWalk(ExFATProcessor& v)
      : v_(v), ss_(static_cast<uint64_t>(v.sectorSize)), clusterBytes_(ss_ * v.sectorsPerBlock) {
    directories_.Init(v.blockCount);
  }

  void Run() {
    std::vector<Extent> pending;
    // The root has no entry set of its own: its chain ends where the FAT
    // says, within the largest directory the format allows.
    pending.push_back({v_.rootLocation + 2u, 0, false});
    bool root = true;
    while (!pending.empty()) {
      const Extent dir = pending.back();
      pending.pop_back();
      const std::vector<uint32_t> clusters = DirectoryClusters(dir, root);
      ScanDirectory(clusters, root, &pending);
      root = false;
    }
  }

 private:
  bool InHeap(uint32_t cluster) const {
    return cluster >= 2 && uint64_t{cluster} - 2 < v_.blockCount;
  }

  void RequireUsed(uint64_t from, uint64_t to) const {
    if (CountSetBits(v_.allocation.Bytes(), from, to) != to - from)
      throw CorruptBlockBitmap(OV_PLACE("ExFATProcessor::CheckAllocation"));
  }

  uint32_t FatEntry(uint32_t cluster) {
    const uint64_t byte = uint64_t{cluster} * 4;
    const uint64_t sector = byte / ss_;
    if (sector >= v_.fatLength) throw CorruptFAT(OV_PLACE("ExFATProcessor::CheckAllocation"));
    if (window_.Data() == nullptr || sector < windowFirst_ ||
        sector >= windowFirst_ + windowCount_) {
      windowFirst_ = sector;
      windowCount_ = std::min<uint64_t>(kFatWindowSectors, v_.fatLength - sector);
      if (window_.Data() == nullptr) window_.Allocate(kFatWindowSectors * ss_, ss_);
      v_.Read(v_.fatOffset + windowFirst_, windowCount_, window_.Data());
    }
    return Common::LoadLe32(window_.Data() + (sector - windowFirst_) * ss_ + byte % ss_);
  }

  // Calls `each` for every cluster of `extent`, `count` of them; for a chain
  // with `count` 0, until the FAT's end mark, at most `limit` clusters.
  template <typename Each>
  void ForEachCluster(const Extent& extent, uint64_t count, uint64_t limit, Each each) {
    if (extent.contiguous) {
      if (!InHeap(extent.first) || count > v_.blockCount - (uint64_t{extent.first} - 2))
        throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
      RequireUsed(extent.first - 2u, extent.first - 2u + count);
      for (uint64_t i = 0; i < count; ++i) each(static_cast<uint32_t>(extent.first + i));
      return;
    }
    uint32_t cluster = extent.first;
    const uint64_t steps = count != 0 ? count : limit;
    for (uint64_t i = 0;; ++i) {
      if (!InHeap(cluster)) throw CorruptFAT(OV_PLACE("ExFATProcessor::CheckAllocation"));
      RequireUsed(cluster - 2u, cluster - 1u);
      each(cluster);
      if (i + 1 == count) return;
      const uint32_t next = FatEntry(cluster);
      if (count == 0 && next >= kFatEndMin) return;
      // A chain longer than its file, or one that loops, never reaches its
      // end within the clusters the volume has.
      if (i + 1 >= steps) throw CorruptFAT(OV_PLACE("ExFATProcessor::CheckAllocation"));
      cluster = next;
    }
  }

  uint64_t ClustersOf(uint64_t bytes) const {
    const uint64_t n = bytes / clusterBytes_ + (bytes % clusterBytes_ != 0);
    if (n > v_.blockCount) throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
    return n;
  }

  // A directory's clusters in order; each seen only once in the whole walk.
  std::vector<uint32_t> DirectoryClusters(const Extent& dir, bool root) {
    if (!root && (dir.bytes == 0 || dir.bytes > kMaxDirectoryBytes))
      throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
    const uint64_t limit =
        std::min<uint64_t>(kMaxDirectoryBytes / clusterBytes_ + 1, v_.blockCount);
    std::vector<uint32_t> clusters;
    ForEachCluster(dir, root ? 0 : ClustersOf(dir.bytes), limit, [&](uint32_t c) {
      if (directories_.Get(c - 2u))
        throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
      directories_.Set(c - 2u, true);
      clusters.push_back(c);
    });
    if (clusters.size() * clusterBytes_ > kMaxDirectoryBytes)
      throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
    return clusters;
  }

  // Checks the clusters of each entry set of one directory and queues its
  // subdirectories.
  void ScanDirectory(const std::vector<uint32_t>& clusters, bool root,
                     std::vector<Extent>* pending) {
    RawBuffer bytes;
    const uint64_t total = clusters.size() * clusterBytes_;
    bytes.Allocate(total, ss_);
    for (size_t i = 0; i < clusters.size(); ++i)
      v_.Read(v_.heapOffset + uint64_t{clusters[i] - 2u} * v_.sectorsPerBlock, v_.sectorsPerBlock,
              bytes.Data() + i * clusterBytes_);
    for (uint64_t at = 0; at + 32 <= total; at += 32) {
      const uint8_t* e = bytes.Data() + at;
      if (e[0] == kEntryEnd) return;
      if (root && (e[0] == kEntryBitmap || e[0] == kEntryUpcase)) {
        const Extent table{Common::LoadLe32(e + 20), Common::LoadLe64(e + 24), true};
        ForEachCluster(table, ClustersOf(table.bytes), 0, [](uint32_t) {});
        continue;
      }
      if (e[0] != kEntryFile) continue;
      const uint8_t secondaries = e[1];
      if (secondaries < 1 || at + 64 > total || bytes.Data()[at + 32] != kEntryStream)
        throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
      const uint8_t* s = e + 32;
      const bool directory = (Common::LoadLe16(e + 4) & kAttrDirectory) != 0;
      const Extent data{Common::LoadLe32(s + 20), Common::LoadLe64(s + 24),
                        (s[1] & kStreamNoFatChain) != 0};
      if (data.first != 0 && data.bytes != 0) {
        if (directory)
          pending->push_back(data);
        else
          ForEachCluster(data, ClustersOf(data.bytes), 0, [](uint32_t) {});
      }
      at += 32 * uint64_t{secondaries};
    }
  }

  ExFATProcessor& v_;
  const uint64_t ss_;
  const uint64_t clusterBytes_;
  Bitmap directories_;  // directory clusters already walked
  RawBuffer window_;
  uint64_t windowFirst_ = 0;
  uint64_t windowCount_ = 0;
};

}  // namespace

void ExFATProcessor::CheckAllocation() {
  AllocationWalk(*this).Run();
}

}  // namespace resizer
