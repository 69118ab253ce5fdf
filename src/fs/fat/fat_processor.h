// The common base of the FAT12/16 and FAT32 processors.
//
// It holds the whole FAT logic: boot-sector reading, the FAT copies read and
// compared into a compressed FAT over the used clusters, the directory walk
// with its checks, the used-cluster bitmap, listing with a file filter, the
// incremental hash, labels, the dirty flag, the repair after a restore, the
// metadata map and formatting. What differs between the widths (boot-sector
// layout, FAT entry width, where the root lives, cluster-count rules) is left
// to the variant operations the subclasses supply.
//
// Cluster numbering: a cluster number is what FAT and directory entries
// store (data clusters from 2); a cluster index is the number - 2; a rank is
// the position of a used cluster among all used clusters. Per-cluster tables
// after the FAT is read are indexed by rank, so they follow the used part of
// the volume, not its size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/wstring.h"
#include "fs/framework/bitmap.h"
#include "fs/framework/compact_map.h"
#include "fs/framework/fs_processor.h"
#include "fs/framework/number_array.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

// Warning bits of `warnings` as the FAT processors set them. The last five
// are states the kernel mounts and reads whole, which fsck.fat names or
// passes: the check notes them and takes the volume, and every volume
// written carries them mended (one signed boot sector in both places, the
// FAT's own free count, one label) or, for the dirty flag, as the request
// asks.
enum FatWarning : uint32_t {
  kFatWarnRepairable = 0x1,  // a check would repair it (lost clusters, long chains ...)
  kFatWarnBadLongName = 0x4,
  kFatWarnFatTooSmall = 0x40,
  // FAT32's backup boot sector differs from sector 0 outside the fields
  // that place the volume's parts (boot code, state byte, label ...): the
  // kernel never reads the backup.
  kFatWarnBackupBootDiffers = 0x100,
  // FAT32's FSInfo sector states another free count than the FAT's: the
  // kernel takes the count as a hint.
  kFatWarnFreeCountStale = 0x200,
  // The boot sector's state byte says the volume was not unmounted (the
  // Linux driver sets it while the volume is mounted).
  kFatWarnDirty = 0x400,
  // The boot sector's label is not the root folder's label entry ("NO NAME"
  // standing for none; a blank field or one padded with NULs is neither):
  // the entry is the label, as fsck.fat, blkid and Windows take it, and
  // every volume written carries it in both places.
  kFatWarnLabelsDiffer = 0x800,
  // Sector 0 lacks the 0xAA55 signature but names itself FAT: the kernel
  // mounts it; every volume written carries the signature.
  kFatWarnNoBootSignature = 0x1000,
};

// What a tree walk does (`readMode`).
enum FatReadMode : int32_t {
  kFatReadQuick = 0,
  kFatReadCopy = 1,
  kFatReadSnapshot = 2,
  kFatReadListing = 3,
  kFatReadFilterRepair = 4,
};

class FATProcessor : public FSProcessor {
 public:
  // One queued directory of the tree walk. The queue holds one reference,
  // each queued child one on its parent.
  struct DirNode {
    uint32_t refCount = 1;
    DirNode* next = nullptr;
    DirNode* parent = nullptr;
    int32_t action = 0;  // 1 the root, 2 take everything, else the sink's answer
    uint32_t cluster = 0;
    uint32_t pendingSize = 0;  // bytes; 0 when none
    WString path;
  };

  FATProcessor();
  ~FATProcessor() override;

