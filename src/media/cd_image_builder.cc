// Filling the session tree: files, boot images, the special file, removal
// and renaming of old files.
#include "media/cd_image_builder.h"

#include "file/file_error.h"
#include "media/cd_image_names.h"
#include "media/named_file_error.h"
#include "media/udf_structures.h"

namespace {

// Edits the in-memory tree and the pending boot images from which BurnEx later lays out a session;
// nothing here writes to an output. Each public operation does nothing once the error slot is
// filled, and reports its own failure through that slot, so callers test InError afterwards.
// AddFile picks a handler by the low four flag bits, and the handlers hand ownership of the source
// to a tree entry, an image or the FAT builder. Entries from earlier sessions may be replaced,
// removed or moved, while names added in this session are protected from being overwritten.
constexpr uint32_t kFatClusterBytes = 2048;

}  // namespace

CDImageBuilder::~CDImageBuilder() = default;

CDImageBuilderISO::CDImageBuilderISO(bool withUdf, bool withHybrid)
    : udf(withUdf), hybrid(withHybrid) {
  root = std::make_unique<CDImageDir>(WString(), nullptr, CDImageTimestamp::Now());
  // ISO 9660 names the root directory with a single zero byte, not an empty name. The count
  // constructor is needed because a "\0" literal would make an empty string.
  root->isoName = std::string(1, '\0');
  root->jolietNumber = 1;
  root->isoNumber = 1;
}

CDImageBuilderISO::~CDImageBuilderISO() = default;

void CDImageBuilderISO::Fail(Common::ErrorCode code, const char* function) {
  SetFileError(code, OV_PLACE(function));
}

void CDImageBuilderISO::FailFor(Common::ErrorCode code, const char* function, const WString& path,
                                const char* check) {
  SetError(MakeNamedFileError(code, OV_PLACE(function), path, check));
}

void CDImageBuilderISO::AddFile(std::unique_ptr<si_file> source, const WString& path,
                                uint32_t flags) {
  if (InError()) return;
  if (!source) return Fail(kFileCreateError, "CDImageBuilderISO::AddFile");
  // The source's own error moves into the builder, so the caller sees the cause rather than a
  // general create error.
  if (source->InError()) {
    SetError(source->TakeError());
    return;
  }
  // The boot bits lie above the mask: 0x23 is kAddFatAndTree with kBootEfi and still selects case
  // 3.
  switch (flags & 0xF) {
    case kAddTreeFile:
    case kAddFatOnly:
    case kAddFatAndTree:
      AddTreeFile(std::move(source), path, flags);
      break;
    case kAddBootImage:
      AddBootImage(std::move(source), flags);
      break;
    case kAddDiskImage:
      AddDiskImage(std::move(source));
      break;
    default:
      return Fail(kFileCreateError, "CDImageBuilderISO::AddFile");
  }
  if (InError()) return;
  // The mask 0xA matches the FAT and disk image cases. Flags 0x22 give 2, so bootFlags gains 0x20;
  // flags 0x14, a boot image, give 0 and leave bootFlags alone, since there the 0x10 bit only
  // selects the patched image in AddBootImage.
  if (flags & 0xA) bootFlags |= flags & (kBootPatchOrMbr | kBootEfi);
  modified = true;
}

