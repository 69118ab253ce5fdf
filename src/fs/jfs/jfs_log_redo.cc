// JFS log replay of redo-page records: which older images may still apply
// to a page, and laying a record's segments over the cached page line by
// line (inode pages, xtree and dtree pages and roots, data pages).
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer::jfs {

namespace {

// An inode is four such lines, so line w of an inode page is slot w % 4 of inode w / 4.
constexpr uint32_t kInodeLine = 128;
constexpr uint16_t kXtreeRootType = 0x12;
constexpr uint16_t kDtreeRootType = 0x14;
constexpr uint16_t kIndexRootBit = 0x800;

[[noreturn]] void InvalidRecord() {
  throw UnfinishedTransactions(OV_PLACE("ProcessRedoPage"));
}

// The two root types also contain the bits 0x02 and 0x04 but lie inside an inode, so they must be
// tested before the plain tree pages. Bits outside 0x97 do not matter: 0x104 and 0x204 are both
// dtree pages.
uint16_t RecordKind(uint16_t dataType) {
  const uint16_t t = dataType & 0x97;
  if (t == kXtreeRootType || t == kDtreeRootType || (t & 0x01)) return kPageInode;
  if (t & 0x02) return kPageXtree;
  if (t & 0x04) return kPageDtree;
  if (t & 0x80) return kPageData;
  return 0;
}

// A count of 0 gives false, which makes ShouldReplay refuse the record.
bool AnyLineClear(const uint32_t* lines, uint32_t count) {
  for (uint32_t n = 0; n < count; ++n)
    if ((lines[n / 32] & (0x80000000u >> (n % 32))) == 0) return true;
  return false;
}

}  // namespace

// Tells whether an image can still add something that newer records left open. It also records
// what the image claims, so it must be called once per record and before ProcessRedoPage, which
// depends on the states_ entry made here.
bool LogProcessor::ShouldReplay(const LogRecord& r) {
  if (r.length <= 0) return false;
  const uint16_t kind = RecordKind(r.dataType);
  if (kind == 0) return false;
  auto& slot = states_[r.extent.address];
  if (!slot) slot = std::make_unique<PageState>();
  PageState& s = *slot;
  if (s.kind == 0) s.kind = kind;
  // The newest record fixes the kind of a page. Images of another kind date from an earlier use of
  // the block, and a dropped page matches no kind.
  if (s.kind != kind) return false;
  const uint32_t i = r.inode % 8;
  const uint8_t bit = static_cast<uint8_t>(0x80 >> i);
  const uint16_t t = r.dataType & 0x97;
  if (t == kXtreeRootType) {
    if (s.slot2 & bit) return false;
    // With this bit the root lies at byte 128 of the inode, so it competes with images of the
    // inode's second line and claims that line.
    if (r.dataType & kIndexRootBit) {
      s.dirRootSeen |= bit;
      if (s.slot1 & bit) return false;
      s.slot1 |= bit;
    } else {
      // An xtree root in the inode shuts out older dtree root images, as both use the same bytes;
      // a newer dtree root shuts out this one in turn.
      s.dtreeRootMask[i] = 0x1ff;
      if (s.dirRootSeen & bit) return false;
    }
    // A value of 2 means that all entries are in place and only the header may be open. 255
    // differs from 0 so that RedoInodeSegment can see that a root record was met.
    if (s.lowestRoot[i] == 2) return (s.rootHeader & bit) == 0;
    if (s.lowestRoot[i] == 0) s.lowestRoot[i] = 255;
    return true;
  }
  if (t == kDtreeRootType) {
    if ((s.slot2 & bit) || s.dtreeRootMask[i] == 0x1ff) return false;
    s.dirRootSeen |= bit;
    return true;
  }
  switch (kind) {
    case kPageInode:
      // Refused once all four lines of all eight inodes are in place.
      return !(s.base == 0xFF && s.slot1 == 0xFF && s.slot3 == 0xFF && s.slot2 == 0xFF);
    case kPageXtree:
      if (s.lowestEntry == 2) return !s.headerDone;
      if (s.lowestEntry == 0) s.lowestEntry = 255;
      return true;
    default: {
      const uint64_t bytes = uint64_t{r.extent.length} * blockSize_;
      const uint32_t lines =
          r.lineShift > 12 ? 0
                           : static_cast<uint32_t>(std::min<uint64_t>(256, bytes >> r.lineShift));
      return AnyLineClear(s.lines, lines);
    }
  }
}

// Entries from *lowest upward were settled by newer records, so just the part below it is copied.
// After a newer segment of entries 5 to 7, an older one of 3 to 6 adds only 3 and 4 and lowers the
// mark to 3. Here at is the start of the node, not of the segment.
void LogProcessor::RedoXtreeEntries(uint8_t* at, uint32_t w, uint32_t v, const uint8_t* bytes,
                                    uint8_t* lowest) {
  // Entries 0 and 1 are the node header, which the callers lay down themselves.
  const uint32_t start = std::max<uint32_t>(w, 2);
  if (start >= w + v || start >= *lowest) return;
  const uint32_t end = std::min<uint32_t>(w + v, *lowest);
  for (uint32_t j = start; j < end; ++j) {
    uint8_t* entry = at + j * kXtEntryBytes;
    std::memcpy(entry, bytes + (j - w) * kXtEntryBytes, kXtEntryBytes);
    MarkExtent(LoadExtent(entry + kXadExtent), true);
    entry[0] &= static_cast<uint8_t>(~0x03);
  }
  *lowest = static_cast<uint8_t>(start);
}

// Carries an inode image over to the inode map: the first, and so newest, image of an inode
// decides whether it is in use.
void LogProcessor::NoteInodeImage(const LogRecord& r, const uint8_t* image) {
  const bool inUse = Common::LoadLe32(image + kInoLinks) != 0;
  const uint32_t number = Common::LoadLe32(image + kInoNumber);
  if (r.inode == kFilesetFiles) {
    const uint32_t k = number / kInodesPerIag;
    if (k >= p_.inodeMapPages.size() - 1) InvalidRecord();
    uint8_t* iag = IagPage(k);
    // With 4096 inodes per IAG and 32 per extent, inode 4200 is in IAG 1, extent 3, bit 8, which
    // is mask 0x00800000.
    const uint32_t x = (number / kInodesPerExtent) % kExtentsPerIag;
    const uint32_t mask = 0x80000000u >> (number % 32);
    uint8_t* work = iag + kIagWorkMap + 4 * x;
    uint8_t* persist = iag + kIagPersistMap + 4 * x;
    if ((Common::LoadLe32(work) & mask) == 0) {
      Common::StoreLe32(work, Common::LoadLe32(work) | mask);
      if (inUse) {
        Common::StoreLe32(persist, Common::LoadLe32(persist) | mask);
        std::memcpy(iag + kIagExtents + 8 * x, image + kInoExtent, 8);
      } else {
        Common::StoreLe32(persist, Common::LoadLe32(persist) & ~mask);
      }
    }
  }
  // HandleRecord skips older page images of an inode entered here.
  if (!inUse && committed_.count(r.transaction) != 0) freedInodes_.insert(number);
}

// Lays a segment of lines over one inode, leaving out lines that a newer image has filled. The
// caller has checked that the segment stays inside a single inode.
void LogProcessor::RedoInodeSegment(const LogRecord& r, PageState& s, uint8_t* page, uint32_t w,
                                    uint32_t v, const uint8_t* bytes) {
  const uint32_t i = w / 4, slot = w % 4;
  const uint8_t bit = static_cast<uint8_t>(0x80 >> i);
  const uint32_t length = v * kInodeLine;
  uint8_t* at = page + w * kInodeLine;
  const uint8_t* image = nullptr;
  if (slot == 2) {
    // The third line holds most of the tree root, so an image of it is refused as soon as any
    // newer root record has touched this inode.
    if (((s.slot2 | s.dirRootSeen | s.rootHeader) & bit) || s.lowestRoot[i] != 0) return;
    s.slot2 |= bit;
    std::memcpy(at, bytes, length);
  } else if (slot == 1 || slot == 3) {
    uint8_t& done = slot == 1 ? s.slot1 : s.slot3;
    if (done & bit) return;
    done |= bit;
    std::memcpy(at, bytes, length);
  } else if (v == 1) {
    if (s.base & bit) return;
    s.base |= bit;
    std::memcpy(at, bytes, length);
    image = bytes;
  } else {
    // The segment starts at the first line and runs into the second, and either may already be
    // newer. For two lines, 96 bytes are copied if only the second is open, 128 if only the first
    // is, and 224 if both are.
    const bool base = s.base & bit, one = s.slot1 & bit;
    if (base && one) return;
    if (base) {
      s.slot1 |= bit;
      std::memcpy(at + kInodeLine, bytes + kInodeLine, length - kInodeLine - 32);
    } else if (one) {
      s.base |= bit;
      std::memcpy(at, bytes, length - kInodeLine);
      image = bytes;
    } else {
      s.base |= bit;
      s.slot1 |= bit;
      // The last 32 bytes begin the tree root, which its own records carry.
      std::memcpy(at, bytes, length - 32);
      image = bytes;
    }
  }
  // Only an image that supplied the first line says something about the inode's number, links and
  // extent.
  if (image == nullptr) return;
  NoteInodeImage(r, image);
  if (Common::LoadLe32(image + kInoLinks) != 0) MarkExtent(LoadExtent(image + kInoExtent), true);
}

void LogProcessor::ProcessRedoPage(const LogRecord& r) {
  const uint64_t bytes = uint64_t{r.extent.length} * blockSize_;
  if (bytes == 0 || bytes > kPageSize || r.lineShift > 12) InvalidRecord();
  const uint32_t line = 1u << r.lineShift;
  // The segments are laid over a copy, which replaces the cached page after all of them have
  // passed their checks.
  std::vector<uint8_t> work(kPageSize);
  std::memcpy(work.data(), GetPage(r.extent.address), kPageSize);
  PageState& s = *states_[r.extent.address];
  const uint16_t t = r.dataType & 0x97;
  const uint32_t i = r.inode % 8;
  const uint8_t bit = static_cast<uint8_t>(0x80 >> i);
  const uint8_t* d = data_.data();
  // Each segment is followed by its first line and line count, two bytes each, so the data is
  // taken apart from its end. With 128-byte lines, a 132-byte record holds one line at bytes 0 to
  // 127 and the pair at byte 128.
  uint32_t pos = static_cast<uint32_t>(r.length);
  while (pos >= 4) {
    const uint32_t w = Common::LoadLe16(d + pos - 4), v = Common::LoadLe16(d + pos - 2);
    pos -= 4;
    const uint64_t length = uint64_t{v} * line;
    // A segment of no lines is never logged: jfs_fsck refuses the record.
    if (v == 0 || length > pos || (uint64_t{w} + v) * line > kPageSize) InvalidRecord();
    const uint32_t start = pos - static_cast<uint32_t>(length);
    const uint8_t* seg = d + start;
    pos = start;
    if (t == kXtreeRootType) {
      const uint32_t rootAt = i * kInodeSize + ((r.dataType & kIndexRootBit) ? 128 : kInoRoot);
      if (rootAt + (uint64_t{w} + v) * line > (i + 1) * kInodeSize || line != kXtEntryBytes)
        InvalidRecord();
      // The root starts at byte 224, so ten 16-byte entries end at byte 384, where the fourth line
      // begins. A longer root reaches into that line, and older images of it must not overwrite
      // the entries.
      if (!(r.dataType & kIndexRootBit) && w + v > 10) s.slot3 |= bit;
      if (w < 2 && (s.rootHeader & bit) == 0) {
        // Only header entries are copied here: a segment from entry 0 with five entries gives 2,
        // one from entry 1 gives 1.
        const uint32_t n = std::min<uint32_t>(2, w + v) - w;
        std::memcpy(work.data() + rootAt + w * line, seg, n * line);
        s.rootHeader |= bit;
      }
      RedoXtreeEntries(work.data() + rootAt, w, v, seg, &s.lowestRoot[i]);
    } else if (t == kDtreeRootType) {
      if (w + v > kDtRootSlots || line != kDtSlotBytes) InvalidRecord();
      for (uint32_t n = w; n < w + v; ++n) {
        // Slot 0 is bit 0x100 and slot 8 is bit 0x001, so all nine together make 0x1ff.
        const uint16_t m = static_cast<uint16_t>(0x8000 >> (n + 7));
        if (s.dtreeRootMask[i] & m) continue;
        std::memcpy(work.data() + i * kInodeSize + kInoRoot + kDtSlotBytes * n,
                    seg + (n - w) * line, line);
        s.dtreeRootMask[i] |= m;
      }
    } else if (s.kind == kPageInode) {
      // A segment that crosses into the next inode is refused, because the state bits are kept for
      // one inode at a time.
      if (line != kInodeLine || w / 4 != (w + v - 1) / 4) InvalidRecord();
      RedoInodeSegment(r, s, work.data(), w, v, seg);
    } else if (s.kind == kPageXtree) {
      if (line != kXtEntryBytes) InvalidRecord();
      if (w < 2 && !s.headerDone) {
        const uint32_t n = std::min<uint32_t>(2, w + v) - w;
        std::memcpy(work.data() + w * line, seg, n * line);
        s.headerDone = true;
      }
      RedoXtreeEntries(work.data(), w, v, seg, &s.lowestEntry);
    } else {
      // Serves dtree and data pages. The state has 256 line bits, so lines beyond them are left
      // out.
      for (uint32_t n = w; n < w + v && n < 256; ++n) {
        const uint32_t m = 0x80000000u >> (n % 32);
        if (s.lines[n / 32] & m) continue;
        std::memcpy(work.data() + n * line, seg + (n - w) * line, line);
        s.lines[n / 32] |= m;
      }
    }
  }
  if (r.dataType == 0x114)
    InitDtreeFreeList(work.data() + i * kInodeSize + kInoRoot, true, blockSize_);
  // This type gets its free list at once, while 0x204 only queues the page for ReplayLog to finish
  // after the scan.
  if (r.dataType == 0x104) InitDtreeFreeList(work.data(), false, blockSize_);
  if (r.dataType == 0x204) extendedDtrees_.push_back(r.extent.address);
  std::memcpy(GetPage(r.extent.address), work.data(), kPageSize);
}

// Sets or clears the blocks of an extent in the persistent maps unless a newer record has decided
// them. An empty extent does nothing, and one that leaves the volume ends the replay.
void LogProcessor::MarkExtent(const Extent& e, bool allocate) {
  if (e.length == 0) return;
  // Comparing the length with the room left avoids an overflow in address + length.
  if (e.address > p_.blockCount || e.length > p_.blockCount - e.address)
    throw UnfinishedTransactions(OV_PLACE("SetDmapRange"));
  const uint64_t mapBlock = kBlockMapPos / blockSize_;
  for (uint64_t b = e.address; b < e.address + e.length;) {
    const uint64_t n = b / kBlocksPerDmap;
    uint8_t* dmap = GetPage(mapBlock + DmapPage(n) * blocksPerPage_);
    if (touchedDmaps_.insert(n).second) std::memset(dmap + kDmWorkMap, 0, kDmWords * 4);
    // The extent is split at dmap borders: with 8192 blocks per dmap, four blocks from 8190 are
    // two in dmap 0 and two in dmap 1.
    const uint64_t end = std::min(e.address + e.length, (n + 1) * kBlocksPerDmap);
    for (; b < end; ++b) {
      const size_t word = 4 * ((b / 32) % kDmWords);
      const uint32_t mask = 0x80000000u >> (b % 32);
      const uint32_t working = Common::LoadLe32(dmap + kDmWorkMap + word);
      // A set working bit means a newer record has spoken for the block, so an older free cannot
      // undo a later allocation, nor the reverse.
      if ((working & mask) == 0) {
        const uint32_t persist = Common::LoadLe32(dmap + kDmPersistMap + word);
        Common::StoreLe32(dmap + kDmPersistMap + word, allocate ? persist | mask : persist & ~mask);
      }
      Common::StoreLe32(dmap + kDmWorkMap + word, working | mask);
    }
  }
}

}  // namespace resizer::jfs
