// Layout of a session: the sorted trees with their directory sizes and
// breadth-first chains, then the sector of every structure and file.
#include <algorithm>

#include "file/file_error.h"
#include "media/cd_image_builder.h"
#include "media/cd_image_records.h"
#include "media/named_file_error.h"
#include "media/udf_structures.h"

namespace {

constexpr uint32_t kTwoRecordBytes = 68;  // "." and ".."
constexpr uint32_t kMinSessionSectors = 608;
constexpr uint32_t kGptSectors = 9;
constexpr uint32_t kMaxPathTableNumber = 0xFFFF;  // a path table's parent field is 16-bit

uint32_t SectorsOf(int64_t bytes) {
  return static_cast<uint32_t>((bytes + kSectorBytes - 1) / kSectorBytes);
}

uint32_t RoundUp32(uint64_t n) {
  return static_cast<uint32_t>((n + 31) / 32 * 32);
}

uint64_t JolietDirectorySize(const CDImageDir& dir) {
  IsoRecordPacker packer;
  packer.Place(kTwoRecordBytes);
  ForEachJolietRecord(dir, [&](const std::string& name, uint32_t, uint32_t, uint8_t) {
    packer.Place(IsoRecordLength(name.size()));
  });
  return packer.Size();
}

uint64_t IsoDirectorySize(const CDImageDir& dir) {
  IsoRecordPacker packer;
  packer.Place(kTwoRecordBytes);
  ForEachIsoRecord(dir, [&](const std::string& name, uint32_t, uint32_t, uint8_t) {
    packer.Place(IsoRecordLength(name.size()));
  });
  return packer.Size();
}

}  // namespace

uint32_t SessionLengthFor(uint64_t usedSectors) {
  return std::max<uint32_t>(kMinSessionSectors, RoundUp32(usedSectors + 160));
}

void CDImageBuilderISO::LayoutTrees() {
  jolietChain_.assign(1, root.get());
  for (size_t i = 0; i < jolietChain_.size(); ++i) {
    CDImageDir& dir = *jolietChain_[i];
    std::stable_sort(dir.children.begin(), dir.children.end(),
                     [](const auto& a, const auto& b) { return a->name < b->name; });
    dir.size = static_cast<int64_t>(JolietDirectorySize(dir));
    for (auto& child : dir.children) {
      if (!child->IsDir()) continue;
      auto* sub = static_cast<CDImageDir*>(child.get());
      sub->jolietNumber = jolietChain_.back()->jolietNumber + 1;
      jolietChain_.back()->jolietNext = sub;
      jolietChain_.push_back(sub);
    }
  }
  jolietChain_.back()->jolietNext = nullptr;

  isoChain_.assign(1, root.get());
  for (size_t i = 0; i < isoChain_.size(); ++i) {
    CDImageDir& dir = *isoChain_[i];
    dir.isoChildren.clear();
    for (auto& child : dir.children)
      if (!child->isoName.empty()) dir.isoChildren.push_back(child.get());
    std::stable_sort(
        dir.isoChildren.begin(), dir.isoChildren.end(),
        [](const CDImageFile* a, const CDImageFile* b) { return a->isoName < b->isoName; });
    dir.isoSize = static_cast<int64_t>(IsoDirectorySize(dir));
    for (CDImageFile* child : dir.isoChildren) {
      if (!child->IsDir()) continue;
      auto* sub = static_cast<CDImageDir*>(child);
      sub->isoNumber = isoChain_.back()->isoNumber + 1;
      isoChain_.back()->isoNext = sub;
      isoChain_.push_back(sub);
    }
  }
  isoChain_.back()->isoNext = nullptr;

  isoTableBytes_ = 0;
  for (const CDImageDir* d : isoChain_)
    isoTableBytes_ += static_cast<uint32_t>((8 + d->isoName.size() + 1) & ~size_t{1});
  jolietTableBytes_ = 2;
  for (const CDImageDir* d : jolietChain_)
    jolietTableBytes_ += static_cast<uint32_t>(2 * d->name.size() + 8);
  isoTableSectors_ = SectorsOf(isoTableBytes_);
  jolietTableSectors_ = SectorsOf(jolietTableBytes_);
}

uint32_t CDImageBuilderISO::AllocateTrees(uint32_t q) {
  uint32_t next = q + 32 + 2 * isoTableSectors_;
  for (CDImageDir* d : isoChain_) {
    d->isoExtent = next;
    next += SectorsOf(d->isoSize);
  }
  next += 2 * jolietTableSectors_;
  for (CDImageDir* d : jolietChain_) {
    d->extent = next;
    next += SectorsOf(d->size);
  }
  return next;
}

uint32_t CDImageBuilderISO::AllocateData(uint32_t next, bool countOnly) {
  if (bootLoadSectors != 0 || (bootFlags & kBootEfi)) {
    if (!countOnly) bootCatalog = next;
    ++next;
  }
  for (CDImageNormalFile* image : {bootImage.get(), diskImage.get()}) {
    if (!image) continue;
    image->extent = next;
    next += SectorsOf(image->size);
  }
  if (countOnly && fatBuilder) next += SectorsOf(fatBuilder->Size());
  const uint32_t diskExtent = diskImage ? diskImage->extent : 0;
  for (CDImageDir* dir : jolietChain_) {
    for (auto& child : dir->children) {
      if (child->GetKind() == kCDImageNormal) {
        child->extent = next;
        next += SectorsOf(child->size);
      } else if (child->GetKind() == kCDImageFat) {
        child->extent = diskExtent + static_cast<CDImageFATFile&>(*child).fatPosition / 4;
      }
    }
  }
  withGpt_ = hybrid && bootFlags == kBootEfi;
  // A session that is closed at once keeps its backup GPT in its last
  // sectors, where partitioning tools look for it; only a session whose end
  // is not known before the special file is streamed keeps it after the data.
  gptAtEnd_ = withGpt_ && !specialFile && !countOnly;
  if (withGpt_ && !gptAtEnd_) {
    next += kGptSectors;
    gptLastLba_ = next * 4 - 1;
  }
  return next;
}

