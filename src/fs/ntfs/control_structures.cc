// The whole check: the cluster and MFT bitmaps, every MFT record, its
// runlists, attribute list, names and indexes, checked against each other,
// leaving the used-cluster bitmap a backup copies and the volume statistics.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"
#include "fs/ntfs/saved_words.h"

namespace resizer {

using namespace ntfs;

namespace {

[[noreturn]] void RaiseCorruptBlockBitmap(const Common::ErrorPlace& place) {
  throw CorruptBlockBitmap(place);
}

// True when a raw (still patched) record claims to be an in-use file record.
bool LooksInUse(const uint8_t* raw) {
  // Update sequence patches replace only the last two bytes of each sector, so the signature and
  // the flags near the record's start read true before they are undone.
  return std::memcmp(raw, "FILE", 4) == 0 && (Common::LoadLe16(raw + kRecFlags) & kRecFlagInUse);
}

}  // namespace

// Bit 0 of checkMode selects the quick path, which takes the cluster bitmap as it stands.
// Otherwise the statistics come either from an earlier check's saved information or from a full
// scan of the MFT. The on-disk bitmap is loaded first in all cases, because each path goes on to
// alter it.
void NTFSProcessor::ReadControlStructures(int32_t checkMode, const PartitionInformation* info) {
  MinimalReadControlStructures();
  plainUnits_.Clear();
  {
    FileRecord record(*this, false);
    record.Load(kRecordBitmap);
    File file(record);
    LoadBitmap(clusterBitmap_, blockCount, false, file, kAttrData, nullptr, 0,
               &RaiseCorruptBlockBitmap);
  }
  const uint64_t used = CountSetBits(clusterBitmap_.Bytes(), 0, blockCount);
  freeBlocks = blockCount - used;
  const bool quick = (checkMode & 1) != 0;
  // Warning 8 means the bitmap on disk marks clusters that no run uses. Only the scan clears
  // those, so saved counts would not match the bitmap. A file filter changes the counts as well,
  // and both cases need the scan.
  const bool restored = !quick && info != nullptr && !(info->warnings & 8) && !fileFilterSet_;
  if (quick) {
    std::fill(std::begin(reqBlocks_), std::end(reqBlocks_), used);
  } else {
    LoadMFTBitmap();
    pendingRecords_.Assign(mftBitmap_);
    if (restored) {
      fileCount = info->fileCount;
      directoryCount = info->directoryCount;
      totalFileBytes = info->totalFileBytes;
      badBlocks = info->badBlocks;
      hardLinkSurplus_ = info->processorWords2[kSavedHardLinkSurplus];
      freeMftRecords_ = info->processorWords2[kSavedFreeRecords];
      // No attribute owns this cluster, so the scan would have cleared its bit in
      // CompareClusterBitmaps; without a scan the same is done here.
      if (info->processorWords2[kSavedBackupBootInMiddle] != 0) {
        if (!clusterBitmap_.Get(blockCount / 2))
          ThrowInternal("Internal error: backup boot sector is not marked as used",
                        OV_PLACE("ReadControlStructures"));
        clusterBitmap_.Set(blockCount / 2, false);
        backupBootInMiddle_ = true;
      }
    } else {
      checkedSource_ = info != nullptr;
      ScanRecords();
      CheckBackupBootSector();
      CheckMftMirror();
      CheckVolumeInformation();
      CheckAttributeDefinitions();
    }
  }
  // This has to follow the scan, which compares the bitmap with the runs of every attribute, these
  // ones included.
  StripCopyFreeData(quick);
  if (restored) {
    // The saved requirements already leave out the stripped data, so they are copied in after
    // StripCopyFreeData and replace whatever it did to the counters.
    std::copy_n(info->processorWords2 + kSavedReqBlocks, 8, reqBlocks_);
    plainUnits_.Restore(info->processorWords2[kSavedPlainUnitClusters]);
    std::copy_n(info->processorWords2 + kSavedIndexStatistics, 7, indexStatistics_);
  } else if (checkedSource_) {
    std::copy_n(info->processorWords2 + kSavedIndexStatistics, 7, indexStatistics_);
  }
  // Outside quick mode, the first requirement equals the number of bits left in the bitmap.
  // LeavePagefilesOut breaks that equality on purpose and therefore runs after this test.
  if (!quick && CountSetBits(clusterBitmap_.Bytes(), 0, blockCount) != reqBlocks_[0])
    ThrowInternal("Internal error: ReqBlocks miscalculated", OV_PLACE("ReadControlStructures"));
  LeavePagefilesOut();
}

void NTFSProcessor::LeavePagefilesOut() {
  std::unique_ptr<FileList> list = ListPagefiles();
  if (!list) return;
  // Page files stay counted in the requirements; only their clusters leave
  // the bitmap.
  uint64_t requirements[8];
  std::copy_n(reqBlocks_, 8, requirements);
  FileRecord record(*this, false);
  for (uint64_t i = 0; i < list->Count(); ++i) {
    const uint64_t reference = list->Get(i);
    record.Load(RecordNumber(reference));
    record.CheckFileRef(reference);
    File file(record);
    FileRecord* holder = nullptr;
    uint8_t* data = file.FindAttr(&holder, kAttrData, 0, nullptr, 0);
    // Resident data occupies no clusters, and a stream with any attribute flag set stays in the
    // bitmap.
    if (data != nullptr && AttrNonResident(data) && AttrFlags(data) == 0)
      MarkDataAsUnused(file, false, kAttrData, nullptr, 0);
  }
  std::copy_n(requirements, 8, reqBlocks_);
}

// Takes data that need not be copied out of the used-cluster bitmap, and gets the log file size
// and the bad cluster count from the same calls. Each File sits in its own scope so that it is
// gone before the record it refers to is loaded anew.
void NTFSProcessor::StripCopyFreeData(bool quick) {
  FileRecord record(*this, false);
  record.Load(kRecordMft);
  {
    File file(record);
    MarkDataAsUnused(file, quick, kAttrBitmap, nullptr, 0);
  }
  record.Load(kRecordLogFile);
  {
    File file(record);
    logFileClusters_ = MarkDataAsUnused(file, quick && !fileFilterSet_, kAttrData, nullptr, 0);
  }
  record.Load(kRecordBitmap);
  {
    File file(record);
    MarkDataAsUnused(file, quick, kAttrData, nullptr, 0);
  }
  record.Load(kRecordBadClus);
  {
    File file(record);
    badBlocks = MarkDataAsUnused(file, false, kAttrData, u"$Bad", 4);
  }
}

// Reads the MFT in chunks through its runlist and hands each record marked in use to the visitor,
// returning the number of free ones. One FileRecord serves the whole walk, so a visitor must not
// hold on to it or to the chunk.
uint64_t NTFSProcessor::WalkMftRecords(
    const char* place,
    const std::function<void(FileRecord&, uint64_t, const RecordChunk&)>& visit) {
  const uint64_t recordBytes = RecordSize();
  // At least one record per chunk keeps the loop advancing even if a record is larger than
  // kChunkBytes; a small MFT gets a buffer no larger than itself.
  const uint64_t chunk =
      std::max<uint64_t>(1, std::min(kChunkBytes / recordBytes, mftRecordCount_));
  RawBuffer buffer;
  buffer.Allocate(chunk * recordBytes, static_cast<uint32_t>(sectorSize));
  FileRecord record(*this, false);
  uint64_t free = 0;
  for (uint64_t first = 0; first < mftRecordCount_; first += chunk) {
    const uint64_t n = std::min(chunk, mftRecordCount_ - first);
    ReadRunlistSectors(buffer.Data(), mftRunlist_, first * sectorsPerRecord_,
                       n * sectorsPerRecord_);
    const RecordChunk inMemory{buffer.Data(), first, n};
    for (uint64_t i = first; i < first + n; ++i) {
      const uint8_t* raw = buffer.Data() + (i - first) * recordBytes;
      // Records past the end of the MFT bitmap count as free. A free record that still claims to
      // be in use contradicts the bitmap and ends the check.
      if (i >= mftBitmap_.Count() || !mftBitmap_.Get(i)) {
        if (LooksInUse(raw)) throw CorruptMFTBitmap(OV_PLACE(place));
        ++free;
        continue;
      }
      record.Load(i, raw);
      visit(record, i, inMemory);
    }
  }
  return free;
}

void NTFSProcessor::ScanRecords() {
  deferredNodes_.clear();
  deferredNodes_.reserve(kDeferredNodes);
  // Sectors needed for 4096 bytes: 4095 / 512 + 1 = 8, and 4095 / 4096 + 1 = 1.
  indexBlockSectors_ = 4095 / static_cast<uint32_t>(sectorSize) + 1;
  directoryCount = 0;
  Bitmap computed;
  computed.Init(blockCount);
  freeMftRecords_ += WalkMftRecords(
      "ReadControlStructures",
      [&](FileRecord& record, uint64_t i, const RecordChunk&) { ScanRecord(record, i, computed); });
  // Only after the last record does `computed` hold the clusters of the whole volume, so the
  // comparison cannot come earlier.
  CompareClusterBitmaps(computed);
  if (fileFilterSet_) freeBlocks = blockCount - CountSetBits(clusterBitmap_.Bytes(), 0, blockCount);
  CheckIndexNodes();
  // Swapping with an empty vector releases the memory, which clear() would keep reserved.
  std::vector<DeferredNode>().swap(deferredNodes_);
}

void NTFSProcessor::ScanRecord(FileRecord& record, uint64_t i, Bitmap& computed) {
  const uint64_t base = record.BaseNumber();
  // An extension record must name a base record in use. That comes before
  // the filter, which is asked by the base: a bad reference would otherwise
  // leave the record out as a file the filter drops, and the fix-up's
  // deletion meet it only after its first write.
  if (!record.IsBase() && (base >= mftBitmap_.Count() || !mftBitmap_.Get(base)))
    throw InvalidFileReference(OV_PLACE("ReadControlStructures"));
  // System files stay whatever the filter says (Kept), as the resize and
  // the fix-up keep them.
  if (fileFilterSet_ && !Kept(base)) {
    pendingRecords_.Set(i, false);
    return;
  }
  if (record.IsBase()) {
    File file(record);
    CheckExtentChains(file);
    indexStatistics_[6] += file.FragmentedListSectors();
    // DoUpdateLinkCount serves here as a counter of names: the difference is taken and the old
    // total put back. A user file with two long names and one DOS name gives 2, adding one file
    // and one surplus link. Directories and system files add no surplus, yet the enumeration still
    // runs for them because it also notes the $ObjId and $Reparse records.
    const uint64_t surplus = hardLinkSurplus_;
    file.EnumAttrs(kAttrFileName, [&](uint8_t* a, FileRecord&) { DoUpdateLinkCount(a, i); });
    const uint64_t names = hardLinkSurplus_ - surplus;
    hardLinkSurplus_ = surplus;
    if (record.IsDirectory()) {
      if (i == kRecordRoot || i >= kFirstUserRecord) ++directoryCount;
    } else if (i >= kFirstUserRecord && names >= 1) {
      ++fileCount;
      file.EnumAttrs(kAttrData, [&](uint8_t* a, FileRecord&) { DoUpdateUsefulInformation(a); });
      hardLinkSurplus_ = surplus + names - 1;
    }
    file.EnumAttrs(kAttrIndexRoot, [&](uint8_t* a, FileRecord&) { CheckIndex(a, file); });
    if (fileFilterSet_) CalculateDeleteFilesFromIndexes(file);
  }
  // The walk above may have loaded other records; this one stays loaded.
  if (record.NeedsUpdate())
    CountRecordClusters(record, computed);
  else
    pendingRecords_.Set(i, false);
}

// Handles just the attributes stored in this very record. Extents in extension records are counted
// when the walk reaches those records, so no extent is counted twice.
void NTFSProcessor::CountRecordClusters(FileRecord& record, Bitmap& computed) {
  for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    if (!AttrNonResident(a)) continue;
    // The unit is asked of the first extent alone, as GetCompressionUnit throws for any other.
    if (AttrFirstVcn(a) == 0 && GetCompressionUnit(a) == 0) warnings |= 0x20;
    CountingRunlist runs(*this, a);
    MarkAttributeRuns(runs, computed, "ReadControlStructures");
    // The position is valid only once MarkAttributeRuns has decoded the runs to their end. An
    // extent from VCN 16 to 47 must have yielded 32 clusters, sparse ones included.
    if (runs.Vcn() != AttrLastVcn(a) - AttrFirstVcn(a) + 1)
      throw CorruptRunList(OV_PLACE("ReadControlStructures"));
    for (uint32_t k = 0; k < 8; ++k) reqBlocks_[k] += runs.ReqBlocks(k);
    plainUnits_.AddExtent(*this, a);
  }
}

