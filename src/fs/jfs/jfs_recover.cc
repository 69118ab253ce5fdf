// JFS log recovery: the decision to replay, the replay itself through the
// log processor, and the overlay that shows a reading processor the volume
// as its log leaves it.
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

void JFSProcessor::RecoverJournal(bool readOnly) {
  replayPages_.clear();
  mapsReplayed_ = false;
  ReadSuperblock();
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  ReadBlocks(logAddress + BlocksPerPage(), BlocksPerPage(), buffer.Data());
  const uint8_t* log = buffer.Data();
  if (Common::LoadLe32(log + kLogSbMagic) != kLogMagic)
    throw InvalidFileSystem(OV_PLACE("RecoverJournal"));
  if (static_cast<int32_t>(Common::LoadLe32(log + kLogSbVersion)) > 1)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("RecoverJournal"));
  if ((Common::LoadLe32(log + kLogSbState) & kLogStateReplayed) != 0 ||
      (state & kStateMounted) == 0)
    return;
  LogProcessor replay(*this, readOnly);
  replay.ReplayLog();
  mapsReplayed_ = replay.MapsRebuilt();
  if (readOnly) replayPages_ = replay.TakePages();
}

void JFSProcessor::CheckLogSuperblock() {
  // jfs_fsck replays the log of every volume it checks, and names a log
  // superblock it cannot take even when nothing waits to be replayed.
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  ReadBlocks(logAddress + BlocksPerPage(), BlocksPerPage(), buffer.Data());
  const uint8_t* log = buffer.Data();
  if (Common::LoadLe32(log + kLogSbMagic) != kLogMagic ||
      static_cast<int32_t>(Common::LoadLe32(log + kLogSbVersion)) > 1)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("CheckLogSuperblock"));
}

void JFSProcessor::FixAfterRestore(TargetParameters*) {
  RecoverJournal(false);
  // The volume now is what the replay wrote.
  inodeMapPages.clear();
  ReadSuperblock();
}

void JFSProcessor::ApplyOverlay(uint64_t bytePosition, uint64_t bytes, uint8_t* buffer) const {
  if (replayPages_.empty()) return;
  const uint64_t bs = BlockSize();
  const uint64_t firstBlock = bytePosition / bs;
  const uint64_t back = kPageSize / bs;
  auto it = replayPages_.lower_bound(firstBlock >= back ? firstBlock - back + 1 : 0);
  for (; it != replayPages_.end() && it->first * bs < bytePosition + bytes; ++it) {
    const uint64_t pageAt = it->first * bs;
    const uint64_t from = std::max(pageAt, bytePosition);
    const uint64_t to = std::min(pageAt + kPageSize, bytePosition + bytes);
    if (from < to)
      std::memcpy(buffer + (from - bytePosition), it->second.data() + (from - pageAt), to - from);
  }
}

}  // namespace resizer
