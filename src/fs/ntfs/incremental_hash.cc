// The incremental hash: one pass over the MFT that rebuilds the used-cluster
// bitmap and the statistics and gives every ordinary file with data outside
// its records an MD5 digest of its records (times of last access and update
// sequences blanked). A file whose digest equals the previous backup's has
// its data clusters marked unchanged, so the backup can skip them. The same
// pass marks the clusters a backup must always copy (metadata) and the
// starting clusters of hash blocks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/md5_digest.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint64_t kRecordSecure = 9;

// Decides what UpdateBitmap does with a stream's clusters: kBad is only counted, kLogFile is
// counted and left out of the used bitmap when a file filter is set, kMetadata is also marked as
// must-copy, and kPlain and kBitmap differ only in the reqBlocks_ sums.
enum class StreamClass { kPlain, kLogFile, kBitmap, kBad, kMetadata };

StreamClass ClassOf(const uint8_t* a, uint64_t base) {
  const uint32_t type = AttrType(a);
  const AttrNameCopy name(a);
  const bool unnamed = name.length == 0;
  if (type == kAttrData && unnamed && base == kRecordLogFile) return StreamClass::kLogFile;
  if ((type == kAttrBitmap && unnamed && base == kRecordMft) ||
      (type == kAttrData && unnamed && base == kRecordBitmap))
    return StreamClass::kBitmap;
  if (type == kAttrData && base == kRecordBadClus &&
      NamesEqual(name.units, name.length, u"$Bad", 4))
    return StreamClass::kBad;
  if (type == kAttrData && unnamed &&
      (base == kRecordMft || base == kRecordAttrDef || base == kRecordUpCase))
    return StreamClass::kMetadata;
  if (base == kRecordSecure &&
      (type == kAttrData || type == kAttrIndexAllocation || type == kAttrBitmap))
    return StreamClass::kMetadata;
  if (type == kAttrAttributeList && unnamed) return StreamClass::kMetadata;
  if (type == kAttrIndexAllocation && NamesEqual(name.units, name.length, u"$I30", 4))
    return StreamClass::kMetadata;
  return StreamClass::kPlain;
}

// Blanks what changes without the file changing and feeds the record to
// the digest; gathers the runs of its non-resident $DATA.
void HashRecord(Md5Digest& md5, StoredRunlist& runs, FileRecord& record, const NTFSProcessor& p,
                std::vector<uint8_t>& scratch) {
  const uint32_t size = record.Size();
  scratch.assign(record.Data(), record.Data() + size);
  uint8_t* r = scratch.data();
  const uint32_t usaOffset = Common::LoadLe16(r + kRecUsaOffset);
  const uint32_t usaCount = Common::LoadLe16(r + kRecUsaCount);
  // The array's number changes with each write of the record, so leaving it in would make an
  // untouched file look changed.
  std::memset(r + usaOffset, 0, 2u * usaCount);
  for (uint8_t* a = r + Common::LoadLe16(r + kRecFirstAttribute); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    const uint32_t type = AttrType(a);
    if (!AttrNonResident(a)) {
      // The last-access time is the 8 bytes at 24 here and at 32 in $FILE_NAME; the length tests
      // make sure that the field exists.
      if (type == kAttrStandardInformation && AttrNameLength(a) == 0 && AttrValueLength(a) > 47)
        std::memset(AttrValue(a) + 24, 0, 8);
      if (type == kAttrFileName && AttrValueLength(a) > 65) std::memset(AttrValue(a) + 32, 0, 8);
      continue;
    }
    if (type != kAttrData) continue;
    Runlist list(p, a);
    int64_t lcn = 0, length = 0;
    // Runs of all the $DATA streams and extents are laid end to end with holes dropped, so the
    // VCNs in `runs` are not those of the file. Only the cluster positions matter to CopyToBitmap,
    // and EndVcn() == 0 tells HashFile that no clusters were found.
    while (list.GetRun(&lcn, &length))
      if (lcn != kSparseLcn) runs.Add(runs.EndVcn(), lcn, static_cast<uint64_t>(length));
  }
  md5.Update(r, size);
}

}  // namespace

