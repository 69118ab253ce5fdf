// Fuzzes the ReiserFS journal scan and replay: the first block of the
// input replaces the journal header, the rest the journal's first blocks
// (description, copied and commit blocks of transactions).
#include "fuzz_reiserfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t header = std::min<size_t>(size, fuzzing::kReiserFSBlock);
  std::vector<uint8_t> volume =
      fuzzing::ReiserFSWith(fuzzing::kReiserFSJournalHeader, data, header);
  const size_t rest = std::min<size_t>(size - header, 64 * fuzzing::kReiserFSBlock);
  std::memcpy(volume.data() + fuzzing::kReiserFSJournal, data + header, rest);
  fuzzing::RunReiserFS(std::move(volume));
  return 0;
}