bool CDImageBuilderISO::CheckTreeLimits() {
  auto refuse = [this](const WString& path, const char* check) {
    FailFor(kFileCreateError, "CDImageBuilderISO::BurnEx", path, check);
    return false;
  };
  constexpr const char* kTooManyDirectories = "more directories than a path table numbers";
  for (const CDImageDir* d : jolietChain_) {
    if (d->parent->jolietNumber > kMaxPathTableNumber)
      return refuse(CDImagePathOf(*d, WString()), kTooManyDirectories);
    for (const auto& child : d->children) {
      // Names loaded from a disc passed the same rule; this guards the
      // one-byte record length of both trees whatever filled the tree.
      if (child->name.size() > kMaxComponentUnits ||
          IsoRecordLength(2 * child->name.size()) > kIsoMaxRecordBytes)
        return refuse(CDImagePathOf(*d, child->name), "name longer than 110 units");
      if (udf && NeedsUdfEntry(*child) && child->size > kUdfMaxFileBytes)
        return refuse(CDImagePathOf(*d, child->name),
                      "file larger than a UDF file entry describes");
    }
    if (udf && d->udfSize > int64_t{kUdfExtentBytes})
      return refuse(CDImagePathOf(*d, WString()), "directory larger than one UDF extent");
  }
  for (const CDImageDir* d : isoChain_)
    if (d->parent->isoNumber > kMaxPathTableNumber)
      return refuse(CDImagePathOf(*d, WString()), kTooManyDirectories);
  return true;
}

bool CDImageBuilderISO::AllocateSession(uint32_t q, uint32_t e) {
  LayoutTrees();
  dataStart_ = AllocateTrees(q);
  reserve_ = 0;
  if (specialFile && !udf) reserve_ = SessionLengthFor(dataStart_ - q) + 6902 + (q == 0 ? 4500 : 0);
  dataEnd_ = AllocateData(dataStart_, false);
  metaEnd_ = dataEnd_;
  if (udf) {
    udfEnd_ = AssignUdfPositions(dataEnd_);
    metaEnd_ = udfEnd_ + 131;
  }
  if (!CheckTreeLimits()) return false;
  const uint64_t lastUsable = uint64_t{q} + ((uint64_t{e} - q) / 32 * 32) - 160;
  if (metaEnd_ > lastUsable) {
    SetFileError(kFileDiskFull, OV_PLACE("CDImageBuilderISO::BurnEx"));
    return false;
  }
  if (specialFile) {
    const int64_t room = static_cast<int64_t>(lastUsable - metaEnd_);
    if (udf || uint64_t{e} >= uint64_t{q} + reserve_ + SessionLengthFor(metaEnd_ - q))
      specialFile->roomThreshold = (room - reserve_) * kSectorBytes + 1;
    else
      specialFile->roomThreshold = 0;
    const int64_t maximum = std::min<int64_t>(specialFile->maxSize, room * kSectorBytes);
    if (maximum < specialFile->minSize) {
      SetFileError(kFileDiskFull, OV_PLACE("CDImageBuilderISO::BurnEx"));
      return false;
    }
    specialFile->size = maximum;
    specialFile->extent = dataEnd_;
    metaEnd_ += SectorsOf(maximum);
  }
  sessionSectors = SessionLengthFor(metaEnd_ - q);
  if (gptAtEnd_) gptLastLba_ = (q + sessionSectors) * 4 - 1;
  return true;
}

uint32_t CDImageBuilderISO::AssignUdfPositions(uint32_t start) {
  uint32_t current = start;
  for (CDImageDir* dir : jolietChain_) {
    dir->udfEntry = current;
    int64_t bytes = kUdfParentFidBytes;
    for (const auto& child : dir->children) bytes += UdfFidLength(child->name.size());
    dir->udfSize = bytes;
    current += 1 + SectorsOf(bytes);
    for (auto& child : dir->children)
      if (NeedsUdfEntry(*child)) child->udfEntry = current++;
  }
  return current;
}

uint32_t CDImageBuilderISO::CountSessionSectors(bool withData) {
  LayoutTrees();
  uint32_t n = 32 + 2 * isoTableSectors_ + 2 * jolietTableSectors_;
  for (const CDImageDir* d : isoChain_) n += SectorsOf(d->isoSize);
  for (const CDImageDir* d : jolietChain_) n += SectorsOf(d->size);
  if (withData) n = AllocateData(n, true);
  if (!udf) return n + 160;
  return AssignUdfPositions(n) + 291;
}

uint32_t CDImageBuilderISO::GetTrackSize(uint32_t freeSectors) {
  if (InError() || freeSectors <= 607) return 0;
  uint64_t n = CountSessionSectors(true);
  const uint64_t f = freeSectors / 32 * 32;
  if (f < n) return 0;
  if (specialFile) {
    const int64_t b =
        std::min<int64_t>(specialFile->maxSize, static_cast<int64_t>(f - n) * kSectorBytes);
    if (b < specialFile->minSize) return 0;
    n += SectorsOf(b);
  }
  return std::max<uint32_t>(kMinSessionSectors, RoundUp32(n));
}

uint32_t CDImageBuilderISO::GetSpecialFileRoom(uint32_t bytes) {
  if (!specialFile) return 0;
  const int64_t t = specialFile->written + bytes;
  if (t < specialFile->roomThreshold) return 0;
  const int64_t left = specialFile->size - t;
  return left > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)) : 0;
}