void NTFSProcessor::UpdateBitmap(FileRecord& record) {
  const uint64_t base = record.BaseNumber();
  const uint32_t m = static_cast<uint32_t>(std::max(hashMode, 0));
  for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    if (AttrType(a) == kAttrData && base >= kFirstUserRecord) DoUpdateUsefulInformation(a);
    if (!AttrNonResident(a)) continue;
    const StreamClass cls = ClassOf(a, base);
    CountingRunlist runs(*this, a, AttrFirstVcn(a));
    int64_t lcn = 0, length = 0;
    // vcn is read before GetRun advances, so in the body it is the first VCN of the run just
    // returned.
    for (uint64_t vcn = runs.Vcn(); runs.GetRun(&lcn, &length); vcn = runs.Vcn()) {
      if (lcn == kSparseLcn) continue;
      const uint64_t from = static_cast<uint64_t>(lcn), n = static_cast<uint64_t>(length);
      freeBlocks -= std::min(freeBlocks, n);
      // A bit that is already set was claimed by an earlier run, so two runs share a cluster. The
      // test must come before SetRange, which would make each run collide with itself.
      if (CountSetBits(clusterBitmap_.Bytes(), from, std::min(from + n, blockCount)) != 0)
        throw CorruptRunList(OV_PLACE("UpdateBitmap"));
      if (cls == StreamClass::kBad) {
        badBlocks += n;
        continue;
      }
      if (cls == StreamClass::kLogFile) {
        logFileClusters_ += n;
        if (fileFilterSet_) continue;
      }
      clusterBitmap_.SetRange(from, from + n, true);
      if (cls == StreamClass::kMetadata) hashBitmaps_[0].SetRange(from, from + n, true);
      // Marks hash-block starts: the run's first cluster and the first multiple of m inside the
      // run. With m = 8, vcn 5 and a run of 10 clusters at 100, into is 5 and 10 > 3, so clusters
      // 100 and 103 are set, the latter holding VCN 8. Later multiples in a longer run are not
      // marked.
      if (m >= 2) {
        hashBitmaps_[1].Set(from, true);
        const uint64_t into = vcn % m;
        if (into != 0 && n > m - into) hashBitmaps_[1].Set(from + (m - into), true);
      }
    }
    // The runs must end exactly at the last VCN. For an empty attribute that VCN is all ones, and
    // adding 1 wraps to 0, the VCN its list starts and ends at.
    if (runs.Vcn() != AttrLastVcn(a) + 1) throw CorruptFileRecord(OV_PLACE("UpdateBitmap"));
    if (cls != StreamClass::kLogFile && cls != StreamClass::kBitmap && cls != StreamClass::kBad)
      for (uint32_t k = 0; k < 8; ++k) reqBlocks_[k] += runs.ReqBlocks(k);
  }
}

// The state of one hashing pass.
struct NTFSProcessor::HashPass {
  std::vector<uint64_t> openFiles;
  std::unique_ptr<FileList> pagefiles;
  const Bitmap* previous = nullptr;
  const std::vector<uint8_t>* previousDigests = nullptr;
  Bitmap* unchanged = nullptr;
  // 16 bytes for each hashed file, in the order of the bits set in pendingRecords_: the n-th set
  // bit belongs to the n-th digest.
  std::vector<uint8_t> digests;
  // Running rank over the previous bitmap.
  uint64_t rankPosition = 0;
  uint64_t rankCount = 0;
  // The records in memory.
  const RecordChunk* chunk = nullptr;
  std::vector<uint8_t> scratch;
};

