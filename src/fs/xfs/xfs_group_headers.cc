// The four headers at the start of every XFS allocation group: the copy of
// the superblock, the free-space header (AGF), the inode header (AGI) and
// the free list (AGFL). Each names its group and its length; on version 5
// each carries the volume's metadata UUID and a CRC over its sector.
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

constexpr size_t kAgNumber = 8, kAgLength = 12;

[[noreturn]] void Corrupt() {
  throw CorruptNode(OV_PLACE("XFSProcessor::CheckGroupHeaders"));
}

}  // namespace

void XFSProcessor::CheckGroupHeaders(const Group& group, const uint8_t* headers) {
  const uint64_t sector = fsSectorBytes_;
  const Common::ByteSpan sb = Common::Bytes(headers, sector);
  const Common::ByteSpan agf = Common::Bytes(headers + sector, sector);
  const Common::ByteSpan agi = Common::Bytes(headers + 2 * sector, sector);
  const Common::ByteSpan agfl = Common::Bytes(headers + 3 * sector, sector);
  // The primary superblock was checked when the volume was recognised; the
  // copies are what xfs_repair falls back on.
  if (group.index != 0 && (Common::LoadBe32(sb.data()) != xfs::kSuperblockMagic ||
                           (v5_ && !xfs::CrcMatches(sb, xfs::kSbCrcOffset))))
    Corrupt();
  for (const auto& [header, magic] : {std::pair{agf, xfs::kAgfMagic}, {agi, xfs::kAgiMagic}}) {
    const uint8_t* h = header.data();
    if (Common::LoadBe32(h) != magic || Common::LoadBe32(h + 4) != 1 ||
        Common::LoadBe32(h + kAgNumber) != group.index ||
        Common::LoadBe32(h + kAgLength) != group.length)
      Corrupt();
  }
  if (!v5_) return;
  const uint8_t* l = agfl.data();
  if (!xfs::CrcMatches(agf, xfs::kAgfCrcOffset) ||
      std::memcmp(agf.data() + xfs::kAgfUuidOffset, metaUuid_, 16) != 0 ||
      !xfs::CrcMatches(agi, xfs::kAgiCrcOffset) ||
      std::memcmp(agi.data() + xfs::kAgiUuidOffset, metaUuid_, 16) != 0 ||
      Common::LoadBe32(l) != xfs::kAgflMagic || !xfs::CrcMatches(agfl, xfs::kAgflCrcOffset) ||
      std::memcmp(l + 8, metaUuid_, 16) != 0 || Common::LoadBe32(l + 4) != group.index)
    Corrupt();
}

}  // namespace resizer
