// JFS processor: the aggregate superblock, the geometry it implies, the
// saved description, the registration and the page I/O of the readers.
#include "fs/jfs/jfs_processor.h"

#include <bit>
#include <cstring>
#include <string>

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/signatures.h"
#include "fs/jfs/jfs_layout.h"

namespace resizer {

using namespace jfs;

namespace {

[[noreturn]] void Internal(const char* text, const char* where) {
  ThrowInternal(text, OV_PLACE(where));
}

// A superblock field no sound volume has: damage, which ends detection
// (going on to the next type would copy the damage as raw sectors).
[[noreturn]] void Damaged(const char* where) {
  throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE(where));
}

// A volume of a kind this processor does not handle, refused naming what
// makes it so.
[[noreturn]] void Unsupported(const std::string& why) {
  const std::string text = "Unsupported file system version: " + why + ".";
  throw ErrorInSuperblock(kErrUnsupportedFSVersion, text.c_str(), OV_PLACE("ReadSuperblock"));
}

bool ValidBlockSize(uint32_t bytes) {
  return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

}  // namespace

JFSProcessor::JFSProcessor() = default;
JFSProcessor::~JFSProcessor() = default;

int32_t JFSProcessor::GetType() {
  return kFsJFS;
}

uint32_t JFSProcessor::BlocksPerPage() const {
  return kPageSize / BlockSize();
}

void JFSProcessor::ReadPageAt(uint64_t bytePosition, uint8_t* buffer) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t lead = bytePosition % ss;
  if (lead == 0) {
    Read(bytePosition / ss, kPageSize / ss, buffer);
  } else {
    // An inode of an aggregate inode table starts inside a sector larger
    // than an inode: the sectors around the page are read whole.
    const uint64_t sectors = (lead + kPageSize + ss - 1) / ss;
    RawBuffer span;
    span.Allocate(sectors * ss, ss);
    Read(bytePosition / ss, sectors, span.Data());
    std::memcpy(buffer, span.Data() + lead, kPageSize);
  }
  ApplyOverlay(bytePosition, kPageSize, buffer);
}

void JFSProcessor::WritePageAt(uint64_t bytePosition, const uint8_t* buffer, uint64_t bytes) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (bytePosition % ss != 0 || bytes % ss != 0)
    Internal("Internal error: unaligned write", "WritePageAt");
  Write(bytePosition / ss, bytes / ss, const_cast<uint8_t*>(buffer));
}

void JFSProcessor::ReadBlocks(uint64_t first, uint64_t count, uint8_t* buffer) {
  Read(first * sectorsPerBlock, count * sectorsPerBlock, buffer);
  ApplyOverlay(first * BlockSize(), count * BlockSize(), buffer);
}

