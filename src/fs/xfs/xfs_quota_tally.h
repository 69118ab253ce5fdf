// The disk quotas of an XFS volume. Each kind (user, group, project) the
// superblock turns on has a quota inode whose file holds one record (dquot,
// 136 bytes) per id, at the place its id fixes: its magic and version, its
// kind, its id, limits, counts of blocks, inodes and realtime blocks, and
// timers; on version 5 also a CRC, the metadata UUID and the log sequence
// number of its last change. As the kernel's verifier and xfs_repair check
// them: a record names only its own kind (with the large-timer flag only on
// a volume with large timestamps, never for id 0), the id of its place, and
// for an id other than 0 a started timer wherever a count is above its soft
// limit. While the superblock's flags say a kind's counts were checked, each
// record's counts are what the inodes of its id use: every inode in use but
// the quota inodes, its blocks of both forks and their B-trees, realtime
// blocks apart.
//
// The counts are compared as sums over ids, each id's counts weighted by an
// odd number mixed from the id, so memory does not grow with the ids or the
// inodes: an id whose counts differ, or an id using space without a
// record, leaves the sums apart.
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer::xfs {

enum QuotaKind : uint8_t { kQuotaUser = 0, kQuotaGroup = 1, kQuotaProject = 2, kQuotaKinds = 3 };

// The record of an id: 136 bytes.
inline constexpr size_t kDquotBytes = 136;

// What the superblock says of the quotas.
struct QuotaSetup {
  uint64_t inode[kQuotaKinds] = {};  // quota inode of each kind; 0: none
  bool checked[kQuotaKinds] = {};    // the records' counts are kept up to date
  bool v5 = false;
  bool bigTime = false;  // records may keep large timers
  uint8_t metaUuid[16] = {};
};

// The quota setup of superblock `sb` (at least kSbBytesUsed bytes).
QuotaSetup QuotaSetupOf(Common::ByteSpan sb, bool v5, bool bigTime, const uint8_t* metaUuid);

class QuotaTally {
 public:
  explicit QuotaTally(const QuotaSetup& setup);

  // The kind whose records inode `number` holds; false for any other inode.
  bool IsQuotaInode(uint64_t number, QuotaKind* kind) const;
  // What inode `inode`, in use and no quota inode, uses: `blocks` on the
  // data device, `realtimeBlocks` on the realtime one.
  void AddUsage(Common::ByteSpan inode, uint64_t blocks, uint64_t realtimeBlocks);
  // The records of `block`, file block `fileBlock` of the quota inode of
  // `kind`.
  void RecordBlock(QuotaKind kind, uint64_t fileBlock, Common::ByteSpan block);
  // Each checked kind's records against the usage, once every inode is in.
  void Finish() const;

 private:
  struct Sums {
    uint64_t blocks = 0, inodes = 0, realtime = 0;
    bool operator==(const Sums&) const = default;
  };
  void Record(QuotaKind kind, uint64_t id, const uint8_t* record);

  QuotaSetup setup_;
  Sums used_[kQuotaKinds], recorded_[kQuotaKinds];
};

}  // namespace resizer::xfs
