// Creator-table entries of the recognise-only processors, each with the
// cheap signature probe that detection runs before creating it.
#include "fs/framework/creator_table.h"
#include "fs/framework/signatures.h"
#include "fs/recognised/recognised_processors.h"

namespace resizer {

namespace {

template <typename Processor>
FSProcessor* Create() {
  return new Processor();
}

template <int32_t kType>
bool Probe(Common::ByteSpan window, int32_t sectorSize) {
  return TestSignature(kType, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterHPFSProcessor() {
  SetCreator(kFsHPFS, &Create<HPFSProcessor>, &Probe<kFsHPFS>);
}

void RegisterGFS2Processor() {
  SetCreator(kFsGFS2, &Create<GFS2Processor>, &Probe<kFsGFS2>);
}

void RegisterLvmPvProcessor() {
  SetCreator(kFsLvmPv, &Create<LvmPvProcessor>, &Probe<kFsLvmPv>);
}

void RegisterOracleASMProcessor() {
  SetCreator(kFsOracleASM, &Create<OracleASMProcessor>, &Probe<kFsOracleASM>);
}

}  // namespace resizer
