// Fuzzes the MFT record decoder with its update sequence: the input is one
// 1024-byte record (zero-padded) as it lies on disk. Loading checks the
// fix-up, the header and the attribute chain; a record that loads is then
// walked as every check walks it (attribute list, names, data sizes, index
// root, runlists of non-resident attributes), and saved to a buffer and
// loaded again, which must succeed.
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "fs/framework/partition_information.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace {

using namespace resizer::ntfs;

resizer::NTFSProcessor& Processor() {
  static resizer::NTFSProcessor* p = [] {
    auto* q = new resizer::NTFSProcessor();
    resizer::PartitionInformation info;
    info.sectorSize = 512;
    info.sectorsPerBlock = 8;
    info.blockCount = 1 << 16;
    info.fsSize = info.size = info.blockCount * 8;
    info.processorWords2[16] = 1024;
    info.processorWords2[17] = 4096;
    q->LoadInformation(&info);
    return q;
  }();
  return *p;
}

void Walk(resizer::NTFSProcessor& p, FileRecord& record) {
  for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a)) {
    try {
      if (AttrType(a) == kAttrFileName) p.DoUpdateLinkCount(a, record.Number());
      if (AttrType(a) == kAttrData) p.DoUpdateUsefulInformation(a);
      if (AttrType(a) == kAttrIndexRoot) p.CheckIndexRoot(a);
      if (AttrNonResident(a)) {
        if (AttrFirstVcn(a) == 0) p.GetCompressionUnit(a);
        CountingRunlist runs(p, a);
        int64_t lcn, length;
        while (runs.GetRun(&lcn, &length)) {
        }
      }
    } catch (const Common::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(1024);
  std::memcpy(raw.data(), data, std::min(size, raw.size()));
  resizer::NTFSProcessor& p = Processor();
  FileRecord record(p, false);
  try {
    record.Load(20, raw.data());
  } catch (const Common::Error&) {
    return 0;
  }
  Walk(p, record);
  if (record.IsBase()) {
    try {
      File file(record);
      FileRecord* holder = nullptr;
      file.FindAttr(&holder, kAttrData, 0, nullptr, 0);
      p.BuildFileRecordList(file);
    } catch (const Common::Error&) {
    }
  }
  std::vector<uint8_t> saved(1024);
  record.Save(saved.data());
  FileRecord again(p, false);
  again.Load(21, saved.data());  // a saved record always loads
  if (std::memcmp(again.Data(), record.Data(), 1024) != 0) std::abort();
  return 0;
}
