// The records the native checker reads before anything else and the
// driver needs to mount: the copies $MFTMirr keeps of the first records,
// the version $Volume states and the table $AttrDef holds.
#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// True when a raw (still patched) record claims to be in use, as the
// whole scan reads the MFT's records.
bool InUse(const uint8_t* raw) {
  return std::memcmp(raw, "FILE", 4) == 0 && (Common::LoadLe16(raw + kRecFlags) & kRecFlagInUse);
}

// The NTFS versions readers know: 1.1 and 1.2, any 2.x, 3.0 and 3.1.
bool KnownVersion(uint8_t major, uint8_t minor) {
  return (major == 1 && (minor == 1 || minor == 2)) || major == 2 || (major == 3 && minor <= 1);
}

}  // namespace

void NTFSProcessor::CheckMftMirror() {
  const uint32_t bytes = RecordSize();
  RawBuffer raw, copy;
  raw.Allocate(bytes, static_cast<uint32_t>(sectorSize));
  copy.Allocate(bytes, static_cast<uint32_t>(sectorSize));
  FileRecord home(*this, false), mirrored(*this, false);
  for (uint64_t n = 0; n < mirroredRecordCount_; ++n) {
    // A mirror of a large cluster holds records past the system files'; a
    // record not in use there is no file's, and the whole scan judges it.
    ReadFileRecord(raw.Data(), n);
    if (!InUse(raw.Data())) continue;
    home.Load(n, raw.Data());
    Read(mftMirrLcn_ * sectorsPerBlock + n * sectorsPerRecord_, sectorsPerRecord_, copy.Data());
    // Loading checks the copy as a record of its own (its magic, update
    // sequence and headers); then the bytes in use must be the home
    // record's, its header and update sequence number included.
    if (!InUse(copy.Data())) throw CorruptFileRecord(OV_PLACE("CheckMftMirror"));
    mirrored.Load(n, copy.Data());
    if (std::memcmp(home.Data(), mirrored.Data(), home.BytesInUse()) != 0)
      throw CorruptFileRecord(OV_PLACE("CheckMftMirror"));
  }
}

void NTFSProcessor::CheckVolumeInformation() {
  FileRecord record(*this, false);
  record.Load(kRecordVolume);
  File file(record);
  FileRecord* holder = nullptr;
  uint8_t* a = file.FindAttr(&holder, kAttrVolumeInformation, 0, nullptr, 0);
  // Eight reserved bytes, the major and minor version, the flags.
  if (a == nullptr || AttrNonResident(a) || AttrValueLength(a) < 12)
    throw CorruptFileRecord(OV_PLACE("CheckVolumeInformation"));
  const uint8_t* value = AttrValue(a);
  if (!KnownVersion(value[8], value[9]))
    throw CorruptFileRecord(OV_PLACE("CheckVolumeInformation"));
}

void NTFSProcessor::CheckAttributeDefinitions() {
  FileRecord record(*this, false);
  record.Load(kRecordAttrDef);
  File file(record);
  FileRecord* holder = nullptr;
  // The driver reads the table from $AttrDef's unnamed $DATA when it
  // mounts; without it the volume does not mount (its size is not judged:
  // an empty table mounts).
  if (file.FindAttr(&holder, kAttrData, 0, nullptr, 0) == nullptr)
    throw CorruptFileRecord(OV_PLACE("CheckAttributeDefinitions"));
}

}  // namespace resizer
