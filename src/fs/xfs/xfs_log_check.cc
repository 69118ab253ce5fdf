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
// Record header: cycle, version, bytes of data, operations, UUID and the
// size of a record's data area.
constexpr size_t kHCycle = 4, kHVersion = 8, kHLength = 12, kHOperations = 40, kHUuid = 304,
                 kHSize = 320;
// The header sectors of a version 2 record: one per 32 KiB of data area.
constexpr uint32_t kHeaderCycleBytes = 32768;
constexpr uint32_t kVersion2 = 2;
// Operation header at the start of the data: flags after the transaction
// id, length and client.
constexpr size_t kOpFlags = 9;
constexpr uint8_t kOpUnmount = 0x20;
// The largest record, in sectors (256 KiB in version 2 logs, 32 KiB in
// version 1), and the records in flight at once (8).
constexpr int64_t kRecordSectorsV2 = (int64_t{1} << 18) / kSector;
constexpr int64_t kRecordSectorsV1 = (int64_t{1} << 15) / kSector;
constexpr int64_t kRecordsInFlight = 8;
constexpr uint64_t kRunBlocks = 64;

// The log's sectors, read a run of blocks at a time (the run that holds
// the sector asked for), so that the memory used is one run.
class LogSectors {
 public:
  explicit LogSectors(const LogGeometry& log)
      : log_(log),
        blockBytes_(uint64_t{1} << log.blockLog),
        perBlock_(blockBytes_ / kSector),
        count_(static_cast<int64_t>(log.blocks * perBlock_)),
        run_(kRunBlocks * blockBytes_) {}

  int64_t Count() const { return count_; }

  const uint8_t* At(int64_t at) {
    const uint64_t block = static_cast<uint64_t>(at) / perBlock_;
    const uint64_t first = block - block % kRunBlocks;
    if (first != runFirst_) {
      log_.read(first, std::min(kRunBlocks, log_.blocks - first), run_.data());
      runFirst_ = first;
    }
    return run_.data() + (block - first) * blockBytes_ +
           (static_cast<uint64_t>(at) % perBlock_) * kSector;
  }

  uint32_t Cycle(int64_t at) {
    const uint8_t* s = At(at);
    const uint32_t first = Common::LoadBe32(s);
    return first == kRecordMagic ? Common::LoadBe32(s + kHCycle) : first;
  }

  bool IsHeader(int64_t at) { return Common::LoadBe32(At(at)) == kRecordMagic; }

  // The header sectors of the record whose header is at `at`.
  int64_t HeaderSectors(int64_t at) {
    const uint8_t* h = At(at);
    const uint32_t size = Common::LoadBe32(h + kHSize);
    if (log_.version2 && (Common::LoadBe32(h + kHVersion) & kVersion2) != 0 &&
        size > kHeaderCycleBytes)
      return (int64_t{size} + kHeaderCycleBytes - 1) / kHeaderCycleBytes;
    return 1;
  }

  // The sectors of the record whose header is at `at`: its headers and data.
  int64_t RecordSectors(int64_t at) {
    const int64_t data = (int64_t{Common::LoadBe32(At(at) + kHLength)} + kSector - 1) / kSector;
    return HeaderSectors(at) + data;
  }

  // A header the kernel takes as this volume's: its UUID, or none (a log
  // of a system that wrote none).
  bool OurHeader(int64_t at) {
    static constexpr uint8_t kNone[16] = {};
    const uint8_t* id = At(at) + kHUuid;
    return std::memcmp(id, kNone, 16) == 0 || std::memcmp(id, log_.uuid, 16) == 0;
  }

 private:
  const LogGeometry& log_;
  uint64_t blockBytes_, perBlock_;
  int64_t count_;
  std::vector<uint8_t> run_;
  uint64_t runFirst_ = ~uint64_t{0};
};

// The first sector of cycle `cycle` in (first, last], where `last` has it
// and `first` does not: a binary search, as the kernel's.
int64_t CycleStart(LogSectors& s, int64_t first, int64_t last, uint32_t cycle) {
  for (int64_t mid = (first + last) / 2; mid != first && mid != last; mid = (first + last) / 2) {
    if (s.Cycle(mid) == cycle)
      last = mid;
    else
      first = mid;
  }
  return last;
}

// The first sector of cycle `cycle` among `count` from `first`; -1 if none.
int64_t FindCycle(LogSectors& s, int64_t first, int64_t count, uint32_t cycle) {
  for (int64_t at = first; at < first + count; ++at)
    if (s.Cycle(at) == cycle) return at;
  return -1;
}

enum class Step { kDone, kReachedStart, kFailed };

