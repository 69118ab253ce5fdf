// Rewriting a directory's entries: deleted entries and orphan long names
// dropped, entries outside the file filter dropped, first clusters set, and
// the root's volume-label entry placed at the end.
#include <cstring>

#include "common/byte_order.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

// Walks the input E and copies what stays to O, each long-name run together with its short entry.
// A renumbered first cluster is stored as its index plus 2; the index is the old one or, with a
// block map, the one MappedCluster returns. Map values stand 3 above the index: with offset 0,
// splitFactor 2 and rank 5, unit 10 holding 13 gives index 10, stored as 12. During the walk the
// output position never passes the input position, so both may share one buffer.
uint32_t FATProcessor::MappedCluster(const NumberArray& blockMap, uint32_t offset, uint32_t c) {
  const uint64_t unit = uint64_t{offset} + Rank(c) * splitFactor;
  const uint64_t v = unit < blockMap.Count() ? blockMap.Get(unit) : 0;
  const uint64_t largest = destType == kFsFAT32 ? 0x0FFFFFEE : 0xFFF5;
  if (v < 3 || v - 3 > largest)
    ThrowInternal("Internal error: invalid value in block map", OV_PLACE("ConvertDirectory"));
  return static_cast<uint32_t>(v - 3);
}

void FATProcessor::ConvertDirectory(const uint8_t* E, uint32_t n, uint8_t* O, uint32_t m,
                                    const NumberArray* blockMap, uint32_t offset, bool root) {
  if (!root && (n < 2 || !IsDotEntry(E, 1) || !IsDotEntry(E + kDirEntryBytes, 2)))
    ThrowInternal("Internal error: attempt to copy non-directory as directory",
                  OV_PLACE("ConvertDirectory"));
  // When neither side is FAT32, the high cluster half stays as it was copied; otherwise it is
  // written, even when it is 0.
  const bool wide = GetType() == kFsFAT32 || destType == kFsFAT32;
  uint32_t out = 0;
  for (uint32_t i = 0; E != nullptr && i < n && E[i * kDirEntryBytes] != kEntryEnd;) {
    const uint8_t* entry = E + i * kDirEntryBytes;
    if (entry[0] == kEntryDeleted) {
      ++i;
      continue;
    }
    uint32_t k = 0;
    if (entry[kEntryAttributes] == kAttrLongName) {
      k = CountLongNameEntries(entry, n - i);
      if (k == 0) {
        // Only this entry is skipped: the rest of a broken run is judged piece by piece, and its
        // short entry can still be kept without the long name.
        ++i;
        continue;
      }
    }
    const uint8_t* shortEntry = entry + k * kDirEntryBytes;
    const bool label = (shortEntry[kEntryAttributes] & kAttrVolumeLabel) != 0;
    uint32_t h = 0;
    bool keepCluster = label;
    // The root's label is written anew from volumeLabel after the loop, so keeping this one would
    // give two.
    if (label && k == 0 && root) {
      ++i;
      continue;
    }
    const bool dots = !root && i < 2;
    // Without a block map the dot entries keep what they hold; with one
    // they follow their directories like every other entry.
    if (dots && blockMap == nullptr) keepCluster = true;
    if (!keepCluster && !(Common::LoadLe32(shortEntry + kEntryFileSize) == 0 &&
                          !(shortEntry[kEntryAttributes] & kAttrDirectory))) {
      const uint32_t c = EntryFirstCluster(shortEntry);
      if (c != kNoCluster && c != rootBlock) {
        bool keep;
        try {
          // The bitmap is asked first, so an error it raises surfaces for dot entries too; its
          // answer cannot drop them.
          keep = CheckFilterBitmap(c) || dots;
        } catch (const Common::Error&) {
          ThrowInternal("Internal error: FAT directory became corrupted",
                        OV_PLACE("ConvertDirectory"));
        }
        if (!keep) {
          i += k + 1;
          continue;
        }
        h = blockMap != nullptr ? MappedCluster(*blockMap, offset, c) + 2 : c + 2;
      }
    }
    // out never exceeds m, so the unsigned difference cannot wrap.
    if (m - out < k + 1)
      ThrowInternal("Internal error: not enough space to convert directory",
                    OV_PLACE("ConvertDirectory"));
    std::memmove(O + out * kDirEntryBytes, entry, (k + 1) * kDirEntryBytes);
    uint8_t* placed = O + (out + k) * kDirEntryBytes;
    if (!keepCluster) {
      Common::StoreLe16(placed + kEntryClusterLow, static_cast<uint16_t>(h));
      if (wide) Common::StoreLe16(placed + kEntryClusterHigh, static_cast<uint16_t>(h >> 16));
    }
    out += k + 1;
    i += k + 1;
  }
  if (root && std::memcmp(volumeLabel, "           ", 11) != 0) {
    if (out >= m)
      ThrowInternal("Internal error: not enough space to place volume label",
                    OV_PLACE("ConvertDirectory"));
    uint8_t* entry = O + out * kDirEntryBytes;
    FillEntryTimes(entry);
    std::memcpy(entry, volumeLabel, 11);
    entry[kEntryAttributes] = kAttrVolumeLabel;
    ++out;
  }
  // The zeroed rest supplies the end mark; a directory that fills all m entries has none.
  if (out < m) std::memset(O + out * kDirEntryBytes, 0, uint64_t{m - out} * kDirEntryBytes);
}

}  // namespace resizer
