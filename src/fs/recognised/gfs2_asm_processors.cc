// GFS2 volumes and Oracle ASM disks, known by their magic alone.
#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/recognised/recognised_processors.h"

namespace resizer {

namespace {

constexpr uint64_t kGfs2MagicAt = 65536;
constexpr uint32_t kGfs2Magic = 0x01161970;

}  // namespace

void GFS2Processor::ReadSuperblock() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // The sector that holds the magic; a volume too small to hold it is none.
  const uint64_t sector = kGfs2MagicAt / ss;
  if (sector >= size) throw InvalidFileSystem(OV_PLACE("GFS2Processor::ReadSuperblock"));
  RawBuffer buffer;
  buffer.Allocate(ss, ss);
  Read(sector, 1, buffer.Data());
  if (Common::LoadBe32(buffer.Data() + kGfs2MagicAt % ss) != kGfs2Magic)
    throw InvalidFileSystem(OV_PLACE("GFS2Processor::ReadSuperblock"));
}

void OracleASMProcessor::ReadSuperblock() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  RawBuffer buffer;
  buffer.Allocate(ss, ss);
  Read(0, 1, buffer.Data());
  if (std::memcmp(buffer.Data() + 32, "ORCLDISK", 8) != 0)
    throw InvalidFileSystem(OV_PLACE("OracleASMProcessor::ReadSuperblock"));
}

}  // namespace resizer
