// Creator-table entries of the recognise-only processors, each with the
// cheap signature probe that detection runs before creating it.
#include "fs/framework/signature_registration.h"
#include "fs/recognised/recognised_processors.h"

namespace resizer {

void RegisterHPFSProcessor() {
  RegisterWithSignature<HPFSProcessor, kFsHPFS>();
}

void RegisterGFS2Processor() {
  RegisterWithSignature<GFS2Processor, kFsGFS2>();
}

void RegisterLvmPvProcessor() {
  RegisterWithSignature<LvmPvProcessor, kFsLvmPv>();
}

void RegisterOracleASMProcessor() {
  RegisterWithSignature<OracleASMProcessor, kFsOracleASM>();
}

}  // namespace resizer
