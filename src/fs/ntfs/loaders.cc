// Loaders of non-resident attributes shared by the check, the snapshot read
// and later operations: runlists, bitmaps (the MFT bitmap, index bitmaps),
// bitmap runlists and the release of data a copy need not carry.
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

// Handed to LoadBitmap as its ErrorRaiser. A raiser must not return: LoadRunlist would otherwise
// go on to read a resident attribute as a runlist.
[[noreturn]] void RaiseCorruptMFTBitmap(const Common::ErrorPlace& place) {
  throw CorruptMFTBitmap(place);
}

}  // namespace

// Follows the attribute from extent to extent: each lookup asks for the VCN where the previous
// extent ended, so after an extent of 10 clusters it looks for one starting at VCN 10. Returns the
// data size in bytes; the runs are added to `runlist` without clearing it.
uint64_t NTFSProcessor::LoadRunlist(StoredRunlist& runlist, File& file, uint32_t type,
                                    const char16_t* name, uint32_t nameLength, ErrorRaiser error) {
  uint64_t vcn = 0;
  uint64_t dataSize = 0;
  for (;;) {
    FileRecord* holder = nullptr;
    uint8_t* extent = file.FindAttr(&holder, type, vcn, name, nameLength);
    if (extent == nullptr) {
      // Without an extent at VCN 0 the attribute is missing, which is an error; at a later VCN it
      // is just the end.
      if (vcn == 0) error(OV_PLACE("LoadRunlist"));
      break;
    }
    if (!AttrNonResident(extent)) error(OV_PLACE("LoadRunlist"));
    if (vcn == 0) {
      // Flags and data size are taken from the first extent only, since NTFS keeps the sizes valid
      // there.
      if (AttrFlags(extent) != 0) error(OV_PLACE("LoadRunlist"));
      dataSize = AttrDataSize(extent);
    }
    Runlist runs(*this, extent);
    int64_t lcn = 0, length = 0;
    const uint64_t before = vcn;
    while (runs.GetRun(&lcn, &length)) {
      if (lcn == kSparseLcn) error(OV_PLACE("LoadRunlist"));
      runlist.Add(vcn, lcn, static_cast<uint64_t>(length));
      vcn += static_cast<uint64_t>(length);
    }
    // An extent without runs would be found again by the same lookup, forever.
    if (vcn == before) break;
  }
  const uint64_t clusterBytes = ClusterBytes();
  // The last byte must lie in a mapped cluster: 8193 bytes in 4096-byte clusters end in VCN 2, so
  // at least 3 clusters are needed. Size 0 is left out because the subtraction would wrap.
  if (dataSize > 0 && (dataSize - 1) / clusterBytes >= vcn) error(OV_PLACE("LoadRunlist"));
  return dataSize;
}

