// Reading the control structures of a volume in use through a snapshot-
// capable disk: the disk is told which parts hold the MFT, the MFT bitmap
// and $Bitmap; the parts it reports are processed first, the rest in volume
// order, each exactly once, with records, runlists and both bitmaps checked
// against each other whichever side comes first.
#include <algorithm>
#include <cstring>

#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer {

using namespace ntfs;

namespace {

// Fills the cluster bitmap, the record states and the volume's counters in an order the disk
// partly dictates. ReadControlStructuresSnapshot gives each unit of work a bit in processed_, then
// loops: SnapshotTakeSector serves a reported sector, and when none is waiting SnapshotTakeNext
// takes the next open units. Both lead to the same handlers for records, MFT-bitmap clusters and
// $Bitmap clusters. A handler compares its data with what the other side left in recordStates_ and
// clusterBitmap_, or leaves its own finding there for the other side to meet.
[[noreturn]] void RaiseCorruptMFTBitmap(const Common::ErrorPlace& place) {
  throw CorruptMFTBitmap(place);
}
[[noreturn]] void RaiseCorruptBlockBitmap(const Common::ErrorPlace& place) {
  throw CorruptBlockBitmap(place);
}

// Record states.
constexpr uint64_t kStateFree = 0, kStateFileUncounted = 1, kStateFileCounted = 2, kStateInUse = 3;

}  // namespace

// The geometry and runlists of one snapshot read. Units: [0, R) records,
// [R, R + F) MFT-bitmap clusters, [R + F, R + F + E) $Bitmap clusters.
struct NTFSProcessor::SnapshotState {
  uint64_t records = 0;            // R
  uint64_t mftBitmapClusters = 0;  // F
  uint64_t bitmapClusters = 0;     // E
  uint64_t bitsPerCluster = 0;     // b
  // With 8-sector clusters and 2-sector records N is 4 and C is 0; with 1-sector clusters N is 1
  // and C is 2. A C below 2 therefore means that a record fits in one cluster.
  uint64_t slotsPerCluster = 1;    // N
  uint64_t clustersPerRecord = 0;  // C
  uint64_t chunkClusters = 1;
  StoredRunlist mftBitmapRuns;
  StoredRunlist bitmapRuns;
  RawBuffer buffer;
};

void NTFSProcessor::ReadControlStructuresSnapshot() {
  MinimalReadControlStructures();
  plainUnits_.Clear();
  SnapshotState st;
  st.records = mftRecordCount_;
  st.bitsPerCluster = ClusterBytes() * 8;
  // Rounds up: with 4096-byte clusters b is 32768, so 100000 records need 4 bitmap clusters.
  st.mftBitmapClusters = (st.records + st.bitsPerCluster - 1) / st.bitsPerCluster;
  st.bitmapClusters = (blockCount + st.bitsPerCluster - 1) / st.bitsPerCluster;
  st.slotsPerCluster = std::max<uint64_t>(1, sectorsPerBlock / sectorsPerRecord_);
  st.clustersPerRecord = sectorsPerRecord_ / sectorsPerBlock;
  {
    FileRecord record(*this, false);
    record.Load(kRecordMft);
    LoadBitmapRunlist(st.mftBitmapRuns, record, kAttrBitmap, st.records, &RaiseCorruptMFTBitmap);
    record.Load(kRecordBitmap);
    LoadBitmapRunlist(st.bitmapRuns, record, kAttrData, blockCount, &RaiseCorruptBlockBitmap);
  }
  // The watch bitmap: one bit per record slot of every cluster.
  processed_.Init(st.slotsPerCluster * blockCount);
  mftRunlist_.CopyToBitmap(processed_, st.slotsPerCluster);
  st.mftBitmapRuns.CopyToBitmap(processed_, st.slotsPerCluster);
  st.bitmapRuns.CopyToBitmap(processed_, st.slotsPerCluster);
  SetSnapshotBitmap(true, 0, static_cast<int32_t>(sectorsPerBlock / st.slotsPerCluster),
                    processed_);

  // From here on processed_ has another meaning: its bits are no longer record slots on the volume
  // but the units described at SnapshotState.
  processed_.Init(st.records + st.mftBitmapClusters + st.bitmapClusters);
  mftRunlist_.Sort();
  clusterBitmap_.Init(blockCount);
  // Starting as in use keeps SnapshotRecord from taking a record for free before its MFT-bitmap
  // cluster has been read.
  recordStates_.Init(st.records, kStateInUse);
  directoryCount = 0;
  freeBlocks = 0;
  st.chunkClusters = std::max<uint64_t>(1, kChunkBytes / ClusterBytes());
  // The extra record leaves room for one whole record even when it is longer than the chunk.
  st.buffer.Allocate(st.chunkClusters * ClusterBytes() + RecordSize(),
                     static_cast<uint32_t>(sectorSize));
  uint64_t lastUnit = 0;
  for (;;) {
    const uint64_t sector = GetNextSnapshotSector();
    if (sector != ~uint64_t{0}) {
      SnapshotTakeSector(st, sector);
      continue;
    }
    bool done = false;
    SnapshotTakeNext(st, &lastUnit, &done);
    if (done) break;
  }
  // A bit is set once its cluster is known as free or claimed by an attribute, so a clear bit
  // means a cluster in use without an owner. The middle cluster is allowed to be one; it must be
  // set before the count below, or it alone would raise the warning.
  if (!clusterBitmap_.Get(blockCount / 2)) {
    clusterBitmap_.Set(blockCount / 2, true);
    backupBootInMiddle_ = true;
  }
  if (CountSetBits(clusterBitmap_.Bytes(), 0, blockCount) != blockCount) warnings |= 8;
}

