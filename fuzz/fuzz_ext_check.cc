// Fuzzes the decoders of the whole ext check: inode records, classic block
// maps, extent trees, directory blocks, extended-attribute blocks and the
// orphan chain, then the used-block bitmap. Each must end in a clear error.
#include "ext_fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  extfuzz::Opened o = extfuzz::Open(data, size);
  resizer::Ext2fsProcessor* p = o.processor.get();
  if (p == nullptr) return 0;
  try {
    p->ReadControlStructures(0, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(&used);
  } catch (const Common::Error&) {
  }
  return 0;
}
