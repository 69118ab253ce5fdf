// The creator table and its start-up registration.
#include "fs/framework/creator_table.h"

#include "fs/framework/fs_errors.h"
#include "fs/framework/no_fs_processor.h"

namespace resizer {

namespace {

// Keeps one creator and probe per file system type and makes processors from them. Registration
// fills the table through SetCreator; FindCreator returns null for a code out of range or without
// a creator, which DoCreateFSProcessor turns into an exception. InitSourceFSProcessor builds on
// that to return a processor whose superblock has been read.
CreatorEntry gCreators[kFsTypeCount];

}  // namespace

void SetCreator(int32_t type, FSProcessorCreator create, SignatureProbe probe) {
  if (type < 0 || type >= kFsTypeCount) return;
  gCreators[type] = CreatorEntry{create, probe};
}

const CreatorEntry* FindCreator(int32_t type) {
  if (type < 0 || type >= kFsTypeCount || gCreators[type].create == nullptr) return nullptr;
  return &gCreators[type];
}

FSProcessor* DoCreateFSProcessor(int32_t type) {
  const CreatorEntry* entry = FindCreator(type);
  FSProcessor* processor = entry ? entry->create() : nullptr;
  if (processor == nullptr) throw InvalidFileSystem(OV_PLACE("DoCreateFSProcessor"));
  return processor;
}

std::unique_ptr<FSProcessor> InitSourceFSProcessor(const PartitionInformation& source,
                                                   int32_t type) {
  if (source.size == 0) throw InvalidPartitionSize(OV_PLACE("InitSourceFSProcessor"));
  // Owned from here on, so the processor is freed when reading the superblock throws.
  std::unique_ptr<FSProcessor> processor(DoCreateFSProcessor(type));
  processor->SetPlacement(source.disk, source.sectorSize, source.start, source.size,
                          source.cancelFlag, source.trackedSector);
  try {
    processor->ReadSuperblock();
  } catch (ErrorInSuperblock& e) {
    e.type = processor->GetType();
    // Rethrows the same object, with the type just stored in it.
    throw;
  }
  return processor;
}

void RegisterNoFSProcessor() {
  SetCreator(
      kFsNone, [] { return static_cast<FSProcessor*>(new NoFSProcessor()); }, nullptr);
}

}  // namespace resizer
