// Per-object accounting of the ReiserFS tree check and the stat-data rules.
//
// The rules are those reiserfsck applies: a folder's size is the bytes of
// its directory items and its block count those bytes in 512-byte units; a
// file's size reaches into the last unit its items cover (a block of an
// indirect item, or a tail's up to 7 bytes of padding), and its block count
// is its data blocks plus its tail bytes rounded up to whole blocks; a
// symbolic link's size does not pass its tail, and the kernel counts that
// tail in 512-byte units. Devices, FIFOs and sockets have no body.
#include "fs/reiserfs/reiserfs_objects.h"

#include <algorithm>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/reiserfs/reiserfs_layout.h"

namespace resizer::reiserfs {

namespace {

constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kFifo = 0x1000;
constexpr uint16_t kCharDevice = 0x2000;
constexpr uint16_t kDirectory = 0x4000;
constexpr uint16_t kBlockDevice = 0x6000;
constexpr uint16_t kRegular = 0x8000;
constexpr uint16_t kSymlink = 0xA000;
constexpr uint16_t kSocket = 0xC000;

// A tail is padded to 8 bytes in the 3.6 layout.
constexpr uint64_t kTailPadding = 8;

uint64_t Sectors(uint64_t bytes) {
  return (bytes + 511) / 512;
}

// A symbolic link's target is kept in direct items only: reiserfsck asks
// for an indirect item of one to be made direct again. Their keys have the
// 3.5 form, on volumes of either layout, as the kernel makes them:
// reiserfsck names a link's item of the 3.6 form.
void CheckFile(const ObjectParts& o, uint32_t blockSize, bool link) {
  if (o.directoryItems != 0 || (link && (o.indirectItems != 0 || o.newKeyDataItems != 0)))
    throw CorruptInode(OV_PLACE("CheckObject"));
  if (o.dataItems != 0 && o.size <= o.dataFloor) throw InvalidFileSize(OV_PLACE("CheckObject"));
  if (link && o.size > o.dataEnd) throw InvalidFileSize(OV_PLACE("CheckObject"));
  const uint64_t perBlock = blockSize / 512;
  const uint64_t used =
      o.dataPointers * perBlock + (o.directBytes + blockSize - 1) / blockSize * perBlock;
  if (o.blocks != used && !(link && o.blocks == Sectors(o.directBytes)))
    throw CorruptInode(OV_PLACE("CheckObject"));
}

}  // namespace

void AddStatData(ObjectParts* o, const uint8_t* item, bool newLayout) {
  o->hasStat = true;
  o->oldStat = !newLayout;
  o->mode = Common::LoadLe16(item);
  if (newLayout) {
    o->links = Common::LoadLe32(item + 4);
    o->size = Common::LoadLe64(item + 8);
    o->blocks = Common::LoadLe32(item + 36);
  } else {
    o->links = Common::LoadLe16(item + 2);
    o->size = Common::LoadLe32(item + 8);
    o->blocks = Common::LoadLe32(item + 24);  // a device's number instead
  }
}

void AddDataItem(ObjectParts* o, const uint8_t* item, uint32_t length, uint64_t offset,
                 bool indirect, uint32_t blockSize) {
  const uint64_t start = offset == 0 ? 0 : offset - 1;
  // A file's items cover its bytes from the first on, each where the one
  // before it ends: a hole is kept as pointers of 0, never as a gap
  // between items. An indirect item begins on a block.
  if (start != (o->dataItems == 0 ? 0 : o->dataEnd) || (indirect && start % blockSize != 0))
    throw CorruptInode(OV_PLACE("CheckObject"));
  ++o->dataItems;
  uint64_t end = start + length;
  uint64_t floor = end - std::min(end, kTailPadding);
  if (indirect) {
    ++o->indirectItems;
    const uint32_t pointers = length / 4;
    for (uint32_t i = 0; i < pointers; ++i)
      if (Common::LoadLe32(item + 4 * i) != 0) ++o->dataPointers;
    end = start + uint64_t{pointers} * blockSize;
    floor = end - std::min<uint64_t>(end, blockSize);
  } else {
    o->directBytes += length;
  }
  if (end > o->dataEnd) {
    o->dataEnd = end;
    o->dataFloor = floor;
  }
}

void CheckObject(const ObjectParts& o, uint32_t blockSize) {
  if (!o.hasStat) throw CorruptInode(OV_PLACE("CheckObject"));
  if (o.links == 0) throw InconsistentLinkCount(OV_PLACE("CheckObject"));
  // No object is larger than the offsets of 3.6 keys reach.
  if (o.size > kKeyOffsetMask) throw InvalidFileSize(OV_PLACE("CheckObject"));
  switch (o.mode & kTypeMask) {
    case kDirectory:
      // reiserfsck: an entry "points a directory without body".
      if (o.dataItems != 0 || o.directoryItems == 0) throw CorruptInode(OV_PLACE("CheckObject"));
      if (o.size != o.directoryBytes) throw InvalidFileSize(OV_PLACE("CheckObject"));
      if (o.blocks != Sectors(o.directoryBytes)) throw CorruptInode(OV_PLACE("CheckObject"));
      return;
    case kRegular:
      CheckFile(o, blockSize, false);
      return;
    case kSymlink:
      CheckFile(o, blockSize, true);
      return;
    case kFifo:
    case kCharDevice:
    case kBlockDevice:
    case kSocket:
      if (o.dataItems != 0 || o.directoryItems != 0) throw CorruptInode(OV_PLACE("CheckObject"));
      // The old layout keeps a device's number where the block count is.
      if (!o.oldStat && o.blocks != 0) throw CorruptInode(OV_PLACE("CheckObject"));
      return;
    default:
      throw CorruptInode(OV_PLACE("CheckObject"));
  }
}

}  // namespace resizer::reiserfs
