// The NTFS processor (type 10): recognises a volume from its boot sector,
// reads its MFT through the record layer (file_record.h, ntfs_file.h,
// runlist.h, stored_runlist.h), checks the MFT and cluster bitmaps, the
// runlists, attribute lists, link counts and directory indexes against each
// other, hands out the used-cluster bitmap a backup copies, sets the label
// and the dirty flag, and repairs the boot sector after a restore.
//
// The processor owns the volume geometry every record-layer object uses
// (sector size, sectors per cluster, cluster count, sectors per MFT record,
// the MFT record count and the $MFT runlist); MinimalReadControlStructures
// establishes the last two before any other record is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "fs/framework/bitmap.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/fs_processor.h"
#include "fs/framework/number_array.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/plain_units_estimate.h"
#include "fs/ntfs/stored_runlist.h"

namespace resizer {

namespace ntfs {
class CountingRunlist;
class File;
class FileRecord;
class NtfsResize;
}  // namespace ntfs

class NTFSProcessor : public FSProcessor {
 public:
  // A grown record or an encoded runlist that does not fit its room.
  class FullCopyingRequired : public ResizeImpossible {
    using ResizeImpossible::ResizeImpossible;
  };

  // A list of file references sorted by record number.
  class FileList {
   public:
    virtual ~FileList() = default;
    void Add(uint64_t reference);
    void Sort();
    uint64_t Get(uint64_t i) const;
    // True when the record is listed; InvalidFileReference when it is listed
    // with another sequence number.
    bool Find(uint64_t reference) const;
    uint64_t Count() const { return references_.size(); }

   private:
    std::vector<uint64_t> references_;
  };

  // Raises one error class at the caller's place (the loaders' error argument).
  using ErrorRaiser = void (*)(const Common::ErrorPlace& place);

  NTFSProcessor();
  ~NTFSProcessor() override;

  int32_t GetType() override { return kFsNTFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void ReadControlStructuresSnapshot() override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void FixAfterRestore(TargetParameters* target) override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void SetVolumeLabel(TargetParameters* target) override;
  bool KeepsDirtyFlag() const override { return true; }
  void GetBitmap(Bitmap* used) override;
  void GetFSBitmaps(void* first, void* second) override;
  void SetExcludePagefiles(bool exclude) override { excludePagefiles_ = exclude; }
  void TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool withHash) override;
  void GetFilterBitmap(Bitmap* filter) override;
  void SetFileFilterBitmap(const Bitmap* filter) override;
  // Arguments: the hashed-records Bitmap (in: previous run, out: this run),
  // the digests (std::vector<uint8_t>, 16 bytes per hashed record, in record
  // order; exchanged), the unchanged-clusters Bitmap (out).
  void GetIncrementalHash(void* hashedRecords, void* digests, void* unchangedClusters) override;

  // Boot-sector geometry.
  static bool IsSectorCountValid(uint64_t sectors);
  // Sectors of a boot-sector "clusters per record" byte; InvalidFileSystem
  // when the result is not a power of two from 1 to 128.
  uint32_t DecodeSectorsCount(int8_t value) const;
  int8_t EncodeSectorsCount(uint32_t sectorsPerRecord) const;
  uint8_t IndexBlockCount(uint32_t indexRecordBytes) const;
  // Takes the $MFT and $MFTMirr positions from boot sector `b` of the
  // volume in place, which must agree with the processor's geometry (a
  // processor made from saved information has no positions of its own);
  // InvalidFileSystem when it does not.
  void TakeMftPosition(const uint8_t* b);
  // The backup boot sector, in the partition's last sector (on a volume
  // found to keep it there, in the middle cluster; in a partition made
  // larger before a grow, a boot sector right after the volume's sectors):
  // equal to sector 0 byte for byte, as ntfsfix requires of the alternate
  // boot sector (a FAT field set in it makes ntfsfix call the volume bad);
  // InvalidFileSystem when it is not.
  void CheckBackupBootSector();
  // The copies of the first records in $MFTMirr: each a record of its own
  // and equal to the record in $MFT in every byte in use, as the native
  // checker compares them; CorruptFileRecord when one is not.
  void CheckMftMirror();
  // $Volume's resident $VOLUME_INFORMATION, whose version the driver must
  // know to mount the volume; CorruptFileRecord when it is missing, short
  // or of an unknown version.
  void CheckVolumeInformation();
  // $AttrDef's unnamed $DATA, the table the driver loads to mount;
  // CorruptFileRecord when it is missing.
  void CheckAttributeDefinitions();

