// Raw volume copy, move, wipe and sector-size change.
#include "fs/framework/no_fs_processor.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/byte_order.h"
#include "fs/framework/checksums.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/job_queue.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

namespace {

constexpr uint64_t kCopyBufferBytes = 16 * 1024 * 1024;
constexpr uint32_t kSlots = 4;

bool HasBootSector(int32_t type) {
  return type == kFsNTFS || type == kFsHPFS || type == kFsFAT16 || type == kFsFAT32 ||
         type == kFsExFAT;
}

// exFAT keeps no geometry in its boot sector, and a checksum covers the
// whole boot region: its place is the 64-bit PartitionOffset instead.
bool IsExFatBootSector(const uint8_t* sector) {
  return std::memcmp(sector + 3, "EXFAT   ", 8) == 0;
}
constexpr uint64_t kExFatRegionSectors = 12;
constexpr size_t kExFatPartitionOffset = 64;
constexpr size_t kFat32BackupSector = 50;
constexpr size_t kFatReservedSectors = 14;
constexpr size_t kNtfsTotalSectors = 40;  // the backup boot sector follows them

// The sectors a copy needs, in the source's sectors: the file system's, and
// for NTFS also its backup boot sector, which lies after the last cluster
// (the declared size counts it) and which ntfsfix compares with sector 0.
uint64_t DestinationSectors(const PartitionInformation& source) {
  if (source.type == kFsNTFS && source.declaredSize > source.fsSize &&
      source.declaredSize <= source.size)
    return source.declaredSize;
  return source.fsSize;
}

bool RefusesSectorSizeChange(int32_t type) {
  return type == kFsXFS || HasBootSector(type);
}

// A part of the copy buffer and the destination sectors it holds.
struct Slot {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;  // units of the buffer
  uint64_t first = 0;     // destination sectors
  uint64_t count = 0;
};

// Writes filled slots to the destination: at once on one disk, else on the
// worker of a four-place queue while the caller reads the next slot.
class SlotWriter {
 public:
  class Worker : public JobQueue::Thread {
   public:
    explicit Worker(FSProcessor* destination) : destination_(destination) {}
    void Process(void* job) override {
      auto* slot = static_cast<Slot*>(job);
      destination_->Write(slot->first, slot->count, slot->data);
      destination_->progress.Advance(destination_->writtenSectors);
    }
    void ReleaseJob(void*) override {}

   private:
    FSProcessor* destination_;
  };

  SlotWriter(FSProcessor* destination, bool queued, uint8_t* buffer, uint64_t units,
             uint64_t unitBytes)
      : destination_(destination) {
    if (!queued) {
      slots_[0] = Slot{buffer, units};
      count_ = 1;
      return;
    }
    count_ = kSlots;
    uint64_t remaining = units;
    for (uint32_t n = kSlots; n >= 1; --n) {
      const uint64_t d = remaining / n;
      slots_[kSlots - n] = Slot{buffer, d};
      buffer += d * unitBytes;
      remaining -= d;
    }
    queue_ = std::make_unique<StandaloneJobQueue>(new Worker(destination), kSlots);
  }

  // The slot to fill next, once it is free.
  Slot& Next() {
    if (queue_) queue_->GetController()->Wait(1);
    return slots_[current_];
  }
  void Submit(uint64_t first, uint64_t count) {
    Slot& slot = slots_[current_];
    slot.first = first;
    slot.count = count;
    if (!queue_) {
      destination_->Write(first, count, slot.data);
      destination_->progress.Advance(destination_->writtenSectors);
      return;
    }
    queue_->NewJob(&slot);
    current_ = (current_ + 1) % count_;
  }
  void Finish() {
    if (!queue_) return;
    queue_->GetController()->Wait(kSlots);
    queue_.reset();
  }

 private:
  FSProcessor* destination_;
  Slot slots_[kSlots];
  uint32_t count_ = 1;
  uint32_t current_ = 0;
  std::unique_ptr<StandaloneJobQueue> queue_;
};

}  // namespace

NoFSProcessor::NoFSProcessor() {
  directoryCount = 0;
  std::memset(volumeId, 0, sizeof volumeId);
}

void NoFSProcessor::LoadInformation(const PartitionInformation* in) {
  sourceInfo = *in;
  if (in->sectorSize == 0 || in->fsSize == 0)
    ThrowInternal("Internal error: invalid FS NONE partition information",
                  OV_PLACE("NoFSProcessor::LoadInformation"));
  // A description may not make the volume larger than its placement: the
  // copy would read sectors that belong to whatever follows it.
  if (disk != nullptr && in->fsSize > partitionSize)
    throw InvalidPartitionSize(OV_PLACE("NoFSProcessor::LoadInformation"));
  sectorSize = in->sectorSize;
  size = in->fsSize;
  blockCount = size;
}

