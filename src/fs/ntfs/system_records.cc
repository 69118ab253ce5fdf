// The sixteen system records of a new volume in the NTFS 1.2 layout: their
// standard information, names, security descriptors, volume attributes,
// data streams and the root directory's index attributes, and where each
// system file's data lies.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/packed_runlist.h"

namespace resizer {

using namespace ntfs;

namespace {

// Composes the system records of a freshly formatted volume in memory. InitFileRecord drives the
// work: it takes a record without attributes and appends them in ascending type order, through
// AddResidentAttr for small values and CreateNonresAttr or PlaceNonresAttr for data held in
// clusters. SystemFileDataSize serves both the $DATA attributes and the sizes stated in the file
// names, so the two agree. The places come from members such as mftLcn_, mftMirrLcn_ and
// logFileClusters_, which must be settled before a record is built.
constexpr uint32_t kAttrSecurityDescriptor = 0x50;
constexpr uint32_t kFileAttrSystemHidden = 0x06;
constexpr uint32_t kFileAttrDirectoryIndex = 0x10000000;
constexpr uint32_t kRecordLastNamed = 10;

// Indexed by record number, 0 to kRecordLastNamed; a name added here needs that constant raised
// with it.
const char* const kSystemNames[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",
                                    "$Bitmap", "$Boot",    "$BadClus", "$Quota",  "$UpCase"};

// SIDs: revision 1, sub-authority count, 48-bit authority, sub-authorities.
void AppendSid(std::vector<uint8_t>& out, uint8_t authority, std::vector<uint32_t> subs) {
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(subs.size()));
  for (int i = 0; i < 5; ++i) out.push_back(0);
  // The authority is big-endian, so its one non-zero byte comes last, after five zeros.
  out.push_back(authority);
  for (uint32_t s : subs) {
    uint8_t b[4];
    Common::StoreLe32(b, s);
    out.insert(out.end(), b, b + 4);
  }
}

struct Ace {
  uint8_t flags;
  uint32_t mask;
  uint8_t authority;
  std::vector<uint32_t> subs;
};

// A self-relative descriptor with a DACL of allow ACEs, owned by and in
// the group of the built-in administrators.
std::vector<uint8_t> Descriptor(const std::vector<Ace>& aces) {
  // The parts follow each other: a 20-byte header, an 8-byte ACL header, the ACEs, the owner and
  // the group. With the two ACEs SecurityFor gives most files (20 and 24 bytes) the ACEs take 44
  // bytes, so the owner lies at 72, the group at 88 and the whole is 104 bytes long.
  std::vector<uint8_t> acl;
  for (const Ace& a : aces) {
    std::vector<uint8_t> sid;
    AppendSid(sid, a.authority, a.subs);
    const size_t at = acl.size();
    acl.resize(at + 8);
    acl[at] = 0;  // allow
    acl[at + 1] = a.flags;
    Common::StoreLe16(acl.data() + at + 2, static_cast<uint16_t>(8 + sid.size()));
    Common::StoreLe32(acl.data() + at + 4, a.mask);
    acl.insert(acl.end(), sid.begin(), sid.end());
  }
  std::vector<uint8_t> d(20 + 8 + acl.size());
  d[0] = 1;
  // Self-relative (0x8000) with a DACL present (0x0004).
  Common::StoreLe16(d.data() + 2, 0x8004);
  const uint32_t owner = static_cast<uint32_t>(28 + acl.size());
  Common::StoreLe32(d.data() + 4, owner);
  // A SID with two sub-authorities takes 8 + 2 * 4 = 16 bytes, so the group follows the owner
  // directly.
  Common::StoreLe32(d.data() + 8, owner + 16);
  // The DACL's offset; the SACL's offset at 12 stays 0 because there is none.
  Common::StoreLe32(d.data() + 16, 20);
  d[20] = 2;
  Common::StoreLe16(d.data() + 22, static_cast<uint16_t>(8 + acl.size()));
  Common::StoreLe16(d.data() + 24, static_cast<uint16_t>(aces.size()));
  std::copy(acl.begin(), acl.end(), d.begin() + 28);
  AppendSid(d, 5, {32, 544});
  AppendSid(d, 5, {32, 544});
  return d;
}

std::vector<uint8_t> SecurityFor(uint64_t n) {
  // The root grants everyone full access, and flags 3 pass the ACE on to the files and directories
  // created in it.
  if (n == kRecordRoot) return Descriptor({{3, 0x1F01FF, 1, {0}}});
  const bool readOnly = n <= 10 && n != kRecordVolume && n != kRecordRoot && n != 9;
  // Local system and the administrators get generic read, with generic write added for $Volume,
  // $Quota and the records above 10.
  const uint32_t mask = readOnly ? 0x120089 : 0x12019F;
  return Descriptor({{0, mask, 5, {18}}, {0, mask, 5, {32, 544}}});
}

}  // namespace

