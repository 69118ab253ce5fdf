// Record and runlist I/O: MFT records through the $MFT runlist (and the
// mirror), and sector ranges of any stored runlist.
#include <algorithm>

#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

// The record number becomes a sector offset within the $MFT's own data, and the runlist turns that
// into volume sectors, so a record may span two runs.
void NTFSProcessor::ReadFileRecord(uint8_t* buffer, uint64_t n) {
  if (n >= mftRecordCount_) throw InvalidFileReference(OV_PLACE("ReadFileRecord"));
  ReadRunlistSectors(buffer, mftRunlist_, n * sectorsPerRecord_, sectorsPerRecord_);
}

void NTFSProcessor::WriteFileRecord(uint8_t* buffer, uint64_t n) {
  if (n >= mftRecordCount_) throw InvalidFileReference(OV_PLACE("WriteFileRecord"));
  WriteRunlistSectors(buffer, mftRunlist_, n * sectorsPerRecord_, sectorsPerRecord_);
  // Low-numbered records are also written to the mirror, after the main copy. The mirror is
  // addressed as one contiguous area from its first cluster, without a runlist.
  if (n < mirroredRecordCount_)
    Write(mftMirrLcn_ * sectorsPerBlock + n * sectorsPerRecord_, sectorsPerRecord_, buffer);
}

uint64_t NTFSProcessor::GetContinuousArea(const StoredRunlist& runlist, uint64_t sector,
                                          uint64_t* sectorsLeft) {
  uint64_t clustersLeft = 0;
  const int64_t lcn = runlist.Lookup(sector / sectorsPerBlock, &clustersLeft);
  // A sparse run has a negative LCN and no sectors to transfer, so it is refused before the cast
  // could make it a huge cluster number. The upper bound also keeps the subtraction below from
  // wrapping.
  if (lcn < 0 || static_cast<uint64_t>(lcn) >= blockCount)
    throw InvalidFileReference(OV_PLACE("GetContinuousArea"));
  // Runs that were read from the volume end inside it; the seeded $MFT run
  // is kept inside it here.
  clustersLeft = std::min(clustersLeft, blockCount - static_cast<uint64_t>(lcn));
  // With 8 sectors per cluster, sector 21 is 5 sectors into cluster 2; if that lies at LCN 100
  // with 3 clusters left, the result is sector 805 with 19 sectors left.
  const uint64_t within = sector % sectorsPerBlock;
  *sectorsLeft = clustersLeft * sectorsPerBlock - within;
  return static_cast<uint64_t>(lcn) * sectorsPerBlock + within;
}

void NTFSProcessor::TransferRunlistSectors(bool writing, uint8_t* buffer,
                                           const StoredRunlist& runlist, uint64_t sector,
                                           uint64_t count) {
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  while (count != 0) {
    uint64_t left = 0;
    // Each pass covers one contiguous piece, looked up just before its transfer, so an exception
    // on a later piece leaves the earlier ones already transferred.
    const uint64_t at = GetContinuousArea(runlist, sector, &left);
    const uint64_t n = std::min(left, count);
    if (writing)
      Write(at, n, buffer);
    else
      Read(at, n, buffer);
    // The buffer advances in bytes, while `sector` and `count` are in sectors.
    buffer += n * ss;
    sector += n;
    count -= n;
  }
}

void NTFSProcessor::ReadRunlistSectors(uint8_t* buffer, const StoredRunlist& runlist,
                                       uint64_t sector, uint64_t count) {
  TransferRunlistSectors(false, buffer, runlist, sector, count);
}

void NTFSProcessor::WriteRunlistSectors(uint8_t* buffer, const StoredRunlist& runlist,
                                        uint64_t sector, uint64_t count) {
  TransferRunlistSectors(true, buffer, runlist, sector, count);
}

}  // namespace resizer
