// The FAT base: boot-sector reading, saved descriptions, labels, the dirty
// flag, the repair after a restore, the metadata map and formatting.
#include "fs/fat/fat_processor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "common/text_conversion.h"
#include "fs/fat/fat_boot_marks.h"
#include "fs/fat/fat_copy_engine.h"
#include "fs/fat/fat_entry.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

bool PowerOfTwoIn(uint64_t v, uint64_t low, uint64_t high) {
  return v >= low && v <= high && (v & (v - 1)) == 0;
}

// Processor-specific words of the saved description (bytes of processorWords1).
enum SavedOffset : size_t {
  kSavedReserved = 0,
  kSavedFatSectors = 4,
  kSavedFatCount = 8,
  kSavedRootEntries = 9,
  kSavedActiveFat = 13,
};

}  // namespace

FATProcessor::FATProcessor() {
  std::memcpy(bootFileName, "VOLKRIT SYS", 11);
  std::memset(volumeLabel, ' ', sizeof volumeLabel);
  std::memset(bootSectorLabel, ' ', sizeof bootSectorLabel);
  std::fill(std::begin(clustersNeeded), std::end(clustersNeeded), 1u);
}

FATProcessor::~FATProcessor() {
  while (dirQueue != nullptr) {
    DirNode* node = dirQueue;
    dirQueue = node->next;
    ReleaseDirNode(node);
  }
}

void FATProcessor::ReadSuperblock() {
  if (!PowerOfTwoIn(static_cast<uint64_t>(sectorSize), 512, 4096))
    throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
  RawBuffer buffer;
  buffer.Allocate(static_cast<uint64_t>(sectorSize), static_cast<uint64_t>(sectorSize));
  Read(0, 1, buffer.Data());
  const uint8_t* s = buffer.Data();
  // A sector size of 0 is no size: the kernel will not mount such a volume
  // and fsck.fat refuses it, so it is not read as 512.
  const uint16_t bytesPerSector = Common::LoadLe16(s + 11);
  // A volume of other sectors than the disk's is not this disk's volume.
  if (PowerOfTwoIn(bytesPerSector, 512, 4096) && bytesPerSector != sectorSize)
    throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
  const Common::ByteSpan bootSector = Common::Bytes(s, static_cast<uint64_t>(sectorSize));
  // The kernel mounts a volume whose sector 0 lacks the 0xAA55 signature,
  // and fsck.fat names it only as a FAT32 boot sector unlike its backup: a
  // note where the sector names itself FAT (extended signature and type
  // text), so that chance bytes without either are not taken for a volume.
  // Every write puts the signature back.
  const bool hasSignature = Common::LoadLe16(s + 510) == 0xAA55;
  if (!hasSignature && BootSectorNamesFat(GetType(), bootSector))
    warnings |= kFatWarnNoBootSignature;
  try {
    // The kernel and fsck.fat read the fields, not the jump that leads to
    // the boot code: a sector that names itself FAT is taken whatever its
    // first byte; one that does not needs a jump to tell it from chance
    // bytes. fsck.fat refuses any count of FATs but 1 and 2.
    const bool valid = ((s[0] | 0x02) == 0xEB || BootSectorNamesFat(GetType(), bootSector)) &&
                       (hasSignature || (warnings & kFatWarnNoBootSignature)) &&
                       bytesPerSector == sectorSize && PowerOfTwoIn(s[13], 1, 128) &&
                       Common::LoadLe16(s + 14) != 0 && (s[16] == 1 || s[16] == 2);
    if (!valid) throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
    sectorsPerBlock = s[13];
    reservedSectors = Common::LoadLe16(s + 14);
    fatCount = s[16];
    ParseBootSector(s);
  } catch (const InvalidFileSystem&) {
    // A boot sector that names this variant but fails its checks is a
    // damaged volume: going on to the next candidate would end in a copy of
    // raw sectors that carries the damage as success.
    if (BootSectorNamesFat(GetType(), bootSector))
      throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("ReadSuperblock"));
    throw;
  }
  if (size > partitionSize) {
    ErrorInSuperblock error(kErrInvalidPartitionSize, OV_PLACE("ReadSuperblock"));
    error.type = 0;
    throw error;
  }
}