// Bit 1 of the case asks for a tree entry and bit 2 for a copy in the FAT image, so kAddFatAndTree
// runs both blocks below before its own branch.
void CDImageBuilderISO::AddTreeFile(std::unique_ptr<si_file> source, const WString& path,
                                    uint32_t flags) {
  const uint32_t kase = flags & 0xF;
  if ((kase & 0x2) && !fatBuilder) {
    // A session holds one disk image. BurnEx turns the FAT builder into diskImage, so the two may
    // not exist together; AddDiskImage makes the opposite check.
    if (diskImage) return Fail(kFileCreateError, "CDImageBuilderISO::AddFile");
    fatBuilder = std::make_unique<FATImageBuilder>(2, false, true, kFatClusterBytes);
  }
  CDImageDir* dir = nullptr;
  WString name;
  if (kase & 0x1) {
    const char* why = nullptr;
    if (!WalkPath(*root, path, true, root->timestamp, &dir, &name, &why))
      return FailFor(kFileCreateError, "CDImageBuilderISO::AddFile", path, why);
    if (CDImageFile* existing = dir->Find(name)) {
      if (existing->GetKind() != kCDImageOld)
        return FailFor(kFileCreateError, "CDImageBuilderISO::AddFile", path, "name already used");
      dir->Destroy(existing);  // the new file replaces the old one on the disc
    }
  }
  if (kase == kAddFatOnly) {
    fatBuilder->AddFile(std::move(source), path, nullptr);
  } else if (kase == kAddFatAndTree) {
    // The size must be read before the source is moved into the FAT builder. The tree entry owns
    // no source of its own; it refers to the bytes inside the FAT image through fatPosition.
    const int64_t s = source->Size();
    if (source->InError()) return SetError(source->TakeError());
    auto entry = std::make_unique<CDImageFATFile>(name, root->timestamp);
    entry->size = s;
    AssignIsoName(*entry, *dir);
    // Taken before the entry goes into the tree. Moving the unique_ptr does not move the object,
    // so the address stays good for as long as the entry lives.
    uint32_t* position = &entry->fatPosition;
    dir->children.push_back(std::move(entry));
    fatBuilder->AddFile(std::move(source), path, position);
  } else {
    auto entry = std::make_unique<CDImageNormalFile>(name, std::move(source), root->timestamp);
    if (entry->source->InError()) return SetError(entry->source->TakeError());
    // One UDF file entry lists the file's extents; a longer file is refused
    // here rather than given a UDF view that would not hold it.
    if (udf && entry->size > kUdfMaxFileBytes)
      return FailFor(kFileCreateError, "CDImageBuilderISO::AddFile", path,
                     "file larger than a UDF file entry describes");
    AssignIsoName(*entry, *dir);
    dir->children.push_back(std::move(entry));
  }
  // The FAT builder keeps its failures in its own slot; without this transfer AddFile would mark
  // the tree modified and carry on.
  if (fatBuilder && fatBuilder->InError()) SetError(fatBuilder->TakeError());
}

void CDImageBuilderISO::AddBootImage(std::unique_ptr<si_file> source, uint32_t flags) {
  if (bootImage) return Fail(kFileCreateError, "CDImageBuilderISO::AddFile");
  if (flags & kBootPatchOrMbr) {
    bootImage = std::make_unique<CDImageBoot>(WString(), std::move(source), root->timestamp);
    bootLoadSectors = 4;
  } else {
    bootImage = std::make_unique<CDImageNormalFile>(WString(), std::move(source), root->timestamp);
    // Rounds up to 512-byte sectors: 6144 bytes give (6144 + 511) / 512 = 12. A patched image is
    // entered with a fixed load size of 4 instead.
    bootLoadSectors = static_cast<uint32_t>((bootImage->size + 511) / 512);
  }
  if (bootImage->source->InError()) return SetError(bootImage->source->TakeError());
  if (bootImage->size <= 0 || bootImage->size % 2048 != 0)
    Fail(kFileCreateError, "CDImageBuilderISO::AddFile");
}

void CDImageBuilderISO::AddDiskImage(std::unique_ptr<si_file> source) {
  if (diskImage || fatBuilder) return Fail(kFileCreateError, "CDImageBuilderISO::AddFile");
  diskImage = std::make_unique<CDImageNormalFile>(WString(), std::move(source), root->timestamp);
  if (diskImage->source->InError()) return SetError(diskImage->source->TakeError());
  if (diskImage->size <= 0 || diskImage->size % 512 != 0)
    Fail(kFileCreateError, "CDImageBuilderISO::AddFile");
}

