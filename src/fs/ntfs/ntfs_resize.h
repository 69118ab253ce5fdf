// The resize or copy of an NTFS volume into a destination whose geometry
// CalculateParameters fixed, with the same or a smaller cluster size.
//
// Planning reads and computes only: the placement of every used cluster
// (an in-place zone when both volumes share a disk), the destination
// $MFT and $MFTMirr places, every file record's new runlists (records that
// outgrow their space are split over extension records, kept as patches),
// and a dry run of the guarded copy order. Only a plan that passes all of
// that starts writing; a failure after the first write reports the
// destination as inconsistent.
//
// The copy takes source units and a map to destination clusters: with
// clusters S times smaller (ntfs_resize_shrink.cc) each source cluster is S
// units of the destination's size, placed one by one. A destination with
// clusters W times larger (ntfs_resize_enlarge.h) regroups W source
// clusters into each destination cluster instead: its own table, placement
// and data copy, then the same record and metadata writing. Either way the
// index blocks and non-resident attribute lists that count in clusters are
// rewritten after the copy (ntfs_resize_rescale.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/block_mover.h"
#include "fs/ntfs/cluster_rescale.h"
#include "fs/ntfs/compression_units.h"
#include "fs/ntfs/resize_placement.h"
#include "fs/ntfs/stored_runlist.h"

namespace resizer {
class NTFSProcessor;
}

namespace resizer::ntfs {

class FileRecord;
class PackedRunlist;
struct EnlargeState;
struct HoldPlan;
class EnlargeSourceTable;

// One attribute while a file is split: its bytes (length a multiple of 8),
// the index of the record it goes into and its instance there.
struct SplitNode {
  std::vector<uint8_t> bytes;
  uint64_t record = ~uint64_t{0};
  uint16_t instance = 0;
};

// A file record image written to the destination after the copy.
struct RecordPatch {
  uint64_t number = 0;
  std::vector<uint8_t> image;  // patched, ready to write
};

// A non-resident attribute list made by a split, written after the copy:
// the destination clusters of its VCNs and their bytes, and the clusters of
// the file's former list that it no longer uses (free in the destination).
struct ListPatch {
  std::vector<uint64_t> clusters;
  std::vector<uint64_t> givenBack;
  std::vector<uint8_t> data;  // clusters.size() clusters
};

class NtfsResize {
 public:
  NtfsResize(NTFSProcessor& source, NTFSProcessor& destination);
  ~NtfsResize();
  void Run();

  // Rewrites one record for the destination; true when it changed. A
  // runlist longer than `runlistLimit` bytes (terminator included), or one
  // the record cannot hold unless it is expandable, raises
  // FullCopyingRequired.
  bool UpdateFileRecord(FileRecord& record, uint32_t runlistLimit);
  const ResizePlacement& Placement() const { return *placement_; }