// `previousArg` and `digestsArg` go both ways: they bring the last backup's bitmap of hashed
// records and its digests, and get this pass's in exchange. The swaps come last, so an exception
// on the way leaves the caller's data as it was.
void NTFSProcessor::GetIncrementalHash(void* previousArg, void* digestsArg, void* unchangedArg) {
  auto* previous = static_cast<Bitmap*>(previousArg);
  auto* digests = static_cast<std::vector<uint8_t>*>(digestsArg);
  HashPass pass;
  pass.previous = previous;
  pass.previousDigests = digests;
  pass.unchanged = static_cast<Bitmap*>(unchangedArg);
  // Only a snapshot disk knows which files are open; the list stays the
  // disk's.
  if (dynamic_cast<Fdisk::SnapshotDisk*>(disk) != nullptr) {
    uint64_t openCount = 0;
    if (const uint64_t* open = GetOpenFiles(&openCount))
      pass.openFiles.assign(open, open + openCount);
  }
  std::sort(pass.openFiles.begin(), pass.openFiles.end());
  if (!fileFilterSet_ || mftRecordCount_ == 0) MinimalReadControlStructures();
  fileCount = 0;
  directoryCount = 0;
  // Both free counts begin at the total and go down as records and runs are met.
  freeBlocks = blockCount;
  freeMftRecords_ = mftRecordCount_;
  // Counts this pass adds to start afresh, so that a check before it does
  // not count the same clusters twice.
  std::fill(std::begin(reqBlocks_), std::end(reqBlocks_), 0);
  totalFileBytes = badBlocks = logFileClusters_ = 0;
  LoadMFTBitmap();
  if (fileFilterSet_)
    for (uint64_t i = kFirstUserRecord; i < fileFilter_.Count(); ++i)
      if (fileFilter_.Get(i) && (i >= mftBitmap_.Count() || !mftBitmap_.Get(i)))
        throw CorruptMFTBitmap(OV_PLACE("GetIncrementalHash"));
  pendingRecords_.Init(mftRecordCount_);
  clusterBitmap_.Init(blockCount);
  hashBitmaps_[0].Init(blockCount);
  // Cluster 0 holds the boot sector and is copied in each backup; ClassOf has no rule for it.
  if (blockCount != 0) hashBitmaps_[0].Set(0, true);
  hashBitmaps_[1].Init(hashMode >= 2 ? blockCount : 0);
  Bitmap unchanged;
  unchanged.Init(previous != nullptr && previous->Count() != 0 ? blockCount : 0);
  pass.unchanged = &unchanged;
  if (!fileFilterSet_) pass.pagefiles = ListPagefiles();
  // The pass checks every index it meets as the whole check does (a backup
  // must not trust an index bitmap that leaves blocks out), and leaves the
  // index statistics as they were.
  uint64_t statistics[7];
  std::copy(std::begin(indexStatistics_), std::end(indexStatistics_), statistics);
  deferredNodes_.clear();
  // Sectors in a 4096-byte index record: 8 with 512-byte sectors, 1 with 4096-byte ones.
  // CheckIndex queues only leaves of this size, so it must be set before the walk.
  indexBlockSectors_ = 4095 / static_cast<uint32_t>(sectorSize) + 1;
  HashRecords(pass);
  // Checks the leaves still queued when the walk ends; skipping it would let damage in them pass.
  CheckIndexNodes();
  std::vector<DeferredNode>().swap(deferredNodes_);
  std::copy(std::begin(statistics), std::end(statistics), indexStatistics_);
  if (previous != nullptr) previous->Swap(pendingRecords_);
  if (digests != nullptr) {
    digests->swap(pass.digests);
    std::vector<uint8_t>().swap(pass.digests);
  }
  if (unchangedArg != nullptr) static_cast<Bitmap*>(unchangedArg)->Swap(unchanged);
}

void NTFSProcessor::HashRecords(HashPass& pass) {
  WalkMftRecords("GetIncrementalHash",
                 [&](FileRecord& record, uint64_t i, const RecordChunk& chunk) {
                   pass.chunk = &chunk;
                   HashOneRecord(pass, record, i);
                 });
}

