// Parsing one directory of the tree walk: dot entries checked, long-name runs
// validated, every entry's chain checked against its size, subdirectories
// queued, entries reported to a listing sink or dropped by a file filter.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/md5_digest.h"
#include "fs/framework/shared_tables.h"

namespace resizer {

uint64_t FATProcessor::EntryVolumePosition(const uint32_t* indices, uint32_t k, uint64_t i) const {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t byte = i * kDirEntryBytes;
  if (indices == nullptr) return (firstDataSector - uint64_t{k}) * ss + byte;
  const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * ss;
  return ClusterSector(indices[byte / clusterBytes]) * ss + byte % clusterBytes;
}

void FATProcessor::ParseDirectory(uint8_t* E, const uint32_t* L, uint32_t k, DirNode* N) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t T = N != nullptr ? uint64_t{k} * sectorsPerBlock * ss / kDirEntryBytes
                                  : uint64_t{k} * ss / kDirEntryBytes;
  const uint32_t d = N != nullptr ? N->cluster : kFixedRoot;
  if (N != nullptr && (readMode == kFatReadCopy || readMode == kFatReadListing))
    for (uint32_t i = 0; i < k; ++i) directoryClusters.Set(Rank(L[i]), true);
  if (N != nullptr && readMode == kFatReadListing) {
    Md5Digest md5;
    md5.Update(E, T * kDirEntryBytes);
    for (uint32_t i = 0; i < k; ++i) md5.UpdateLe32(L[i]);
    uint8_t digest[16];
    md5.Final(digest);
    AddHashRecord(d, digest);
  }
  DirScan scan{E, L, k, N, d};
  uint64_t pos = 0;
  if (d != rootBlock) {
    const uint32_t parent = N != nullptr && N->parent != nullptr ? N->parent->cluster : kFixedRoot;
    if (T < 2 || !IsDotEntry(E, 1) || EntryFirstCluster(E) != d || !IsDotEntry(E + 32, 2) ||
        EntryFirstCluster(E + 32) != parent)
      throw CorruptDirectory(OV_PLACE("ParseDirectory"));
    // ".." names the root by 0, never by the root's own cluster number
    // (which fsck.fat rejects as an invalid '..').
    if ((parent == rootBlock || parent == kFixedRoot) && StoredCluster(E + 32) != 0)
      throw CorruptDirectory(OV_PLACE("ParseDirectory"));
    scan.count = 2;
    pos = 2;
  }
  scan.take = !(listingSink != nullptr && N != nullptr && N->action == 4);
  while (pos < T && E[pos * kDirEntryBytes] != kEntryEnd) {
    uint8_t* entry = E + pos * kDirEntryBytes;
    if (entry[0] == kEntryDeleted) {
      ++pos;
      continue;
    }
    uint32_t n = 0, labelRun = 0;
    if (entry[kEntryAttributes] == kAttrLongName) {
      n = CountLongNameEntries(entry, T - pos);
      if (n == 0) labelRun = CountLabelLongNameEntries(entry, T - pos);
      // The kernel shows a long name whose type byte or cluster field is
      // set, which fsck.fat rejects; a copy would drop the name with its run.
      for (uint32_t j = 0; j < std::max<uint32_t>({n, labelRun, 1}); ++j)
        if (!LongNameFieldsClear(entry + j * kDirEntryBytes))
          throw CorruptDirectory(OV_PLACE("ParseDirectory"));
      // A run that does not validate (its order, checksum or end): fsck.fat
      // names it, and a copy would keep a name no driver joins to its file.
      if (n == 0 && labelRun == 0) throw CorruptDirectory(OV_PLACE("ParseDirectory"));
    }
    if (labelRun != 0) {
      // A sound run before an entry with the label bit (a file's entry that
      // gained the bit): the kernel hides the entry and its name alike, and
      // fsck.fat takes the entry for a label and says nothing of the name.
      // The entry is read as the label it is; a copy drops the name, which
      // names no file.
      ParseEntry(scan, pos + labelRun, 0);
      pos += labelRun + 1;
      continue;
    }
    ParseEntry(scan, pos + n, n);
    pos += n + 1;
  }
  // A first byte 0 ends the directory, yet the kernel and fsck.fat take it
  // for one free slot and read on: an entry in use after it is damage, and
  // a copy that stopped there would leave out every entry that follows.
  for (; pos < T; ++pos) {
    const uint8_t first = E[pos * kDirEntryBytes];
    if (first != kEntryEnd && first != kEntryDeleted)
      throw CorruptDirectory(OV_PLACE("ParseDirectory"));
  }
  FinishDirectory(scan);
}

