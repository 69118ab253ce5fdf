// Fuzzes the ReiserFS journal scan and replay: the first block of the
// input replaces the journal header, the rest the journal's first blocks
// (description, copied and commit blocks of transactions).
#include "fuzz_reiserfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto disk = fuzzing::ReiserFSVolume();
  const size_t header = std::min<size_t>(size, fuzzing::kReiserFSBlock);
  disk->Patch(fuzzing::kReiserFSJournalHeader, data, header);
  disk->Patch(fuzzing::kReiserFSJournal, data + header,
              std::min<size_t>(size - header, 64 * fuzzing::kReiserFSBlock));
  fuzzing::RunReiserFS(*disk);
  return 0;
}
