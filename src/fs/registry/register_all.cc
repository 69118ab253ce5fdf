// The start-up registration of every file-system processor.
//
// Each processor's library has a registration function that stores its
// creator at its type code and does nothing else. File systems whose
// processor is not part of this build are still recognised by their
// signature and refuse every operation clearly, so that a volume holding
// one is never taken for a raw volume.
#include "fs/registry/register_all.h"

#include "fs/framework/creator_table.h"
#include "fs/framework/recognised_only_processor.h"
#include "fs/hfsplus/hfsplus_processor.h"
#include "fs/hfsplus/hfsx_processor.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

void RegisterAllFSProcessors() {
  RegisterRecognisedOnly(kFsReiser4);
  RegisterRecognisedOnly(kFsReiserFS);
  RegisterJFSProcessor();
  RegisterRecognisedOnly(kFsExt4);
  RegisterRecognisedOnly(kFsExt3);
  RegisterRecognisedOnly(kFsExt2);
  RegisterHFSPlusProcessor();
  RegisterRecognisedOnly(kFsXFS);
  RegisterRecognisedOnly(kFsNTFS);
  RegisterRecognisedOnly(kFsReFS);
  RegisterRecognisedOnly(kFsHPFS);
  RegisterRecognisedOnly(kFsFAT16);
  RegisterRecognisedOnly(kFsFAT32);
  RegisterHFSXProcessor();
  RegisterRecognisedOnly(kFsExFAT);
  RegisterRecognisedOnly(kFsOracleASM);
  RegisterRecognisedOnly(kFsLvmPv);
  RegisterRecognisedOnly(kFsLinuxSwap);
  RegisterRecognisedOnly(kFsGFS2);
  RegisterNoFSProcessor();
}

namespace {

[[maybe_unused]] const bool gRegistered = [] {
  RegisterAllFSProcessors();
  return true;
}();

}  // namespace

}  // namespace resizer
