// LVM2 physical volumes: the label at byte 512 and its PV header.
#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/recognised/recognised_processors.h"

namespace resizer {

namespace {

constexpr uint64_t kLabelAt = 512;
constexpr uint64_t kPvHeaderBytes = 40;  // UUID text and device size

}  // namespace

void LvmPvProcessor::ReadSuperblock() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t sector = kLabelAt / ss;
  if (sector >= size) throw InvalidFileSystem(OV_PLACE("LvmPvProcessor::ReadSuperblock"));
  RawBuffer buffer;
  buffer.Allocate(ss, ss);
  Read(sector, 1, buffer.Data());
  const uint64_t labelAt = kLabelAt % ss;
  const uint8_t* label = buffer.Data() + labelAt;
  const uint64_t room = ss - labelAt;  // bytes of the sector from the label on
  if (std::memcmp(label, "LABELONE", 8) != 0 || std::memcmp(label + 24, "LVM2 001", 8) != 0)
    throw InvalidFileSystem(OV_PLACE("LvmPvProcessor::ReadSuperblock"));
  const uint64_t headerAt = Common::LoadLe32(label + 20);
  if (headerAt > room - kPvHeaderBytes)
    throw InvalidFileSystem(OV_PLACE("LvmPvProcessor::ReadSuperblock"));
  const uint8_t* header = label + headerAt;
  std::memcpy(volumeId, header, sizeof volumeId);
  blockCount = size = Common::LoadLe64(header + 32) / ss;
  if (partitionSize < size)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("LvmPvProcessor::ReadSuperblock"));
}

}  // namespace resizer