namespace {

// Units at or after `from` before the first processed one, at most `limit`.
uint64_t UnprocessedRun(const Bitmap& processed, uint64_t from, uint64_t limit) {
  uint64_t n = 0;
  while (n < limit && !processed.Get(from + n)) ++n;
  return n;
}

}  // namespace

void NTFSProcessor::SnapshotTakeNext(SnapshotState& st, uint64_t* lastUnit, bool* done) {
  uint64_t g = *lastUnit;
  while (g < processed_.Count() && processed_.Get(g)) ++g;
  if (g >= processed_.Count()) {
    *done = true;
    return;
  }
  *lastUnit = g;
  const uint64_t r = st.records, f = st.mftBitmapClusters;
  uint64_t left = 0;
  if (g < r) {
    uint64_t count = 0, sector = 0;
    if (st.clustersPerRecord < 2) {
      const uint64_t n = st.slotsPerCluster;
      const int64_t lcn = mftRunlist_.Lookup(g / n, &left);
      if (lcn < 0) throw InvalidFileReference(OV_PLACE("ReadControlStructuresSnapshot"));
      // With N = 4, record 10 is slot 2 of VCN 2. If that VCN lies at LCN 100, the slot is 402
      // and, at 2 sectors a record, the sector is 804. With 3 clusters left in the run, 12 - 2 =
      // 10 records can be read from here.
      const uint64_t slot = g % n + n * static_cast<uint64_t>(lcn);
      count = std::min(st.chunkClusters * n, n * left - g % n);
      sector = slot * sectorsPerRecord_;
    } else {
      const int64_t lcn = mftRunlist_.Lookup(g * st.clustersPerRecord, &left);
      if (lcn < 0) throw InvalidFileReference(OV_PLACE("ReadControlStructuresSnapshot"));
      // A record can be split between runs: with C = 2 and one cluster left the division gives 0,
      // and the count of 1 makes SnapshotRecords read by record number instead of by sector.
      count = std::max<uint64_t>(1, std::min(left, st.chunkClusters) / st.clustersPerRecord);
      sector = static_cast<uint64_t>(lcn) * sectorsPerBlock;
    }
    // Stops before a record already taken, because ProcessFileRecordSnapshot refuses a range that
    // contains one.
    count = UnprocessedRun(processed_, g, std::min(count, r - g));
    SnapshotRecords(st, g, std::max<uint64_t>(1, count), sector);
  } else if (g < r + f) {
    const uint64_t t = g - r;
    const int64_t lcn = st.mftBitmapRuns.Lookup(t, &left);
    if (lcn < 0) throw CorruptMFTBitmap(OV_PLACE("ReadControlStructuresSnapshot"));
    const uint64_t count = UnprocessedRun(processed_, g, std::min({left, f - t, st.chunkClusters}));
    SnapshotMftBitmap(st, t, std::max<uint64_t>(1, count), static_cast<uint64_t>(lcn));
  } else {
    const uint64_t t = g - r - f;
    const int64_t lcn = st.bitmapRuns.Lookup(t, &left);
    if (lcn < 0) throw CorruptBlockBitmap(OV_PLACE("ReadControlStructuresSnapshot"));
    const uint64_t count =
        UnprocessedRun(processed_, g, std::min({left, st.bitmapClusters - t, st.chunkClusters}));
    SnapshotClusterBitmap(st, t, std::max<uint64_t>(1, count), static_cast<uint64_t>(lcn));
  }
}

