// The record side of a resize: every non-resident attribute's runlist
// rewritten for the placement, the system files whose data the resize
// lays out anew ($MFT's bitmap, $LogFile, $Bitmap, $BadClus), and the pass
// over the records that need it, which splits a file whose record no longer
// holds its attributes.
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

// The system attributes whose data the resize lays out anew.
enum class Special { kNone, kMftBitmap, kLogFile, kBitmap, kBadClusters };

// Decides by the number of the file's base record, so an attribute held in an extension record of
// $MFT, $LogFile, $Bitmap or $BadClus is recognised as well. The first three match only the
// unnamed stream; in $BadClus only the stream named $Bad counts, and other data streams there are
// treated as ordinary attributes.
Special SpecialOf(uint64_t base, const uint8_t* a) {
  const uint32_t type = AttrType(a);
  const uint8_t nameLength = AttrNameLength(a);
  if (base == kRecordMft && type == kAttrBitmap && nameLength == 0) return Special::kMftBitmap;
  if (base == kRecordLogFile && type == kAttrData && nameLength == 0) return Special::kLogFile;
  if (base == kRecordBitmap && type == kAttrData && nameLength == 0) return Special::kBitmap;
  if (base == kRecordBadClus && type == kAttrData) {
    const AttrNameCopy name(a);
    if (NamesEqual(name.units, name.length, u"$Bad", 4)) return Special::kBadClusters;
  }
  return Special::kNone;
}

// The first field is the last VCN, hence clusters - 1: 5 clusters store 4. The count must not be
// zero, or the subtraction wraps to the largest 64-bit value. The other three sizes are in bytes.
void StoreSizes(uint8_t* a, uint64_t clusters, uint64_t allocated, uint64_t data,
                uint64_t initialized) {
  Common::StoreLe64(a + 0x18, clusters - 1);
  Common::StoreLe64(a + 0x28, allocated);
  Common::StoreLe64(a + 0x30, data);
  Common::StoreLe64(a + 0x38, initialized);
}

}  // namespace

// Here j counts clusters from the start of the metadata area, which holds $MFT's bitmap, then
// $LogFile, then $Bitmap. With an enlarge plan every cluster is looked up and emitted as a run of
// one, because neighbours in that area need not be neighbours on disk.
void NtfsResize::PlaceMetadata(uint64_t j, uint64_t n, const ResizePlacement::Emit& emit) const {
  if (!enlarge_) {
    placement_->PlaceRange(metadataStart_ + j, n, emit);
    return;
  }
  for (uint64_t k = 0; k < n; ++k) emit(MetadataPlace(j + k), 1);
}

