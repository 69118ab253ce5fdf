// The writing side of a resize: the moving units copied by the guarded
// mover, compressed units stored plain, the records rewritten in the
// destination's MFT, the split files' records, the new MFT bitmap,
// $LogFile and $Bitmap, the boot sectors and the MFT mirror.
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"

namespace resizer::ntfs {

namespace {

// Records and metadata clusters go in runs of up to this much: long enough
// for sequential transfers, and only one such buffer is held at a time.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

}  // namespace

void NtfsResize::Run() {
  const bool enlarge = dst_.sectorsPerBlock > src_.sectorsPerBlock;
  if (!enlarge && src_.sectorsPerBlock % dst_.sectorsPerBlock != 0)
    throw ResizeImpossible(OV_PLACE("ResizeBody"));
  // The plan needs the whole check's records to rewrite; a quick read or a
  // snapshot read leaves none.
  if (src_.pendingRecords_.Count() != src_.mftRecordCount_ || src_.mftRecordCount_ == 0)
    throw ResizeImpossible(OV_PLACE("ResizeBody"));
  // The destination gets a fresh $LogFile: changes still waiting in the
  // source's would be lost.
  if (src_.LogFileHasPendingWork()) throw UnfinishedTransactions(OV_PLACE("ResizeBody"));
  PrepareFilter();
  if (enlarge)
    PlanEnlarge();
  else
    Plan();
  dst_.freeMftRecords_ =
      src_.mftRecordCount_ -
      CountSetBits(mftBitmap_.Bytes(), 0, std::min(src_.mftRecordCount_, mftBitmap_.Count()));
  dst_.countedSectors = enlarge ? EnlargedCountedSectors() : CountedSectors();
  dst_.progress.Start(dst_.countedSectors, dst_.sectorSize);
  try {
    if (enlarge) {
      CopyEnlargedData();
    } else {
      CopyData();
      WritePlainUnits();
    }
    UpdatePendingRecords();
    WriteListPatches();
    WritePatches();
    WriteMetadata();
    if (rescale_.Changes()) {
      // Index allocations in extents are found through their file's list,
      // whose first VCNs must be in the new clusters first.
      RescaleAttributeLists();
      RescaleIndexBlocks();
    }
    DeleteExcludedIndexEntries();
    WriteBootSectors();
    WriteMirror();
    dst_.CheckSectorsCopied();
  } catch (const Common::Error& e) {
    if (dst_.attemptedWrites == 0) throw;
    ThrowStoppedAfterWriting(e, "resize", OV_PLACE("ResizeBody"));
  }
  WriteLabelAndFlags();
}

uint64_t NtfsResize::CountedSectors() const {
  const uint64_t spr = src_.sectorsPerRecord_;
  const uint64_t metadata = mftBitmapClusters_ + dst_.logFileClusters_ + bitmapClusters_;
  return movingCount_ * dst_.sectorsPerBlock +
         CountSetBits(pending_.Bytes(), 0, pending_.Count()) * spr + patches_.size() * spr +
         metadata * dst_.sectorsPerBlock + 2 + dst_.mirroredRecordCount_ * spr +
         rescale_.indexSectors + rescale_.listSectors + plainSectors_ + ExclusionSectors() +
         ListPatchSectors();
}

void NtfsResize::CopyData() {
  mover_->Run(
      movingCount_, split_, MovingBlockOf(),
      [this](uint64_t* blocks, uint64_t n, uint8_t* data) {
        ReadUnits(blocks, n, data);
        for (uint64_t i = 0; i < n; ++i) blocks[i] = placement_->RemapBlock(blocks[i]);
      },
      [this](const uint64_t* blocks, uint64_t n, uint8_t* data) {
        dst_.WriteBlockList(blocks, n, data);
        dst_.progress.Advance(dst_.writtenSectors);
      });
}

// Records still pending are read from the destination's MFT, rewritten and
// written back in runs of changed records; an unchanged record counts as
// written.
void NtfsResize::UpdatePendingRecords() {
  const uint64_t spr = src_.sectorsPerRecord_;
  const uint64_t recordBytes = src_.RecordSize();
  const uint64_t count = src_.mftRecordCount_;
  const uint64_t chunk = std::max<uint64_t>(1, std::min(kBatchBytes / recordBytes, count));
  RawBuffer buffer;
  buffer.Allocate(chunk * recordBytes, static_cast<uint32_t>(src_.sectorSize));
  FileRecord record(src_, false);
  std::vector<bool> changed(chunk);
  for (uint64_t first = 0; first < count; first += chunk) {
    const uint64_t n = std::min(chunk, count - first);
    if (CountSetBits(pending_.Bytes(), first, first + n) == 0) continue;
    dst_.ReadRunlistSectors(buffer.Data(), dst_.mftRunlist_, first * spr, n * spr);
    for (uint64_t k = 0; k < n; ++k) {
      changed[k] = false;
      if (!pending_.Get(first + k)) continue;
      uint8_t* raw = buffer.Data() + k * recordBytes;
      record.Load(first + k, raw);
      if (UpdateFileRecord(record, record.Size())) {
        record.Save(raw);
        changed[k] = true;
      } else {
        dst_.writtenSectors += spr;
      }
    }
    for (uint64_t k = 0; k < n;) {
      if (!changed[k]) {
        ++k;
        continue;
      }
      uint64_t m = 1;
      while (k + m < n && changed[k + m]) ++m;
      dst_.WriteRunlistSectors(buffer.Data() + k * recordBytes, dst_.mftRunlist_, (first + k) * spr,
                               m * spr);
      k += m;
    }
    dst_.progress.Advance(dst_.writtenSectors);
  }
}

void NtfsResize::WritePatches() {
  RawBuffer buffer;
  buffer.Allocate(src_.RecordSize(), static_cast<uint32_t>(src_.sectorSize));
  for (const RecordPatch& patch : patches_) {
    std::memcpy(buffer.Data(), patch.image.data(), src_.RecordSize());
    dst_.WriteRunlistSectors(buffer.Data(), dst_.mftRunlist_, patch.number * src_.sectorsPerRecord_,
                             src_.sectorsPerRecord_);
  }
  dst_.progress.Advance(dst_.writtenSectors);
}

// The MFT bitmap, the log file (all 0xFF) and the cluster bitmap, at the
// compact indexes after the data, in batches placed cluster by cluster.
void NtfsResize::WriteMetadata() {
  const uint64_t cb = dst_.ClusterBytes();
  const uint64_t l = mftBitmapClusters_, g = dst_.logFileClusters_, o = bitmapClusters_;
  // The MFT bitmap's and the cluster bitmap's bytes, padded to clusters.
  std::vector<uint8_t> mftBits(l * cb, 0);
  const uint64_t records = std::min(src_.mftRecordCount_, mftBitmap_.Count());
  std::memcpy(mftBits.data(), mftBitmap_.Bytes(), (records + 7) / 8);
  if (records % 8 != 0) mftBits[records / 8] &= static_cast<uint8_t>((1u << (records % 8)) - 1);
  std::vector<uint8_t> clusterBits(o * cb, 0xFF);
  const uint64_t e = dst_.blockCount;
  std::memcpy(clusterBits.data(), destinationUsed_.Bytes(), e / 8);
  if (e % 8 != 0)
    clusterBits[e / 8] = static_cast<uint8_t>(destinationUsed_.Bytes()[e / 8] | (0xFFu << (e % 8)));
  const uint64_t total = l + g + o;
  const uint64_t batch = std::max<uint64_t>(1, std::min(kBatchBytes / (cb + 8), total));
  RawBuffer buffer;
  buffer.Allocate(batch * cb, static_cast<uint32_t>(dst_.sectorSize));
  std::vector<uint64_t> places(batch);
  for (uint64_t first = 0; first < total; first += batch) {
    const uint64_t n = std::min(batch, total - first);
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t j = first + k;
      uint8_t* out = buffer.Data() + k * cb;
      if (j < l)
        std::memcpy(out, mftBits.data() + j * cb, cb);
      else if (j < l + g)
        std::memset(out, 0xFF, cb);
      else
        std::memcpy(out, clusterBits.data() + (j - l - g) * cb, cb);
      places[k] = MetadataPlace(j);
    }
    dst_.WriteBlockList(places.data(), n, buffer.Data());
    dst_.progress.Advance(dst_.writtenSectors);
  }
}