void NTFSProcessor::HashOneRecord(HashPass& pass, FileRecord& record, uint64_t i) {
  auto filtered = [&](uint64_t r) {
    return fileFilterSet_ && (r >= fileFilter_.Count() || !fileFilter_.Get(r));
  };
  if (!record.IsBase()) {
    const uint64_t base = RecordNumber(record.BaseReference());
    if (base >= mftBitmap_.Count() || !mftBitmap_.Get(base))
      throw InvalidFileReference(OV_PLACE("GetIncrementalHash"));
    // The filter names files by their base records; an extension record follows its base, so one
    // selected itself is an error.
    if (fileFilterSet_ && i >= kFirstUserRecord && i < fileFilter_.Count() && fileFilter_.Get(i))
      throw InvalidFileReference(OV_PLACE("GetIncrementalHash"));
    if (filtered(base)) return;
    --freeMftRecords_;
    UpdateBitmap(record);
    return;
  }
  if (filtered(i)) return;
  --freeMftRecords_;
  UpdateBitmap(record);
  {
    File file(record);
    file.EnumAttrs(kAttrIndexRoot, [&](uint8_t* a, FileRecord&) { CheckIndex(a, file); });
  }
  if (record.IsDirectory()) {
    if (i == kRecordRoot || i >= kFirstUserRecord) ++directoryCount;
    return;
  }
  if (i < kFirstUserRecord) return;
  ++fileCount;
  const uint64_t reference = MakeFileReference(i, record.Sequence());
  if (pass.pagefiles && pass.pagefiles->Find(reference)) return;
  // Files in either list get no digest, so their clusters are not marked unchanged. The reference
  // includes the sequence number, so a record reused for another file does not match.
  if (std::binary_search(pass.openFiles.begin(), pass.openFiles.end(), reference)) return;
  HashFile(pass, record, i);
}

void NTFSProcessor::HashFile(HashPass& pass, FileRecord& record, uint64_t i) {
  Md5Digest md5;
  StoredRunlist runs;
  HashRecord(md5, runs, record, *this, pass.scratch);
  const uint64_t baseReference = MakeFileReference(i, record.Sequence());
  std::vector<uint64_t> others;
  {
    File file(record);
    if (file.HasList()) others = BuildFileRecordList(file);
  }
  if (others.size() > 1) {
    FileRecord extension(*this, false);
    for (uint64_t reference : others) {
      const uint64_t n = RecordNumber(reference);
      if (n == i) continue;
      const uint64_t recordBytes = RecordSize();
      const RecordChunk& chunk = *pass.chunk;
      // The chunk saves a read: with chunk.first 1000 and 1024-byte records, record 1006 is at
      // offset 6144.
      if (n >= chunk.first && n < chunk.first + chunk.count)
        extension.Load(n, chunk.data + (n - chunk.first) * recordBytes);
      else
        extension.Load(n);
      extension.CheckFileRef(reference);
      // The extension must point back to this very file, sequence number included.
      if (extension.BaseReference() != baseReference)
        throw InvalidFileReference(OV_PLACE("CheckFileRef"));
      HashRecord(md5, runs, extension, *this, pass.scratch);
    }
  }
  // Without data clusters there is neither digest nor bit, which keeps the two in step.
  if (runs.EndVcn() == 0) return;
  uint8_t digest[16];
  md5.Final(digest);
  pass.digests.insert(pass.digests.end(), digest, digest + 16);
  pendingRecords_.Set(i, true);
  const Bitmap* previous = pass.previous;
  if (previous == nullptr || i >= previous->Count() || !previous->Get(i)) return;
  // The rank of i among the previous bitmap's set bits is the index of its digest. With bits 30,
  // 35 and 40 set, i = 40 has rank 2 and its digest lies at bytes 32 to 47. Counting goes on from
  // the last position, so i must rise from call to call.
  pass.rankCount += CountSetBits(previous->Bytes(), pass.rankPosition, i);
  pass.rankPosition = i;
  const uint64_t at = pass.rankCount * 16;
  if (pass.previousDigests == nullptr || at + 16 > pass.previousDigests->size()) return;
  if (std::memcmp(pass.previousDigests->data() + at, digest, 16) == 0)
    runs.CopyToBitmap(*pass.unchanged, 1);
}

}  // namespace resizer