uint64_t NTFSProcessor::ClustersOf(uint64_t bytes) const {
  // Rounds up without adding to `bytes` first, which could overflow. With 4096-byte clusters 4096
  // gives 1 and 4097 gives 2; zero is taken apart because 0 - 1 would wrap.
  return bytes == 0 ? 0 : (bytes - 1) / ClusterBytes() + 1;
}

uint64_t NTFSProcessor::MirrorClusters() const {
  // The mirror keeps four records: at 2 sectors a record that is 8 sectors, one cluster of 8
  // sectors or eight clusters of 1.
  return (4ull * sectorsPerRecord_ - 1) / sectorsPerBlock + 1;
}

uint64_t NTFSProcessor::UpcaseClusters() const {
  // The upcase table is 131072 bytes, two for each of 65536 UTF-16 units; the constant is one
  // less, to round up.
  return 131071 / ClusterBytes() + 1;
}

uint64_t NTFSProcessor::RootIndexClusters() const {
  return (indexBlockSectors_ - 1) / sectorsPerBlock + 1;
}

uint64_t NTFSProcessor::LogFileLcn() const {
  // The log follows the mirror directly, and $Bitmap follows the log in FileFirstBlock, so a
  // change in the mirror's size moves both.
  return mftMirrLcn_ + MirrorClusters();
}

uint64_t NTFSProcessor::SystemFileDataSize(uint64_t n) const {
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  switch (n) {
    case kRecordMft:
      return mftRecordCount_ * sectorsPerRecord_ * ss;
    case kRecordMftMirr:
      return 4ull * sectorsPerRecord_ * ss;
    case kRecordLogFile:
      return logFileClusters_ * ClusterBytes();
    case kRecordAttrDef:
      return 36000;
    case kRecordBitmap:
      // One bit for each cluster, rounded up to whole 8-byte words: 100 clusters take 16 bytes.
      return (blockCount + 63) / 64 * 8;
    case kRecordBoot:
      return uint64_t{bootClusters_} * ClusterBytes();
    case kRecordUpCase:
      return 131072;
    default:
      // $Volume, the root, $BadClus and $Quota come here too, so their file names state a size of
      // zero.
      return 0;
  }
}

uint64_t NTFSProcessor::FileFirstBlock(uint64_t n) const {
  // The division drops a remainder, so the MFT must fill whole clusters for $UpCase to start after
  // its end. From mftLcn_ on lie the MFT, $UpCase and $AttrDef, in that order.
  const uint64_t mftClusters = mftRecordCount_ * sectorsPerRecord_ / sectorsPerBlock;
  switch (n) {
    case kRecordMft:
      return mftLcn_;
    case kRecordMftMirr:
      return mftMirrLcn_;
    case kRecordLogFile:
      return LogFileLcn();
    case kRecordAttrDef:
      return mftLcn_ + mftClusters + UpcaseClusters();
    case kRecordBitmap:
      return LogFileLcn() + logFileClusters_;
    case kRecordBoot:
      return 0;
    case kRecordUpCase:
      return mftLcn_ + mftClusters;
    default:
      ThrowInternal("Internal error: invalid FILE record number in FileFirstBlock",
                    OV_PLACE("FileFirstBlock"));
  }
}

