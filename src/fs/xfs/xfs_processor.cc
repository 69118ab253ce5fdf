// The XFS processor: superblock, label and registration. The used-block map
// is built in xfs_space_map.cc.
#include "fs/xfs/xfs_processor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/signatures.h"

namespace resizer {

void XFSProcessor::ReadSuperblock() {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  if (ss < xfs::kSbBytesUsed) throw InvalidFileSystem(OV_PLACE("XFSProcessor::ReadSuperblock"));
  RawBuffer sector;
  sector.Allocate(ss, ss);
  Read(0, 1, sector.Data());
  xfs::Superblock sb;
  const xfs::SuperblockVerdict verdict =
      xfs::ParseSuperblock(Common::Bytes(sector.Data(), ss), &sb);
  // A volume of a later XFS is still named as XFS, so that it is refused
  // rather than taken for raw data.
  if (verdict == xfs::SuperblockVerdict::kUnknownFeatures) {
    const std::string text =
        "Unsupported file system version: the volume uses XFS features that are not handled (" +
        xfs::FeatureNames(xfs::UnknownFeatures(Common::Bytes(sector.Data(), ss))) + ").";
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, text.c_str(),
                            OV_PLACE("XFSProcessor::ReadSuperblock"));
  }
  if (verdict != xfs::SuperblockVerdict::kValid || ss > sb.blockBytes ||
      size / (sb.blockBytes / ss) < sb.dataBlocks)
    RefuseSuperblock(sector.Data());
  sectorsPerBlock = sb.blockBytes / ss;
  blockCount = sb.dataBlocks;
  freeBlocks = sb.freeBlocks;
  agCount_ = sb.agCount;
  agBlocks_ = sb.agBlocks;
  fsSectorBytes_ = sb.fsSectorBytes;
  blockLog_ = sb.blockLog - 9u;
  inodeBytes_ = sb.inodeBytes;
  inodesPerBlockLog_ = sb.inodesPerBlockLog;
  agBlockLog_ = sb.agBlockLog;
  dirBlockLog_ = sb.dirBlockLog;
  inodeAlignBlocks_ = sb.inodeAlignBlocks;
  realtime_ = sb.realtime;
  roCompat_ = sb.roCompat;
  sparseInodes_ = sb.sparseInodes;
  bigTime_ = sb.bigTime;
  fileTypes_ = sb.fileTypes;
  lazyCounts_ = sb.lazyCounts;
  rootInode_ = sb.rootInode;
  realtimeBitmapInode_ = sb.realtimeBitmapInode;
  std::memcpy(metadataInodes_, sb.metadataInodes, sizeof metadataInodes_);
  std::memcpy(primary_, sector.Data(), sizeof primary_);
  logStart_ = sb.logStart;
  logBlocks_ = sb.logBlocks;
  versionWord_ = sb.versionWord;
  v5_ = sb.v5;
  std::memcpy(metaUuid_, sb.metaUuid, sizeof metaUuid_);
  std::memcpy(volumeId, sb.uuid, sizeof volumeId);
  LabelFromUTF8(label, sb.name, xfs::kSbNameBytes);
  // A log on another device is out of this image's sight: what it still
  // holds for the next mount to replay can be neither checked nor carried,
  // so such a volume is unsupported rather than copied in a state its log
  // rewrites.
  if (logStart_ == 0)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("XFSProcessor::ReadSuperblock"));
  if (!v5_) return;
  if (fsSectorBytes_ > ss) {
    ReadBlocks(0, 1, sector);
  }
  if (!xfs::CrcMatches(Common::Bytes(sector.Data(), fsSectorBytes_), xfs::kSbCrcOffset))
    RefuseSuperblock(sector.Data());
}

