// Copying an exFAT volume: the area before the cluster heap (boot regions
// and FAT) and every allocated cluster go to the same sectors of the
// destination. Clusters are counted from the heap, not from the volume's
// start, so the copy works in sector runs rather than in block numbers.
//
// A copy is written whole from a checked source, so it is a volume that was
// unmounted cleanly: VolumeDirty (set by a driver while the source was
// mounted, or left by one that never unmounted it) is cleared in both boot
// sectors, as the FAT copies clear their dirty bit. Left set, every mount of
// the copy would warn that it may be corrupt and the kernel would keep the
// flag until a checker cleared it.
#include <algorithm>
#include <vector>

#include "fs/exfat/exfat_boot_sector.h"
#include "fs/exfat/exfat_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

namespace {

constexpr uint64_t kCopyBufferBytes = 16 << 20;

}  // namespace

void ExFATProcessor::Resize(FSProcessor* source) {
  const bool sameDisk = Fdisk::SameDisk(source->disk, disk);
  // The request has run the source's whole check before any copy, this one
  // onto its own place too: only the dirty flag is left to clear.
  if (sameDisk && source->start == start) {
    ClearVolumeDirtyInPlace();
    return;
  }
  if (source->GetType() != GetType() || source->sectorSize != sectorSize)
    throw ResizeImpossible(OV_PLACE("ExFATProcessor::Resize"));
  Bitmap used;
  source->GetBitmap(&used);
  // Runs as (first sector, sector count) pairs, ascending.
  std::vector<uint64_t> runs = {0, heapOffset};
  for (uint64_t i = 0; i < used.Count() && i < blockCount;) {
    if (!used.Get(i)) {
      ++i;
      continue;
    }
    uint64_t end = i + 1;
    while (end < used.Count() && end < blockCount && used.Get(end)) ++end;
    runs.push_back(heapOffset + i * sectorsPerBlock);
    runs.push_back((end - i) * sectorsPerBlock);
    i = end;
  }
  countedSectors = 0;
  for (size_t r = 1; r < runs.size(); r += 2) countedSectors += runs[r];
  progress.Start(countedSectors, sectorSize);
  const uint64_t sourceEnd = source->start + runs[runs.size() - 2] + runs.back();
  const bool descending = sameDisk && source->start < start && start < sourceEnd;
  CopyRuns(source, runs.data(), runs.size() / 2, descending);
  CheckSectorsCopied();
}

// A destination that overlaps the source from above is written from the
// highest sector down, so nothing is overwritten before it has been read.
void ExFATProcessor::CopyRuns(FSProcessor* source, const uint64_t* runs, size_t n,
                              bool descending) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t per = kCopyBufferBytes / ss;
  RawBuffer buffer;
  buffer.Allocate(per * ss, ss);
  for (size_t k = 0; k < n; ++k) {
    const size_t r = descending ? n - 1 - k : k;
    const uint64_t first = runs[2 * r], count = runs[2 * r + 1];
    for (uint64_t done = 0; done < count;) {
      const uint64_t chunk = std::min(per, count - done);
      const uint64_t at = descending ? first + count - done - chunk : first + done;
      source->Read(at, chunk, buffer.Data());
      ClearVolumeDirty(at, chunk, buffer.Data());
      Write(at, chunk, buffer.Data());
      progress.Advance(writtenSectors);
      done += chunk;
    }
  }
}

// The boot sectors of the main and the backup region. A FAT placed inside
// the backup region's sectors leaves sector 12 a FAT sector, not touched.
std::vector<uint64_t> ExFATProcessor::BootSectors() const {
  std::vector<uint64_t> sectors = {0};
  if (fatOffset >= 2 * kExFatBootRegionSectors) sectors.push_back(kExFatBootRegionSectors);
  return sectors;
}

void ExFATProcessor::ClearVolumeDirty(uint64_t first, uint64_t count, uint8_t* data) const {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  for (uint64_t sector : BootSectors()) {
    if (sector < first || sector - first >= count) continue;
    ClearExFatVolumeDirty(Common::MutableByteSpan(data + (sector - first) * ss, ss));
  }
}

void ExFATProcessor::ClearVolumeDirtyInPlace() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  RawBuffer sector;
  sector.Allocate(ss, ss);
  for (uint64_t at : BootSectors()) {
    Read(at, 1, sector.Data());
    if (ClearExFatVolumeDirty(Common::MutableByteSpan(sector.Data(), ss)))
      Write(at, 1, sector.Data());
  }
}

}  // namespace resizer