uint32_t NTFSProcessor::GetFileNameStream(uint64_t n, uint8_t* buffer) const {
  if (n > kRecordLastNamed)
    ThrowInternal("Internal error: invalid FILE record number in GetFileNameStream",
                  OV_PLACE("GetFileNameStream"));
  const char* name = kSystemNames[n];
  const uint32_t units = static_cast<uint32_t>(std::strlen(name));
  const uint32_t length = 2 * units + kFileNameMinimum;
  // A null buffer asks for the length alone; otherwise the buffer must have room for that many
  // bytes.
  if (buffer == nullptr) return length;
  std::memset(buffer, 0, length);
  // The parent is the root directory for each of these files, and the root is its own parent.
  Common::StoreLe64(buffer, MakeFileReference(kRecordRoot, kRecordRoot));
  const uint64_t time = formatTime_;
  for (uint32_t at = 8; at <= 32; at += 8) Common::StoreLe64(buffer + at, time);
  const uint64_t data = SystemFileDataSize(n);
  // The allocated size, in whole clusters, comes before the exact data size.
  Common::StoreLe64(buffer + 40, ClustersOf(data) * ClusterBytes());
  Common::StoreLe64(buffer + 48, data);
  Common::StoreLe32(buffer + 56, n == kRecordRoot ? kFileAttrDirectoryIndex | kFileAttrSystemHidden
                                                  : kFileAttrSystemHidden);
  buffer[64] = static_cast<uint8_t>(units);
  // Name space 3 marks a name valid as both the long and the DOS name, so no second $FILE_NAME is
  // needed.
  buffer[65] = 3;
  for (uint32_t i = 0; i < units; ++i)
    Common::StoreLe16(buffer + kFileNameMinimum + 2 * i, static_cast<uint8_t>(name[i]));
  return length;
}

void NTFSProcessor::AddResidentAttr(FileRecord& record, uint32_t type, const char16_t* name,
                                    uint32_t nameLength, const uint8_t* value, uint32_t valueLength,
                                    bool indexed) {
  uint8_t* r = record.Data();
  // The end marker takes the last 8 bytes in use; inserting at its place puts the new attribute
  // after those already there. Callers must therefore add attributes in ascending type order.
  uint8_t* end = r + record.BytesInUse() - 8;
  // The name is padded to 8 bytes to keep the value aligned: 4 units take 8 bytes, 5 units take
  // 16.
  const uint32_t nameBytes = (2 * nameLength + 7) & ~7u;
  const uint32_t valueOffset = kAttrHeaderMinimum + nameBytes;
  uint8_t* a = record.ResizeAttribute(end, valueOffset + valueLength, true);
  // Fetched again after the resize, so nothing relies on the record's buffer staying in place.
  r = record.Data();
  Common::StoreLe32(a, type);
  a[9] = static_cast<uint8_t>(nameLength);
  Common::StoreLe16(a + 0x0A, kAttrHeaderMinimum);
  // The record's counter supplies the attribute's id and moves on, so attributes added in turn get
  // different ids.
  const uint16_t id = Common::LoadLe16(r + kRecNextAttributeId);
  Common::StoreLe16(a + 0x0E, id);
  Common::StoreLe16(r + kRecNextAttributeId, static_cast<uint16_t>(id + 1));
  Common::StoreLe32(a + 0x10, valueLength);
  Common::StoreLe16(a + 0x14, static_cast<uint16_t>(valueOffset));
  a[0x16] = indexed ? 1 : 0;
  for (uint32_t i = 0; i < nameLength; ++i) Common::StoreLe16(a + 24 + 2 * i, name[i]);
  // An empty $DATA passes a null value, which must not reach memcpy.
  if (valueLength != 0) std::memcpy(a + valueOffset, value, valueLength);
}