void FATProcessor::ParseEntry(DirScan& scan, uint64_t index, uint32_t n) {
  uint8_t* entry = scan.entries + index * kDirEntryBytes;
  const uint8_t attributes = entry[kEntryAttributes];
  if (attributes & kAttrVolumeLabel) {
    // A label holds no data. fsck.fat checks one with a size or a cluster
    // as a file, and a copy would carry its cluster number unmapped.
    if (Common::LoadLe32(entry + kEntryFileSize) != 0 || StoredCluster(entry) != 0)
      throw CorruptDirectory(OV_PLACE("ParseDirectory"));
    if (scan.dir == rootBlock) {
      // fsck.fat removes a root label it calls invalid (a control character,
      // a character a label may not hold); a copy would carry it.
      if (!LabelValid(entry)) throw CorruptDirectory(OV_PLACE("ParseDirectory"));
      // Of two label entries the first is the label, as fsck.fat, fatlabel
      // and blkid read it (the kernel hides both); a copy keeps that one.
      if (!scan.labelSeen) SetLabelBytes(entry);
      scan.labelSeen = true;
    } else {
      ++scan.count;
    }
    return;
  }
  // fsck.fat names a short name with a character the format forbids ("Bad
  // short file name"), and a copy would carry it.
  if (!ShortNameValid(entry)) throw CorruptDirectory(OV_PLACE("ParseDirectory"));
  if (!scan.shortNames.emplace(reinterpret_cast<const char*>(entry), kEntryAttributes).second)
    throw CorruptDirectory(OV_PLACE("ParseDirectory"));
  const bool isDir = (attributes & kAttrDirectory) != 0;
  const uint32_t fileSize = Common::LoadLe32(entry + kEntryFileSize);
  uint32_t c = EntryFirstCluster(entry);
  if (isDir && fileSize != 0) throw CorruptDirectory(OV_PLACE("ParseDirectory"));
  uint64_t r = usedCount;
  if (!isDir && fileSize == 0) {
    // fsck.fat names an empty file that names a cluster ("File size is 0
    // bytes, cluster chain length is > 0 bytes"), and a copy would drop the
    // chain it names.
    if (c != kNoCluster) throw InvalidFileSize(OV_PLACE("ParseDirectory"));
    c = kNoCluster;
  } else if (!CheckFilterBitmap(c)) {
    if (readMode == kFatReadFilterRepair) {
      for (uint32_t j = 0; j <= n; ++j)
        entry[-static_cast<int64_t>(j) * kDirEntryBytes] = kEntryDeleted;
      scan.changed = true;
    }
    return;
  } else {
    r = Rank(c);
  }
  const uint64_t position = EntryVolumePosition(scan.indices, scan.units, index);
  if (listingSink != nullptr) {
    ReportEntry(scan, entry, n, position, c, r);
    return;
  }
  scan.count += n + 1;
  if (isDir) {
    if (readMode != kFatReadQuick || c == rootBlock || (excludePagefiles && scan.dir == rootBlock))
      EnqueueDir(c, scan.node, 2, nullptr);
    return;
  }
  if (fileSize == 0) {
    ++fileCount;
    return;
  }
  char narrow[13];
  ShortEntryNameNarrow(entry, narrow);
  if (excludePagefiles && IsPagefileName(narrow, scan.dir == rootBlock)) {
    pagefileChains.push_back(static_cast<uint32_t>(r));
    WalkFileChain(entry, r, c, position, false);
    return;
  }
  WalkFileChain(entry, r, c, position, true);
}

