// Fuzzes the exFAT processor's boot sector, root directory and allocation bitmap decoding: the
// input is the volume from its first sector. The file entry set decoder also runs over the
// input itself as a directory's entries, with the default up-case table and with one expanded
// from the input, since a whole volume must first pass the boot-region checksums to reach it.
#include "fs/exfat/exfat_entry_set.h"
#include "fs/exfat/exfat_upcase_table.h"
#include "fs/framework/partition_information.h"
#include "fs_processor_fuzz.h"

namespace {

void DecodeSets(const uint8_t* data, size_t size) {
  static const resizer::ExFatUpcaseTable defaults = [] {
    resizer::ExFatUpcaseTable table;
    table.LoadDefault();
    return table;
  }();
  resizer::ExFatUpcaseTable own;
  own.Load(Common::Bytes(data, size));
  for (size_t at = 0; at + resizer::kExFatEntryBytes <= size; at += resizer::kExFatEntryBytes) {
    if (data[at] != resizer::kExFatEntryFile) continue;
    resizer::ExFatFileSet set;
    resizer::DecodeExFatFileSet(Common::Bytes(data + at, size - at), defaults, &set);
    resizer::DecodeExFatFileSet(Common::Bytes(data + at, size - at), own, &set);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeSets(data, size);
  fsfuzz::RunProcessor(resizer::kFsExFAT, data, size, 0, 0);
  return 0;
}