void FATProcessor::SaveInformation(PartitionInformation* out) {
  FSProcessor::SaveInformation(out);
  if (totalSectorsField != 0) out->declaredSize = totalSectorsField;
  uint8_t* w = out->processorWords1;
  Common::StoreLe32(w + kSavedReserved, reservedSectors);
  Common::StoreLe32(w + kSavedFatSectors, fatSectors);
  w[kSavedFatCount] = fatCount;
  Common::StoreLe32(w + kSavedRootEntries, rootEntryCount);
  w[kSavedActiveFat] = activeFAT;
  for (int k = 0; k < 8; ++k)
    out->processorWords2[k / 2] |= uint64_t{clustersNeeded[k]} << (32 * (k % 2));
}

void FATProcessor::LoadInformation(const PartitionInformation* in) {
  FSProcessor::LoadInformation(in);
  if (!PowerOfTwoIn(static_cast<uint64_t>(sectorSize), 512, 4096))
    ThrowInternal("Internal error: invalid FAT sector size", OV_PLACE("LoadInformation"));
  if (!PowerOfTwoIn(sectorsPerBlock, 1, 128))
    ThrowInternal("Internal error: invalid FAT cluster size", OV_PLACE("LoadInformation"));
  const uint8_t* w = in->processorWords1;
  for (int k = 0; k < 8; ++k)
    clustersNeeded[k] = static_cast<uint32_t>(in->processorWords2[k / 2] >> (32 * (k % 2)));
  reservedSectors = Common::LoadLe32(w + kSavedReserved);
  fatSectors = Common::LoadLe32(w + kSavedFatSectors);
  fatCount = w[kSavedFatCount];
  rootEntryCount = Common::LoadLe32(w + kSavedRootEntries);
  activeFAT = w[kSavedActiveFat];
  firstDataSector = FirstDataSectorOf();
  if (reservedSectors == 0 || static_cast<int8_t>(fatCount) < 1 || fatSectors < FATSectorsFor() ||
      uint64_t{sectorsPerBlock} * blockCount + firstDataSector != size)
    ThrowInternal("Internal error: invalid FAT partition information", OV_PLACE("LoadInformation"));
}

uint32_t FATProcessor::RequiredClusters() {
  uint32_t k = 0;
  while ((1u << k) < sectorsPerBlock && k < 7) ++k;
  return clustersNeeded[k];
}

uint32_t FATProcessor::FirstDataSectorOf() {
  return reservedSectors + uint32_t{fatCount} * fatSectors;
}

uint32_t FATProcessor::RootDirClusters(uint32_t n) const {
  const uint64_t perCluster = uint64_t{n} * static_cast<uint64_t>(sectorSize) / kDirEntryBytes;
  return static_cast<uint32_t>((rootEntryCount + perCluster - 1) / perCluster);
}

uint32_t FATProcessor::MaxChainClusters() const {
  return static_cast<uint32_t>(0xFFFFFFFFu / sectorsPerBlock / static_cast<uint32_t>(sectorSize));
}

uint64_t FATProcessor::NextRank(uint64_t r) const {
  const uint64_t v = fat.Get(r);
  return v >= 3 ? v - 3 : ~uint64_t{0} - 2 + v;  // 0 broken, 1 bad, 2 end: all >= usedCount
}

int64_t FATProcessor::FindBootLoader(FATProcessor* p, const uint8_t* bytes, size_t n) {
  static const struct {
    const char* text;
    size_t length;
    uint32_t kind;
  } kLoaders[] = {
      {"IO      SYSMSDOS   SYS", 22, 1}, {"NTLDR      ", 11, 2}, {"BOOTMGR    ", 11, 3}};
  for (const auto& loader : kLoaders) {
    const uint8_t* end = bytes + n;
    const uint8_t* hit = std::search(bytes, end, loader.text, loader.text + loader.length);
    if (hit != end) {
      p->bootLoaderKind = loader.kind;
      return hit - bytes;
    }
  }
  return -1;
}

void FATProcessor::SetLabelBytes(const uint8_t* bytes11) {
  std::fill(std::begin(label), std::end(label), u'\0');
  for (int i = 0; i < 11; ++i) volumeLabel[i] = bytes11[i] == 0 ? ' ' : bytes11[i];
  size_t n = 11;
  while (n > 0 && volumeLabel[n - 1] == ' ') --n;
  WString text;
  if (n == 0 || !Common::OemToWide(text, reinterpret_cast<const char*>(volumeLabel), n)) return;
  std::copy_n(text.begin(), std::min<size_t>(text.size(), kLabelUnits - 1), label);
}

