// Whether the $LogFile holds work the system that wrote the volume has not
// yet applied. A resize lays out a fresh, empty $LogFile: metadata changes
// still waiting in the old one would be lost, so such a volume is refused.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer {

using namespace ntfs;

namespace {

// Restart page: magic, the restart area's offset; restart area: the list
// of clients in use (none: 0xFFFF) and its flags (bit 1: volume clean).
constexpr uint32_t kRestartAreaOffset = 0x18;
constexpr uint32_t kClientInUseList = 0x0C;
constexpr uint32_t kRestartFlags = 0x0E;
constexpr uint16_t kNoClient = 0xFFFF;
constexpr uint16_t kVolumeClean = 0x0002;
// The restart area's fields must lie before the first update-sequence
// stride ends, so that they read the same patched or not.
constexpr uint32_t kFirstStrideEnd = 510;

[[noreturn]] void RaiseCorruptRunList(const Common::ErrorPlace& place) {
  throw CorruptRunList(place);
}

// True when the restart page `page` names a client still in use on a volume
// its writer did not mark clean.
bool RestartPagePending(const uint8_t* page) {
  if (std::memcmp(page, "RSTR", 4) != 0) return false;
  const uint32_t area = Common::LoadLe16(page + kRestartAreaOffset);
  if (area < kRestartAreaOffset + 2 || area + kRestartFlags + 2 > kFirstStrideEnd) return true;
  return Common::LoadLe16(page + area + kClientInUseList) != kNoClient &&
         (Common::LoadLe16(page + area + kRestartFlags) & kVolumeClean) == 0;
}

}  // namespace

bool NTFSProcessor::LogFileHasPendingWork() {
  FileRecord record(*this, false);
  record.Load(kRecordLogFile);
  StoredRunlist runlist;
  uint64_t bytes = 0;
  {
    File file(record);
    bytes = LoadRunlist(runlist, file, kAttrData, nullptr, 0, &RaiseCorruptRunList);
  }
  // The two restart pages, 4096 bytes each.
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  const uint64_t sectors = std::min<uint64_t>(bytes, 8192) / ss;
  if (sectors == 0) return false;
  RawBuffer pages;
  pages.Allocate(sectors * ss, static_cast<uint32_t>(ss));
  ReadRunlistSectors(pages.Data(), runlist, 0, sectors);
  for (uint64_t at = 0; at + 4096 <= sectors * ss; at += 4096)
    if (RestartPagePending(pages.Data() + at)) return true;
  return false;
}

}  // namespace resizer