void NtfsResize::WriteBootSectors() {
  const uint32_t ss = static_cast<uint32_t>(dst_.sectorSize);
  RawBuffer sector;
  sector.Allocate(ss, ss);
  uint8_t* b = sector.Data();
  // The boot cluster was copied with the data.
  dst_.Read(0, 1, b);
  b[kBootSectorsPerCluster] = static_cast<uint8_t>(dst_.sectorsPerBlock);
  // Records and index blocks are counted in clusters or, when smaller than
  // a cluster, as a power of two of bytes: the cluster size decides.
  b[kBootClustersPerRecord] = static_cast<uint8_t>(dst_.EncodeSectorsCount(dst_.sectorsPerRecord_));
  b[kBootClustersPerIndex] =
      static_cast<uint8_t>(dst_.EncodeSectorsCount(dst_.IndexBlockSectors()));
  dst_.bootTotalSectors_ = uint64_t{dst_.sectorsPerBlock} * dst_.blockCount;
  Common::StoreLe64(b + kBootTotalSectors, dst_.bootTotalSectors_);
  Common::StoreLe64(b + kBootMftLcn, dst_.mftLcn_);
  Common::StoreLe64(b + kBootMftMirrLcn, dst_.mftMirrLcn_);
  Common::StoreLe32(b + kBootHiddenSectors, dst_.hiddenSectors_);
  Common::StoreLe32(b + kBootSectorsPerTrack, dst_.GetDiskGeometry());
  std::memcpy(b + kBootSerial, dst_.volumeId, 8);
  dst_.Write(0, 1, b);
  dst_.Write(dst_.size - 1, 1, b);
  dst_.progress.Advance(dst_.writtenSectors);
}

void NtfsResize::WriteMirror() {
  const uint64_t sectors = dst_.mirroredRecordCount_ * src_.sectorsPerRecord_;
  RawBuffer buffer;
  buffer.Allocate(std::max<uint64_t>(sectors, 1) * static_cast<uint32_t>(dst_.sectorSize),
                  static_cast<uint32_t>(dst_.sectorSize));
  dst_.ReadRunlistSectors(buffer.Data(), dst_.mftRunlist_, 0, sectors);
  dst_.Write(dst_.mftMirrLcn_ * dst_.sectorsPerBlock, sectors, buffer.Data());
  dst_.progress.Advance(dst_.writtenSectors);
}

void NtfsResize::WriteLabelAndFlags() {
  const uint32_t length = NTFSProcessor::LabelLength(dst_.label);
  if (length != NTFSProcessor::LabelLength(src_.label) ||
      !std::equal(dst_.label, dst_.label + length, src_.label)) {
    if (!dst_.SetLabelInVolumeRecord(dst_.label))
      std::copy(std::begin(src_.label), std::end(src_.label), dst_.label);
  }
  if (dst_.volumeFlags_ != 0) dst_.MarkVolumeDirty();
}

}  // namespace resizer::ntfs