void FATProcessor::KeepBootSectorLabel(const uint8_t* sector, uint32_t offset) {
  bootLabelOffset = offset;
  // fsck.fat reads the label field only under the extended signature 0x29
  // (5 bytes before it); under any other the volume has no boot-sector
  // label, which is "NO NAME" as a write puts it.
  if (sector[offset - 5] == 0x29)
    std::memcpy(bootSectorLabel, sector + offset, sizeof bootSectorLabel);
  else
    std::memcpy(bootSectorLabel, "NO NAME    ", sizeof bootSectorLabel);
}

void FATProcessor::MarkLabelField(uint8_t* sector, uint32_t labelOffset) const {
  if (sector[labelOffset - 5] == 0x29) return;
  sector[labelOffset - 5] = 0x29;
  const uint32_t bits = FATEntryBits();
  std::memcpy(sector + labelOffset + 11,
              bits == 12   ? "FAT12   "
              : bits == 16 ? "FAT16   "
                           : "FAT32   ",
              8);
}

namespace {

std::string LabelRefusal(const uint8_t* bytes11);

}  // namespace

bool FATProcessor::LabelValid(const uint8_t* bytes11) {
  return LabelRefusal(bytes11).empty();
}

namespace {

// Why fsck.fat would refuse the 11 label bytes, empty when it accepts them:
// a label holds no control character, none of the characters a short name
// may not hold nor "+,;=[]", no byte outside ASCII, and does not begin with
// a blank (all blanks is no label). Writing any other label would leave a
// volume its checker refuses.
std::string LabelRefusal(const uint8_t* bytes11) {
  if (std::all_of(bytes11, bytes11 + 11, [](uint8_t b) { return b == ' '; })) return "";
  if (bytes11[0] == ' ') return "a FAT label may not begin with a blank";
  for (int i = 0; i < 11; ++i) {
    const uint8_t b = bytes11[i];
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", b);
    if (b < 0x20) return std::string("a FAT label may not hold the control character ") + hex;
    if (b >= 0x80) {
      WString wide;
      std::string shown;
      const char byte = static_cast<char>(b);
      if (!Common::OemToWide(wide, &byte, 1) ||
          !Common::WideToUtf8(shown, wide.c_str(), wide.size()))
        shown = hex;
      return "a FAT label may not hold a character outside ASCII ('" + shown + "')";
    }
    if (std::strchr("\"*+,./:;<=>?[\\]|", b) != nullptr)
      return std::string("a FAT label may not hold '") + static_cast<char>(b) + "'";
  }
  return "";
}

}  // namespace

namespace {

// Encodes the first `units` of `text` as the 11 label bytes (blank-padded);
// why the volume cannot hold them, or empty. A label is ASCII: fsck.fat
// calls a label with any other byte invalid and removes it, fatlabel
// refuses to write one, and blkid shows such bytes raw while fatlabel reads
// them in code page 850, so a label of other characters would neither pass
// the checker nor read alike; each is refused, not stored as another.
std::string EncodeLabel(const char16_t* text, size_t units, uint8_t* bytes11) {
  std::memset(bytes11, ' ', 11);
  for (size_t i = 0; i < units; ++i) {
    if (text[i] < 0x80) continue;
    const bool pair = text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < units &&
                      text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000;
    std::string shown;
    if (!Common::WideToUtf8(shown, text + i, pair ? 2 : 1)) shown = "?";
    return "a FAT label may not hold a character outside ASCII ('" + shown + "')";
  }
  for (size_t i = 0; i < std::min<size_t>(units, 11); ++i)
    bytes11[i] = static_cast<uint8_t>(text[i]);
  return LabelRefusal(bytes11);
}

}  // namespace

std::string FATProcessor::LabelTextRefusal(const char16_t* text, size_t units) {
  uint8_t bytes[11];
  return EncodeLabel(text, units, bytes);
}

void FATProcessor::SetLabelFromText(const char16_t* text) {
  size_t units = 0;
  while (units < 11 && text[units] != 0) ++units;
  uint8_t bytes[11];
  if (const std::string why = EncodeLabel(text, units, bytes); !why.empty()) {
    const WString said = Common::FromUtf8("Cannot set volume label: " + why + ".");
    throw Common::Error(kErrUnableToSetVolumeLabel, said.c_str(), OV_PLACE("SetLabelFromText"));
  }
  SetLabelBytes(bytes);
}

