// Turning a volume restored from a filtered image into a consistent volume
// that holds only the kept files: the records of the other files are freed,
// their entries leave the directory, object-id and reparse-point indexes,
// the MFT and cluster bitmaps are rebuilt from the kept files and the log
// file is wiped. Also the writer of a bitmap attribute.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/index_traversal.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer {

using namespace ntfs;

namespace {

// Serves both as the target size of the buffer for record passes and as the most SaveBitmap writes
// at once.
constexpr uint64_t kBufferBytes = 16ull << 20;

// These raisers are handed to LoadRunlist and SaveBitmap as callbacks, so that a failure in shared
// code is reported as damage to the structure being handled.
[[noreturn]] void RaiseCorruptRunList(const Common::ErrorPlace& place) {
  throw CorruptRunList(place);
}
[[noreturn]] void RaiseCorruptMFTBitmap(const Common::ErrorPlace& place) {
  throw CorruptMFTBitmap(place);
}
[[noreturn]] void RaiseCorruptBlockBitmap(const Common::ErrorPlace& place) {
  throw CorruptBlockBitmap(place);
}

}  // namespace

bool NTFSProcessor::Kept(uint64_t record) const {
  // The system files stay whatever a filter says: without them there is no
  // volume left.
  if (record < kFirstUserRecord) return true;
  // A record at or past the end of the filter counts as excluded, so a short or empty filter drops
  // user files instead of keeping them.
  return record < fileFilter_.Count() && fileFilter_.Get(record);
}

// The order matters: FindRecordsInUse fills the mftBitmap_ that steers the main loop, the loop
// gathers the kept records and clusters in two fresh bitmaps, and these are saved only once every
// record has been seen. Index clean-up comes last because the loop is what marks the records that
// need it.
void NTFSProcessor::DeleteExcludedFiles() {
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  // Counted in sectors, and never less than one record or one cluster. With 512-byte sectors the
  // 16 MiB give 32768 sectors unless a record or cluster is larger.
  const uint64_t k =
      std::max<uint64_t>(std::max(sectorsPerRecord_, sectorsPerBlock), kBufferBytes / ss);
  RawBuffer buffer;
  buffer.Allocate(k * ss, static_cast<uint32_t>(ss));
  indexRebuild_.Init(mftRecordCount_);
  FileRecord record(*this, false);
  WipeLogFile(record, buffer.Data(), k);
  FindRecordsInUse(buffer.Data(), k);
  pendingRecords_.Init(mftRecordCount_);
  clusterBitmap_.Init(blockCount);
  // This cluster is reserved by hand before any run is marked, so a kept run that covers it fails
  // the overlap test in MarkKeptRuns.
  if (backupBootInMiddle_) clusterBitmap_.Set(blockCount / 2, true);
  const uint64_t perRun = std::max<uint64_t>(1, k / sectorsPerRecord_);
  const uint64_t recordBytes = RecordSize();
  for (uint64_t r = 0; r < mftRecordCount_;) {
    if (r >= mftBitmap_.Count() || !mftBitmap_.Get(r)) {
      ++r;
      continue;
    }
    uint64_t end = r;
    // Neighbouring records in use are fetched with one read, up to what the buffer holds: 32768
    // sectors and two sectors per record give at most 16384 records. Records not in use are never
    // loaded and stay clear in pendingRecords_.
    while (end < mftRecordCount_ && end - r < perRun && end < mftBitmap_.Count() &&
           mftBitmap_.Get(end))
      ++end;
    ReadRunlistSectors(buffer.Data(), mftRunlist_, r * sectorsPerRecord_,
                       (end - r) * sectorsPerRecord_);
    for (uint64_t i = r; i < end; ++i) {
      record.Load(i, buffer.Data() + (i - r) * recordBytes);
      KeepOrFreeRecord(record);
    }
    r = end;
  }
  record.Load(kRecordMft);
  {
    File file(record);
    // The fill of 0x00 leaves the bits past the last record free, while the cluster bitmap below
    // is filled with 0xFF so that bits past the end of the volume read as used and are never
    // allocated.
    SaveBitmap(pendingRecords_, 0x00, true, file, kAttrBitmap, nullptr, 0, &RaiseCorruptMFTBitmap);
  }
  record.Load(kRecordBitmap);
  {
    File file(record);
    SaveBitmap(clusterBitmap_, 0xFF, true, file, kAttrData, nullptr, 0, &RaiseCorruptBlockBitmap);
  }
  // The marked records are those whose $I30 index does not fit in its root, and those for which
  // NoteExtendFile returned true.
  for (uint64_t i = 0; i < indexRebuild_.Count(); ++i) {
    if (!indexRebuild_.Get(i)) continue;
    record.Load(i);
    File file(record);
    DeleteFilesFromIndexes(file);
  }
}

