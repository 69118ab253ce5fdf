// The disk quotas of the XFS whole check (xfs_quota_tally.h).
#include "fs/xfs/xfs_quota_tally.h"

#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_format.h"

namespace resizer::xfs {

namespace {

// Superblock: the quota bit of the version word, the quota inodes and the
// flags saying which kinds are counted and checked.
constexpr uint16_t kVersionQuota = 0x0040;
constexpr size_t kSbUserQuota = 160, kSbGroupQuota = 168, kSbQuotaFlags = 176,
                 kSbProjectQuota = 232;
constexpr uint16_t kUserChecked = 0x4, kProjectCounted = 0x8, kOtherChecked = 0x20,
                   kGroupChecked = 0x100, kProjectChecked = 0x400;

// A record: magic "DQ", version, kind bits, id, then limits, counts and
// timers; on version 5 a CRC over the record and the metadata UUID.
constexpr uint16_t kDquotMagic = 0x4451;
constexpr uint8_t kDquotVersion = 1;
constexpr uint8_t kKindBits[kQuotaKinds] = {1, 4, 2};  // user, group, project
constexpr uint8_t kLargeTimers = 0x80;
constexpr size_t kDquotId = 4, kBlockCount = 40, kInodeCount = 48, kRealtimeCount = 88;
constexpr size_t kDquotCrc = 108, kDquotUuid = 120;
// (soft limit, count, timer) of blocks, inodes and realtime blocks.
constexpr size_t kLimits[3][3] = {{16, 40, 60}, {32, 48, 56}, {80, 88, 96}};

// Inode: owner, group and the two halves of the project id.
constexpr size_t kInodeUid = 8, kInodeGid = 12, kInodeProjectLow = 20, kInodeProjectHigh = 22;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptNode(place);
}

// The odd weight of id `id` in the sums.
uint64_t Weight(uint64_t id) {
  uint64_t z = id + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return (z ^ (z >> 31)) | 1;
}

}  // namespace

// Version 4 has one inode for groups or projects, whichever is counted,
// and one flag saying it was checked.
QuotaSetup QuotaSetupOf(Common::ByteSpan sb, bool v5, bool bigTime, const uint8_t* metaUuid) {
  QuotaSetup q;
  q.v5 = v5;
  q.bigTime = bigTime;
  std::memcpy(q.metaUuid, metaUuid, sizeof q.metaUuid);
  const uint8_t* p = sb.data();
  if ((Common::LoadBe16(p + 100) & kVersionQuota) == 0) return q;
  const uint16_t flags = Common::LoadBe16(p + kSbQuotaFlags);
  const auto Inode = [&](size_t at) {
    const uint64_t inode = Common::LoadBe64(p + at);
    return inode == ~uint64_t{0} ? 0 : inode;
  };
  q.inode[kQuotaUser] = Inode(kSbUserQuota);
  q.checked[kQuotaUser] = (flags & kUserChecked) != 0;
  if (v5) {
    q.inode[kQuotaGroup] = Inode(kSbGroupQuota);
    q.checked[kQuotaGroup] = (flags & kGroupChecked) != 0;
    q.inode[kQuotaProject] = Inode(kSbProjectQuota);
    q.checked[kQuotaProject] = (flags & kProjectChecked) != 0;
  } else {
    const QuotaKind other = (flags & kProjectCounted) != 0 ? kQuotaProject : kQuotaGroup;
    q.inode[other] = Inode(kSbGroupQuota);
    q.checked[other] = (flags & kOtherChecked) != 0;
  }
  return q;
}

QuotaTally::QuotaTally(const QuotaSetup& setup) : setup_(setup) {}

bool QuotaTally::IsQuotaInode(uint64_t number, QuotaKind* kind) const {
  for (uint8_t k = 0; k < kQuotaKinds; ++k) {
    if (setup_.inode[k] != 0 && setup_.inode[k] == number) {
      *kind = static_cast<QuotaKind>(k);
      return true;
    }
  }
  return false;
}

void QuotaTally::AddUsage(Common::ByteSpan inode, uint64_t blocks, uint64_t realtimeBlocks) {
  const uint8_t* p = inode.data();
  const uint64_t project = p[kInodeVersion] == 1
                               ? 0
                               : Common::LoadBe16(p + kInodeProjectLow) |
                                     uint64_t{Common::LoadBe16(p + kInodeProjectHigh)} << 16;
  const uint64_t ids[kQuotaKinds] = {Common::LoadBe32(p + kInodeUid),
                                     Common::LoadBe32(p + kInodeGid), project};
  for (uint8_t k = 0; k < kQuotaKinds; ++k) {
    const uint64_t w = Weight(ids[k]);
    used_[k].blocks += w * blocks;
    used_[k].inodes += w;
    used_[k].realtime += w * realtimeBlocks;
  }
}

void QuotaTally::RecordBlock(QuotaKind kind, uint64_t fileBlock, Common::ByteSpan block) {
  const uint64_t perBlock = block.size() / kDquotBytes;
  for (uint64_t i = 0; i < perBlock; ++i)
    Record(kind, fileBlock * perBlock + i, block.data() + kDquotBytes * i);
}

void QuotaTally::Record(QuotaKind kind, uint64_t id, const uint8_t* r) {
  if (setup_.v5 && (!CrcMatches(Common::Bytes(r, kDquotBytes), kDquotCrc) ||
                    std::memcmp(r + kDquotUuid, setup_.metaUuid, 16) != 0))
    Corrupt(OV_PLACE("xfs::QuotaTally::RecordCrc"));
  const uint8_t bits = r[3];
  if (Common::LoadBe16(r) != kDquotMagic || r[2] != kDquotVersion ||
      (bits & ~kLargeTimers) != kKindBits[kind] ||
      ((bits & kLargeTimers) != 0 && (!setup_.bigTime || id == 0)) ||
      Common::LoadBe32(r + kDquotId) != id)
    Corrupt(OV_PLACE("xfs::QuotaTally::RecordHeader"));
  if (id != 0) {
    for (const auto& [soft, count, timer] : kLimits) {
      const uint64_t limit = Common::LoadBe64(r + soft);
      if (limit != 0 && Common::LoadBe64(r + count) > limit && Common::LoadBe32(r + timer) == 0)
        Corrupt(OV_PLACE("xfs::QuotaTally::TimerNotStarted"));
    }
  }
  const uint64_t w = Weight(id);
  recorded_[kind].blocks += w * Common::LoadBe64(r + kBlockCount);
  recorded_[kind].inodes += w * Common::LoadBe64(r + kInodeCount);
  recorded_[kind].realtime += w * Common::LoadBe64(r + kRealtimeCount);
}

void QuotaTally::Finish() const {
  for (uint8_t k = 0; k < kQuotaKinds; ++k) {
    if (setup_.inode[k] != 0 && setup_.checked[k] && !(used_[k] == recorded_[k]))
      Corrupt(OV_PLACE("xfs::QuotaTally::CountsAgainstUsage"));
  }
}

}  // namespace resizer::xfs