void NTFSProcessor::SnapshotTakeSector(SnapshotState& st, uint64_t sector) {
  const uint64_t c = sector / sectorsPerBlock;
  if (int64_t v = mftRunlist_.FindLCN(c); v >= 0) {
    const uint64_t vcn = static_cast<uint64_t>(v);
    // Reverses the mapping in SnapshotTakeNext: sector 804 is slot 402, 402 % 4 is 2, and VCN 2
    // adds 8, which gives record 10.
    const uint64_t record =
        st.clustersPerRecord < 2
            ? (sector / sectorsPerRecord_) % st.slotsPerCluster + vcn * st.slotsPerCluster
            : vcn / st.clustersPerRecord;
    if (record >= st.records) return;  // the slack after the last record
    ReadFileRecord(st.buffer.Data(), record);
    ProcessFileRecordSnapshot(record, false, st.buffer.Data(), 1);
  } else if (int64_t t = st.mftBitmapRuns.FindLCN(c); t >= 0) {
    if (static_cast<uint64_t>(t) >= st.mftBitmapClusters) return;
    if (processed_.Get(st.records + static_cast<uint64_t>(t)))
      ThrowInternal("Internal error: MFT bitmap block already processed",
                    OV_PLACE("ReadControlStructuresSnapshot"));
    SnapshotMftBitmap(st, static_cast<uint64_t>(t), 1, c);
  } else if (int64_t u = st.bitmapRuns.FindLCN(c); u >= 0) {
    if (static_cast<uint64_t>(u) >= st.bitmapClusters) return;
    // Taking the cluster again would meet the free clusters it set in clusterBitmap_ the first
    // time and report them as corruption.
    if (processed_.Get(st.records + st.mftBitmapClusters + static_cast<uint64_t>(u)))
      ThrowInternal("Internal error: block bitmap block already processed",
                    OV_PLACE("ReadControlStructuresSnapshot"));
    SnapshotClusterBitmap(st, static_cast<uint64_t>(u), 1, c);
  }
}

void NTFSProcessor::SnapshotRecords(SnapshotState& st, uint64_t first, uint64_t count,
                                    uint64_t sector) {
  if (count == 1)
    ReadFileRecord(st.buffer.Data(), first);
  else
    Read(sector, count * sectorsPerRecord_, st.buffer.Data());
  ProcessFileRecordSnapshot(first, false, st.buffer.Data(), count);
}

void NTFSProcessor::SnapshotMftBitmap(SnapshotState& st, uint64_t first, uint64_t count,
                                      uint64_t lcn) {
  processed_.SetRange(st.records + first, st.records + first + count, true);
  Read(lcn * sectorsPerBlock, count * sectorsPerBlock, st.buffer.Data());
  const uint8_t* bits = st.buffer.Data();
  const uint64_t from = first * st.bitsPerCluster;
  const uint64_t to = std::min(st.records, (first + count) * st.bitsPerCluster);
  for (uint64_t r = from; r < to; ++r) {
    const uint64_t k = r - from;
    const bool used = (bits[k / 8] >> (k % 8)) & 1;
    // A record read earlier must agree with its bit: state 3 with a clear bit is corruption. For a
    // record still to come the bit is stored, and SnapshotRecord compares it later.
    if (processed_.Get(r)) {
      if ((recordStates_.Get(r) != kStateFree) != used)
        throw CorruptMFTBitmap(OV_PLACE("ReadControlStructuresSnapshot"));
    } else {
      recordStates_.Set(r, used ? kStateInUse : kStateFree);
    }
  }
}