void FATProcessor::WalkFileChain(const uint8_t* entry, uint64_t r, uint32_t c, uint64_t position,
                                 bool hashIt) {
  const uint64_t fileSize = Common::LoadLe32(entry + kEntryFileSize);
  const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  std::unique_ptr<Md5Digest> md5;
  if (hashIt && readMode == kFatReadListing &&
      std::binary_search(openFiles.begin(), openFiles.end(), position)) {
    md5 = std::make_unique<Md5Digest>();
    uint8_t copy[kDirEntryBytes];
    std::memcpy(copy, entry, kDirEntryBytes);
    Common::StoreLe16(copy + kEntryAccessDate, 0);
    md5->Update(copy, kDirEntryBytes);
  }
  uint64_t bytes = 0, cur = r, runStart = 0, runLength = 0;
  for (;;) {
    if (visited.Get(cur)) throw CorruptFAT(OV_PLACE("ParseDirectory"));
    visited.Set(cur, true);
    if (readMode == kFatReadSnapshot) {
      const uint64_t index = Select(cur);
      if (runLength != 0 && index == runStart + runLength) {
        ++runLength;
      } else {
        if (runLength != 0) Read(ClusterSector(runStart), runLength * sectorsPerBlock, nullptr);
        runStart = index, runLength = 1;
      }
    }
    bytes += clusterBytes;
    const uint64_t v = fat.Get(cur);
    if (bytes >= fileSize || bytes > 0xFFFFFFFFu) {
      // A chain that goes on past its file's size: fsck.fat names it, and a
      // copy would cut it.
      if (v != 2) throw InvalidFileSize(OV_PLACE("ParseDirectory"));
      StoreFileSize(c, static_cast<uint32_t>(fileSize), false);
      break;
    }
    if (v == 2) {
      if (std::memcmp(entry, "WIN386  SWP", 11) == 0) {
        warnings |= kFatWarnRepairable;
        StoreFileSize(c, static_cast<uint32_t>(bytes), false);
        break;
      }
      if (warnings & kFatWarnRepairable) throw CorruptFAT(OV_PLACE("ParseDirectory"));
      throw InvalidFileSize(OV_PLACE("ParseDirectory"));
    }
    if (v < 2) throw CorruptFAT(OV_PLACE("ParseDirectory"));
    cur = v - 3;
    if (md5) md5->UpdateLe32(static_cast<uint32_t>(Select(cur)));
  }
  if (runLength != 0) Read(ClusterSector(runStart), runLength * sectorsPerBlock, nullptr);
  if (md5) {
    uint8_t digest[16];
    md5->Final(digest);
    AddHashRecord(c, digest);
  }
}

void FATProcessor::FinishDirectory(DirScan& scan) {
  const uint32_t dirBytes = scan.count * kDirEntryBytes;
  DirNode* node = scan.node;
  if (node == nullptr) {
    StoreFileSize(scan.dir, dirBytes, true);
  } else {
    node->pendingSize = dirBytes;
    if (scan.take) {
      for (DirNode* up = node; up != nullptr && up->pendingSize != 0; up = up->parent) {
        StoreFileSize(up->cluster, up->pendingSize, true);
        up->pendingSize = 0;
      }
      ReleaseDirNode(node->parent);
      node->parent = nullptr;
    }
  }
  if (scan.changed) WriteDirectoryBack(scan);
}

void FATProcessor::WriteDirectoryBack(DirScan& scan) {
  if (scan.node == nullptr) {
    Write(firstDataSector - uint64_t{scan.units}, scan.units, scan.entries);
    return;
  }
  const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  for (uint32_t i = 0; i < scan.units;) {
    uint32_t j = i + 1;
    while (j < scan.units && scan.indices[j] == scan.indices[j - 1] + 1) ++j;
    Write(ClusterSector(scan.indices[i]), uint64_t{j - i} * sectorsPerBlock,
          scan.entries + i * clusterBytes);
    i = j;
  }
}

}  // namespace resizer