  // Record layer (file records, attribute lists, runlists).
  // Every read of the records starts here; it refuses a boot sector whose
  // zero fields are set (the volume is recognised, but ntfs-3g will not
  // mount it and ntfsfix reports it), so no check passes and no copy
  // carries it.
  void MinimalReadControlStructures();
  void ReadFileRecord(uint8_t* buffer, uint64_t n);
  void WriteFileRecord(uint8_t* buffer, uint64_t n);
  uint64_t GetContinuousArea(const ntfs::StoredRunlist& runlist, uint64_t sector,
                             uint64_t* sectorsLeft);
  void ReadRunlistSectors(uint8_t* buffer, const ntfs::StoredRunlist& runlist, uint64_t sector,
                          uint64_t count);
  void WriteRunlistSectors(uint8_t* buffer, const ntfs::StoredRunlist& runlist, uint64_t sector,
                           uint64_t count);

  // Loaders and checks shared by every operation that walks the MFT.
  uint64_t LoadRunlist(ntfs::StoredRunlist& runlist, ntfs::File& file, uint32_t type,
                       const char16_t* name, uint32_t nameLength, ErrorRaiser error);
  void LoadBitmap(Bitmap& bitmap, uint64_t bits, bool residentAllowed, ntfs::File& file,
                  uint32_t type, const char16_t* name, uint32_t nameLength, ErrorRaiser error);
  void LoadMFTBitmap();
  void LoadBitmapRunlist(ntfs::StoredRunlist& runlist, ntfs::FileRecord& base, uint32_t type,
                         uint64_t bits, ErrorRaiser error);
  uint64_t MarkDataAsUnused(ntfs::File& file, bool keep, uint32_t type, const char16_t* name,
                            uint32_t nameLength);
  void DoUpdateUsefulInformation(uint8_t* attribute);
  void DoUpdateLinkCount(uint8_t* attribute, uint64_t recordNumber);
  // The value of a $FILE_NAME attribute that is resident, long enough for
  // its name and names a parent inside the MFT; errors raised at `place`.
  const uint8_t* CheckedFileName(const uint8_t* attribute, const char* place) const;
  // Takes note of the object-id or reparse-point file when the name is one
  // of theirs in $Extend; true when it was.
  bool NoteExtendFile(const uint8_t* fileNameValue, uint64_t recordNumber);
  void CheckAttributeList(const uint8_t* list, uint32_t length, ntfs::FileRecord& base);
  // CorruptRunList unless every non-resident attribute of the file has
  // extents that follow one another from VCN 0 and agree with the first
  // one on compression.
  void CheckExtentChains(ntfs::File& file);
  uint32_t GetCompressionUnit(const uint8_t* attribute) const;
  // The base record's reference followed by every record its list names,
  // sorted and without repeats.
  std::vector<uint64_t> BuildFileRecordList(ntfs::File& file);
  static void MakeUnique(std::vector<uint64_t>& references);

  // The sorted references of the page files named in the root directory
  // when page files are left out; null otherwise or when there are none.
  std::unique_ptr<FileList> ListPagefiles();
  // Per-record accounting of the hashing pass.
  void UpdateBitmap(ntfs::FileRecord& record);
  const Bitmap& FilterBitmap() const { return fileFilter_; }
  bool FileFilterSet() const { return fileFilterSet_; }
  const Bitmap& HashBitmap(uint32_t i) const { return hashBitmaps_[i]; }

