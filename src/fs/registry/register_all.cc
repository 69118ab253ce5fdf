// The start-up registration of every file-system processor.
//
// Each processor's library has a registration function that stores its
// creator at its type code and does nothing else. File systems whose
// processor is not part of this build are still recognised by their
// signature and refuse every operation clearly, so that a volume holding
// one is never taken for a raw volume.
#include "fs/registry/register_all.h"

#include "fs/exfat/exfat_processor.h"
#include "fs/ext/ext4fs_processor.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/framework/creator_table.h"
#include "fs/hfsplus/hfsplus_processor.h"
#include "fs/hfsplus/hfsx_processor.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/recognised/recognised_processors.h"
#include "fs/refs/refs_processor.h"
#include "fs/reiser4/reiser4_processor.h"
#include "fs/reiserfs/reiserfs_processor.h"
#include "fs/swap/swap_processor.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

void RegisterAllFSProcessors() {
  RegisterReiser4Processor();
  RegisterReiserFSProcessor();
  RegisterJFSProcessor();
  RegisterExt4fsProcessor();
  RegisterExt3fsProcessor();
  RegisterExt2fsProcessor();
  RegisterHFSPlusProcessor();
  RegisterXFSProcessor();
  RegisterNTFSProcessor();
  RegisterReFSProcessor();
  RegisterHPFSProcessor();
  RegisterFAT16Processor();
  RegisterFAT32Processor();
  RegisterHFSXProcessor();
  RegisterExFATProcessor();
  RegisterOracleASMProcessor();
  RegisterLvmPvProcessor();
  RegisterLinuxSwapProcessor();
  RegisterGFS2Processor();
  RegisterNoFSProcessor();
}

namespace {

[[maybe_unused]] const bool gRegistered = [] {
  RegisterAllFSProcessors();
  return true;
}();

}  // namespace

}  // namespace resizer
