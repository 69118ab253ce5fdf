// The processor of HFS Plus volumes (type 7), and the base of the HFSX one.
//
// It reads the volume header, the B-tree headers of the extents overflow,
// catalog and attributes files and the allocation bitmap, and reports the
// volume's geometry, free space, counts, name and identifier. Every metadata
// read after the header goes through the journal overlay (HFSPlusJournal),
// so a volume with committed but unreplayed transactions reads as if they
// had been replayed. It formats new volumes (hfsplus_format.cc) and commits
// the journal after a restore; it never resizes in place, so a copy moves
// the used blocks (NoResizeFSProcessor).
//
// The virtual operations after FSProcessor's are the ones HFSX changes:
// signature and version, case sensitivity, the next-allocation hint, the
// key compare type and root folder flags it formats, and the metadata sizes
// it plans.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fs/framework/no_resize_fs_processor.h"
#include "fs/hfsplus/hfsplus_btree.h"
#include "fs/hfsplus/hfsplus_btree_check.h"
#include "fs/hfsplus/hfsplus_journal.h"
#include "fs/hfsplus/hfsplus_keys.h"
#include "fs/hfsplus/hfsplus_volume_header.h"

namespace resizer {

// Bytes to write at a byte offset of a volume.
struct VolumeBytes {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

// Writes each piece at its offset of `target`'s volume, keeping the other
// bytes of the sectors it touches.
void WriteVolumeBytes(FSProcessor* target, const std::vector<VolumeBytes>& writes);

// Notes of a volume taken as it is (PartitionInformation::warnings).
enum : uint32_t {
  // The attributes file has no clump size, as the Linux driver makes it:
  // fsck.hfsplus names the header as needing minor repair; every copy
  // writes the clump size it derives.
  kHfsWarnAttributesClumpZero = 0x1,
  // A B-tree's map marks zeroed nodes in use that the tree does not reach,
  // as the Linux driver leaves them after a failed insert (an extended
  // attribute too large for it): fsck.hfsplus calls the map and the free
  // count invalid; every result is written with the map and the free count
  // it derives.
  kHfsWarnLeakedNodes = 0x2,
};

class HFSPlusProcessor : public NoResizeFSProcessor {
 public:
  HFSPlusProcessor();
  ~HFSPlusProcessor() override;

  int32_t GetType() override;
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Format() override;
  void FixAfterRestore(TargetParameters* target) override;
  // Refuses with the reason: the volume's name is its root folder's key
  // and thread in the catalog, which are not rewritten in place.
  void SetVolumeLabel(TargetParameters* target) override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void GetBitmap(Bitmap* used) override;
  // The used-block copy, and then the alternate header 1024 bytes before the
  // destination partition's end, where fsck.hfsplus and Linux look for it
  // (the copied last block holds it where the source's end put it), and for
  // a smallest copy also before the end of the volume's blocks, where the
  // request may end the disk.
  void Resize(FSProcessor* source) override;

  // Throws InvalidFileSystem unless the signature (host order) is this type's.
  virtual void CheckSignature(uint16_t signature);
  virtual uint16_t GetSignature();
  // Throws InvalidFileSystem unless the version is this type's.
  virtual void CheckVersion(uint16_t version);
  virtual uint16_t GetVersion();
  // Whether catalog names compare binary (true) or case-folded.
  virtual bool IsCaseSensitive();
  // The next-allocation hint written by Format.
  virtual uint32_t AdjustNextAllocation(uint32_t hint, uint32_t zoneHint, uint32_t freeBlocks);
  virtual void SetSignatureAndVersion(uint8_t* header);
  virtual void SetCatalogKeyCompareType(uint8_t* headerRecord);
  virtual void SetRootFolderFlags(uint8_t* folderRecord);
  // Blocks of the allocation, extents and catalog files of the planned volume.
  virtual void CalculateMetadataSizes(uint32_t* allocationBlocks, uint32_t* extentsBlocks,
                                      uint32_t* catalogBlocks);

