// Fuzzes the ext superblock and group descriptor decoders: the class
// choice, every superblock check, the descriptor table (with meta block
// groups, 64-bit descriptors and their checksums), the layout built from it
// and the resize inode's check. Each must end in a clear error.
#include "ext_fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  extfuzz::Opened o = extfuzz::Open(data, size);
  resizer::Ext2fsProcessor* p = o.processor.get();
  if (p == nullptr) return 0;
  try {
    p->ReadGroupDescriptors();
    p->BuildMetadataBitmap();
    p->MarkPrimaryHeadBlocks();
    p->ReadControlStructures(1, nullptr);
  } catch (const Common::Error&) {
  }
  return 0;
}