void NTFSProcessor::FindRecordsInUse(uint8_t* buffer, uint64_t sectors) {
  // A filtered image does not carry the MFT bitmap (it is rebuilt below):
  // the records, which it carries whole, say themselves whether they are in
  // use.
  mftBitmap_.Init(mftRecordCount_);
  const uint64_t recordBytes = RecordSize();
  const uint64_t perRun = std::max<uint64_t>(1, sectors / sectorsPerRecord_);
  for (uint64_t first = 0; first < mftRecordCount_; first += perRun) {
    const uint64_t n = std::min(perRun, mftRecordCount_ - first);
    ReadRunlistSectors(buffer, mftRunlist_, first * sectorsPerRecord_, n * sectorsPerRecord_);
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* raw = buffer + i * recordBytes;
      // The flags lie near the start of a record, away from the last two bytes of each sector that
      // the update sequence replaces, so they can be read from the raw sectors.
      if (std::memcmp(raw, "FILE", 4) == 0 && (Common::LoadLe16(raw + kRecFlags) & kRecFlagInUse))
        mftBitmap_.Set(first + i, true);
    }
  }
  // The system records must all be in use; a gap among them means the table cannot be relied on,
  // and the work stops before any record is freed.
  for (uint64_t i = 0; i < kFirstUserRecord; ++i)
    if (!mftBitmap_.Get(i)) throw CorruptMFTBitmap(OV_PLACE("DeleteExcludedFiles"));
}

void NTFSProcessor::WipeLogFile(FileRecord& record, uint8_t* buffer, uint64_t sectors) {
  record.Load(kRecordLogFile);
  StoredRunlist runlist;
  {
    File file(record);
    LoadRunlist(runlist, file, kAttrData, nullptr, 0, &RaiseCorruptRunList);
  }
  // NTFS takes a log filled with 0xFF bytes as empty, so no old transaction is replayed over the
  // changed volume.
  std::memset(buffer, 0xFF, sectors * static_cast<uint32_t>(sectorSize));
  const uint64_t total = runlist.EndVcn() * sectorsPerBlock;
  // Each step is a whole number of clusters that fits the buffer. The total comes from the run
  // list, so the full allocation is overwritten, and the last write is cut to what remains.
  const uint64_t step = std::max<uint64_t>(1, sectors / sectorsPerBlock) * sectorsPerBlock;
  for (uint64_t s = 0; s < total; s += step)
    WriteRunlistSectors(buffer, runlist, s, std::min(step, total - s));
}