void FATProcessor::FillEntryTimes(uint8_t* entry) {
  std::memset(entry, 0, kDirEntryBytes);
  if (dosTimestamp == 0) dosTimestamp = CurrentDosTimestamp();
  const uint16_t date = static_cast<uint16_t>(dosTimestamp >> 16);
  const uint16_t time = static_cast<uint16_t>(dosTimestamp);
  Common::StoreLe16(entry + kEntryCreateDate, date);
  Common::StoreLe16(entry + kEntryAccessDate, date);
  Common::StoreLe16(entry + kEntryModifyDate, date);
  Common::StoreLe16(entry + kEntryCreateTime, time);
  Common::StoreLe16(entry + kEntryModifyTime, time);
}

const uint8_t* FATProcessor::BootSectorLabel() const {
  // fsck.fat takes a blank label field for a damaged one and removes it;
  // "NO NAME" is what every FAT implementation writes for no label.
  static const uint8_t kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
  return std::memcmp(volumeLabel, "           ", 11) == 0 ? kNoName : volumeLabel;
}

void FATProcessor::SetVolumeLabel(TargetParameters* target) {
  if (target->labelGiven) {
    ReadControlStructures(1, nullptr);
    SetLabelFromText(target->label);
    dirtyFlags = target->markDirty;
    ResetCancelFlag();
    DoSetVolumeLabel();
  } else if (target->markDirty) {
    RawBuffer sector;
    sector.Allocate(static_cast<uint64_t>(sectorSize), static_cast<uint64_t>(sectorSize));
    Read(0, 1, sector.Data());
    SetDirtyBit(sector.Data());
    ResetCancelFlag();
    Write(0, 1, sector.Data());
    WriteBackupBootSector(sector.Data());
    WriteStatedFreeCount();
  }
}

void FATProcessor::FixAfterRestore(TargetParameters* target) {
  // A FAT too small for the clusters the boot sector counts (fsck.fat
  // names it) lies in the boot sector's layout, which a fix-up does not
  // rewrite: refused before the first write, where a filtered fix-up,
  // which checks only what its kept files need, would otherwise leave it.
  if (warnings & kFatWarnFatTooSmall) throw CorruptFAT(OV_PLACE("FixAfterRestore"));
  RawBuffer sector;
  sector.Allocate(static_cast<uint64_t>(sectorSize), static_cast<uint64_t>(sectorSize));
  Read(0, 1, sector.Data());
  bool changed = false;
  if (!target->keepBootGeometry) {
    Common::StoreLe32(sector.Data() + 24, GetDiskGeometry());
    Common::StoreLe32(sector.Data() + 28, static_cast<uint32_t>(start - target->hiddenSectorsBase));
    changed = true;
  }
  if (target->markDirty) {
    SetDirtyBit(sector.Data());
    changed = true;
  }
  if (Common::LoadLe16(sector.Data() + 510) != 0xAA55) {
    Common::StoreLe16(sector.Data() + 510, 0xAA55);
    changed = true;
  }
  if (filterSet) {
    if (sector.Data()[21] >= 0xF8 || sector.Data()[21] == 0xF0) mediaByte = sector.Data()[21];
    readMode = kFatReadFilterRepair;
    DoReadControlStructures(true);
    DropReleasedClusters();
    for (uint8_t copy = 0; copy < fatCount; ++copy) WriteFAT(copy);
  } else if (fatCount > 1) {
    const uint32_t chunk =
        std::min<uint32_t>(4u * 1024 * 1024 / static_cast<uint32_t>(sectorSize), fatSectors);
    RawBuffer buffer;
    buffer.Allocate(uint64_t{chunk} * static_cast<uint64_t>(sectorSize),
                    static_cast<uint64_t>(sectorSize));
    for (uint32_t done = 0; done < fatSectors; done += chunk) {
      const uint32_t n = std::min(chunk, fatSectors - done);
      Read(reservedSectors + uint64_t{activeFAT} * fatSectors + done, n, buffer.Data());
      for (uint8_t copy = 0; copy < fatCount; ++copy)
        if (copy != activeFAT)
          Write(reservedSectors + uint64_t{copy} * fatSectors + done, n, buffer.Data());
    }
  }
  // A boot-sector label other than the root's entry, which the check before
  // this write or the filter's read of the root noted, becomes the entry's.
  if (labelsCompared && (warnings & kFatWarnLabelsDiffer) != 0) {
    std::memcpy(sector.Data() + bootLabelOffset, BootSectorLabel(), 11);
    MarkLabelField(sector.Data(), bootLabelOffset);
    changed = true;
  }
  if (changed) Write(0, 1, sector.Data());
  // The restore brought the source's backup boot sector back, which may
  // differ from sector 0 where the check only noted it: both now hold one.
  WriteBackupBootSector(sector.Data());
  // The count the volume states is the FAT's: the clusters of what a filter
  // left out are free now, and a source's stale count (a hint the check only
  // noted) is not carried on.
  WriteStatedFreeCount();
}