namespace {

// Inserts at `position` a non-resident attribute holding `runs`: VCNs 0 to
// `lastVcn`, the sizes given; the address after it.
uint8_t* PlaceNonresAttr(FileRecord& record, uint8_t* position, uint32_t type, const char* name,
                         PackedRunlist& runs, uint64_t lastVcn, uint64_t allocated,
                         uint64_t dataSize, uint64_t initialized) {
  const uint32_t units = name != nullptr ? static_cast<uint32_t>(std::strlen(name)) : 0;
  const uint32_t nameBytes = (2 * units + 7) & ~7u;
  const uint32_t runBytes = runs.Size();
  // Kept as an offset because `position` is not relied on once the record has been resized.
  const uint64_t offset = static_cast<uint64_t>(position - record.Data());
  uint8_t* a = record.ResizeAttribute(position, kNonResidentHeader + nameBytes + runBytes, true);
  uint8_t* r = record.Data();
  Common::StoreLe32(a, type);
  a[8] = 1;
  a[9] = static_cast<uint8_t>(units);
  Common::StoreLe16(a + 0x0A, kNonResidentHeader);
  const uint16_t id = Common::LoadLe16(r + kRecNextAttributeId);
  Common::StoreLe16(a + 0x0E, id);
  Common::StoreLe16(r + kRecNextAttributeId, static_cast<uint16_t>(id + 1));
  Common::StoreLe64(a + 0x18, lastVcn);
  Common::StoreLe16(a + 0x20, static_cast<uint16_t>(kNonResidentHeader + nameBytes));
  Common::StoreLe64(a + 0x28, allocated);
  Common::StoreLe64(a + 0x30, dataSize);
  Common::StoreLe64(a + 0x38, initialized);
  for (uint32_t i = 0; i < units; ++i)
    Common::StoreLe16(a + kNonResidentHeader + 2 * i, static_cast<uint8_t>(name[i]));
  // The packed runs follow the padded name, at the offset stored at 0x20.
  std::memcpy(a + kNonResidentHeader + nameBytes, runs.Data(), runBytes);
  return r + offset + AttrLength(a);
}

}  // namespace

uint8_t* NTFSProcessor::CreateNonresAttr(FileRecord& record, uint8_t* position, uint32_t type,
                                         const char* name, uint64_t firstCluster,
                                         uint64_t dataSize) {
  if (dataSize == 0)
    ThrowInternal("Internal error: non-resident attribute can't have zero size",
                  OV_PLACE("CreateNonresAttr"));
  // The last VCN, counted from 0. With 4096-byte clusters 10000 bytes give 2, so the run has 3
  // clusters and 12288 bytes are allocated. A size of zero would wrap here, hence the check above.
  const uint64_t last = (dataSize - 1) / ClusterBytes();
  PackedRunlist runs(record.Size());
  runs.Add(static_cast<int64_t>(firstCluster), static_cast<int64_t>(last + 1));
  return PlaceNonresAttr(record, position, type, name, runs, last, (last + 1) * ClusterBytes(),
                         dataSize, dataSize);
}

