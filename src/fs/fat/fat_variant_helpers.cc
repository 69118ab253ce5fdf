// Pieces both FAT variants use: fitting clusters and FATs into an area, the
// FAT entry of a cluster from the compressed FAT, writing a FAT copy, and
// the loader templates.
#include <algorithm>
#include <cstring>

#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_table_codec.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

// Settles how many clusters fit beside their FATs, and builds table sectors from the compressed
// FAT and the fixed parts of a boot sector. FitClusters uses blockCount both as the trial value
// before each FATSectorsFor call and as its result, which is 0 when it returns false. WriteFatCopy
// walks the entries up to blockCount + 1 and gets each cluster's value from EncodedEntry.
// CopyLoaderTemplate stands apart and depends on bootLoaderKind.
bool FATProcessor::FitClusters(uint64_t g) {
  const uint64_t S = sectorsPerBlock;
  blockCount = g / S;
  uint64_t F = uint64_t{FATSectorsFor()} * fatCount;
  blockCount = F < g ? (g - F) / S : 0;
  F = uint64_t{FATSectorsFor()} * fatCount;
  if (F >= g) {
    blockCount = 0;
    return false;
  }
  blockCount = (g - F) / S;
  if (blockCount == 0) return false;
  uint64_t rest = g - blockCount * S;
  for (;;) {
    const uint64_t need = uint64_t{FATSectorsFor()} * fatCount;
    if (need <= rest) return true;
    // The shortage is rounded up to whole clusters: 9 sectors short at 8 per cluster gives 8 / 8 +
    // 1 = 2.
    uint64_t c = std::min<uint64_t>(blockCount, (need - rest - 1) / S + 1);
    if (c > 1) {
      // Dropping c clusters can shrink the FATs too, so c is worked out again from that smaller
      // need; otherwise more clusters than necessary could go.
      const uint64_t saved = blockCount;
      blockCount -= c;
      const uint64_t needLess = uint64_t{FATSectorsFor()} * fatCount;
      blockCount = saved;
      c = needLess > rest ? std::min<uint64_t>(blockCount, (needLess - rest - 1) / S + 1) : 1;
    }
    blockCount -= c;
    rest += c * S;
    if (blockCount == 0) return false;
  }
}

// The rank counts the used clusters met so far and indexes the compressed FAT, so j must ascend
// from 0 with one counter throughout. Codes 0 and 1 give bad and 2 gives end; from 3 on, code - 3
// goes through Select, plus 2 for the reserved entries.
uint64_t FATProcessor::EncodedEntry(uint64_t j, uint64_t* rank, uint32_t bad, uint32_t end,
                                    const char* what) {
  if (j >= usedClusters.Count() || !usedClusters.Get(j)) return 0;
  const uint64_t r = (*rank)++;
  const uint64_t code = fat.Bits() == 0 ? 0 : fat.Get(r);
  if (code <= 1) return bad;
  if (code == 2) return end;
  if (code - 3 >= blockCount) ThrowInternal(what, OV_PLACE("WriteFAT"));
  return Select(code - 3) + 2;
}

void FATProcessor::WriteFatCopy(uint8_t copy, const FatTableValues& values, bool checkEachChunk) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint32_t chunkSectors = FatChunkSectors(values.bits);
  RawBuffer buffer;
  buffer.Allocate(chunkSectors * ss, ss);
  uint64_t rank = 0;
  const uint64_t last = blockCount + 1;
  for (uint32_t done = 0; done < fatSectors; done += chunkSectors) {
    const uint32_t n = std::min(chunkSectors, fatSectors - done);
    uint8_t* b = buffer.Data();
    // Entries past the last cluster stay zero, and the 12-bit stores, which read before they
    // write, meet no bits of the previous chunk.
    std::memset(b, 0, n * ss);
    const uint64_t firstByte = uint64_t{done} * ss, bytes = n * ss;
    const FatChunkEntries span = FatEntriesInChunk(values.bits, firstByte, bytes);
    for (uint64_t e = span.from; e < span.to && e <= last; ++e) {
      uint64_t v = e == 0 ? values.media : e == 1 ? values.reserved : 0;
      if (e >= 2) v = EncodedEntry(e - 2, &rank, values.bad, values.end, values.what);
      if (!StoreFatEntry(values.bits, b, firstByte, bytes, e, static_cast<uint32_t>(v))) break;
    }
    Write(reservedSectors + uint64_t{copy} * fatSectors + done, n, b);
    if (checkEachChunk) ProgressCheck();
  }
}

// A kind outside 1 to 3 leaves s untouched; otherwise 512 bytes are cleared first, so other fields
// must be filled in afterwards.
void FATProcessor::CopyLoaderTemplate(uint8_t* s, uint8_t jumpTarget) {
  static const char* const kOem[] = {"MSWIN4.1", "MSWIN4.1", "MSDOS5.0"};
  static const struct {
    const char* text;
    size_t length;
  } kNames[] = {{"IO      SYSMSDOS   SYS", 22}, {"NTLDR      ", 11}, {"BOOTMGR    ", 11}};
  if (bootLoaderKind < 1 || bootLoaderKind > 3) return;
  std::memset(s, 0, 512);
  s[0] = 0xEB, s[1] = jumpTarget, s[2] = 0x90;
  std::memcpy(s + 3, kOem[bootLoaderKind - 1], 8);
  // The code loads its file by name; the name is kept so that the kind is
  // found again when the volume is read.
  std::memcpy(s + 0x1D0, kNames[bootLoaderKind - 1].text, kNames[bootLoaderKind - 1].length);
  s[510] = 0x55, s[511] = 0xAA;
}

}  // namespace resizer