// Rewrites the record in memory and returns whether it must be written; on false the caller drops
// it from the pending set. FullCopyingRequired can leave the record half rewritten, so the caller
// turns to splitting the file instead of using this buffer.
bool NtfsResize::UpdateFileRecord(FileRecord& record, uint32_t runlistLimit) {
  if (FreeIfExcluded(record)) return true;
  const uint64_t base = record.BaseNumber();
  const uint64_t cb = dst_.ClusterBytes();
  const uint64_t e = dst_.blockCount;
  const uint64_t logClusters = dst_.logFileClusters_;
  const bool rescaled = rescale_.Changes();
  bool changed = false;
  PackedRunlist runs(runlistLimit);
  for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    if (!AttrNonResident(a)) {
      // Entries leave a root before its units are rescaled.
      if (AttrType(a) == kAttrIndexRoot && DropExcludedEntries(record, a)) changed = true;
      if (rescaled && UpdateRescaledResident(record, a)) changed = true;
      if (AttrType(a) == kAttrFileName && AttrNameLength(a) == 0 &&
          (base == kRecordLogFile || base == kRecordBitmap)) {
        // The two sizes stored below occupy bytes 40 to 55 of the value, so a shorter value would
        // be overrun.
        if (AttrValueLength(a) <= 65) throw CorruptFileRecord(OV_PLACE("UpdateFileRecord"));
        uint8_t* value = AttrValue(a);
        const bool log = base == kRecordLogFile;
        Common::StoreLe64(value + 40, (log ? logClusters : bitmapClusters_) * cb);
        // The $Bitmap size is one bit per cluster, rounded up to whole 8-byte words: 100 clusters
        // give (100 + 63) / 64 * 8 = 16 bytes.
        Common::StoreLe64(value + 48, log ? logClusters * cb : (e + 63) / 64 * 8);
        changed = true;
      }
      continue;
    }
    runs.Reset();
    const Special special = SpecialOf(base, a);
    if (special != Special::kNone) {
      // The new runlist describes the whole stream from VCN 0, so it cannot replace a later extent
      // of a stream spread over several records.
      if (AttrFirstVcn(a) != 0)
        throw NTFSProcessor::FullCopyingRequired(OV_PLACE("UpdateFileRecord"));
      const auto add = [&](uint64_t d, uint64_t m) {
        runs.Add(static_cast<int64_t>(d), static_cast<int64_t>(m));
      };
      const uint64_t records = src_.mftRecordCount_;
      switch (special) {
        case Special::kMftBitmap:
          // The offsets in these three cases must follow the order and lengths that
          // BuildDestinationUsed reserves, or two streams would share clusters.
          PlaceMetadata(0, mftBitmapClusters_, add);
          StoreSizes(a, mftBitmapClusters_, mftBitmapClusters_ * cb, (records + 63) / 64 * 8,
                     (records + 63) / 64 * 8);
          break;
        case Special::kLogFile:
          PlaceMetadata(mftBitmapClusters_, logClusters, add);
          StoreSizes(a, logClusters, logClusters * cb, logClusters * cb, logClusters * cb);
          break;
        case Special::kBitmap:
          PlaceMetadata(mftBitmapClusters_ + logClusters, bitmapClusters_, add);
          StoreSizes(a, bitmapClusters_, bitmapClusters_ * cb, (e + 63) / 64 * 8,
                     (e + 63) / 64 * 8);
          break;
        default:
          // A single sparse run spans the whole destination volume, so the stream's size follows
          // the new cluster count while it occupies no clusters.
          runs.Add(kSparseLcn, static_cast<int64_t>(e));
          StoreSizes(a, e, e * cb, e * cb, 0);
          break;
      }
      changed = true;
    } else if (enlarge_) {
      // Set here because the comparison further down only skips the runlist copy; the record still
      // counts as changed when the packed bytes come out equal.
      RescaleEnlargedRuns(record, a, runs);
      changed = true;
    } else if (rescale_.shrink > 1) {
      ShrinkRuns(record, a, runs);
      changed = true;
    } else {
      Runlist old(src_, a);
      int64_t lcn = 0, length = 0;
      while (old.GetRun(&lcn, &length)) {
        if (lcn == kSparseLcn) {
          runs.Add(kSparseLcn, length);
          continue;
        }
        // One source run can come out as several when the placement separates its clusters. Sparse
        // runs own no clusters and keep their length.
        placement_->RemapRun(static_cast<uint64_t>(lcn), static_cast<uint64_t>(length),
                             [&](uint64_t d, uint64_t m) {
                               runs.Add(static_cast<int64_t>(d), static_cast<int64_t>(m));
                             });
      }
    }
    const uint32_t size = runs.Size();
    const uint32_t pairs = AttrMappingPairsOffset(a);
    const uint32_t room = AttrLength(a) - pairs;
    // The size test comes first so that the comparison stays inside the attribute. Special streams
    // skip this shortcut, as their sizes have already been rewritten.
    if (special == Special::kNone && size <= room && std::memcmp(a + pairs, runs.Data(), size) == 0)
      continue;
    // Continue with the returned pointer, since the old one need not be valid after resizing. The
    // bytes left behind the new runlist are cleared so that no remains of the old one stay there.
    a = record.ResizeAttribute(a, pairs + size, false);
    std::memcpy(a + pairs, runs.Data(), size);
    std::memset(a + pairs + size, 0, AttrLength(a) - pairs - size);
    changed = true;
  }
  return changed;
}