  // Index checks.
  uint64_t CheckIndexRoot(uint8_t* attribute);
  // Checks the index header at `header` (with `allocated` bytes after it)
  // and its entries; the number of sub-node pointers, whose VCNs are
  // appended to `children` when given.
  uint64_t CheckIndexBuffer(const uint8_t* header, uint32_t allocated, uint32_t blocksPerRecord,
                            std::vector<uint64_t>* children = nullptr);
  // CheckIndexRoot with the sub-node VCNs of the root.
  uint64_t CheckIndexRoot(uint8_t* attribute, std::vector<uint64_t>* children);
  void CheckIndex(uint8_t* attribute, ntfs::File& file);
  void CheckIndexNodes();

  // Destination geometry and formatting.
  void CalculateFormatParameters(TargetParameters* target);
  // Fills an empty record with the attributes of system record n.
  void InitFileRecord(ntfs::FileRecord& record);
  // Inserts at `position` a non-resident attribute of one run of clusters
  // from `firstCluster` holding `dataSize` bytes; the position after it.
  uint8_t* CreateNonresAttr(ntfs::FileRecord& record, uint8_t* position, uint32_t type,
                            const char* name, uint64_t firstCluster, uint64_t dataSize);
  uint64_t FileFirstBlock(uint64_t n) const;
  // The length of system file n's $FILE_NAME value, written to `buffer`
  // when given.
  uint32_t GetFileNameStream(uint64_t n, uint8_t* buffer) const;
  uint64_t MftLcn() const { return mftLcn_; }
  uint64_t MftMirrLcn() const { return mftMirrLcn_; }
  uint32_t IndexBlockSectors() const { return indexBlockSectors_; }

  // Deletion of the files a filtered image left out.
  void DeleteExcludedFiles();
  // True when the filter keeps the file of base record `record`.
  bool Kept(uint64_t record) const;
  // Removes excluded entries from a root that is the whole index; a root
  // with sub-nodes marks its file for the index rebuild. True when changed.
  bool DeleteFilesFromIndexRoot(ntfs::FileRecord& record, uint8_t* root);
  void DeleteFilesFromIndexes(ntfs::File& file);
  void DeleteFilesFromIndex(ntfs::File& file, const char16_t* name, uint32_t nameLength,
                            uint64_t (*reference)(const uint8_t* entry));
  // Adds the sectors DeleteFilesFromIndexes will write for `file` to the
  // exclusion estimate.
  void CalculateDeleteFilesFromIndexes(ntfs::File& file);
  void CalculateDeleteFilesFromIndex(ntfs::File& file, const char16_t* name, uint32_t nameLength);
  uint64_t ExclusionEstimate() const { return exclusionSectors_; }
  uint64_t ExclusionRounding(uint32_t i) const { return exclusionRounding_[i]; }
  // Writes `bitmap` into an attribute; the bits past its count and the
  // rest of the attribute (all of it when `whole`) take `fill`.
  void SaveBitmap(const Bitmap& bitmap, uint8_t fill, bool whole, ntfs::File& file, uint32_t type,
                  const char16_t* name, uint32_t nameLength, ErrorRaiser error);

  // Label and dirty flag.
  static uint32_t LabelLength(const char16_t* label);
  bool SetLabelInVolumeRecord(const char16_t* label);
  void MarkVolumeDirty();
  // True when a restart page of $LogFile shows changes not yet applied
  // (a client in use on a volume not marked clean).
  bool LogFileHasPendingWork();

  // Snapshot reading: processes `count` records from `reference` (from
  // `buffer` when given); in base mode one base record that an extension
  // record needs first.
  void ProcessFileRecordSnapshot(uint64_t reference, bool baseMode, const uint8_t* buffer,
                                 uint64_t count);