  // Reading steps, also used by tests and the fuzz harness.
  void ApplyJournal();
  void ReadSuperblockAfterJournalReplay();
  void ReadVolumeName();
  void LoadBTreeMetadata(HFSPlusBTree& tree);
  // LoadBTreeMetadata of the special file `fileId`'s tree, its header node
  // at the first block of the file's fork.
  void LoadTree(HFSPlusBTree& tree, uint32_t fileId);
  void ReadBTreeNode(HFSPlusBTree& tree, uint32_t node, uint8_t* buffer, bool checkMap);
  // Calls `run(sector, sectors, done)` for each run of volume sectors that
  // holds node `node` of the tree, in order, `done` the node's sectors
  // before it: a node may cross from one extent of its file into the next.
  void ForEachNodeRun(HFSPlusBTree& tree, uint32_t node,
                      const std::function<void(uint64_t, uint64_t, uint64_t)>& run);
  NodeBuffer& GetNodeBuffer(HFSPlusBTree& tree, uint32_t node, uint32_t level);
  // Searches from (node, level, record index); 0xFFFF as index starts a
  // node at its first record. On success the position names the record and
  // `dataOffset` its data inside the node.
  bool FindBTreeRecord(HFSPlusBTree& tree, Common::ByteSpan key, uint32_t* node, uint32_t* level,
                       uint32_t* dataOffset, uint32_t* recordIndex);
  // Physical place of unit `unitIndex` (of `unitSize` bytes) of a file's fork.
  void LogicalToPhysicalBlock(const uint8_t* fork, uint32_t fileId, uint8_t forkType,
                              uint64_t unitIndex, uint32_t unitSize, uint64_t* physicalBlock,
                              uint64_t* physicalSector, uint64_t* blocksLeft);
  void LoadBitmap(Bitmap* out);
  // Throws CorruptBlockBitmap unless `marked` marks the blocks of the boot
  // blocks, the headers, the journal and every extent of the special files,
  // of the catalog's file records, of the extents overflow file and of the
  // attributes file's forks, which share no block; and the header's free
  // count is the unmarked blocks' (hfsplus_allocation_check.cc). The trees
  // must be loaded.
  void CheckAllocation(const Bitmap& marked);
  // Throws an internal error unless the loaded extents overflow, catalog and
  // attributes trees hold together from their roots down to every leaf
  // record, as searches and listings rely on (hfsplus_tree_check.cc).
  // Nodes a tree's map marks but nothing reaches are taken where they hold
  // zeros and the journal has nothing to replay (kHfsWarnLeakedNodes).
  void CheckTrees();
  // The header nodes (with their free counts) and map nodes of every
  // checked tree with leaked nodes, with the node map the check derived, at
  // their places in the volume: what a result of this volume (the volume
  // itself, or a copy keeping its block numbers) is written with
  // (hfsplus_node_map.cc). Made before a copy writes anything, which may
  // overwrite the source.
  std::vector<VolumeBytes> DerivedNodeMapWrites();
  // Whether the whole check (mode 0, or the one a copy's bitmap runs) has
  // passed, and found nothing for the journal to replay: the volume as it
  // stands is whole.
  bool WholeAndReplayed() const { return checkedWhole_ && !journalPending_; }
  // Whether a checked tree has leaked nodes.
  bool LeakedNodes() const {
    return extentsTree.leakedNodes + catalogTree.leakedNodes + attributesTree.leakedNodes != 0;
  }
  // Throws ErrorInSuperblock unless the alternate header at the volume's
  // end describes the volume the primary does.
  void CheckAlternateHeader();
  // Whether the volume has an attributes file (its fork holds blocks).
  bool HasAttributesFile() const;
  const uint8_t* MetaFileIdToFork(uint32_t fileId) const;
  HFSPlusJournal& GetJournal();

  HFSPlusBTree catalogTree;
  HFSPlusBTree extentsTree;
  HFSPlusBTree attributesTree;
  uint32_t reservedBlocks = 0;
  uint32_t creationTime = 0;
  uint32_t nextCatalogId = hfsplus::kFirstUserId;
  uint32_t journalBlocks = 0;
  uint32_t dataBlocks = 0;
  uint32_t volumeAttributes = 0;
  uint32_t journalInfoBlock = 0;
  hfsplus::VolumeHeader header;

