// Checking an exFAT directory tree and its allocation bitmap.
//
// A copy moves only the clusters the bitmap marks, so a bitmap that leaves
// out a cluster of a file, a directory, the bitmap itself or the up-case
// table would make a copy that silently loses that data. The walk visits
// every directory from the root, follows each entry set's clusters (through
// the FAT, or as one run when the set says it has no chain) and requires
// each cluster inside the heap and marked used. Every file's entry set is
// checked on the way (checksum, layout, name hash), as fsck.exfat does.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/exfat/exfat_boot_sector.h"
#include "fs/exfat/exfat_entry_set.h"
#include "fs/exfat/exfat_processor.h"
#include "fs/exfat/exfat_upcase_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

namespace {

constexpr uint8_t kEntryEnd = 0x00;
constexpr uint8_t kEntryInUse = 0x80;  // type bit of an entry in use
constexpr uint8_t kEntryBitmap = 0x81;
constexpr uint8_t kEntryUpcase = 0x82;
constexpr uint16_t kAttrDirectory = 0x10;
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
    taken_.Init(v.blockCount);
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

  // Clusters [from, to) belong to one more file, directory or table: each
  // must be marked used in the bitmap, and none may belong to two (fsck.exfat:
  // "cluster is already allocated for the other file").
  void RequireUsed(uint64_t from, uint64_t to) {
    if (CountSetBits(v_.allocation.Bytes(), from, to) != to - from)
      throw CorruptBlockBitmap(OV_PLACE("ExFATProcessor::CheckAllocation"));
    if (CountSetBits(taken_.Bytes(), from, to) != 0)
      throw CorruptFAT(OV_PLACE("ExFATProcessor::CheckAllocation"));
    taken_.SetRange(from, to, true);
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
      const uint32_t next = FatEntry(cluster);
      // A chain that goes on past its file's clusters: fsck.exfat names it
      // ("more clusters are allocated"), and a copy would cut it.
      if (i + 1 == count) {
        if (next < kFatEndMin) throw CorruptFAT(OV_PLACE("ExFATProcessor::CheckAllocation"));
        return;
      }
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

  // The up-case table the root names, through which names are hashed; the
  // built-in one, as the kernel does, when the root names none.
  void LoadUpcaseTable(const uint8_t* root, uint64_t total) {
    const uint8_t* entry = nullptr;
    for (uint64_t at = 0; at + 32 <= total && root[at] != kEntryEnd; at += 32)
      if (root[at] == kEntryUpcase) entry = root + at;
    if (entry == nullptr) {
      upcase_.LoadDefault();
      return;
    }
    const Extent table{Common::LoadLe32(entry + 20), Common::LoadLe64(entry + 24), true};
    // The format's table maps 65536 characters at most, in 128 KiB.
    if (table.bytes > ExFatUpcaseTable::kMaxUsefulBytes)
      throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
    const uint64_t clusters = ClustersOf(table.bytes);
    if (!InHeap(table.first) || clusters > v_.blockCount - (uint64_t{table.first} - 2))
      throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
    // The whole table is read for its checksum, which fsck.exfat checks
    // (and without which it reads no name): a table whose length or bytes
    // changed maps names otherwise than the volume was written with.
    const uint64_t sectors = (table.bytes + ss_ - 1) / ss_;
    RawBuffer data;
    data.Allocate(std::max<uint64_t>(sectors, 1) * ss_, ss_);
    v_.Read(v_.heapOffset + (uint64_t{table.first} - 2) * v_.sectorsPerBlock, sectors, data.Data());
    if (ExFatTableChecksum(Common::Bytes(data.Data(), table.bytes)) != Common::LoadLe32(entry + 4))
      throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
    upcase_.Load(Common::Bytes(data.Data(), table.bytes));
  }

  // The kernel and fsck.exfat stop reading a directory at its first
  // end-of-directory entry and ignore what follows, as the copies may. A
  // file entry in use after the one at `end` (a sector of the directory
  // zeroed) is a file the kernel no longer lists though its clusters stay
  // allocated, and fsck.exfat says nothing: refused. Any other entry there
  // hides nothing and is ignored.
  static void RequireNoFileAfter(const uint8_t* entries, uint64_t end, uint64_t total) {
    for (uint64_t at = end + 32; at + 32 <= total; at += 32)
      if (entries[at] == kExFatEntryFile)
        throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
  }

  // Checks each entry set of one directory and the clusters it names, and
  // queues its subdirectories.
  void ScanDirectory(const std::vector<uint32_t>& clusters, bool root,
                     std::vector<Extent>* pending) {
    RawBuffer bytes;
    const uint64_t total = clusters.size() * clusterBytes_;
    bytes.Allocate(total, ss_);
    for (size_t i = 0; i < clusters.size(); ++i)
      v_.Read(v_.heapOffset + uint64_t{clusters[i] - 2u} * v_.sectorsPerBlock, v_.sectorsPerBlock,
              bytes.Data() + i * clusterBytes_);
    if (root) LoadUpcaseTable(bytes.Data(), total);
    for (uint64_t at = 0; at + 32 <= total; at += 32) {
      const uint8_t* e = bytes.Data() + at;
      if (e[0] == kEntryEnd) {
        RequireNoFileAfter(bytes.Data(), at, total);
        return;
      }
      if (root && (e[0] == kEntryBitmap || e[0] == kEntryUpcase)) {
        const Extent table{Common::LoadLe32(e + 20), Common::LoadLe64(e + 24), true};
        ForEachCluster(table, ClustersOf(table.bytes), 0, [](uint32_t) {});
        continue;
      }
      if (e[0] != kExFatEntryFile) continue;
      // A set whose checksum, name hash or layout is wrong is what
      // fsck.exfat names as a corrupted file: the kernel may refuse it or
      // list a name it cannot open.
      ExFatFileSet set;
      if (DecodeExFatFileSet(Common::Bytes(e, total - at), upcase_, &set) != ExFatSetFault::kNone)
        throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
      const bool directory = (set.attributes & kAttrDirectory) != 0;
      // A folder is whole clusters of entries; fsck.exfat names any other
      // size ("directory size ... is not divisible").
      if (directory && set.dataLength % clusterBytes_ != 0)
        throw CorruptDirectory(OV_PLACE("ExFATProcessor::CheckAllocation"));
      const Extent data{set.firstCluster, set.dataLength, set.noFatChain};
      if (data.first != 0 && data.bytes != 0) {
        if (directory)
          pending->push_back(data);
        else
          ForEachCluster(data, ClustersOf(data.bytes), 0, [](uint32_t) {});
      }
      at += 32 * uint64_t{set.entries - 1};
    }
  }

  ExFATProcessor& v_;
  const uint64_t ss_;
  const uint64_t clusterBytes_;
  Bitmap directories_;  // directory clusters already walked
  Bitmap taken_;        // clusters of every file, directory and table walked
  ExFatUpcaseTable upcase_;
  RawBuffer window_;
  uint64_t windowFirst_ = 0;
  uint64_t windowCount_ = 0;
};

}  // namespace

void ExFATProcessor::CheckAllocation() {
  AllocationWalk(*this).Run();
}

}  // namespace resizer