void NtfsResize::RecordPass(bool quick) {
  // With a filter every record is visited: those of left-out files are
  // freed, and directories lose their entries.
  if (!quick || src_.fileFilterSet_) {
    // DropExcluded runs first, because a left-out record must stay pending to be freed later and
    // must not reach the split. The pending bit is read at each visit, since splitting an earlier
    // record may have settled this one.
    src_.WalkMftRecords("ResizeBody",
                        [&](FileRecord& record, uint64_t i, const NTFSProcessor::RecordChunk&) {
                          if (DropExcluded(record)) return;
                          if (i < pending_.Count() && pending_.Get(i)) TryUpdateOrSplit(record);
                        });
    return;
  }
  // Nothing but the system files laid out anew changes: only their records
  // are visited and rewritten.
  pending_.SetRange(0, pending_.Count(), false);
  // Two buffers are needed: the list is built from the base record, while the other is reloaded
  // for each record of the file.
  FileRecord base(src_, false);
  FileRecord record(src_, false);
  for (uint64_t s : {kRecordMft, kRecordLogFile, kRecordBitmap, kRecordBadClus}) {
    base.Load(s);
    std::vector<uint64_t> references;
    {
      File file(base);
      references = src_.BuildFileRecordList(file);
    }
    for (uint64_t reference : references) {
      const uint64_t n = RecordNumber(reference);
      if (n >= pending_.Count()) InvalidBitmapIndex();
      // Set before the update, which clears the bit again if the record turns out to need no
      // change.
      pending_.Set(n, true);
      record.Load(n);
      record.CheckFileRef(reference);
      // An extension record must name this system file as its base; otherwise the attribute list
      // leads into another file.
      if (!record.IsBase() && RecordNumber(record.BaseReference()) != s)
        throw InvalidFileReference(OV_PLACE("UpdateFileRecords"));
      TryUpdateOrSplit(record);
    }
  }
}

// The outcome is left in pending_: the bit of a record that needs rewriting stays set, and it is
// cleared where nothing changes.
void NtfsResize::TryUpdateOrSplit(FileRecord& record) {
  const uint64_t n = record.Number();
  const uint64_t base = record.BaseNumber();
  if (base >= mftBitmap_.Count() || !mftBitmap_.Get(base))
    throw InvalidFileReference(OV_PLACE("UpdateFileRecords"));
  // A record made by an earlier split is no base any record on disk can
  // name: the record claiming it belongs to no file the source holds.
  if (base < patched_.Count() && patched_.Get(base))
    throw CorruptAttributeList(OV_PLACE("UpdateFileRecords"));
  if (n >= pending_.Count()) InvalidBitmapIndex();
  if (!record.NeedsUpdate()) {
    pending_.Set(n, false);
    return;
  }
  try {
    // The runlist limit is the full record size, so a runlist is held back only by what the record
    // can hold.
    if (!UpdateFileRecord(record, record.Size())) pending_.Set(n, false);
  } catch (const NTFSProcessor::FullCopyingRequired&) {
    // $MFTMirr, $LogFile and $Volume are never split.
    if (base == kRecordMftMirr || base == kRecordLogFile || base == kRecordVolume) throw;
    // The split works on the whole file from its base record, not just on this record. If n is
    // still pending afterwards, the split did not cover it, and the file is treated as having a
    // corrupt attribute list.
    SplitFile(base);
    if (pending_.Get(n)) throw CorruptAttributeList(OV_PLACE("UpdateFileRecords"));
  }
}

}  // namespace resizer::ntfs