void NTFSProcessor::LoadBitmap(Bitmap& bitmap, uint64_t bits, bool residentAllowed, File& file,
                               uint32_t type, const char16_t* name, uint32_t nameLength,
                               ErrorRaiser error) {
  const uint64_t bytes = (bits + 7) / 8;
  if (residentAllowed) {
    FileRecord* holder = nullptr;
    uint8_t* a = file.FindAttr(&holder, type, 0, name, nameLength);
    // A missing attribute also falls through to LoadRunlist, which reports it.
    if (a != nullptr && !AttrNonResident(a)) {
      if (AttrValueLength(a) < bytes) error(OV_PLACE("LoadBitmap"));
      bitmap.Init(bits);
      std::memcpy(bitmap.Bytes(), AttrValue(a), bytes);
      // Clears the bits past the count in the last byte: 13 bits take 2 bytes, and the mask 0x1F
      // keeps 5 bits of the second.
      if (bits % 8 != 0) bitmap.Bytes()[bytes - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
      return;
    }
  }
  StoredRunlist runlist;
  if (LoadRunlist(runlist, file, type, name, nameLength, error) < bytes)
    error(OV_PLACE("LoadBitmap"));
  // Tested only after LoadRunlist, so the attribute is checked even for an empty bitmap; it must
  // precede the sector count, where bytes - 1 would wrap.
  if (bits == 0) {
    bitmap.Init(0);
    return;
  }
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  const uint64_t sectors = (bytes - 1) / ss + 1;
  // The extra sector leaves room to move the read up to a sector-aligned address: with 512-byte
  // sectors, storage 16 bytes past a boundary is read into at +496. The outer remainder makes the
  // shift 0 when it is already aligned.
  bitmap.Init(bits, (sectors + 1) * ss);
  uint8_t* storage = bitmap.Bytes();
  uint8_t* aligned = storage + (ss - reinterpret_cast<uintptr_t>(storage) % ss) % ss;
  ReadRunlistSectors(aligned, runlist, 0, sectors);
  // The two ranges can overlap, which memcpy does not allow.
  std::memmove(storage, aligned, bytes);
  // Bits past the count stay clear.
  std::memset(storage + bytes, 0, bitmap.StorageBytes() - bytes);
  if (bits % 8 != 0) storage[bytes - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
}

// Needs mftRecordCount_ from MinimalReadControlStructures, which also refuses counts below
// kFirstUserRecord, so the loop stays within the bitmap.
void NTFSProcessor::LoadMFTBitmap() {
  FileRecord record(*this, false);
  record.Load(kRecordMft);
  File file(record);
  LoadBitmap(mftBitmap_, mftRecordCount_, false, file, kAttrBitmap, nullptr, 0,
             &RaiseCorruptMFTBitmap);
  for (uint64_t i = 0; i < kFirstUserRecord; ++i)
    if (!mftBitmap_.Get(i)) throw CorruptMFTBitmap(OV_PLACE("LoadMFTBitmap"));
}

void NTFSProcessor::LoadBitmapRunlist(StoredRunlist& runlist, FileRecord& base, uint32_t type,
                                      uint64_t bits, ErrorRaiser error) {
  // A zero count is the caller's mistake rather than damage on the volume, hence the internal
  // error instead of `error`.
  if (bits == 0)
    ThrowInternal("Internal error: zero count in LoadBitmapRunlist", OV_PLACE("LoadBitmapRunlist"));
  File file(base);
  if (LoadRunlist(runlist, file, type, nullptr, 0, error) < (bits + 7) / 8)
    error(OV_PLACE("LoadBitmapRunlist"));
  runlist.Sort();
}

// Returns by how much reqBlocks_[0] fell. With `keep` the clusters stay marked in use, yet the
// reqBlocks_ counts still drop. A missing attribute changes nothing and gives 0.
uint64_t NTFSProcessor::MarkDataAsUnused(File& file, bool keep, uint32_t type, const char16_t* name,
                                         uint32_t nameLength) {
  const uint64_t before = reqBlocks_[0];
  uint64_t vcn = 0;
  for (;;) {
    FileRecord* holder = nullptr;
    uint8_t* extent = file.FindAttr(&holder, type, vcn, name, nameLength);
    if (extent == nullptr) break;
    if (!AttrNonResident(extent)) throw CorruptFileRecord(OV_PLACE("MarkDataAsUnused"));
    CountingRunlist runs(*this, extent);
    int64_t lcn = 0, length = 0;
    while (runs.GetRun(&lcn, &length)) {
      // Sparse runs own no clusters, and the end of a run is cut to the bitmap's size.
      if (lcn != kSparseLcn && !keep)
        clusterBitmap_.SetRange(static_cast<uint64_t>(lcn),
                                std::min(clusterBitmap_.Count(), static_cast<uint64_t>(lcn) +
                                                                     static_cast<uint64_t>(length)),
                                false);
    }
    // Each counter stops at zero instead of wrapping.
    for (uint32_t i = 0; i < 8; ++i) reqBlocks_[i] -= std::min(reqBlocks_[i], runs.ReqBlocks(i));
    if (runs.Vcn() == 0) break;
    vcn += runs.Vcn();
  }
  return before - reqBlocks_[0];
}

}  // namespace resizer
