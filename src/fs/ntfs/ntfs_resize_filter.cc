// A resize or copy that keeps only the files of a filter: the records of
// the other files are freed in the destination's MFT and its MFT bitmap,
// their entries leave the directories whose index is only a root while the
// records are rewritten, and leave the larger indexes (and the object-id
// and reparse-point views) on the destination once everything else is in
// place. Their clusters were already left out of the used-cluster bitmap by
// the source's whole check, so no data of theirs is copied.
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"

namespace resizer::ntfs {

void NtfsResize::PrepareFilter() {
  if (!src_.fileFilterSet_) return;
  src_.indexRebuild_.Init(src_.mftRecordCount_);
  // The object-id and reparse-point views name files too.
  for (uint64_t n : {src_.objIdRecord_, src_.reparseRecord_})
    if (n < src_.mftRecordCount_ && src_.Kept(n)) src_.indexRebuild_.Set(n, true);
}

bool NtfsResize::DropExcluded(FileRecord& record) {
  if (!src_.fileFilterSet_ || src_.Kept(record.BaseNumber())) return false;
  const uint64_t n = record.Number();
  if (n >= pending_.Count() || n >= mftBitmap_.Count()) InvalidBitmapIndex();
  // Rewritten as a free record after the copy; free in the new MFT bitmap
  // from now on, so a split may take it.
  pending_.Set(n, true);
  mftBitmap_.Set(n, false);
  return true;
}

bool NtfsResize::FreeIfExcluded(FileRecord& record) {
  if (!src_.fileFilterSet_ || src_.Kept(record.BaseNumber())) return false;
  uint8_t* r = record.Data();
  Common::StoreLe16(r + kRecFlags, Common::LoadLe16(r + kRecFlags) & ~kRecFlagInUse);
  const uint16_t sequence = Common::LoadLe16(r + kRecSequence);
  Common::StoreLe16(r + kRecSequence, sequence == 0xFFFF ? 1 : sequence + 1);
  return true;
}

bool NtfsResize::DropExcludedEntries(FileRecord& record, uint8_t* root) {
  if (!src_.fileFilterSet_ || AttrNonResident(root)) return false;
  const AttrNameCopy name(root);
  if (!NamesEqual(name.units, name.length, u"$I30", 4)) return false;
  return src_.DeleteFilesFromIndexRoot(record, root);
}

uint64_t NtfsResize::ExclusionSectors() const {
  if (!src_.fileFilterSet_) return 0;
  // Non-resident index bitmaps are written in whole destination clusters.
  uint64_t sectors = src_.exclusionSectors_;
  for (uint32_t i = 0; i < 7 && (1u << i) < dst_.sectorsPerBlock; ++i)
    sectors += src_.exclusionRounding_[i];
  return sectors;
}

void NtfsResize::DeleteExcludedIndexEntries() {
  if (!src_.fileFilterSet_) return;
  // From here on the destination deletes with the filter.
  dst_.fileFilter_.Swap(src_.fileFilter_);
  dst_.fileFilterSet_ = true;
  const Bitmap& marked = src_.indexRebuild_;
  FileRecord record(dst_, false);
  for (uint64_t n = 0; n < marked.Count(); ++n) {
    if (!marked.Get(n)) continue;
    if (n >= mftBitmap_.Count() || !mftBitmap_.Get(n))
      ThrowInternal("Internal error: index of a dropped file", OV_PLACE("ResizeBody"));
    record.Load(n);
    File file(record);
    dst_.DeleteFilesFromIndexes(file);
  }
  dst_.progress.Advance(dst_.writtenSectors);
}

}  // namespace resizer::ntfs