void NTFSProcessor::MarkAttributeRuns(CountingRunlist& runs, Bitmap& used, const char* place) {
  int64_t lcn = 0, length = 0;
  while (runs.GetRun(&lcn, &length)) {
    if (lcn == kSparseLcn) continue;
    const uint64_t from = static_cast<uint64_t>(lcn);
    const uint64_t to = from + static_cast<uint64_t>(length);
    // `used` gathers the runs of all records scanned so far, so a bit already set means that two
    // runs claim the same cluster, be it within one file or across files.
    if (CountSetBits(used.Bytes(), from, to) != 0) throw CorruptRunList(OV_PLACE(place));
    used.SetRange(from, to, true);
  }
}

void NTFSProcessor::CompareClusterBitmaps(const Bitmap& computed) {
  uint8_t* onDisk = clusterBitmap_.Bytes();
  const uint8_t* inUse = computed.Bytes();
  const uint64_t bytes = (blockCount + 7) / 8;
  const uint64_t middle = blockCount / 2;
  for (uint64_t b = 0; b < bytes; ++b) {
    if (onDisk[b] == inUse[b]) continue;
    // A cluster in use but marked free is fatal. The reverse is merely cleared: 0x0F on disk
    // against 0x07 computed leaves 0x08, which in byte 2 is cluster 2 * 8 + 3 = 19.
    if (inUse[b] & ~onDisk[b]) throw CorruptBlockBitmap(OV_PLACE("ReadControlStructures"));
    const uint8_t unused = static_cast<uint8_t>(onDisk[b] & ~inUse[b]);
    onDisk[b] = inUse[b];
    // With a filter, the clusters of dropped files show up here as unused, which is expected and
    // earns no warning.
    if (fileFilterSet_) continue;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if (!(unused & (1u << bit))) continue;
      // NTFS may keep its backup boot sector in the middle of the volume, where no file owns the
      // cluster, so this bit is remembered rather than reported.
      if (b * 8 + bit == middle)
        backupBootInMiddle_ = true;
      else
        warnings |= 8;
    }
  }
}

}  // namespace resizer
