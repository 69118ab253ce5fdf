// The clean-log check of XFS volumes (xfs_log_check.h).
#include "fs/xfs/xfs_log_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"

namespace resizer::xfs {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint32_t kRecordMagic = 0xFEEDBABE;
// Record header: cycle, version, bytes of data, own and tail sequence
// numbers, operations, the first bytes of each data sector (which the
// cycle stamps replace), the UUID and the size of a record's data area.
constexpr size_t kHCycle = 4, kHVersion = 8, kHLength = 12, kHLsn = 16, kHTail = 24,
                 kHOperations = 40, kHUuid = 304, kHSize = 320;
// The header sectors of a version 2 record: one per 32 KiB of data area.
constexpr uint32_t kHeaderCycleBytes = 32768;
// Operation header at the start of the data: flags after the transaction
// id, length and client.
constexpr size_t kOpFlags = 9;
constexpr uint8_t kOpUnmount = 0x20;
// The largest record: 256 KiB of data and its headers.
constexpr uint64_t kMaxRecordSectors = (uint64_t{256} << 10) / kSector + 8;
constexpr uint64_t kRunBlocks = 64;
// How far back from the first sector of the older cycle the kernel looks
// for the record header before it: the largest record's data.
constexpr uint64_t kHeadScanSectors = (uint64_t{256} << 10) / kSector;

uint32_t CycleOf(const uint8_t* sector) {
  const uint32_t first = Common::LoadBe32(sector);
  return first == kRecordMagic ? Common::LoadBe32(sector + kHCycle) : first;
}

}  // namespace

std::optional<uint64_t> CleanLogHead(const LogGeometry& log) {
  const uint64_t blockBytes = uint64_t{1} << log.blockLog;
  const uint64_t perBlock = blockBytes / kSector;
  const uint64_t sectors = log.blocks * perBlock;
  if (sectors < 2) return std::nullopt;
  std::vector<uint8_t> run(kRunBlocks * blockBytes);
  // The cycles: c up to the head, c - 1 from there on; or, as the tools
  // leave a log they clear, c over one unmount record at the start, zeros,
  // and c - 1 from the end of those zeros (`lower`) to the ring's end.
  uint32_t cycle = 0;
  uint64_t head = sectors, lower = sectors;
  for (uint64_t first = 0; first < log.blocks; first += kRunBlocks) {
    const uint64_t count = std::min(kRunBlocks, log.blocks - first);
    log.read(first, count, run.data());
    for (uint64_t i = 0; i < count * perBlock; ++i) {
      const uint64_t at = first * perBlock + i;
      const uint32_t c = CycleOf(run.data() + i * kSector);
      if (at == 0) {
        cycle = c;
        if (cycle == 0) return std::nullopt;
      } else if (head == sectors && c != cycle) {
        if (c != cycle - 1 && c != 0) return std::nullopt;
        head = at;
        if (c == 0 && cycle > 1)
          lower = sectors;  // zeros: the cleared form
        else
          lower = at;
      } else if (head != sectors && lower == sectors && c == cycle - 1) {
        lower = at;  // past the cleared form's zeros
      } else if (c != (head == sectors ? cycle : lower == sectors ? 0 : cycle - 1)) {
        return std::nullopt;
      }
    }
  }
  std::vector<uint8_t> block(blockBytes);
  const auto Sector = [&](uint64_t at) {
    log.read(at / perBlock, 1, block.data());
    return block.data() + (at % perBlock) * kSector;
  };
  // The cleared form: the kernel looks for the first sector of cycle c - 1
  // and steps back to the record header before it, found within the
  // largest record; a record that does not end there is one it takes for
  // torn, and the head becomes that header's place, the ring's start: the
  // log's last record is then the one that ends the ring, of cycle c - 1.
  uint32_t lastCycle = cycle;
  if (head != sectors && lower != head) {
    const uint8_t* start = Sector(0);
    if (lower == sectors || lower > kHeadScanSectors || Common::LoadBe32(start) != kRecordMagic ||
        std::memcmp(start + kHUuid, log.uuid, 16) != 0)
      return std::nullopt;
    head = sectors;
    lastCycle = cycle - 1;
  }
  // The last record: the nearest header before the head, of its cycle.
  for (uint64_t back = 1; back <= std::min(kMaxRecordSectors, sectors); ++back) {
    const uint64_t at = (head + sectors - back) % sectors;
    const uint8_t* h = Sector(at);
    if (Common::LoadBe32(h) != kRecordMagic) continue;
    uint8_t header[kSector];
    std::memcpy(header, h, kSector);
    const uint32_t version = Common::LoadBe32(header + kHVersion);
    const uint32_t length = Common::LoadBe32(header + kHLength);
    const uint32_t size = Common::LoadBe32(header + kHSize);
    const uint64_t headers = version == 2 && size > kHeaderCycleBytes
                                 ? (uint64_t{size} + kHeaderCycleBytes - 1) / kHeaderCycleBytes
                                 : 1;
    const uint64_t lsn = Common::LoadBe64(header + kHLsn);
    if ((version != 1 && version != 2) || length == 0 ||
        headers + (length + kSector - 1) / kSector != back ||
        Common::LoadBe32(header + kHCycle) != lastCycle ||
        lsn != (uint64_t{lastCycle} << 32 | at) || Common::LoadBe64(header + kHTail) > lsn ||
        Common::LoadBe32(header + kHOperations) != 1 ||
        std::memcmp(header + kHUuid, log.uuid, 16) != 0)
      return std::nullopt;
    // The unmount operation, its flags in the first data sector.
    if ((Sector((at + headers) % sectors)[kOpFlags] & kOpUnmount) == 0) return std::nullopt;
    return head == sectors ? (uint64_t{lastCycle} + 1) << 32 : uint64_t{lastCycle} << 32 | head;
  }
  return std::nullopt;
}

}  // namespace resizer::xfs