void NTFSProcessor::InitFileRecord(FileRecord& record) {
  const uint64_t n = record.Number();
  // Attributes are only appended, so a record that already holds some would end up with
  // duplicates.
  if (AttrType(record.FirstAttribute()) != kAttrEnd)
    ThrowInternal("Internal error: record not initialized", OV_PLACE("InitFileRecord"));
  const uint64_t time = FormatTime();
  uint8_t standard[48] = {};
  for (uint32_t at = 0; at < 32; at += 8) Common::StoreLe64(standard + at, time);
  Common::StoreLe32(standard + 32, n == kRecordRoot
                                       ? kFileAttrDirectoryIndex | kFileAttrSystemHidden
                                       : kFileAttrSystemHidden);
  AddResidentAttr(record, kAttrStandardInformation, nullptr, 0, standard, sizeof standard, false);
  uint8_t* r = record.Data();
  // Records from kFirstUserRecord on are spare: they keep only the standard information and are
  // marked free.
  if (n >= kFirstUserRecord) {
    Common::StoreLe16(r + kRecFlags, Common::LoadLe16(r + kRecFlags) & ~kRecFlagInUse);
    return;
  }
  if (n <= kRecordLastNamed) {
    // The hard link count, matching the one $FILE_NAME added below.
    Common::StoreLe16(r + 0x12, 1);
    // Room for 16 units; the longest system name has 8.
    uint8_t name[kFileNameMinimum + 32];
    const uint32_t length = GetFileNameStream(n, name);
    AddResidentAttr(record, kAttrFileName, nullptr, 0, name, length, true);
  }
  const std::vector<uint8_t> security = SecurityFor(n);
  AddResidentAttr(record, kAttrSecurityDescriptor, nullptr, 0, security.data(),
                  static_cast<uint32_t>(security.size()), false);
  if (n == kRecordVolume) {
    uint8_t name[64];
    uint32_t units = 0;
    // Stops at 32 units, which just fill `name`, even when no zero ends the label. An empty label
    // gives an attribute with an empty value.
    while (units < 32 && label[units] != 0) {
      Common::StoreLe16(name + 2 * units, label[units]);
      ++units;
    }
    AddResidentAttr(record, kAttrVolumeName, nullptr, 0, name, 2 * units, false);
    uint8_t information[12] = {};
    // Version 1.2, major byte first, which CheckVolumeInformation accepts.
    information[8] = 1;
    information[9] = 2;
    information[10] = volumeFlags_;
    AddResidentAttr(record, kAttrVolumeInformation, nullptr, 0, information, 12, false);
  }
  const bool nonResident =
      n <= 2 || n == kRecordAttrDef || n == kRecordBitmap || n == kRecordBoot || n == kRecordUpCase;
  if (nonResident) {
    CreateNonresAttr(record, record.Data() + record.BytesInUse() - 8, kAttrData, nullptr,
                     FileFirstBlock(n), SystemFileDataSize(n));
  } else if (n != kRecordRoot) {
    // The remaining files get an empty resident $DATA; the root has none, as it holds index
    // attributes instead.
    AddResidentAttr(record, kAttrData, nullptr, 0, nullptr, 0, false);
  }
  if (n == kRecordBadClus) {
    // The bad-cluster stream: one sparse run over the whole volume.
    PackedRunlist runs(record.Size());
    // An LCN of -1 makes the run sparse, so the stream spans the volume without owning a cluster.
    // Its initialized size of 0 says that nothing in it has been written.
    runs.Add(-1, static_cast<int64_t>(blockCount));
    const uint64_t bytes = blockCount * ClusterBytes();
    PlaceNonresAttr(record, record.Data() + record.BytesInUse() - 8, kAttrData, "$Bad", runs,
                    blockCount - 1, bytes, bytes, 0);
  }
  if (n == kRecordRoot) {
    // 56 bytes: the index root's 16, the index header's 16 and one 24-byte entry.
    uint8_t root[56] = {};
    Common::StoreLe32(root, kAttrFileName);
    Common::StoreLe32(root + 4, 1);
    const uint32_t blockBytes = indexBlockSectors_ * static_cast<uint32_t>(sectorSize);
    Common::StoreLe32(root + 8, blockBytes);
    root[12] = IndexBlockCount(blockBytes);
    // Offsets here count from the index header at 16, so the entry starts at 32 in `root`, and the
    // used and allocated sizes are 16 + 24 = 40.
    Common::StoreLe32(root + 16, 16);
    Common::StoreLe32(root + 20, 40);
    Common::StoreLe32(root + 24, 40);
    root[28] = 1;
    // The lone entry has no key: 16 bytes of header, then the 8-byte VCN of its child, left 0 for
    // the first index block.
    Common::StoreLe16(root + 32 + 8, 24);
    Common::StoreLe32(root + 32 + 12, kIndexEntrySubNode | kIndexEntryLast);
    AddResidentAttr(record, kAttrIndexRoot, u"$I30", 4, root, sizeof root, false);
    CreateNonresAttr(record, record.Data() + record.BytesInUse() - 8, kAttrIndexAllocation, "$I30",
                     mftMirrLcn_ - RootIndexClusters(), blockBytes);
    // Bit 0 marks that single index block as used.
    const uint8_t bits[8] = {1};
    AddResidentAttr(record, kAttrBitmap, u"$I30", 4, bits, 8, false);
    // Adding attributes may have moved the record, so its address is taken again before the flags
    // change.
    r = record.Data();
    Common::StoreLe16(r + kRecFlags, Common::LoadLe16(r + kRecFlags) | kRecFlagDirectory);
  }
  // The MFT's own $BITMAP has one bit for each record, rounded up to 8-byte words, so 100 records
  // take 16 bytes.
  if (n == kRecordMft)
    CreateNonresAttr(record, record.Data() + record.BytesInUse() - 8, kAttrBitmap, nullptr,
                     mftBitmapFirstCluster_, (mftRecordCount_ + 63) / 64 * 8);
}

}  // namespace resizer