void FATProcessor::DropReleasedClusters() {
  // The FAT encoding writes a used cluster whose element is 0 as a bad
  // cluster; released clusters must leave the used set so they become free.
  std::vector<uint32_t> newRank(usedCount);
  uint32_t kept = 0;
  for (uint64_t r = 0; r < usedCount; ++r) newRank[r] = fat.Get(r) != 0 ? kept++ : kept;
  NumberArray compacted;
  compacted.Init(kept, uint64_t{kept} + 2);
  for (uint64_t r = 0; r < usedCount; ++r) {
    const uint64_t code = fat.Get(r);
    if (code == 0) continue;
    compacted.Set(newRank[r], code >= 3 ? uint64_t{newRank[code - 3]} + 3 : code);
  }
  uint64_t r = 0;
  for (uint64_t c = 0; c < usedClusters.Count(); ++c) {
    if (!usedClusters.Get(c)) continue;
    if (fat.Get(r++) == 0) usedClusters.Set(c, false);
  }
  std::swap(fat, compacted);
  RebuildRankIndex();
}

void FATProcessor::GetMetadata(NumberArray* metadata) {
  std::vector<uint64_t> list = {0, reservedSectors};
  const uint64_t candidates[4] = {reservedSectors + uint64_t{activeFAT} * fatSectors,
                                  reservedSectors + uint64_t{activeFAT + 1u} * fatSectors,
                                  reservedSectors + uint64_t{fatCount} * fatSectors,
                                  firstDataSector};
  for (int i = 0; i < 4; ++i) {
    if (candidates[i] != list.back())
      list.push_back(candidates[i]);
    else if (i < 3)
      list.pop_back();
  }
  metadata->Init(list.size(), list.empty() ? 0 : list.back());
  for (size_t i = 0; i < list.size(); ++i) metadata->Set(i, list[i]);
}

void FATProcessor::PrepareBootSector() {
  usedClusters.Init(blockCount);
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  bootArea.Allocate(uint64_t{reservedSectors} * ss, std::max<uint64_t>(ss, 8));
  std::memset(bootArea.Data(), 0, uint64_t{reservedSectors} * ss);
  CopyGenericBootTemplate(bootArea.Data());
}

void FATProcessor::RebuildRankIndex() {
  usedRank = std::make_unique<RankedBitmap>(usedClusters);
  usedCount = static_cast<uint32_t>(usedRank->Rank(0, usedClusters.Count()));
}

void FATProcessor::Format() {
  countedSectors = firstDataSector + (rootBlock == kFixedRoot ? 0 : sectorsPerBlock);
  progress.Start(countedSectors, sectorSize);
  PrepareBootSector();
  RebuildRankIndex();
  WriteBootArea();
}

void FATProcessor::Resize(FSProcessor* source) {
  // CalculateParameters accepted only FAT sources and recorded their type.
  if (source == nullptr || destType == 0)
    ThrowInternal("Internal error: source drive not specified", OV_PLACE("Resize"));
  FATProcessor& S = *static_cast<FATProcessor*>(source);
  PrepareBootSector();
  if (destType == GetType()) {
    // Boot code and the variant's further reserved sectors carry over; the
    // parameter fields are rewritten with the boot area.
    const uint32_t n = std::min(reservedSectors, S.reservedSectors);
    S.Read(0, n, bootArea.Data());
  }
  const uint64_t budget =
      std::max<uint64_t>(copyBufferBytes, blockCount / 128 * 8 + uint64_t{usedToCopy} * 4);
  FatCopyEngine engine(S, *this, budget);
  engine.Plan();
  countedSectors =
      engine.DataSectors() + reservedSectors + uint64_t{fatCount} * fatSectors + FixedRootSectors();
  progress.Start(countedSectors, sectorSize);
  try {
    engine.Copy();
    ProgressCheck();
    WriteBootArea();
  } catch (const Common::Error& e) {
    if (attemptedWrites == 0) throw;
    ThrowStoppedAfterWriting(e, "copy", OV_PLACE("Resize"));
  }
}

}  // namespace resizer