  // Geometry and state read by the record layer and the tests.
  uint32_t SectorsPerRecord() const { return sectorsPerRecord_; }
  uint32_t RecordSize() const { return sectorsPerRecord_ * static_cast<uint32_t>(sectorSize); }
  uint64_t ClusterBytes() const {
    return uint64_t{sectorsPerBlock} * static_cast<uint32_t>(sectorSize);
  }
  uint64_t MftRecordCount() const { return mftRecordCount_; }
  uint64_t MirroredRecordCount() const { return mirroredRecordCount_; }
  uint64_t FreeMftRecords() const { return freeMftRecords_; }
  uint64_t HardLinkSurplus() const { return hardLinkSurplus_; }
  uint64_t LogFileClusters() const { return logFileClusters_; }
  uint32_t BootClusters() const { return bootClusters_; }
  uint64_t ReqBlocks(uint32_t i) const { return reqBlocks_[i]; }
  uint64_t IndexStatistic(uint32_t i) const { return indexStatistics_[i]; }
  bool BackupBootInMiddle() const { return backupBootInMiddle_; }
  uint64_t ObjIdRecord() const { return objIdRecord_; }
  uint64_t ReparseRecord() const { return reparseRecord_; }
  const ntfs::StoredRunlist& MftRunlist() const { return mftRunlist_; }
  const Bitmap& ClusterBitmap() const { return clusterBitmap_; }
  const Bitmap& MftBitmap() const { return mftBitmap_; }
  const Bitmap& PendingRecords() const { return pendingRecords_; }

  // Deferred leaf buffers of standard-size indexes, checked in sector order.
  struct DeferredNode {
    uint64_t vcn;
    uint64_t sector;
  };
  static constexpr uint32_t kDeferredNodes = 32768;
  // Bytes of MFT or index records read at once.
  static constexpr uint32_t kChunkBytes = 262144;

 private:
  // The resize plans and writes with the geometry of both processors.
  friend class ntfs::NtfsResize;
  void TransferRunlistSectors(bool writing, uint8_t* buffer, const ntfs::StoredRunlist& runlist,
                              uint64_t sector, uint64_t count);
  // Reads the runs of a non-resident attribute into `runs`, marking every
  // allocated cluster in `used`; a cluster already marked is used twice.
  void MarkAttributeRuns(ntfs::CountingRunlist& runs, Bitmap& used, const char* place);
  class FileFilterTraverser;
  // MFT records read at once, and where they are.
  struct RecordChunk {
    const uint8_t* data;
    uint64_t first;
    uint64_t count;
  };
  // Reads the MFT in chunks and hands every record the MFT bitmap marks in
  // use, loaded, to `visit`; a free record that claims to be in use is a
  // corrupt MFT bitmap (raised at `place`). The free records counted.
  uint64_t WalkMftRecords(
      const char* place,
      const std::function<void(ntfs::FileRecord&, uint64_t, const RecordChunk&)>& visit);
  // Steps of the deletion of excluded files.
  void WipeLogFile(ntfs::FileRecord& record, uint8_t* buffer, uint64_t sectors);
  void FindRecordsInUse(uint8_t* buffer, uint64_t sectors);
  void KeepOrFreeRecord(ntfs::FileRecord& record);
  void MarkKeptRuns(const uint8_t* attribute);
  void NoteSystemName(uint8_t* attribute, uint64_t base);
  // Steps and sizes of the format.
  uint64_t FormatTime();
  uint64_t SystemFileDataSize(uint64_t n) const;
  uint64_t ClustersOf(uint64_t bytes) const;
  uint64_t MirrorClusters() const;
  uint64_t UpcaseClusters() const;
  uint64_t RootIndexClusters() const;
  uint64_t LogFileLcn() const;
  void CalculateFromSource(TargetParameters* target, NTFSProcessor& source);
  void FormatBootArea();
  void FormatMftBitmap();
  void FormatMft();
  void FormatTables();
  void FormatLogAndBitmap();
  void FormatRootIndex();
  void AddResidentAttr(ntfs::FileRecord& record, uint32_t type, const char16_t* name,
                       uint32_t nameLength, const uint8_t* value, uint32_t valueLength,
                       bool indexed);
  // Steps of the incremental hash.
  struct HashPass;
  void HashRecords(HashPass& pass);
  void HashOneRecord(HashPass& pass, ntfs::FileRecord& record, uint64_t i);
  void HashFile(HashPass& pass, ntfs::FileRecord& record, uint64_t i);
  // Steps of the whole check.
  void ScanRecords();
  void ScanRecord(ntfs::FileRecord& record, uint64_t i, Bitmap& computed);
  void CountRecordClusters(ntfs::FileRecord& record, Bitmap& computed);
  void CompareClusterBitmaps(const Bitmap& computed);
  void StripCopyFreeData(bool quick);
  // Takes the data of the root directory's page files out of the bitmap.
  void LeavePagefilesOut();
  // Steps of the snapshot read.
  struct SnapshotState;
  void SnapshotTakeNext(SnapshotState& st, uint64_t* lastUnit, bool* done);
  void SnapshotTakeSector(SnapshotState& st, uint64_t sector);
  void SnapshotRecords(SnapshotState& st, uint64_t first, uint64_t count, uint64_t sector);
  void SnapshotMftBitmap(SnapshotState& st, uint64_t first, uint64_t count, uint64_t lcn);
  void SnapshotClusterBitmap(SnapshotState& st, uint64_t first, uint64_t count, uint64_t lcn);
  void SnapshotRecord(uint64_t j, const uint8_t* slot, bool baseMode, uint64_t reference,
                      const uint8_t* buffer, uint64_t first, uint64_t count);
  void SnapshotAttributes(ntfs::FileRecord& record, uint64_t base);
  // Minimal read steps.
  void ReadMftRuns(ntfs::FileRecord& mft, uint32_t firstClusters);
  void ReadMirrorAndBoot(ntfs::FileRecord& record);
  void ReadVolumeName(ntfs::FileRecord& record);
  // Index check steps.
  struct IndexWalk;
  void CheckIndexNodesBatch(size_t first, size_t count, uint8_t* buffer);
  void ReadIndexBatch(IndexWalk& walk, uint64_t first, uint64_t count);
  void VisitChildren(IndexWalk& walk, const std::vector<uint64_t>& children);
  // The index statistic of records of `sectors` sectors; -1 when not counted.
  int IndexSizeClass(uint32_t sectors) const;

