// Processors of file systems this program only recognises: GFS2 volumes
// (type 17), HPFS volumes (12), LVM2 physical volumes (18) and Oracle ASM
// disks (19). Each reads just enough of its volume to know it and to
// describe its size, identity and label where the format states them;
// every other operation is refused by the base.
#pragma once

#include "fs/framework/partition_information.h"
#include "fs/framework/unsupported_fs_processor.h"

namespace resizer {

class HPFSProcessor : public UnsupportedFSProcessor {
 public:
  int32_t GetType() override { return kFsHPFS; }
  // Boot sector, superblock (sector 16) and spare block (sector 17).
  void ReadSuperblock() override;
};

class GFS2Processor : public UnsupportedFSProcessor {
 public:
  int32_t GetType() override { return kFsGFS2; }
  // The superblock's magic at byte 65536.
  void ReadSuperblock() override;
};

class LvmPvProcessor : public UnsupportedFSProcessor {
 public:
  LvmPvProcessor() { directoryCount = 0; }
  int32_t GetType() override { return kFsLvmPv; }
  // The label at byte 512 and the physical-volume header it points to.
  void ReadSuperblock() override;
};

class OracleASMProcessor : public UnsupportedFSProcessor {
 public:
  int32_t GetType() override { return kFsOracleASM; }
  // "ORCLDISK" at byte 32 of the disk header.
  void ReadSuperblock() override;
};

// Each stores its processor's creator at its type code.
void RegisterHPFSProcessor();
void RegisterGFS2Processor();
void RegisterLvmPvProcessor();
void RegisterOracleASMProcessor();

}  // namespace resizer