void NTFSProcessor::KeepOrFreeRecord(FileRecord& record) {
  const uint64_t r = record.Number();
  const uint64_t s = record.BaseNumber();
  // An extension record follows the fate of its base record, which must be in use itself. The test
  // reads mftBitmap_, which this pass does not change, so it still holds after the base record has
  // been freed.
  if (s >= mftBitmap_.Count() || !mftBitmap_.Get(s))
    throw InvalidFileReference(OV_PLACE("DeleteExcludedFiles"));
  if (!Kept(s)) {
    uint8_t* data = record.Data();
    Common::StoreLe16(data + kRecFlags, Common::LoadLe16(data + kRecFlags) & ~kRecFlagInUse);
    const uint16_t sequence = Common::LoadLe16(data + kRecSequence);
    // A new sequence number makes old references to the freed record stale. The count goes from 5
    // to 6, but from 0xFFFF to 1, since 0 is not used as a sequence number.
    Common::StoreLe16(data + kRecSequence, sequence == 0xFFFF ? 1 : sequence + 1);
    record.Save();
    return;
  }
  pendingRecords_.Set(r, true);
  bool rootInRecord = false;
  for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    const AttrNameCopy name(a);
    if (AttrNonResident(a)) MarkKeptRuns(a);
    if (AttrType(a) == kAttrFileName && name.length == 0) NoteSystemName(a, s);
    if (AttrType(a) == kAttrIndexRoot && NamesEqual(name.units, name.length, u"$I30", 4))
      rootInRecord = true;
  }
  // The index root is edited only after the walk over the attributes, because removing entries
  // shrinks it and moves whatever follows it in the record.
  if (!rootInRecord) return;
  uint8_t* root = record.FindAttr(kAttrIndexRoot, 0, u"$I30", 4);
  if (root != nullptr && DeleteFilesFromIndexRoot(record, root)) record.Save();
}

void NTFSProcessor::MarkKeptRuns(const uint8_t* attribute) {
  Runlist runs(*this, attribute);
  int64_t lcn = 0, length = 0;
  uint64_t total = 0;
  while (runs.GetRun(&lcn, &length)) {
    total += static_cast<uint64_t>(length);
    // A sparse run takes part in the VCN total but owns no cluster to mark.
    if (lcn == kSparseLcn) continue;
    const uint64_t from = static_cast<uint64_t>(lcn), to = from + static_cast<uint64_t>(length);
    // A bit already set means that another kept run, or the reserved middle cluster, owns part of
    // this range.
    if (CountSetBits(clusterBitmap_.Bytes(), from, std::min(to, blockCount)) != 0)
      throw CorruptRunList(OV_PLACE("DeleteExcludedFiles"));
    clusterBitmap_.SetRange(from, to, true);
  }
  // The runs must cover exactly the VCNs the attribute declares: first VCN 16 and last VCN 31 call
  // for 16 clusters.
  if (total != AttrLastVcn(attribute) - AttrFirstVcn(attribute) + 1)
    throw CorruptFileRecord(OV_PLACE("DeleteExcludedFiles"));
}

void NTFSProcessor::NoteSystemName(uint8_t* attribute, uint64_t base) {
  if (NoteExtendFile(CheckedFileName(attribute, "DeleteExcludedFiles"), base))
    indexRebuild_.Set(base, true);
}

// Returns true only when entries were removed and the record must be saved by the caller. An index
// with nodes outside the root is put off through indexRebuild_, as it cannot be cleaned by closing
// gaps in the root alone.
bool NTFSProcessor::DeleteFilesFromIndexRoot(FileRecord& record, uint8_t* root) {
  CheckIndexRoot(root);
  uint8_t* value = AttrValue(root);
  uint8_t* header = value + 0x10;
  if (header[0x0C] & 1) {
    indexRebuild_.Set(record.BaseNumber(), true);
    return false;
  }
  uint8_t* e = header + Common::LoadLe32(header);
  uint8_t* end = header + Common::LoadLe32(header + 4);
  uint32_t removed = 0;
  while (!(Common::LoadLe32(e + kEntryFlagsOffset) & kIndexEntryLast)) {
    const uint32_t length = Common::LoadLe16(e + kEntryLengthOffset);
    const uint32_t keyLength = Common::LoadLe16(e + kEntryKeyLengthOffset);
    const uint64_t n = RecordNumber(Common::LoadLe64(e));
    // Bytes 64 and 65 of the key hold the name length and the namespace, so a shorter key must be
    // refused before the length byte is read.
    if (keyLength <= 65 || n >= mftRecordCount_)
      throw CorruptIndex(OV_PLACE("DeleteFilesFromIndexRoot"));
    // The name takes two bytes per unit, so a name of 5 units needs 10 bytes beyond the fixed
    // part.
    if (keyLength < kFileNameMinimum + 2u * e[kIndexEntryHeader + 0x40])
      throw CorruptIndex(OV_PLACE("DeleteFilesFromIndexRoot"));
    if (Kept(n)) {
      e += length;
      continue;
    }
    // The following entries slide down to e, which therefore stays where it is and meets the next
    // entry on the following turn.
    std::memmove(e, e + length, static_cast<size_t>(end - (e + length)));
    end -= length;
    removed += length;
  }
  if (removed == 0) return false;
  // The value length, the used size and the allocated size of the index all shrink by the same
  // amount. The value length must be stored before ResizeAttribute, whose new size is computed
  // from it.
  Common::StoreLe32(root + 0x10, AttrValueLength(root) - removed);
  Common::StoreLe32(header + 4, Common::LoadLe32(header + 4) - removed);
  Common::StoreLe32(header + 8, Common::LoadLe32(header + 8) - removed);
  record.ResizeAttribute(root, AttrValueOffset(root) + AttrValueLength(root), false);
  return true;
}