  // Operations of FSProcessor.
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void ReadControlStructuresSnapshot() override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SetFileFilterBitmap(const Bitmap* filter) override;
  void FixAfterRestore(TargetParameters* target) override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void SetVolumeLabel(TargetParameters* target) override;
  bool KeepsDirtyFlag() const override { return true; }
  void GetBitmap(Bitmap* used) override;
  void GetIncrementalHash(void* previousSet, void* digests, void* unchangedOut) override;
  void GetFSBitmaps(void* directoriesOut, void* hashBlocksOut) override;
  void GetMetadata(NumberArray* metadata) override;
  void TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool withHash) override;
  void GetFilterBitmap(Bitmap* filter) override;
  void SetExcludePagefiles(bool exclude) override { excludePagefiles = exclude ? 1 : 0; }

  // Variant operations.
  virtual void CalculateRootSize(TargetParameters* target) {}
  virtual uint32_t RequiredClusters();
  virtual uint32_t FirstDataSectorOf();
  virtual void WriteBackupBootSector(const uint8_t* sector) {}
  virtual void PrepareBootSector();
  virtual void ParseBootSector(const uint8_t* sector) = 0;
  virtual uint32_t AreaGrowthRoom() = 0;
  virtual void GrowArea(uint32_t sectors) = 0;
  virtual bool ComputeClusters(TargetParameters* target) = 0;
  virtual uint32_t FATSectorsFor() = 0;
  virtual void LoadRoot() = 0;
  // The width of a FAT entry in bits: 12, 16 or 32.
  virtual uint32_t FATEntryBits() const = 0;
  virtual void ReadRootDir(uint8_t* out, uint32_t outEntries, const NumberArray* blockMap,
                           uint32_t offset) = 0;
  virtual void WriteRootDir(const uint8_t* data, uint32_t entries) = 0;
  virtual void DoSetVolumeLabel() = 0;
  virtual void SetDirtyBit(uint8_t* sector) = 0;
  virtual void WriteBootArea() = 0;
  virtual void WriteFAT(uint8_t copy) = 0;
  // Writes the volume's own statement of its free clusters (FAT32's FSInfo
  // sector) for the active FAT as it now is on the volume, where the volume
  // states one.
  virtual void WriteStatedFreeCount() {}
  // Sectors of a fixed root-directory area; 0 when the root is a chain.
  virtual uint32_t FixedRootSectors() const { return 0; }

  // Helpers the variants call.
  // Sets `bootLoaderKind` from the loader names in the boot code; the
  // position of the match, or -1.
  static int64_t FindBootLoader(FATProcessor* processor, const uint8_t* bytes, size_t n);
  // The root directory's size in clusters of n sectors.
  uint32_t RootDirClusters(uint32_t n) const;
  void SetLabelBytes(const uint8_t* bytes11);
  // Whether fsck.fat takes the 11 bytes as a label.
  static bool LabelValid(const uint8_t* bytes11);
  // Keeps the 11 label bytes at `offset` of the boot sector for the
  // comparison with the root's label entry.
  void KeepBootSectorLabel(const uint8_t* sector, uint32_t offset);
  // Gives boot sector `sector` the extended signature 0x29 and the type text
  // where it lacks them, so that its label field at `labelOffset` is read.
  void MarkLabelField(uint8_t* sector, uint32_t labelOffset) const;
  // The free clusters of the active FAT as it is on the volume now (entries
  // of value 0).
  uint64_t FreeClustersOnVolume();
  void SetLabelFromText(const char16_t* text);
  // Why a FAT volume cannot hold the `units` of `text` as its label (a
  // character outside ASCII, one a label may not hold, a leading blank),
  // empty when it can: the refusal SetLabelFromText gives, for callers that
  // check a label before asking for it. The length is not checked beyond
  // the 11 characters a label keeps.
  static std::string LabelTextRefusal(const char16_t* text, size_t units);
  void FillEntryTimes(uint8_t* entry);
  // The 11 bytes the boot sector's label field receives.
  const uint8_t* BootSectorLabel() const;

  // Reading and the tree walk.
  // The cluster index of an entry's first cluster: kNoCluster for none, the
  // root for a directory's 0, kInvalidCluster outside the volume.
  uint32_t EntryFirstCluster(const uint8_t* entry);
  // The cluster number an entry stores (its high half only on FAT32).
  uint32_t StoredCluster(const uint8_t* entry) const;
  // Reads FAT copy `copy` and hands every non-free entry to GotCluster.
  void ReadFAT(uint8_t copy);
  // The one walk of a FAT copy as it is on the volume: reads it a chunk at
  // a time, shows the first chunk to `firstChunk(bytes)` (the two reserved
  // entries) and hands every cluster's entry to `entry(number, value)`.
  template <class FirstChunk, class Entry>
  void WalkFATCopy(uint8_t copy, FirstChunk firstChunk, Entry entry);
  void GotCluster(uint32_t clusterNumber, uint32_t value);
  // Refuses a FAT copy that differs from the active one in an entry of the
  // volume's: the kernel reads the first copy whatever the mirroring flag
  // of a FAT32 volume says, and fsck.fat names any difference.
  void CompareFATCopies();
  void DoReadControlStructures(bool skipCompare);
  void EnqueueDir(uint32_t cluster, DirNode* parent, int32_t action, const WString* path);
  void ParseDirectory(uint8_t* entries, const uint32_t* indices, uint32_t count, DirNode* node);
  DirNode* TakeNextDirectory(uint32_t position);
  void ProcessDirectoryQueue();
  void StoreFileSize(uint32_t cluster, uint32_t bytes, bool directory);
  bool CheckFilterBitmap(uint32_t cluster);
  void ReleaseDirNode(DirNode* node);

  // Listing and hashing.
  void PrepareIncrementalHash();
  void AddHashRecord(uint32_t cluster, const uint8_t digest[16]);
  void RankBitmapToClusters(const Bitmap& ranks, Bitmap* out);

  // Rewrites a directory's entries (E and O may be one buffer: entries only
  // move towards the front), dropping deleted entries, orphan long names and
  // entries the filter drops; the root gets the volume label entry. Without
  // a block map first clusters keep their numbers.
  void ConvertDirectory(const uint8_t* source, uint32_t sourceEntries, uint8_t* out,
                        uint32_t outEntries, const NumberArray* blockMap, uint32_t offset,
                        bool root);

  // The destination cluster index the block map gives the unit of cluster
  // index c.
  uint32_t MappedCluster(const NumberArray& blockMap, uint32_t offset, uint32_t c);
  // Sets the source's cluster ratio to the destination `d` of a copy.
  void SetDestFS(FATProcessor* d);

  // The rank of cluster index c, and the cluster index of rank r.
  uint64_t Rank(uint64_t c) const { return usedRank->Rank(0, c); }
  uint64_t Select(uint64_t r) const { return usedRank->Select(0, r, usedClusters.Count()); }
  // The next rank after rank r in the compressed FAT, or a value >= usedCount.
  uint64_t NextRank(uint64_t r) const;
  // The largest directory or file in clusters (4 GiB of data).
  uint32_t MaxChainClusters() const;
  // Sectors from the volume start of cluster index c.
  uint64_t ClusterSector(uint64_t c) const {
    return firstDataSector + c * uint64_t{sectorsPerBlock};
  }

  uint32_t totalSectorsField = 0;
  uint32_t bootLoaderKind = 0;
  uint8_t bootFileName[11];
  uint32_t firstDataSector = 1;
  uint32_t reservedSectors = 0;
  uint32_t fatSectors = 0;
  uint8_t fatCount = 0;
  uint8_t activeFAT = 0;
  // Free clusters as the volume states them (FAT32's FSInfo sector),
  // compared with the FAT when it is read; kFreeClustersUnknown when none is
  // stated.
  uint32_t statedFreeClusters = kFreeClustersUnknown;
  static constexpr uint32_t kFreeClustersUnknown = 0xFFFFFFFF;
  uint32_t hiddenSectors = 0;
  int32_t destType = 0;
  RawBuffer bootArea;
  uint32_t rootBlock = kNoRootBlock;
  NumberArray fat;
  Bitmap usedClusters;
  std::unique_ptr<RankedBitmap> usedRank;
  uint8_t hasLabel = 0;
  uint8_t volumeLabel[11];
  // The boot sector's label field as read (blanks for a boot sector
  // without the extended signature); compared with what a write puts there
  // (the root's label entry, "NO NAME" for none) once the root is read.
  uint8_t bootSectorLabel[11];
  // Where the boot sector keeps its label (0: it has no label field), and
  // whether a read of the root compared the two labels.
  uint32_t bootLabelOffset = 0;
  bool labelsCompared = false;
  uint8_t dirtyFlags = 0;
  // The media byte the boot sector holds, which the first FAT entry repeats:
  // 0xF8 on the volumes this processor formats, the diskette's own value
  // when the tables of a volume in place are rewritten.
  uint8_t mediaByte = 0xF8;
  uint32_t minClusters = 0;
  uint32_t blockMapCount = 0;
  uint32_t clustersNeeded[8];
  uint32_t copyState = 0;
  std::unique_ptr<CompactMap> clusterCodes;
  uint32_t fatSequence = 0;
  uint32_t rootEntryCount = 0;
  uint32_t usedToCopy = 0;
  NumberArray usedSectors;
  Bitmap chainStarts;
  NumberArray groupMap;
  Bitmap directoryClusters;
  int32_t readMode = 0;
  uint8_t excludePagefiles = 0;
  uint32_t rootRank = kNoRootBlock;
  uint32_t splitFactor = 1;
  uint32_t groupFactor = 1;
  Bitmap visited;
  DirNode* dirQueue = nullptr;
  uint32_t usedCount = 0;
  Bitmap safeUnits;
  std::unique_ptr<RankedBitmap> groupRank;
  Bitmap dirSizeBits;
  std::vector<uint32_t> pagefileChains;
  uint32_t copyCursor = 0;
  uint32_t dosTimestamp = 0;
  std::vector<std::vector<uint8_t>> hashRecords;  // chunks of 256 records of 20 bytes, newest first
  uint32_t hashRecordCount = 0;
  std::vector<uint64_t> openFiles;
  Bitmap filterBitmap;
  Bitmap acceptedChains;
  uint8_t filterSet = 0;
  FileFilterCallback* listingSink = nullptr;
  int32_t listingTag = 0;
  uint8_t treeTraversed = 0;
  uint8_t readForCopy = 0;  // the last read recorded what a copy needs
  // The least buffer of a copy into this layout, for items read and waiting
  // for their clusters (the buffer grows with the volume's tables).
  uint64_t copyBufferBytes = 16u << 20;

  static constexpr uint32_t kNoRootBlock = 0xFFFFFFFD;

 protected:
  friend class FatCopyEngine;

  // The state of one directory's parse.
  struct DirScan {
    uint8_t* entries;
    const uint32_t* indices;  // cluster indices; none for the fixed root area
    uint32_t units;           // clusters, or sectors of the fixed root area
    DirNode* node;
    uint32_t dir;        // the directory's cluster index
    uint32_t count = 1;  // entries counted (the root's starts with the label's place)
    bool take = true;
    bool changed = false;
    bool labelSeen = false;  // a root label entry met
    // The short names met so far: fsck.fat names two entries of one name
    // ("Duplicate directory entry"), and a copy would carry both.
    std::unordered_set<std::string> shortNames{};
  };

  // Rank index over `usedClusters` and `usedCount`.
  void RebuildRankIndex();
  // A progress check while writing metadata.
  void ProgressCheck() { progress.Advance(writtenSectors); }
  // Fits clusters of `sectorsPerBlock` and `fatCount` FATs into g sectors,
  // setting `blockCount`; false when no cluster is left.
  bool FitClusters(uint64_t g);
  // The FAT value of cluster index j while j ascends with `rank` following it.
  uint64_t EncodedEntry(uint64_t j, uint64_t* rank, uint32_t bad, uint32_t end, const char* what);
  // What a variant's table holds besides the cluster entries: the entry
  // width, the two reserved entries, the bad and end marks, and the text of
  // the internal error for a cluster value the compressed FAT cannot hold.
  struct FatTableValues {
    uint32_t bits;
    uint32_t media;     // entry 0
    uint32_t reserved;  // entry 1
    uint32_t bad;
    uint32_t end;
    const char* what;
  };
  // Writes FAT copy `copy` chunk by chunk from the compressed FAT, with a
  // progress check after every chunk when `checkEachChunk` is set.
  void WriteFatCopy(uint8_t copy, const FatTableValues& values, bool checkEachChunk);
  // The loader template of `bootLoaderKind` 1 to 3 into a 512-byte sector.
  void CopyLoaderTemplate(uint8_t* sector, uint8_t jumpTarget);
  // Moves the data area to a 4-KiB or requested boundary where it may grow.
  void AlignDataArea(TargetParameters* target, FATProcessor* source);
  // A copy's destination takes the source's label, counts and identity.
  void TakeOverSource(TargetParameters* target, FATProcessor* source);
  // The data-area shift up to `limit` that lines the destination's clusters
  // up with the source's on the same disk; `shift` when none can.
  uint32_t FindBestDataShift(FATProcessor* source, uint32_t shift, uint64_t limit);

 private:
  void DropReleasedClusters();
  void MarkBadClusters();
  void ReleaseLostClusters();
  void CountLostChains();
  void FreePagefileChains();
  void StoreUsedSectors(uint64_t rank, uint32_t sectors, bool directory);
  void ParseEntry(DirScan& scan, uint64_t index, uint32_t longNames);
  void WalkFileChain(const uint8_t* entry, uint64_t rank, uint32_t cluster, uint64_t position,
                     bool hashIt);
  void FinishDirectory(DirScan& scan);
  void WriteDirectoryBack(DirScan& scan);
  uint64_t EntryVolumePosition(const uint32_t* indices, uint32_t units, uint64_t index) const;
  void ReportEntry(DirScan& scan, uint8_t* entry, uint32_t longNames, uint64_t position,
                   uint32_t cluster, uint64_t rank);
  uint32_t DirectoryChainLength(uint32_t cluster);
  void MarkChainVisited(uint32_t cluster);
};

}  // namespace resizer