void NTFSProcessor::SnapshotClusterBitmap(SnapshotState& st, uint64_t first, uint64_t count,
                                          uint64_t lcn) {
  const uint64_t unit = st.records + st.mftBitmapClusters + first;
  processed_.SetRange(unit, unit + count, true);
  Read(lcn * sectorsPerBlock, count * sectorsPerBlock, st.buffer.Data());
  const uint8_t* bits = st.buffer.Data();
  const uint64_t from = first * st.bitsPerCluster;
  const uint64_t to = std::min(blockCount, (first + count) * st.bitsPerCluster);
  for (uint64_t c = from; c < to; ++c) {
    const uint64_t k = c - from;
    if ((bits[k / 8] >> (k % 8)) & 1) continue;
    // A bit already set means an attribute run has claimed a cluster that $Bitmap calls free.
    if (clusterBitmap_.Get(c)) throw CorruptBlockBitmap(OV_PLACE("ReadControlStructuresSnapshot"));
    clusterBitmap_.Set(c, true);
    ++freeBlocks;
  }
}

void NTFSProcessor::ProcessFileRecordSnapshot(uint64_t reference, bool baseMode,
                                              const uint8_t* buffer, uint64_t count) {
  const uint64_t n = RecordNumber(reference);
  // In base mode the number was read from a record on disk, so a bad one is a fault of the volume;
  // otherwise the caller in this class chose the range, and a bad one is an internal error.
  if (n >= mftRecordCount_ || count > mftRecordCount_ - n) {
    if (baseMode) throw InvalidFileReference(OV_PLACE("ProcessFileRecordSnapshot"));
    ThrowInternal("Internal error: invalid record number for snapshot check",
                  OV_PLACE("ProcessFileRecordSnapshot"));
  }
  if (CountSetBits(processed_.Bytes(), n, n + count) != 0) {
    if (baseMode) throw InvalidFileReference(OV_PLACE("ProcessFileRecordSnapshot"));
    ThrowInternal("Internal error: file record already processed",
                  OV_PLACE("ProcessFileRecordSnapshot"));
  }
  const uint64_t recordBytes = RecordSize();
  for (uint64_t j = n; j < n + count; ++j) {
    if (processed_.Get(j)) continue;  // a base taken earlier in this range
    const uint8_t* slot = buffer != nullptr ? buffer + (j - n) * recordBytes : nullptr;
    SnapshotRecord(j, slot, baseMode, reference, buffer, n, count);
  }
}

void NTFSProcessor::SnapshotRecord(uint64_t j, const uint8_t* slot, bool baseMode,
                                   uint64_t reference, const uint8_t* buffer, uint64_t first,
                                   uint64_t count) {
  // Marked before the base is followed, so that a base reference leading back here does not take
  // the record a second time.
  processed_.Set(j, true);
  // Free in the bitmap and not a live record on disk: both sides agree, and nothing more is read.
  // A free record that still looks live goes on and fails the bitmap check below. A base named by
  // another record gets no such shortcut, since it has to be in use.
  if (!baseMode && recordStates_.Get(j) == kStateFree &&
      (slot == nullptr || std::memcmp(slot, "FILE", 4) != 0 ||
       !(Common::LoadLe16(slot + kRecFlags) & kRecFlagInUse))) {
    ++freeMftRecords_;
    return;
  }
  FileRecord record(*this, false);
  record.Load(j, slot);
  if (baseMode) {
    if (j != first)
      ThrowInternal("Internal error: inconsistent check parameters",
                    OV_PLACE("ProcessFileRecordSnapshot"));
    record.CheckFileRef(reference);
    if (!record.IsBase()) throw InvalidFileReference(OV_PLACE("ProcessFileRecordSnapshot"));
  }
  const uint64_t b = ClusterBytes() * 8;
  // If the bitmap cluster covering record j was read first, its bit is already in the state and
  // must not say free. Otherwise the state is set for SnapshotMftBitmap to compare. With b =
  // 32768, record 40000 belongs to MFT-bitmap cluster 1.
  if (processed_.Get(mftRecordCount_ + j / b)) {
    if (recordStates_.Get(j) == kStateFree)
      throw CorruptMFTBitmap(OV_PLACE("ProcessFileRecordSnapshot"));
  } else {
    recordStates_.Set(j, kStateInUse);
  }
  const uint64_t base = record.BaseNumber();
  if (!record.IsBase()) {
    if (base >= mftRecordCount_) throw InvalidFileReference(OV_PLACE("ProcessFileRecordSnapshot"));
    // The base has to go first because SnapshotAttributes works with the base's state. If it lies
    // in the current buffer its bytes are reused, and the loop in ProcessFileRecordSnapshot skips
    // it later. The recursion ends there, as base mode rejects a record that is not itself a base.
    if (!processed_.Get(base)) {
      const bool inRange = buffer != nullptr && base >= first && base < first + count;
      ProcessFileRecordSnapshot(record.BaseReference(), true,
                                inRange ? buffer + (base - first) * RecordSize() : nullptr, 1);
    }
  } else if (record.IsDirectory()) {
    if (j == kRecordRoot || j >= kFirstUserRecord) ++directoryCount;
  } else if (j >= kFirstUserRecord) {
    recordStates_.Set(j, kStateFileUncounted);
  }
  SnapshotAttributes(record, base);
}

