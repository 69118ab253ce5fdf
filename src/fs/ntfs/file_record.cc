// MFT records: load and check, search, change, write.
#include "fs/ntfs/file_record.h"

#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/update_sequence.h"

namespace resizer::ntfs {

namespace {

[[noreturn]] void NotInitialized() {
  ThrowInternal("Internal error: attempt to read non-initialized file record",
                OV_PLACE("NotInitialized"));
}

// The attribute-header check of Load; false when a field points outside
// the attribute.
bool AttributeHeaderValid(const uint8_t* a) {
  const uint32_t length = AttrLength(a);
  // headerMinimum is the end of the fixed fields this kind of attribute uses and rises below for
  // the longer headers; a name or mapping pairs starting before it would overlap them.
  // contentOffset, where the value or the pairs begin, is the upper bound for the name.
  uint32_t headerMinimum = kAttrHeaderMinimum;
  uint32_t contentOffset = 0;
  // The form byte is 0 (resident) or 1: ntfs-3g refuses a record holding
  // any other value as corrupt.
  if (a[8] > 1) return false;
  if (!AttrNonResident(a)) {
    const uint32_t valueOffset = AttrValueOffset(a);
    if (valueOffset < kAttrHeaderMinimum || valueOffset > length ||
        length - valueOffset < AttrValueLength(a))
      return false;
    // $STANDARD_INFORMATION holds at least its first version's 48 bytes;
    // ntfs-3g cannot open a record whose value is shorter.
    if (AttrType(a) == kAttrStandardInformation && AttrValueLength(a) < kStandardInformationMinimum)
      return false;
    contentOffset = valueOffset;
  } else {
    if (length < kNonResidentHeader) return false;
    // An empty attribute's only extent has VCNs 0 to -1; every other extent
    // ends below the largest VCN an attribute can have, so that the VCN after
    // it, a count of the runs of all extents merged and the VCNs rescaled
    // into another cluster size stay in range.
    const uint64_t first = Common::LoadLe64(a + 0x10), last = AttrLastVcn(a);
    const bool empty = first == 0 && last == ~uint64_t{0};
    if (first > last || (!empty && last >= kVcnLimit)) return false;
    headerMinimum = kNonResidentHeader;
    if (first == 0) {
      // The initialized and data sizes lie within the allocation.
      if (AttrInitializedSize(a) > AttrAllocatedSize(a) || AttrDataSize(a) > AttrAllocatedSize(a))
        return false;
      // Compressed and sparse attributes have one more size field at 0x40. The length test comes
      // first so that the field is read only when the attribute is long enough to hold it.
      if (AttrFlags(a) & (kAttrFlagCompressionMask | kAttrFlagSparse)) {
        if (length < kCompressedHeader || Common::LoadLe64(a + 0x40) > AttrAllocatedSize(a))
          return false;
        headerMinimum = kCompressedHeader;
      }
    }
    const uint32_t pairsOffset = AttrMappingPairsOffset(a);
    if (pairsOffset < headerMinimum || pairsOffset > length || length - pairsOffset < 1)
      return false;
    contentOffset = pairsOffset;
  }
  if (AttrNameLength(a) != 0) {
    // Names are UTF-16, two bytes a unit, and must end where the contents begin or earlier: 4
    // units at offset 64 end at 72, so a contentOffset of 72 passes and 71 fails.
    const uint32_t nameOffset = Common::LoadLe16(a + 0x0A);
    if (nameOffset < headerMinimum || nameOffset + 2u * AttrNameLength(a) > contentOffset)
      return false;
  }
  return true;
}

}  // namespace

FileRecord::FileRecord(NTFSProcessor& processor, bool expandable)
    : processor_(processor), size_(processor.RecordSize()), expandable_(expandable) {
  buffer_.Allocate(size_, static_cast<uint32_t>(processor.sectorSize));
}

uint8_t* FileRecord::Data() {
  if (!loaded_) NotInitialized();
  return buffer_.Data();
}

uint16_t FileRecord::Sequence() {
  return Common::LoadLe16(Data() + kRecSequence);
}
uint16_t FileRecord::Flags() {
  return Common::LoadLe16(Data() + kRecFlags);
}
uint32_t FileRecord::BytesInUse() {
  return Common::LoadLe32(Data() + kRecBytesInUse);
}
uint64_t FileRecord::BaseReference() {
  return Common::LoadLe64(Data() + kRecBaseReference);
}
uint64_t FileRecord::BaseNumber() {
  return IsBase() ? number_ : RecordNumber(BaseReference());
}
uint8_t* FileRecord::FirstAttribute() {
  return Data() + Common::LoadLe16(Data() + kRecFirstAttribute);
}
// Takes the stored length as it is: Check has shown that each attribute of a loaded record is at
// least a header long and ends before the used bytes do, so walks move forward and reach the end
// marker. Code that edits lengths must keep that true.
uint8_t* FileRecord::NextAttribute(uint8_t* a) {
  return a + AttrLength(a);
}

void FileRecord::Load(uint64_t n, const uint8_t* source) {
  if (loaded_ && number_ == n) return;
  // Cleared before the buffer is touched, so that an exception from the read or from Check leaves
  // the object unloaded, and Data() refuses the half-checked bytes.
  loaded_ = false;
  if (expanded_) {
    buffer_.Allocate(size_, static_cast<uint32_t>(processor_.sectorSize));
    expanded_ = false;
  }
  if (source != nullptr)
    std::memcpy(buffer_.Data(), source, size_);
  else
    processor_.ReadFileRecord(buffer_.Data(), n);
  Check();
  number_ = n;
  loaded_ = true;
}

void FileRecord::Check() {
  uint8_t* r = buffer_.Data();
  // Signature and size come first because UnpatchRecord works over size_ bytes; the fields after
  // it are read only once the sector ends hold their real contents again.
  if (std::memcmp(r, "FILE", 4) != 0 || Common::LoadLe32(r + kRecAllocated) != size_)
    throw CorruptFileRecord(OV_PLACE("FileRecord::Load"));
  if (!UnpatchRecord(r, kRecordUsaMinimum, size_))
    throw CorruptFileRecord(OV_PLACE("FileRecord::Load"));
  if (!(Common::LoadLe16(r + kRecFlags) & kRecFlagInUse))
    throw CorruptMFTBitmap(OV_PLACE("FileRecord::Load"));
  const uint32_t inUse = Common::LoadLe32(r + kRecBytesInUse);
  const uint32_t first = Common::LoadLe16(r + kRecFirstAttribute);
  // The update sequence array may not run into the first attribute: an array at 48 with 3 two-byte
  // entries ends at 54, so a first attribute at 56 passes.
  const uint32_t arrayEnd =
      Common::LoadLe16(r + kRecUsaOffset) + 2u * Common::LoadLe16(r + kRecUsaCount);
  if (inUse > size_ || first < arrayEnd || uint64_t{first} + 4 > inUse)
    throw CorruptFileRecord(OV_PLACE("FileRecord::Load"));
  uint32_t offset = first;
  uint32_t previousType = 0;
  for (;;) {
    const uint8_t* a = r + offset;
    // The 4 bytes set aside are the type field of whatever follows. first + 4 <= inUse holds at
    // the start, and AttrLength(a) <= left keeps it true after each step, so the subtraction
    // cannot wrap and the next type is readable.
    const uint32_t left = inUse - offset - 4;
    const uint32_t type = AttrType(a);
    if (type == kAttrEnd) {
      // The end marker's 4 bytes may be followed by at most 4 more: with the marker at 56, inUse
      // may be 60 to 64.
      if (left > 4) throw CorruptFileRecord(OV_PLACE("FileRecord::Load"));
      return;
    }
    // No attribute type lies below $STANDARD_INFORMATION's: ntfs-3g takes a
    // record holding one for a record without a proper end.
    if (left < kAttrHeaderMinimum || AttrLength(a) > left || type < previousType ||
        type < kAttrStandardInformation || !AttributeHeaderValid(a))
      throw CorruptFileRecord(OV_PLACE("FileRecord::Load"));
    // Types may repeat but not fall; the early break in FindAttr depends on this order.
    previousType = type;
    offset += AttrLength(a);
  }
}

// Builds the header directly in the buffer, and nothing reaches the volume until Save. With a
// pattern, everything ahead of its first attribute is copied, base reference, flags and sequence
// number included; the stores after the branch then replace size, next id and used length.
void FileRecord::Init(uint64_t n, FileRecord* pattern) {
  uint8_t* r = buffer_.Data();
  std::memset(r, 0, size_);
  uint32_t first = 0;
  if (pattern != nullptr) {
    first = Common::LoadLe16(pattern->Data() + kRecFirstAttribute);
    std::memcpy(r, pattern->Data(), first);
    if (first > 47) Common::StoreLe32(r + kRecNumber, static_cast<uint32_t>(n));
  } else {
    const uint32_t count = size_ / kUsaStride + 1;
    // Rounds the end of the array up to 8: a 1024-byte record with a 512-byte stride has count 3,
    // and (6 + 49) & ~7 gives 48; 4096 bytes give count 9 and first 64.
    first = (2 * count + 49) & ~7u;
    std::memcpy(r, "FILE", 4);
    Common::StoreLe16(r + kRecUsaOffset, kRecordUsaMinimum);
    Common::StoreLe16(r + kRecUsaCount, static_cast<uint16_t>(count));
    Common::StoreLe16(r + kRecFlags, kRecFlagInUse);
    Common::StoreLe16(r + kRecFirstAttribute, static_cast<uint16_t>(first));
    const uint16_t sequence = static_cast<uint16_t>(n % 65536);
    Common::StoreLe16(r + kRecSequence, sequence == 0 ? 1 : sequence);
  }
  Common::StoreLe32(r + kRecAllocated, size_);
  Common::StoreLe16(r + kRecNextAttributeId, 1);
  Common::StoreLe32(r + kRecBytesInUse, first + 8);
  Common::StoreLe32(r + first, kAttrEnd);
  number_ = n;
  loaded_ = true;
}

void FileRecord::CheckFileRef(uint64_t reference) {
  if (RecordNumber(reference) != number_ || SequenceNumber(reference) != Sequence())
    throw InvalidFileReference(OV_PLACE("CheckFileRef"));
}

uint8_t* FileRecord::FindAttr(uint32_t type, uint64_t vcn, const char16_t* name,
                              uint32_t nameLength) {
  if (type == kAttrEnd)
    ThrowInternal("Internal error: invalid attribute type in FileRecord::FindAttr",
                  OV_PLACE("FileRecord::FindAttr"));
  for (uint8_t* a = FirstAttribute(); AttrType(a) != kAttrEnd; a = NextAttribute(a)) {
    if (AttrType(a) < type) continue;
    if (AttrType(a) > type) break;
    if (AttrFirstVcn(a) != vcn) continue;
    const AttrNameCopy own(a);
    if (NamesEqual(own.units, own.length, name, nameLength)) return a;
  }
  return nullptr;
}

uint8_t* FileRecord::FindAttr(const uint8_t* entry) {
  CheckFileRef(EntryReference(entry));
  const uint32_t type = EntryType(entry);
  if (type == kAttrEnd) throw CorruptAttributeList(OV_PLACE("FindAttr"));
  char16_t name[256];
  EntryName(entry, name);
  for (uint8_t* a = FirstAttribute(); AttrType(a) != kAttrEnd; a = NextAttribute(a)) {
    if (AttrType(a) != type || AttrId(a) != EntryAttributeId(entry) ||
        AttrFirstVcn(a) != EntryFirstVcn(entry))
      continue;
    const AttrNameCopy own(a);
    if (NamesEqual(own.units, own.length, name, EntryNameLength(entry))) return a;
  }
  return nullptr;
}

uint8_t* FileRecord::ResizeAttribute(uint8_t* attribute, uint32_t newLength, bool insert) {
  uint8_t* r = Data();
  const uint64_t offset = static_cast<uint64_t>(attribute - r);
  const uint32_t oldLength = insert ? 0 : AttrLength(attribute);
  const uint32_t length = (newLength + 7) & ~7u;
  const int64_t delta = int64_t{length} - int64_t{oldLength};
  if (delta >= 0 && oldLength >= newLength) return attribute;
  const uint32_t inUse = BytesInUse();
  const uint64_t tail = inUse - (offset + oldLength);
  if (delta <= 0) {
    std::memmove(r + offset + length, r + offset + oldLength, tail);
  } else {
    // The limit is the record's allocated size: 1000 bytes in use plus 32 do not fit 1024. Growing
    // past it leaves that size field as it was, which is how Save recognizes a record that is
    // still too long. Reserve may move the buffer, so r is fetched again and `attribute` is not
    // used after this.
    if (inUse + static_cast<uint64_t>(delta) > Common::LoadLe32(r + kRecAllocated)) {
      if (!expandable_) throw NTFSProcessor::FullCopyingRequired(OV_PLACE("ResizeAttribute"));
      buffer_.Reserve(inUse, inUse + static_cast<uint64_t>(delta));
      expanded_ = true;
      r = buffer_.Data();
    }
    std::memmove(r + offset + oldLength + delta, r + offset + oldLength, tail);
    // New bytes are zeroed after the tail has moved away from them. For an insert the whole
    // attribute is zero but for its length, so the caller must fill in the type and the rest
    // before the chain is walked.
    std::memset(r + offset + oldLength, 0, static_cast<size_t>(delta));
  }
  Common::StoreLe32(r + offset + 4, length);
  Common::StoreLe32(r + kRecBytesInUse, static_cast<uint32_t>(inUse + delta));
  return r + offset;
}

void FileRecord::Save(uint8_t* destination) {
  uint8_t* r = Data();
  const uint32_t inUse = BytesInUse();
  if (inUse > Common::LoadLe32(r + kRecAllocated))
    ThrowInternal("Internal error: attempt to save expanded record", OV_PLACE("FileRecord::Save"));
  // While the record is patched its sector ends hold the update sequence number. If the write
  // throws in between, loaded_ stays false and Data() refuses the patched bytes.
  loaded_ = false;
  std::memset(r + inUse, 0, size_ - inUse);
  PatchRecord(r);
  if (destination != nullptr)
    std::memcpy(destination, r, size_);
  else
    processor_.WriteFileRecord(r, number_);
  if (!UnpatchRecord(r, kRecordUsaMinimum, size_))
    ThrowInternal("Internal error: failed to unpatch file record", OV_PLACE("FileRecord::Save"));
  loaded_ = true;
}

bool FileRecord::NeedsUpdate() {
  bool named = false;
  for (uint8_t* a = FirstAttribute(); AttrType(a) != kAttrEnd; a = NextAttribute(a)) {
    const uint32_t type = AttrType(a);
    // An index root counts even when resident: its value holds the index record size as a number
    // of blocks, which depends on the cluster size (see CheckIndexRoot).
    if (AttrNonResident(a) || type == kAttrIndexRoot) return true;
    if (type == kAttrAttributeList && AttrNameLength(a) == 0) return true;
    if (type == kAttrFileName && AttrNameLength(a) == 0) named = true;
  }
  const uint64_t base = BaseNumber();
  return named && (base == kRecordLogFile || base == kRecordBitmap);
}

}  // namespace resizer::ntfs
