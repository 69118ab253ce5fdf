// HPFS volumes: boot sector (sector 0), superblock (16) and spare block (17).
#include <algorithm>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "common/text_conversion.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/recognised/recognised_processors.h"

namespace resizer {

namespace {

// Recognises an HPFS volume from three sectors and takes its size, identity, label and block
// counts from them. ReadSuperblock checks the boot sector before the superblock and spare block
// and leaves through NotHpfs at a mismatch; fields set by then, such as size and label, keep their
// new values.
constexpr uint32_t kSuperMagic1 = 0xF995E849, kSuperMagic2 = 0xFA53E9C5;
constexpr uint32_t kSpareMagic1 = 0xF9911849, kSpareMagic2 = 0xFA5229C5;
constexpr uint64_t kMinimumSectors = 18;

[[noreturn]] void NotHpfs() {
  throw InvalidFileSystem(OV_PLACE("HPFSProcessor::ReadSuperblock"));
}

// The 11 label bytes in code page 850, zero bytes read as blanks and
// trailing blanks dropped.
void ReadLabel(const uint8_t* field, char16_t* label) {
  std::string text(reinterpret_cast<const char*>(field), 11);
  std::replace(text.begin(), text.end(), '\0', ' ');
  // For an all-blank field the search gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  WString wide;
  if (!Common::OemToWide(wide, text.data(), text.size())) return;
  std::fill(label, label + kLabelUnits, u'\0');
  // At most kLabelUnits - 1 units are copied, so the label stays zero-terminated.
  std::copy_n(wide.begin(), std::min<size_t>(wide.size(), kLabelUnits - 1), label);
}

}  // namespace

void HPFSProcessor::ReadSuperblock() {
  if (sectorSize != 512 || size < kMinimumSectors) NotHpfs();
  RawBuffer sectors;
  sectors.Allocate(512, 512);
  uint8_t* s = sectors.Data();
  Read(0, 1, s);
  if (Common::LoadLe16(s + 510) != 0xAA55 || std::memcmp(s + 54, "HPFS    ", 8) != 0) NotHpfs();
  const uint16_t small = Common::LoadLe16(s + 19);
  // The 16-bit count holds when it is not zero; larger volumes use the 32-bit one.
  const uint64_t total = small != 0 ? small : Common::LoadLe32(s + 32);
  if (total < kMinimumSectors) NotHpfs();
  size = total;
  std::memset(volumeId, 0, sizeof volumeId);
  std::memcpy(volumeId, s + 39, 4);
  ReadLabel(s + 43, label);

  RawBuffer blocks;
  blocks.Allocate(1024, 512);
  const uint8_t* super = blocks.Data();
  const uint8_t* spare = super + 512;
  // One read brings both blocks, the spare block at byte 512.
  Read(16, 2, blocks.Data());
  if (Common::LoadLe32(super) != kSuperMagic1 || Common::LoadLe32(super + 4) != kSuperMagic2 ||
      Common::LoadLe32(spare) != kSpareMagic1 || Common::LoadLe32(spare + 4) != kSpareMagic2)
    NotHpfs();
  const uint32_t sectorsInFs = Common::LoadLe32(super + 16);
  // Held in 64 bits so that last - first + 1 cannot wrap: a band from 20 to 27 must state 8
  // sectors.
  const uint64_t bandSectors = Common::LoadLe32(super + 48);
  const uint64_t bandFirst = Common::LoadLe32(super + 52);
  const uint64_t bandLast = Common::LoadLe32(super + 56);
  if (sectorsInFs < kMinimumSectors || sectorsInFs > size || bandLast < bandFirst ||
      bandSectors != bandLast - bandFirst + 1)
    NotHpfs();
  blockCount = sectorsInFs;
  badBlocks = Common::LoadLe32(super + 20);
  // Checked last, so a volume larger than its partition is reported as such, not as a foreign file
  // system.
  if (partitionSize < size)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("HPFSProcessor::ReadSuperblock"));
}

}  // namespace resizer