void NoFSProcessor::SaveInformation(PartitionInformation* out) {
  if (sourceInfo.type == kFsNone) {
    FSProcessor::SaveInformation(out);
    return;
  }
  *out = sourceInfo;
  SavePlacement(out);
  // The declared size may reach past the file system's sectors (NTFS counts
  // its backup boot sector there); the placement does not replace it.
  if (sourceInfo.sectorSize == sectorSize)
    out->declaredSize = std::max(out->declaredSize, sourceInfo.declaredSize);
  out->sectorsPerBlock = static_cast<uint32_t>(uint64_t{sourceInfo.sectorsPerBlock} *
                                               static_cast<uint64_t>(sourceInfo.sectorSize) /
                                               static_cast<uint64_t>(sectorSize));
}

void NoFSProcessor::BootSettings(const TargetParameters* target) {
  fixBootSector = target != nullptr && !target->keepBootGeometry && HasBootSector(sourceInfo.type);
  if (fixBootSector) {
    hiddenSectors = static_cast<uint32_t>(start - target->hiddenSectorsBase);
    partitionOffset_ = start - target->hiddenSectorsBase;
  }
}

void NoFSProcessor::FixAfterRestore(TargetParameters* target) {
  BootSettings(target);
  FixBootSector();
}

bool NoFSProcessor::PatchBootSector(uint8_t* sector) {
  if (!fixBootSector || sectorSize < 512) return false;
  const size_t last = static_cast<size_t>(sectorSize) - 2;
  if (sector[last] != 0x55 || sector[last + 1] != 0xAA) return false;
  if (sector[0] != 0xE9 && sector[0] != 0xEB) return false;
  if (IsExFatBootSector(sector)) return false;
  Common::StoreLe32(sector + 24, GetDiskGeometry());
  Common::StoreLe32(sector + 28, hiddenSectors);
  return true;
}

void NoFSProcessor::FixBootSector() {
  if (!fixBootSector) return;
  RawBuffer sector;
  sector.Allocate(static_cast<uint64_t>(sectorSize), static_cast<uint64_t>(sectorSize));
  Read(0, 1, sector.Data());
  if (PatchBootSector(sector.Data())) Write(0, 1, sector.Data());
  FixBootCopies();
}

// What the patch of sector 0 leaves out: the backup boot sectors of FAT32
// (in the reserved area) and NTFS (after the volume's last sector), which
// their checkers compare with sector 0, and both exFAT boot regions, whose
// PartitionOffset is set and whose checksum sector is computed again. A
// region whose checksum did not match before is left as it was: the copy
// does not pass off damage as a whole region.
void NoFSProcessor::FixBootCopies() {
  if (!fixBootSector) return;
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (sourceInfo.type == kFsFAT32 || sourceInfo.type == kFsNTFS) {
    RawBuffer sector;
    sector.Allocate(ss, ss);
    Read(0, 1, sector.Data());
    uint64_t backup = 0;
    if (sourceInfo.type == kFsFAT32) {
      backup = Common::LoadLe16(sector.Data() + kFat32BackupSector);
      if (backup >= Common::LoadLe16(sector.Data() + kFatReservedSectors)) backup = 0;
    } else {
      backup = Common::LoadLe64(sector.Data() + kNtfsTotalSectors);
    }
    if (backup == 0 || backup >= size) return;
    // Past the file system's sectors the backup was not copied: it becomes
    // sector 0's twin, as patched. (Both refuse other sector sizes.)
    if (backup < sourceInfo.fsSize) {
      Read(backup, 1, sector.Data());
      if (!PatchBootSector(sector.Data())) return;
    }
    Write(backup, 1, sector.Data());
    return;
  }
  if (sourceInfo.type != kFsExFAT || size < 2 * kExFatRegionSectors || ss < 512) return;
  RawBuffer regions;
  regions.Allocate(2 * kExFatRegionSectors * ss, ss);
  Read(0, 2 * kExFatRegionSectors, regions.Data());
  bool changed = false;
  for (uint64_t b : {uint64_t{0}, kExFatRegionSectors}) {
    uint8_t* region = regions.Data() + b * ss;
    uint8_t* checksums = region + (kExFatRegionSectors - 1) * ss;
    const auto Sum = [&] {
      return ExFatBootChecksum(Common::Bytes(region, 11 * ss), static_cast<uint32_t>(ss));
    };
    if (!IsExFatBootSector(region) || Common::LoadLe32(checksums) != Sum()) continue;
    Common::StoreLe64(region + kExFatPartitionOffset, partitionOffset_);
    const uint32_t sum = Sum();
    for (uint64_t i = 0; i < ss; i += 4) Common::StoreLe32(checksums + i, sum);
    changed = true;
  }
  if (changed) Write(0, 2 * kExFatRegionSectors, regions.Data());
}

void NoFSProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  if (target != nullptr && target->sectorsPerBlock >= 2)
    throw FormatImpossible(OV_PLACE("NoFSProcessor::CalculateParameters"));
  if (source != nullptr) {
    source->SaveInformation(&sourceInfo);
    const uint64_t s = static_cast<uint64_t>(source->sectorSize);
    const uint64_t t = static_cast<uint64_t>(sectorSize);
    const uint64_t d = std::max<uint64_t>(s / t, 1), e = std::max<uint64_t>(t / s, 1);
    if (t * d != s * e) throw ResizeImpossible(OV_PLACE("NoFSProcessor::CalculateParameters"));
    if (s != t && RefusesSectorSizeChange(sourceInfo.type))
      throw SectorSizeMismatch(OV_PLACE("NoFSProcessor::CalculateParameters"));
    if (sourceInfo.sectorsPerBlock % e != 0)
      throw SectorSizeMismatch(OV_PLACE("NoFSProcessor::CalculateParameters"));
    const uint64_t b = (DestinationSectors(sourceInfo) + e - 1) / e;
    if (size / d < b) throw ResizeImpossible(OV_PLACE("NoFSProcessor::CalculateParameters"));
    size = b * d;
    if (sourceInfo.trackedSector < sourceInfo.fsSize && sourceInfo.trackedSector % e == 0)
      trackedSector = d * (sourceInfo.trackedSector / e);
  } else {
    if (target != nullptr && target->minimalSize) size = 1;
    freeBlocks = size;
  }
  blockCount = size;
  BootSettings(target);
}

void NoFSProcessor::Format() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t head = std::min<uint64_t>(0x100FFF / ss + 1, size);
  const uint64_t tail = std::min<uint64_t>(0x1FFFF / ss + 1, size - head);
  RawBuffer zeros;
  zeros.Allocate(head * ss, ss);
  std::memset(zeros.Data(), 0, head * ss);
  Write(0, head, zeros.Data());
  if (tail != 0) Write(size - tail, tail, zeros.Data());
}

void NoFSProcessor::CopyBackwards(FSProcessor* source, uint8_t* buffer, uint64_t chunk) {
  // One disk, so one sector size: the file system's sectors are copied,
  // what lies beyond them (an NTFS backup boot sector) is FixBootCopies'.
  for (uint64_t end = std::min(size, sourceInfo.fsSize); end > 0;) {
    const uint64_t n = std::min(chunk, end);
    const uint64_t f = end - n;
    source->Read(f, n, buffer);
    if (f == 0) PatchBootSector(buffer);
    Write(f, n, buffer);
    progress.Advance(writtenSectors);
    end = f;
  }
  FixBootCopies();
}

void NoFSProcessor::CopyForwards(FSProcessor* source, uint8_t* buffer, uint64_t units,
                                 uint64_t unitBytes) {
  const bool queued = !Fdisk::SameDisk(source->disk, disk);
  SlotWriter writer(this, queued, buffer, units, unitBytes);
  const uint64_t s = static_cast<uint64_t>(source->sectorSize);
  const uint64_t t = static_cast<uint64_t>(sectorSize);
  if (s >= t) {
    const uint64_t g = s / t;
    for (uint64_t f = 0; f < sourceInfo.fsSize;) {
      Slot& slot = writer.Next();
      const uint64_t n = std::min(slot.capacity, sourceInfo.fsSize - f);
      source->Read(f, n, slot.data);
      if (f == 0) PatchBootSector(slot.data);
      writer.Submit(f * g, n * g);
      f += n;
    }
  } else {
    const uint64_t r = t / s;
    for (uint64_t g = 0; g < size;) {
      Slot& slot = writer.Next();
      const uint64_t h = std::min(slot.capacity, size - g);
      const uint64_t from = g * r;
      const uint64_t have = std::min(h * r, sourceInfo.fsSize - std::min(from, sourceInfo.fsSize));
      if (have != 0) source->Read(from, have, slot.data);
      std::memset(slot.data + have * s, 0, (h * r - have) * s);
      if (g == 0) PatchBootSector(slot.data);
      writer.Submit(g, h);
      g += h;
    }
  }
  writer.Finish();
  FixBootCopies();
}

void NoFSProcessor::Resize(FSProcessor* source) {
  const bool sameDisk = Fdisk::SameDisk(source->disk, disk);
  if (sameDisk && source->start == start) {
    FixBootSector();
    return;
  }
  const uint64_t unitBytes = static_cast<uint64_t>(std::max(source->sectorSize, sectorSize));
  // At most the volume: a small copy takes a small buffer.
  const uint64_t volumeUnits =
      (size * static_cast<uint64_t>(sectorSize) + unitBytes - 1) / unitBytes;
  const uint64_t units =
      std::max<uint64_t>(std::min(kCopyBufferBytes / unitBytes, volumeUnits), 64);
  RawBuffer buffer;  // outlives the writer, which joins its worker first
  buffer.Allocate(units * unitBytes, unitBytes);
  countedSectors = size;
  progress.Start(size, sectorSize);
  if (sameDisk && source->start < start && start < source->start + size) {
    CopyBackwards(source, buffer.Data(), units);
    return;
  }
  CopyForwards(source, buffer.Data(), units, unitBytes);
}

}  // namespace resizer