// A superblock that names XFS of version 4 or 5 but fails its checks is a
// damaged volume, which the repair tool mends from a secondary copy: going
// on to the next candidate would end in a copy of raw sectors that carries
// the damage as success. Anything else is not XFS.
void XFSProcessor::RefuseSuperblock(const uint8_t* sector) {
  const uint32_t version = Common::LoadBe16(sector + 100) & 0xF;
  if (Common::LoadBe32(sector) == xfs::kSuperblockMagic && (version == 4 || version == 5))
    throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("XFSProcessor::ReadSuperblock"));
  throw InvalidFileSystem(OV_PLACE("XFSProcessor::ReadSuperblock"));
}

void XFSProcessor::ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) {
  if ((checkMode & 1) != 0 || savedInfo != nullptr) return;
  LoadBitmap();
}

bool XFSProcessor::UsableOnSectorSize(const FSProcessor& source, int32_t sectorSize) const {
  const auto* xfs = dynamic_cast<const XFSProcessor*>(&source);
  return xfs != nullptr && sectorSize > 0 &&
         static_cast<uint32_t>(sectorSize) <= xfs->fsSectorBytes_;
}

void XFSProcessor::SaveInformation(PartitionInformation* out) {
  NoResizeFSProcessor::SaveInformation(out);
  Common::StoreLe32(out->processorWords1 + 4, v5_ ? 0u : 1024u);
}

void XFSProcessor::GetBitmap(Bitmap* used) {
  if (used_.Count() == 0) LoadBitmap();
  used_.Swap(*used);
}

void XFSProcessor::ReadBlocks(uint64_t first, uint64_t blocks, RawBuffer& buffer) {
  const uint64_t bytes = blocks * BlockBytes();
  if (buffer.Capacity() < bytes) buffer.Allocate(bytes, static_cast<uint64_t>(sectorSize));
  Read(first * sectorsPerBlock, blocks * sectorsPerBlock, buffer.Data());
}

Common::MutableByteSpan XFSProcessor::ReadGroupSuperblock(uint32_t index, RawBuffer& buffer) {
  ReadBlocks(uint64_t{index} * agBlocks_, 1, buffer);
  Common::MutableByteSpan sb = Common::MutableBytes(buffer.Data(), fsSectorBytes_);
  if (Common::LoadBe32(sb.data()) != xfs::kSuperblockMagic)
    ThrowInternal("Internal error: invalid magic value", OV_PLACE("XFSProcessor::SetVolumeLabel"));
  if (v5_ && !xfs::CrcMatches(sb, xfs::kSbCrcOffset))
    ThrowInternal("Internal error: invalid checksum", OV_PLACE("XFSProcessor::SetVolumeLabel"));
  return sb;
}

// Every group's superblock carries the name; a label written only to the
// primary one leaves copies that the repair tool reports as damaged. All
// copies are checked before the first is written.
void XFSProcessor::SetVolumeLabel(TargetParameters* target) {
  if (target == nullptr || target->labelGiven == 0) return;
  RawBuffer buffer;
  for (uint32_t g = 0; g < agCount_; ++g) ReadGroupSuperblock(g, buffer);
  char name[xfs::kSbNameBytes];
  LabelToUTF8(name, target->label, sizeof name);
  LabelFromUTF8(label, name, sizeof name);
  ResetCancelFlag();
  for (uint32_t g = 0; g < agCount_; ++g) {
    Common::MutableByteSpan sb = ReadGroupSuperblock(g, buffer);
    std::memcpy(sb.data() + xfs::kSbNameOffset, name, sizeof name);
    if (v5_) xfs::StoreCrc(sb, xfs::kSbCrcOffset);
    Write(uint64_t{g} * agBlocks_ * sectorsPerBlock, sectorsPerBlock, buffer.Data());
  }
}

namespace {

FSProcessor* CreateXFS() {
  return new XFSProcessor();
}

bool ProbeXFS(Common::ByteSpan window, int32_t sectorSize) {
  return TestSignature(kFsXFS, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterXFSProcessor() {
  SetCreator(kFsXFS, &CreateXFS, &ProbeXFS);
}

}  // namespace resizer