  uint64_t mftRecordCount_ = 0;
  Bitmap clusterBitmap_;
  Bitmap mftBitmap_;
  bool excludePagefiles_ = false;
  Bitmap fileFilter_;
  bool fileFilterSet_ = false;
  uint64_t bootTotalSectors_ = 0;
  // Whether the boot sector's fields that NTFS leaves zero are zero.
  bool bootReservedZero_ = true;
  uint64_t mftLcn_ = 0;
  uint64_t mftMirrLcn_ = 0;
  uint64_t mirroredRecordCount_ = 0;
  uint64_t freeMftRecords_ = 0;
  uint64_t mftBitmapClusters_ = 0;
  uint64_t mftBitmapFirstCluster_ = 0;
  uint32_t hiddenSectors_ = 0;
  Bitmap processed_;
  NumberArray recordStates_;
  uint64_t hardLinkSurplus_ = 0;
  NTFSProcessor* otherProcessor_ = nullptr;
  uint64_t reqBlocks_[8] = {};
  // What compressed units add to reqBlocks_ once a cluster change stores
  // them plain.
  ntfs::PlainUnitsEstimate plainUnits_;
  uint32_t sectorsPerRecord_ = 0;
  ntfs::StoredRunlist mftRunlist_;
  Bitmap pendingRecords_;
  uint32_t bootClusters_ = 0;
  uint32_t firstRunRecords_ = 0;
  bool fixedStart_ = true;
  uint64_t logFileClusters_ = 0;
  uint64_t formatTime_ = 0;
  bool backupBootInMiddle_ = false;
  uint32_t shrinkRatio_ = 1;
  uint32_t enlargeRatio_ = 1;
  std::vector<DeferredNode> deferredNodes_;
  bool checkedSource_ = false;
  uint64_t indexStatistics_[7] = {};
  Bitmap indexRebuild_;
  uint64_t objIdRecord_ = ~uint64_t{0};
  uint64_t reparseRecord_ = ~uint64_t{0};
  uint8_t volumeFlags_ = 0;
  uint32_t indexBlockSectors_ = 0;
  Bitmap hashBitmaps_[2];
  // Sectors the deletion of excluded index entries will write, and for
  // i = 0..6 the sum of bit i of (-f) over the non-resident index bitmaps of
  // f sectors (what rounding them to 2^k sectors adds).
  uint64_t exclusionSectors_ = 0;
  uint64_t exclusionRounding_[7] = {};
};

// Stores the NTFS processor's creator at type 10.
void RegisterNTFSProcessor();

}  // namespace resizer
