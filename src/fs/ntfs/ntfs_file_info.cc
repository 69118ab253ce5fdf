// Listing entries of the NTFS processor.
#include "fs/ntfs/ntfs_file_info.h"

#include "common/byte_order.h"
#include "file/file_error.h"
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"

namespace resizer::ntfs {

namespace {

// Answers a listing sink's questions about one directory entry by decoding the raw bytes of its
// $FILE_NAME key on each call. Only the short name and the link count may need the MFT record: the
// first such request loads it into the shared record_, replacing what that held, and the outcome
// is kept. A failed load is swallowed and leaves a fallback: no short name, or one link.
constexpr uint32_t kKeyCreation = 8, kKeyModification = 16, kKeyAccess = 32, kKeyAllocated = 40,
                   kKeyDataSize = 48, kKeyAttributes = 56, kKeyReparseTag = 60, kKeyNameLength = 64,
                   kKeyNamespace = 65, kKeyName = 66;
constexpr uint32_t kFileAttrHidden = 0x2, kFileAttrDosDirectory = 0x10, kFileAttrReparse = 0x400,
                   kFileAttrDirectory = 0x10000000;
constexpr uint32_t kReparseSymlink = 0xA000000C, kReparseNameSurrogate = 0x20000000;
constexpr uint64_t kEpochDifference = 116444736000000000ull;
// Leaves the sixteenth unit of shortName_ for the terminator.
constexpr uint32_t kShortNameUnits = 15;

}  // namespace

FileInfo::FileInfo(uint64_t reference, const char16_t* path, const char16_t* name,
                   const uint8_t* key, const uint8_t* dosKey, bool win32Name, FileRecord& record,
                   int32_t tag)
    : reference_(reference), path_(path), name_(name), key_(key), record_(record), tag_(tag) {
  // Without a Win32 name nothing is pending, so GetShortName returns null without touching the
  // record.
  if (!win32Name) return;
  if (dosKey != nullptr)
    TakeShortName(dosKey, kKeyName + 2u * dosKey[kKeyNameLength]);
  else
    shortNamePending_ = true;
}

bool FileInfo::TakeShortName(const uint8_t* key, uint32_t keyLength) {
  // The first eight bytes are the parent's file reference, so a DOS name under another directory
  // is refused.
  if (keyLength < kKeyName || key[kKeyNamespace] != kNamespaceDos ||
      Common::LoadLe64(key) != Common::LoadLe64(key_))
    return false;
  const uint32_t units = key[kKeyNameLength];
  if (keyLength < kKeyName + 2 * units) return false;
  // Too long to store, yet it ends the search: shortName_ stays empty and GetShortName returns
  // null.
  if (units > kShortNameUnits) return true;
  for (uint32_t i = 0; i < units; ++i) shortName_[i] = Common::LoadLe16(key + kKeyName + 2 * i);
  shortName_[units] = 0;
  return true;
}

void FileInfo::Next() {
  if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("Next"));
}

void FileInfo::LoadRecord() {
  record_.Load(RecordNumber(reference_));
  record_.CheckFileRef(reference_);
}

void FileInfo::FindShortName() {
  LoadRecord();
  for (uint8_t* a = record_.FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    if (AttrType(a) != kAttrFileName || AttrNonResident(a) || AttrValueLength(a) <= 65) continue;
    if (TakeShortName(AttrValue(a), AttrValueLength(a))) return;
  }
  // Offset 0x12 holds the link count; below 2 there is no second name to look for in the attribute
  // list.
  if (Common::LoadLe16(record_.Data() + 0x12) < 2 || !record_.IsBase()) return;
  File file(record_);
  bool found = false;
  file.EnumAttrs(kAttrFileName, [&](uint8_t* a, FileRecord&) {
    // The callback returns nothing that could stop the walk, so found protects the first match.
    if (found || AttrNonResident(a) || AttrValueLength(a) <= 65) return;
    found = TakeShortName(AttrValue(a), AttrValueLength(a));
  });
}

const char16_t* FileInfo::GetShortName() {
  if (shortNamePending_) {
    // Cleared before the lookup, so one that throws is not repeated.
    shortNamePending_ = false;
    try {
      NewHandlerGuard guard;
      FindShortName();
    } catch (const Common::Error&) {
    }
  }
  return shortName_[0] != 0 ? shortName_ : nullptr;
}

uint32_t FileInfo::GetLinkCount() {
  if (linkCount_ >= 0) return static_cast<uint32_t>(linkCount_);
  // The fallback is set before the load, so a failure is remembered as one link and not retried.
  linkCount_ = 1;
  try {
    NewHandlerGuard guard;
    LoadRecord();
    linkCount_ = Common::LoadLe16(record_.Data() + 0x12);
  } catch (const Common::Error&) {
  }
  return static_cast<uint32_t>(linkCount_);
}

uint64_t FileInfo::Size() {
  return Common::LoadLe64(key_ + kKeyDataSize);
}

uint64_t FileInfo::GetAllocatedSize() {
  return Common::LoadLe64(key_ + kKeyAllocated);
}

FileType FileInfo::GetFileType() {
  const uint32_t attributes = Common::LoadLe32(key_ + kKeyAttributes);
  const bool directory = (attributes & kFileAttrDirectory) != 0;
  if (!(attributes & kFileAttrReparse)) return directory ? kFileTypeDirectory : kFileTypeRegular;
  const uint32_t tag = Common::LoadLe32(key_ + kKeyReparseTag);
  if (tag == kReparseSymlink) return directory ? kFileTypeDirSymLink : kFileTypeSymLink;
  if (!directory) return kFileTypeRegular;
  // A directory mount point, tag 0xA0000003, has the surrogate bit and is listed as a reparse
  // point; without that bit it stays a plain directory.
  return (tag & kReparseNameSurrogate) ? kFileTypeDirReparsePoint : kFileTypeDirectory;
}

int64_t FileInfo::ToUnixSeconds(uint64_t ntfsTime) {
  // The subtraction is unsigned, so a time before 1970 wraps to a large positive count: 0 gives
  // 1833029933770.
  return static_cast<int64_t>((ntfsTime - kEpochDifference) / 10000000);
}

int64_t FileInfo::GetModificationTime() {
  return ToUnixSeconds(Common::LoadLe64(key_ + kKeyModification));
}

int64_t FileInfo::GetCreationTime() {
  return ToUnixSeconds(Common::LoadLe64(key_ + kKeyCreation));
}

int64_t FileInfo::GetAccessTime() {
  return ToUnixSeconds(Common::LoadLe64(key_ + kKeyAccess));
}

int32_t FileInfo::GetDOSAttributes() {
  uint32_t attributes = Common::LoadLe32(key_ + kKeyAttributes);
  const bool directory = (attributes & kFileAttrDirectory) != 0;
  // The index keeps its directory flag in bit 28; it is moved to the DOS bit, so 0x10000020
  // becomes 0x30.
  attributes &= ~(kFileAttrDosDirectory | kFileAttrDirectory);
  if (directory) attributes |= kFileAttrDosDirectory;
  return static_cast<int32_t>(attributes);
}

bool FileInfo::IsHidden() {
  return (Common::LoadLe32(key_ + kKeyAttributes) & kFileAttrHidden) != 0;
}

}  // namespace resizer::ntfs