void CDImageBuilderISO::AddSpecialFile(const WString& path, int64_t minSize, int64_t maxSize) {
  if (InError()) return;
  if (specialFile) return Fail(kFileCreateError, "CDImageBuilderISO::AddSpecialFile");
  // Clamped before the range test, so a minimum above the UDF limit is refused below instead of
  // being accepted with a maximum it cannot reach.
  if (udf && maxSize > kUdfMaxFileBytes) maxSize = kUdfMaxFileBytes;
  if (minSize < 0) minSize = 0;
  if (maxSize < minSize) return Fail(kFileCreateError, "CDImageBuilderISO::AddSpecialFile");
  CDImageDir* dir = nullptr;
  WString name;
  const char* why = nullptr;
  if (!WalkPath(*root, path, true, root->timestamp, &dir, &name, &why))
    return FailFor(kFileCreateError, "CDImageBuilderISO::AddSpecialFile", path, why);
  if (CDImageFile* existing = dir->Find(name)) {
    if (existing->GetKind() != kCDImageOld)
      return FailFor(kFileCreateError, "CDImageBuilderISO::AddSpecialFile", path,
                     "name already used");
    dir->Destroy(existing);
  }
  auto file = std::make_unique<CDImageSpecialFile>(name, root->timestamp);
  file->parent = dir;
  file->minSize = minSize;
  file->maxSize = maxSize;
  // The maximum stands in as the size until Flush replaces it with the bytes really written; Write
  // measures the remaining room against it.
  file->size = maxSize;
  file->udf = udf;
  // A borrowed pointer: the tree owns the file, so whoever destroys or replaces the entry must
  // also clear this.
  specialFile = file.get();
  dir->children.push_back(std::move(file));
  modified = true;
}

void CDImageBuilderISO::RemoveSpecialFile() {
  if (InError()) return;
  if (!specialFile) return Fail(kFileNotFound, "CDImageBuilderISO::RemoveSpecialFile");
  specialFile->parent->Destroy(specialFile);
  specialFile = nullptr;
}

void CDImageBuilderISO::Remove(const WString& path) {
  if (InError()) return;
  CDImageDir* dir = nullptr;
  WString name;
  CDImageFile* found = nullptr;
  // A missing directory and a missing name both leave found null and give the same kFileNotFound.
  if (WalkPath(*root, path, false, root->timestamp, &dir, &name)) found = dir->Find(name);
  if (!found) return FailFor(kFileNotFound, "CDImageBuilderISO::Remove", path);
  if (found->GetKind() != kCDImageOld)
    return FailFor(kFileDeleteError, "CDImageBuilderISO::Remove", path);
  dir->Destroy(found);
  modified = true;
}

// An old file may move to another directory; a kCDImageSpecialUdf entry may only change its name
// where it is. Both must be found before the target is looked at.
void CDImageBuilderISO::Rename(const WString& from, const WString& to) {
  if (InError()) return;
  CDImageDir* fromDir = nullptr;
  WString fromName;
  CDImageFile* entry = nullptr;
  if (WalkPath(*root, from, false, root->timestamp, &fromDir, &fromName))
    entry = fromDir->Find(fromName);
  if (!entry) return FailFor(kFileNotFound, "CDImageBuilderISO::Rename", from);
  const CDImageKind kind = entry->GetKind();
  if (kind != kCDImageOld && kind != kCDImageSpecialUdf)
    return FailFor(kFileRenameError, "CDImageBuilderISO::Rename", from);
  CDImageDir* toDir = nullptr;
  WString toName;
  if (!WalkPath(*root, to, kind == kCDImageOld, root->timestamp, &toDir, &toName) ||
      (kind != kCDImageOld && toDir != fromDir))
    return FailFor(kFileRenameError, "CDImageBuilderISO::Rename", to);
  CDImageFile* target = toDir->Find(toName);
  // The target equals the entry when the new name already finds this entry; it must not be
  // destroyed then, and only the stored spelling may change below.
  if (target && target != entry) {
    if (target->GetKind() != kCDImageOld)
      return FailFor(kFileRenameError, "CDImageBuilderISO::Rename", to, "name already used");
    toDir->Destroy(target);
  }
  // A move builds a new entry pointing at the same extent, so no file data is copied. The fields
  // are read before Destroy frees the old entry, and the ISO name is assigned afresh for the new
  // directory.
  if (kind == kCDImageOld && target != entry) {
    auto moved = std::make_unique<CDImageOldFile>(toName, entry->timestamp);
    moved->udfEntry = entry->udfEntry;
    moved->entryWritten = static_cast<CDImageOldFile*>(entry)->entryWritten;
    moved->extent = entry->extent;
    moved->size = entry->size;
    AssignIsoName(*moved, *toDir);
    fromDir->Destroy(entry);
    toDir->children.push_back(std::move(moved));
  } else if (entry->name != toName) {
    entry->name = toName;
  }
  modified = true;
}