 protected:
  // Formatting steps (hfsplus_format.cc).
  uint64_t ClumpSize(uint32_t nodeSize, bool catalog);
  uint32_t BuildVolumeHeader(uint8_t* header);
  void WriteExtentsTree(uint32_t firstBlock, uint64_t bytes);
  void WriteCatalogTree(uint32_t firstBlock, uint64_t bytes);
  void WriteCatalogLeaf(uint64_t firstSector);
  void WriteMapNodes(uint32_t nodeSize, uint32_t firstBlock, uint32_t firstMapNode, uint32_t count);
  // Steps 5 to 7 of the plan for the current blockCount and size.
  void PlanVolume(uint64_t* freeOut);
  void WriteNode(uint32_t firstBlock, uint32_t nodeSize, uint64_t node, const uint8_t* bytes);
  void WriteZeroNodes(uint32_t firstBlock, uint32_t nodeSize, uint64_t from, uint64_t to);
  void WriteAllocationFile(uint32_t firstBlock, uint32_t usedHead);
  void WriteTree(uint32_t firstBlock, uint64_t bytes, uint32_t nodeSize, bool catalog);

  uint32_t extentsNodeSize = 0;
  uint32_t catalogNodeSize = 0;
  uint32_t extentsTotalNodes = 0;
  uint32_t catalogTotalNodes = 0;
  uint32_t startupTotalBlocks = 0;
  // A copy asked for its smallest size: the disk may end with the blocks.
  bool minimalCopy = false;
  // The two trees' file sizes in bytes as the HFS Plus plan sizes them.
  uint64_t extentsClump = 0;
  uint64_t catalogClump = 0;
  uint32_t allocationBlocks = 0;

 private:
  hfsplus::VolumeBounds Bounds() const;
  uint64_t BlockBytes() const;
  void ReadMetadata(uint64_t firstSector, uint64_t count, void* buffer);
  // The header sector, read directly or through the journal overlay, with
  // its signature, version and block size checked.
  hfsplus::VolumeHeader ReadCheckedHeader(bool throughJournal);
  // The label from the loaded catalog tree.
  void ReadLabel();
  void TakeHeader(const hfsplus::VolumeHeader& h);
  void CheckForks();
  // Writes the alternate header into the 1024 bytes before `endSector`,
  // leaving the other bytes of its sectors as they are.
  void WriteAlternateHeaderAt(uint64_t endSector);
  // Refuses, before any write, a copy whose alternate header would fall on
  // a block of the volume that the source leaves free.
  void CheckAlternateHeaderBlocks(FSProcessor* source, bool minimal);
  // Marks the extents in `used`; throws when one lies outside the volume or
  // on a block already marked.
  void CheckExtentsUsed(const uint8_t* extents, Bitmap& used);
  void CheckRecordFork(const uint8_t* fork, Bitmap& used);
  void CheckLeavesUsed(HFSPlusBTree& tree, Bitmap& used);
  void CheckAttributeRecordUsed(const uint8_t* data, uint64_t bytes, Bitmap& used);
  void LoadNodeMap(HFSPlusBTree& tree, const uint8_t* headerNode);
  // Clears from the tree's map the nodes the walk did not reach (`reached`)
  // that are neither its header node nor a map node (hfsplus_node_map.cc).
  void DeriveNodeMap(HFSPlusBTree& tree, const std::vector<bool>& reached);
  // Appends node `node` of the tree, nodeSize bytes at `buffer`, to `out`
  // at its places in the volume.
  void PlaceBTreeNode(HFSPlusBTree& tree, uint32_t node, const uint8_t* buffer,
                      std::vector<VolumeBytes>* out);
  void CheckMapChain(HFSPlusBTree& tree);
  hfsplus::KeyKind ComparatorOf(const HFSPlusBTree& tree);
  void CheckTree(HFSPlusBTree& tree, hfsplus::LeafRecords* records);
  bool SearchNode(HFSPlusBTree& tree, const uint8_t* data, Common::ByteSpan key, uint32_t* node,
                  uint32_t* level, uint32_t* dataOffset, uint32_t* recordIndex);
  struct SearchPosition {
    uint32_t node = 0, level = 0, index = 0xFFFF;
  };
  // The eight extents of the overflow record {fork, file, start block}
  // into `extents`; throws `error` when the record is missing, misplaced or
  // adds no blocks.
  void NextOverflowExtents(SearchPosition* position, uint8_t forkType, uint32_t fileId,
                           uint32_t startBlock, uint8_t* extents, const hfsplus::Damage& error);

  std::unique_ptr<HFSPlusJournal> journal_;
  // The journal holds transactions the volume's home blocks lack.
  bool journalPending_ = false;
  bool checkedWhole_ = false;
  // The copy being written is marked cleanly unmounted (Resize).
  bool markClean_ = false;
};

// Stores the HFS Plus creator at type 7 of the creator table.
void RegisterHFSPlusProcessor();

}  // namespace resizer