void JFSProcessor::ReadSuperblock() {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  if (!ValidBlockSize(ss)) throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
  pageSectors = kPageSize / ss;
  page_.Allocate(kPageSize, ss);
  uint8_t* sb = page_.Data();
  ReadPageAt(kSuperblockPos, sb);
  if (std::memcmp(sb + kSbMagic, "JFS1", 4) != 0)
    throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
  version = Common::LoadLe32(sb + kSbVersion);
  flags = Common::LoadLe32(sb + kSbFlags);
  if (version > 2)
    Unsupported("JFS of version " + std::to_string(version) + " (versions 1 and 2 are read)");
  if ((flags & kFlagInlineLog) == 0)
    Unsupported("the JFS volume keeps its log on another device, which is not read");
  // Volumes made for OS/2 keep no directory index tables, and a copy of
  // one would be written as if they did: such a volume is not taken.
  if ((flags & kFlagDirIndex) == 0)
    Unsupported((flags & kFlagCaseInsensitive) != 0
                    ? "the JFS volume was made for OS/2 (names compared without case, no "
                      "directory index tables), which is not handled"
                    : "the JFS volume keeps no directory index tables, which are needed");
  // The superblock's sector size is the unit of its size field, not the
  // disk's: jfs_mkfs writes 512 on disks of every sector size, and jfs_fsck
  // accepts no other. A volume that counts in the disk's own sectors is
  // read as well; the kernel mounts it.
  const uint32_t unit = Common::LoadLe32(sb + kSbSectorSize);
  if (unit != kSbUnit && unit != ss) Damaged("ReadSuperblock");
  const uint32_t blockSize = Common::LoadLe32(sb + kSbBlockSize);
  if (!ValidBlockSize(blockSize) || blockSize < ss) Damaged("ReadSuperblock");
  // The shifts say the same sizes again; jfs_fsck takes a superblock whose
  // shifts differ for a damaged one. (A unit of the disk's own sectors is
  // read as the kernel reads it, by the unit alone.)
  if (Common::LoadLe16(sb + kSbBlockShift) != std::countr_zero(blockSize) ||
      (unit == kSbUnit &&
       (Common::LoadLe16(sb + kSbSectorShift) != std::countr_zero(kSbUnit) ||
        Common::LoadLe16(sb + kSbBlockPerSectorShift) != std::countr_zero(blockSize / kSbUnit))))
    Damaged("ReadSuperblock");
  sectorsPerBlock = blockSize / ss;
  blockCount = Common::LoadLe64(sb + kSbSize) / (blockSize / unit);
  metadataBlocks = ((blockCount + 8191) / 8192 + (blockCount + 8191) / (uint64_t{1} << 23) + 27) *
                   kPageSize / blockSize;
  firstDataBlock = metadataBlocks + 24576 / blockSize;
  // The secondary aggregate inode table and map lie where the layout puts
  // them, before the fileset's first inode extent.
  const Extent table = LoadExtent(sb + kSbSecondaryTable);
  const Extent map = LoadExtent(sb + kSbSecondaryMap);
  if (table.length != kInodeExtentBytes / blockSize ||
      table.address != metadataBlocks - kInodeExtentBytes / blockSize ||
      map.length != 8192 / blockSize || map.address != metadataBlocks - 24576 / blockSize)
    Damaged("ReadSuperblock");
  // One level-1 control page maps 2^33 blocks; larger aggregates would need
  // a level-2 page, which this processor does not handle.
  if (blockCount >= kMaxBlocks)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("ReadSuperblock"));
  agSize = Common::LoadLe32(sb + kSbAgSize);
  // The group size follows from the aggregate's size (which also keeps it
  // from 0 and the groups at most 128).
  if (agSize != GroupSizeFor(blockCount)) Damaged("ReadSuperblock");
  updateTime = Common::LoadLe32(sb + kSbTime);
  compression = Common::LoadLe32(sb + kSbCompression);
  state = Common::LoadLe32(sb + kSbState);
  // A volume left half extended is not taken: jfs_fsck cannot check it.
  if ((state & kStateExtendFs) != 0)
    throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("ReadSuperblock"));
  superblockBlock = kSuperblockPos / blockSize;
  const Extent log = LoadExtent(sb + kSbLogExtent);
  const Extent fsck = LoadExtent(sb + kSbFsckExtent);
  logAddress = log.address;
  logLength = log.length;
  logSerial = Common::LoadLe32(sb + kSbLogSerial);
  fsckAddress = fsck.address;
  fsckLength = fsck.length;
  size = uint64_t{sectorsPerBlock} * (blockCount + fsckLength + logLength);
  if (size > partitionSize)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("ReadSuperblock"));
  if (fsckAddress != blockCount || logAddress != blockCount + fsckLength) Damaged("ReadSuperblock");
  // The inline log holds at least its own superblock, in its second page;
  // one shorter (the kernel will not mount it) would be read past the
  // volume's end.
  if (uint64_t{logLength} * blockSize < 2 * kPageSize) Damaged("ReadSuperblock");
  // The fsck service log is at most the blocks jfs_mkfs gives it: jfs_fsck
  // reports blocks missing from the maps over a longer one, and over a
  // much longer one runs for minutes.
  if (Common::LoadLe32(sb + kSbFsckLogLength) > kFsckLogBytes / blockSize)
    throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("ReadSuperblock"));
  sectorsPer512 = static_cast<uint16_t>(512 / ss);
  blockUnits = blockSize / 512;
  std::memcpy(volumeId, sb + kSbVolumeId, sizeof volumeId);
  LabelFromUTF8(label, reinterpret_cast<const char*>(sb + kSbLabel), kSbLabelBytes);
}

void JFSProcessor::SaveInformation(PartitionInformation* out) {
  FSProcessor::SaveInformation(out);
  out->fileCount = statistics.regularFiles;
  out->directoryCount = statistics.directories;
  const uint64_t words[] = {sectorsPer512,
                            inodeCount,
                            kInodeSize,
                            freeInodeCount,
                            statistics.linkSum,
                            statistics.symlinks,
                            statistics.blockDevices,
                            statistics.charDevices,
                            statistics.sockets,
                            statistics.fifos,
                            logLength,
                            dataBlocks,
                            directoryPages};
  static_assert(sizeof words <= sizeof out->processorWords2);
  std::memcpy(out->processorWords2, words, sizeof words);
}

void JFSProcessor::LoadInformation(const PartitionInformation* in) {
  FSProcessor::LoadInformation(in);
  LoadSavedValues(in);
}

void JFSProcessor::LoadSavedValues(const PartitionInformation* in) {
  const uint64_t* w = in->processorWords2;
  sectorsPer512 = static_cast<uint16_t>(w[0]);
  inodeCount = w[1];
  freeInodeCount = w[3];
  statistics.regularFiles = in->fileCount;
  statistics.directories = in->directoryCount;
  statistics.linkSum = w[4];
  statistics.symlinks = w[5];
  statistics.blockDevices = w[6];
  statistics.charDevices = w[7];
  statistics.sockets = w[8];
  statistics.fifos = w[9];
  logLength = static_cast<uint32_t>(w[10]);
  dataBlocks = w[11];
  directoryPages = w[12];
}

namespace {

FSProcessor* CreateJFS() {
  return new JFSProcessor();
}

bool ProbeJFS(Common::ByteSpan window, int32_t sectorSize) {
  return TestSignature(kFsJFS, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterJFSProcessor() {
  SetCreator(kFsJFS, &CreateJFS, &ProbeJFS);
}

}  // namespace resizer