// Steps back from `*head` to the nearest record header, not below `floor`,
// and moves the head to it when that record (with `extra` sectors more)
// does not end at the head: a record torn in its write.
Step BackToRecord(LogSectors& s, int64_t floor, int64_t* head, int64_t extra) {
  int64_t at = *head - 1;
  for (; at >= 0; --at) {
    if (at < floor) return Step::kFailed;
    if (s.IsHeader(at)) break;
  }
  if (at < 0) return Step::kReachedStart;
  if (!s.OurHeader(at)) return Step::kFailed;
  if (*head - at + extra != s.RecordSectors(at)) *head = at;
  return Step::kDone;
}

// The head of a log whose end was never written: the first sector of cycle
// 0, moved back to any earlier one in the span in flight, then to the last
// whole record.
std::optional<int64_t> HeadBeforeZeros(LogSectors& s, int64_t inFlight) {
  int64_t head = CycleStart(s, 0, s.Count() - 1, 0);
  const int64_t span = std::min(inFlight, head);
  const int64_t start = head - span;
  const int64_t earlier = FindCycle(s, start, span, 0);
  if (earlier != -1) head = earlier;
  if (BackToRecord(s, start, &head, 0) != Step::kDone) return std::nullopt;
  return head;
}

// The head as the kernel finds it; nothing where its search fails.
std::optional<int64_t> FindHead(LogSectors& s, int64_t inFlight, int64_t record) {
  const int64_t n = s.Count();
  const uint32_t firstCycle = s.Cycle(0);
  if (firstCycle == 0) return 0;  // a log never written
  const uint32_t lastCycle = s.Cycle(n - 1);
  if (lastCycle == 0) return HeadBeforeZeros(s, inFlight);
  int64_t head = n;
  uint32_t stop = lastCycle - 1;
  if (firstCycle != lastCycle) {
    stop = lastCycle;
    head = CycleStart(s, 0, n - 1, lastCycle);
  }
  // No sector of the cycle the head starts may lie before it within the
  // span in flight (wrapping to the ring's end, where no sector may be of
  // the cycle before that).
  const int64_t span = std::min(n, inFlight);
  if (head >= span) {
    const int64_t at = FindCycle(s, head - span, span, stop);
    if (at != -1) head = at;
  } else {
    const int64_t at = FindCycle(s, n - (span - head), span - head, stop - 1);
    if (at != -1) {
      head = at;
    } else {
      const int64_t early = FindCycle(s, 0, head, stop);
      if (early != -1) head = early;
    }
  }
  // Back to the last whole record.
  if (head >= record) {
    if (BackToRecord(s, head - record, &head, 0) != Step::kDone) return std::nullopt;
  } else {
    const Step step = BackToRecord(s, 0, &head, 0);
    if (step == Step::kFailed) return std::nullopt;
    if (step == Step::kReachedStart) {
      if (n < record - head) return std::nullopt;
      int64_t end = n;
      if (BackToRecord(s, n - (record - head), &end, head) != Step::kDone) return std::nullopt;
      if (end != n) head = end;
    }
  }
  return head == n ? 0 : head;
}

}  // namespace

std::optional<uint64_t> CleanLogHead(const LogGeometry& log) {
  LogSectors s(log);
  const int64_t n = s.Count();
  if (n < 2) return std::nullopt;
  const int64_t record = log.version2 ? kRecordSectorsV2 : kRecordSectorsV1;
  const std::optional<int64_t> found = FindHead(s, kRecordsInFlight * record, record);
  if (!found) return std::nullopt;
  const int64_t head = *found;
  // A log never written: nothing to recover, the first cycle ahead.
  if (head == 0 && s.Cycle(0) == 0) return uint64_t{1} << 32;
  // The last record: the nearest header before the head, the search
  // wrapping to the ring's end (the head's cycle is then the next).
  int64_t at = head - 1;
  while (at >= 0 && !s.IsHeader(at)) --at;
  const bool wrapped = at < 0;
  if (wrapped) {
    at = n - 1;
    while (at >= head && !s.IsHeader(at)) --at;
    if (at < head) return std::nullopt;
  }
  const int64_t headers = s.HeaderSectors(at);
  const int64_t end = (at + s.RecordSectors(at)) % n;
  if (end != head || Common::LoadBe32(s.At(at) + kHOperations) != 1) return std::nullopt;
  const uint64_t cycle = uint64_t{Common::LoadBe32(s.At(at) + kHCycle)} + (wrapped ? 1 : 0);
  // The unmount operation, its flags in the first data sector.
  if ((s.At((at + headers) % n)[kOpFlags] & kOpUnmount) == 0) return std::nullopt;
  return cycle << 32 | static_cast<uint64_t>(head);
}

}  // namespace resizer::xfs
