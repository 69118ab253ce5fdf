// The ext3 processor's feature checks and registration.
#include "fs/ext/ext3fs_processor.h"

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"

namespace resizer {

// A volume passes only if each of the three feature words keeps within its mask; one bit outside
// any of them makes it unsupported.
bool Ext3fsProcessor::HasUnsupportedFeatures() {
  return (Sb32(92) & ~0x3Du) != 0 || (Sb32(96) & ~0x16u) != 0 || (Sb32(100) & ~0x3u) != 0;
}

void Ext3fsProcessor::CheckFileSystemFeatures() {
  // The qualified call runs ext2's own test instead of this override: a volume ext2 could take is
  // refused here, so it is left to the ext2 processor.
  if (HasUnsupportedFeatures() || !Ext2fsProcessor::HasUnsupportedFeatures())
    throw InvalidFileSystem(OV_PLACE("CheckFileSystemFeatures"));
}

namespace {

FSProcessor* CreateExt3() {
  return new Ext3fsProcessor();
}
FSProcessor* CreateExt2() {
  return new Ext2fsProcessor();
}

template <int32_t kType>
bool Probe(Common::ByteSpan window, int32_t sectorSize) {
  return TestSignature(kType, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterExt3fsProcessor() {
  SetCreator(kFsExt3, &CreateExt3, &Probe<kFsExt3>);
}
void RegisterExt2fsProcessor() {
  SetCreator(kFsExt2, &CreateExt2, &Probe<kFsExt2>);
}

}  // namespace resizer