 private:
  // Planning.
  void Plan();
  bool PlanWithZone();
  void PlanWithoutZone();
  // The record pass's state as the source leaves it: nothing split yet.
  void StartRecordPass();
  bool TryRecordPass(bool quick);
  void RecordPass(bool quick);
  void TryUpdateOrSplit(FileRecord& record);
  void SplitFile(uint64_t base);
  void CollectListedAttributes(FileRecord& base, std::vector<uint64_t>& references,
                               std::vector<SplitNode>& nodes);
  uint64_t PlaceWithList(std::vector<SplitNode>& nodes, uint32_t room,
                         const std::vector<uint64_t>& oldList, ListPatch& listPatch, bool mft);
  // The MFT's own split: record 15 as its first extension record, its data
  // cut so that the first extent covers the records up to that one, and the
  // further extents one to a record in order.
  void SplitMftData(std::vector<uint64_t>& references, std::vector<SplitNode>& nodes,
                    uint32_t room);
  uint64_t PlaceMftExtents(std::vector<SplitNode>& nodes, std::vector<uint64_t>& left);
  // Non-resident attribute lists (ntfs_resize_attrlist.cc): the clusters of
  // a file's list after its base record was rewritten, the list node made
  // non-resident in clusters of the old list and newly taken ones, and the
  // taking of a destination cluster no other data uses.
  std::vector<uint64_t> OldListClusters(FileRecord& base);
  void MakeListNonResident(SplitNode& list, const std::vector<uint64_t>& oldList,
                           ListPatch& listPatch);
  uint64_t AllocateListCluster();
  void MarkListClusters();
  void WriteListPatches();
  uint64_t ListPatchSectors() const;
  void TakeRecords(std::vector<uint64_t>& references, uint64_t needed);
  void WriteSplitRecords(FileRecord& base, std::vector<uint64_t>& references, uint64_t oldCount,
                         uint64_t needed, std::vector<SplitNode>& nodes, ListPatch& listPatch);
  uint64_t RemapMft(uint64_t lcn, uint64_t records) const;
  void SetMftLocations();
  void BuildDestinationMftRunlist();
  void BuildDestinationUsed();
  void BuildMoves();
  BlockMover::BlockOfRank MovingBlockOf() const;
  // A destination with larger clusters (ntfs_resize_enlarge.cc).
  void PlanEnlarge();
  void HoldInPlace(EnlargeSourceTable& table, HoldPlan& plan);
  void PlaceEnlargedClusters(EnlargeSourceTable& table);
  void CopyEnlargedData();
  void SetEnlargedMftLocations();
  void BuildEnlargedDestinationUsed();
  uint64_t EnlargedCountedSectors() const;
  void RescaleIndexBlocks();
  void RescaleAttributeLists();
  // The runs of a non-resident attribute extent rescaled into `runs`, its
  // header rewritten; FullCopyingRequired for an extent that vanishes.
  void RescaleEnlargedRuns(FileRecord& record, uint8_t* attribute, PackedRunlist& runs);
  // Rewrites what a resident attribute holds in cluster units (index roots,
  // attribute-list VCNs) and the file attributes of formerly compressed
  // files; true when it changed (ntfs_resize_rescale.cc).
  bool UpdateRescaledResident(FileRecord& record, uint8_t* attribute);
  void NoteRevisits();
  // A destination with smaller clusters (ntfs_resize_shrink.cc).
  using AttributeKey = std::tuple<uint64_t, uint32_t, std::u16string>;
  static AttributeKey KeyOf(FileRecord& record, const uint8_t* attribute);
  void PlanPlainUnits();
  void PlanPlainAttribute(FileRecord& base, File& file, const uint8_t* first);
  uint64_t PoolBase() const { return metadataStart_ - poolUnits_; }
  // The runs of a non-resident extent in units, its header rewritten; the
  // tails of compressed units taken from the pool.
  void ShrinkRuns(FileRecord& record, uint8_t* attribute, PackedRunlist& runs);
  void ForEachPlainSource(
      const std::function<void(const PlainUnit&, uint64_t, uint64_t)>& visit) const;
  void FreePlainSources();
  void WritePlainUnits();
  void ReadUnits(const uint64_t* units, uint64_t n, uint8_t* data);
  // The destination runs of metadata clusters [j, j + n) (the MFT bitmap,
  // then the log file, then the cluster bitmap).
  void PlaceMetadata(uint64_t j, uint64_t n, const ResizePlacement::Emit& emit) const;
  uint64_t MetadataPlace(uint64_t j) const;
  // A filtered resize (ntfs_resize_filter.cc): the files the filter leaves
  // out are dropped on the way.
  void PrepareFilter();
  // Marks a record of a left-out file to be freed; true when it is one.
  bool DropExcluded(FileRecord& record);
  // Frees the record when its file is left out; true when it did.
  bool FreeIfExcluded(FileRecord& record);
  // Removes left-out files from a directory index held in its root; true
  // when the root changed.
  bool DropExcludedEntries(FileRecord& record, uint8_t* root);
  uint64_t ExclusionSectors() const;
  void DeleteExcludedIndexEntries();
  // Writing.
  void Write();
  void CopyData();
  void UpdatePendingRecords();
  void WritePatches();
  void WriteMetadata();
  void WriteBootSectors();
  void WriteMirror();
  void WriteLabelAndFlags();
  uint64_t CountedSectors() const;

  NTFSProcessor& src_;
  NTFSProcessor& dst_;
  std::unique_ptr<ResizePlacement> placement_;
  uint64_t metadataStart_ = 0;  // compact index of the first new metadata cluster
  uint64_t mftBitmapClusters_ = 0;
  uint64_t bitmapClusters_ = 0;
  bool sameDisk_ = false;
  bool overlapping_ = false;
  Bitmap pending_;    // records still to rewrite after the copy
  Bitmap mftBitmap_;  // the destination's records in use
  std::vector<RecordPatch> patches_;
  Bitmap patched_;  // the record numbers patches_ holds
  std::vector<ListPatch> listPatches_;
  // Where AllocateListCluster looks next: after the last placed cluster,
  // then in the zone's gaps that take no moved cluster; set on first use.
  bool listCursorsSet_ = false;
  uint64_t listTail_ = 0;
  uint64_t listZoneCursor_ = 0;
  Bitmap moving_;  // source units whose disk position changes
  uint64_t movingCount_ = 0;
  uint64_t split_ = 0;  // moving units that move to a higher disk position come first
  Bitmap destinationUsed_;
  std::unique_ptr<RankedBitmap> movingRank_;
  std::unique_ptr<BlockMover> mover_;
  std::unique_ptr<EnlargeState> enlarge_;  // set for a larger cluster size
  ClusterRescale rescale_;
  // Compressed units stored plain in smaller clusters: the pool of tail
  // units, the units of each attribute in index order, and the sectors the
  // decompressed units take.
  uint64_t poolUnits_ = 0;
  std::map<AttributeKey, std::vector<PlainUnit>> plainUnits_;
  uint64_t plainSectors_ = 0;
};

}  // namespace resizer::ntfs
