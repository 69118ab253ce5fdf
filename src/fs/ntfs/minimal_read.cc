// The minimal read every record operation starts with: the $MFT runlist and
// record count from record 0, the mirror from record 1, the $Boot size from
// record 7 and the volume name from record 3.
#include <algorithm>

#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer {

using namespace ntfs;

namespace {

// The unnamed $DATA at VCN 0 of a system file: non-resident and plain.
uint8_t* PlainData(FileRecord& record) {
  // Searches the loaded record itself and not an attribute list, so the first extent has to be in
  // that record.
  uint8_t* a = record.FindAttr(kAttrData, 0, nullptr, 0);
  if (a == nullptr || !AttrNonResident(a) || AttrFlags(a) != 0)
    throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
  return a;
}

}  // namespace

void NTFSProcessor::MinimalReadControlStructures() {
  if (!bootReservedZero_) throw InvalidFileSystem(OV_PLACE("MinimalReadControlStructures"));
  // Clusters that hold one file record, at least one: 2-sector records in 8-sector clusters give
  // 0, raised to 1; 8-sector records in 2-sector clusters give 4.
  const uint32_t k = std::max<uint32_t>(1, sectorsPerRecord_ / sectorsPerBlock);
  mftRunlist_.Clear();
  // The $MFT's runs are described in its own record 0, so the map is first seeded with just the
  // clusters of that record and a count of 1. ReadMftRuns adds the rest, which is why it runs
  // before the other records are loaded.
  mftRunlist_.Add(0, static_cast<int64_t>(mftLcn_), k);
  mftRecordCount_ = 1;
  mirroredRecordCount_ = 0;
  FileRecord record(*this, false);
  record.Load(kRecordMft);
  if (!record.IsBase()) throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
  uint8_t* data = PlainData(record);
  const uint64_t recordBytes = RecordSize();
  if (AttrDataSize(data) % recordBytes != 0 || AttrDataSize(data) / recordBytes < kFirstUserRecord)
    throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
  // Set before ReadMftRuns, which checks the mapped clusters against this count.
  mftRecordCount_ = AttrDataSize(data) / recordBytes;
  ReadMftRuns(record, k);
  ReadMirrorAndBoot(record);
  record.Load(kRecordVolume);
  ReadVolumeName(record);
}

void NTFSProcessor::ReadMftRuns(FileRecord& record, uint32_t k) {
  uint8_t* data = record.FindAttr(kAttrData, 0, nullptr, 0);
  File file(record);
  FileRecord* holder = nullptr;
  // The attribute reached through the attribute list must be the very one in the base record;
  // otherwise list and record disagree about where the $MFT starts.
  if (file.FindAttr(&holder, kAttrData, 0, nullptr, 0) != data || holder != &record)
    throw CorruptAttributeList(OV_PLACE("MinimalReadControlStructures"));
  uint64_t vcn = 0;
  for (;;) {
    uint8_t* extent = file.FindAttr(&holder, kAttrData, vcn, nullptr, 0);
    if (extent == nullptr) break;
    if (!AttrNonResident(extent)) throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
    Runlist runs(*this, extent);
    int64_t lcn = 0, length = 0;
    const uint64_t before = vcn;
    while (runs.GetRun(&lcn, &length)) {
      if (lcn == kSparseLcn) throw CorruptRunList(OV_PLACE("MinimalReadControlStructures"));
      const uint64_t n = static_cast<uint64_t>(length);
      // The first run must begin at mftLcn_ and cover the k clusters seeded earlier, so only its
      // remainder is added: k = 1 and n = 64 add 63 clusters at VCN 1. Adding the whole run would
      // map the seeded clusters twice.
      if (vcn == 0) {
        if (static_cast<uint64_t>(lcn) != mftLcn_ || n < k)
          throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
        // Whole records in the first run, at most 16: 3 clusters of 8 sectors with 2-sector
        // records give 12.
        firstRunRecords_ =
            static_cast<uint32_t>(std::min<uint64_t>(16, n * sectorsPerBlock / sectorsPerRecord_));
        if (n > k) mftRunlist_.Add(k, lcn + k, n - k);
      } else {
        mftRunlist_.Add(vcn, lcn, n);
      }
      vcn += n;
    }
    if (vcn == before) break;
  }
  // Rounds up to whole clusters: 27 records of 2 sectors are 54 sectors, or 7 clusters of 8.
  const uint64_t needed =
      (mftRecordCount_ * sectorsPerRecord_ + sectorsPerBlock - 1) / sectorsPerBlock;
  if (vcn < needed) throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
}

void NTFSProcessor::ReadMirrorAndBoot(FileRecord& record) {
  const uint64_t recordBytes = RecordSize();
  record.Load(kRecordMftMirr);
  uint8_t* data = PlainData(record);
  const uint64_t mirrored = AttrDataSize(data) / recordBytes;
  if (AttrDataSize(data) % recordBytes != 0 || mirrored < 1 || mirrored > mftRecordCount_)
    throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
  int64_t lcn = 0, length = 0;
  Runlist mirror(*this, data);
  // Only the first run is read, so all mirrored records must fit in it: 4 records of 2 sectors end
  // in cluster 0 of 8 sectors, and a length of 1 is enough. The earlier test for at least one
  // record keeps the subtraction from wrapping.
  if (!mirror.GetRun(&lcn, &length) || static_cast<uint64_t>(lcn) != mftMirrLcn_ ||
      (mirrored * sectorsPerRecord_ - 1) / sectorsPerBlock >= static_cast<uint64_t>(length))
    throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
  mirroredRecordCount_ = mirrored;

  // Reloading the record replaces the mirror's attribute, so `data` has to be looked up again.
  record.Load(kRecordBoot);
  data = PlainData(record);
  const uint64_t ss = static_cast<uint32_t>(sectorSize);
  Runlist boot(*this, data);
  if (AttrDataSize(data) < ss || !boot.GetRun(&lcn, &length) || lcn != 0)
    throw CorruptFileRecord(OV_PLACE("MinimalReadControlStructures"));
  const uint64_t bytes = std::min<uint64_t>(AttrDataSize(data), uint64_t{1} << 31);
  // Size rounded up to clusters, but no more than the first run holds: 8192 bytes with 8 sectors
  // of 512 bytes give 8191 / 8 / 512 + 1 = 2.
  bootClusters_ = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(length), (bytes - 1) / sectorsPerBlock / ss + 1));
}

void NTFSProcessor::ReadVolumeName(FileRecord& record) {
  uint8_t* name = record.FindAttr(kAttrVolumeName, 0, nullptr, 0);
  // A volume without a name is valid; `label` is then left as it was.
  if (name == nullptr || AttrNonResident(name)) return;
  // The length is in bytes and a name unit takes two, so an odd last byte is dropped; at most 32
  // units are copied, with no terminator added.
  const uint32_t units = std::min<uint32_t>(AttrValueLength(name) / 2, 32);
  const uint8_t* value = AttrValue(name);
  for (uint32_t i = 0; i < units; ++i) label[i] = Common::LoadLe16(value + 2 * i);
}

}  // namespace resizer