void NTFSProcessor::SnapshotAttributes(FileRecord& record, uint64_t base) {
  // The state belongs to the base record, so extension records add to the same file whatever order
  // they arrive in.
  const uint64_t state = recordStates_.Get(base);
  const uint64_t surplus = hardLinkSurplus_;
  for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    const uint32_t type = AttrType(a);
    if (type == kAttrData && state != kStateInUse) DoUpdateUsefulInformation(a);
    if (type == kAttrIndexRoot) CheckIndexRoot(a);
    if (type == kAttrFileName) DoUpdateLinkCount(a, base);
    if (!AttrNonResident(a)) continue;
    if (AttrFirstVcn(a) == 0 && GetCompressionUnit(a) == 0) warnings |= 0x20;
    CountingRunlist runs(*this, a);
    MarkAttributeRuns(runs, clusterBitmap_, "ProcessFileRecordSnapshot");
    // The runs are counted from VCN 0 even in a later extent: one for VCNs 100 to 149 must end
    // with Vcn() at 50.
    if (runs.Vcn() != AttrLastVcn(a) - AttrFirstVcn(a) + 1)
      throw CorruptFileRecord(OV_PLACE("ProcessFileRecordSnapshot"));
    const AttrNameCopy name(a);
    const bool unnamed = name.length == 0;
    if (type == kAttrData && unnamed && base == kRecordLogFile) {
      logFileClusters_ += runs.ReqBlocks(0);
    } else if (type == kAttrData && base == kRecordBadClus &&
               NamesEqual(name.units, name.length, u"$Bad", 4)) {
      badBlocks += runs.ReqBlocks(0);
    } else if (!((type == kAttrBitmap && unnamed && base == kRecordMft) ||
                 (type == kAttrData && unnamed && base == kRecordBitmap))) {
      // The log file and the bad clusters have totals of their own, and the two bitmaps are left
      // out, so these sums cover the remaining non-resident data at each of the eight cluster
      // sizes.
      for (uint32_t k = 0; k < 8; ++k) reqBlocks_[k] += runs.ReqBlocks(k);
      plainUnits_.AddExtent(*this, a);
    }
  }
  const uint64_t names = hardLinkSurplus_ - surplus;
  // Names on directories and system files do not count, so their additions are undone. For a file,
  // the first record with names counts the file and takes one link off: if the base adds 2 and an
  // extension later adds 1, the surplus is 2 - 1 + 1 = 2 for one file.
  if (state == kStateInUse) {
    hardLinkSurplus_ = surplus;
  } else if (state == kStateFileUncounted && names > 0) {
    recordStates_.Set(base, kStateFileCounted);
    --hardLinkSurplus_;
    ++fileCount;
  }
}

}  // namespace resizer