// Writes the bitmap into a resident value or into the clusters of its run list. With whole set,
// everything allocated past the bitmap gets the fill; otherwise only clusters that hold bitmap
// bytes are written. An attribute too small for the bitmap ends in the caller's error.
void NTFSProcessor::SaveBitmap(const Bitmap& bitmap, uint8_t fill, bool whole, File& file,
                               uint32_t type, const char16_t* name, uint32_t nameLength,
                               ErrorRaiser error) {
  const uint64_t bits = bitmap.Count();
  const uint64_t bytes = (bits + 7) / 8;
  // The bits of the last byte past the count take the fill's.
  const uint8_t keep = static_cast<uint8_t>(bits % 8 == 0 ? 0xFF : (1u << (bits % 8)) - 1);
  auto fixLast = [&](uint8_t* last) {
    *last = static_cast<uint8_t>((*last & keep) | (fill & ~keep));
  };
  FileRecord* holder = nullptr;
  uint8_t* a = file.FindAttr(&holder, type, 0, name, nameLength);
  if (a != nullptr && !AttrNonResident(a)) {
    if (AttrValueLength(a) < bytes) error(OV_PLACE("SaveBitmap"));
    uint8_t* v = AttrValue(a);
    std::memcpy(v, bitmap.Bytes(), bytes);
    if (bytes != 0) fixLast(v + bytes - 1);
    std::memset(v + bytes, fill, AttrValueLength(a) - bytes);
    holder->Save();
    return;
  }
  StoredRunlist runlist;
  if (LoadRunlist(runlist, file, type, name, nameLength, error) < bytes)
    error(OV_PLACE("SaveBitmap"));
  const uint64_t clusterBytes = ClusterBytes();
  // Rounds up without a special case for exact multiples: with 4096-byte clusters, 4096 bytes give
  // 1 cluster and 4097 give 2. Zero bytes are handled apart because bytes - 1 would wrap.
  const uint64_t clusters =
      whole ? runlist.EndVcn() : (bytes == 0 ? 0 : (bytes - 1) / clusterBytes + 1);
  const uint64_t chunk = std::max<uint64_t>(1, kBufferBytes / clusterBytes);
  RawBuffer buffer;
  buffer.Allocate(std::max<uint64_t>(1, std::min(chunk, clusters)) * clusterBytes,
                  static_cast<uint32_t>(sectorSize));
  for (uint64_t c = 0; c < clusters; c += chunk) {
    const uint64_t n = std::min(chunk, clusters - c);
    uint8_t* b = buffer.Data();
    // The fill goes in first and the bitmap over it, so a chunk beyond the bitmap's last byte is
    // plain fill.
    std::memset(b, fill, n * clusterBytes);
    const uint64_t at = c * clusterBytes;
    if (at < bytes) {
      const uint64_t take = std::min(bytes - at, n * clusterBytes);
      std::memcpy(b, bitmap.Bytes() + at, take);
      // Only the chunk that holds the bitmap's final byte has bits to correct.
      if (at + take == bytes) fixLast(b + take - 1);
    }
    WriteRunlistSectors(b, runlist, c * sectorsPerBlock, n * sectorsPerBlock);
  }
}

}  // namespace resizer
