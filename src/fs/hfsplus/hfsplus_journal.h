// Replay of an HFS Plus volume's journal for its processor.
//
// Collecting (Replay without commit) writes nothing: it records where the
// newest journal copy of every block of every committed transaction lies, and
// ReadSectors then returns the volume's sectors with those copies laid over
// them, so the processor reads the volume as if the journal had been
// replayed. Committing writes the transactions' blocks to their home sectors
// and marks the journal empty; it first checks the whole journal without
// writing, so a damaged journal is refused before the volume changes.
//
// The journal is a ring inside the volume; a transaction is a block list
// header followed by its blocks' data, and may wrap from the ring's end to
// its start. Everything the journal says (offsets, sizes, counts, sector
// numbers) is checked against the ring and the volume before it is used.
#pragma once

#include <cstdint>
#include <deque>

#include "fs/framework/fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs/hfsplus/hfsplus_journal_format.h"
#include "fs/hfsplus/hfsplus_replay_map.h"

namespace resizer {

class HFSPlusJournal {
 public:
  // `attributes` and `journalInfoBlock` are the owner's fields, read when
  // Replay runs.
  HFSPlusJournal(FSProcessor& owner, const uint32_t& attributes, const uint32_t& journalInfoBlock);
  HFSPlusJournal(const HFSPlusJournal&) = delete;
  HFSPlusJournal& operator=(const HFSPlusJournal&) = delete;

  // True when transactions were processed. Without commit a journal already
  // collected is not read again.
  bool Replay(bool commit);
  // `count` sectors from `first` as the volume has them, with the collected
  // journal copies laid over them.
  void ReadSectors(uint64_t first, uint64_t count, void* buffer);

  const hfsplus::JournalInfo& Info() const { return info_; }
  const hfsplus::ReplayMap& Map() const { return map_; }

 private:
  class Ring;
  class Pass;
  // Reads and checks the info block and the header; false when the journal
  // holds nothing to replay.
  bool Load();
  void ReadJournalInfoBlock();
  void ReadJournalHeader();
  void WriteJournalHeader();
  uint64_t BlockBytes() const;

  FSProcessor& owner_;
  const uint32_t& attributes_;
  const uint32_t& journalInfoBlock_;
  hfsplus::JournalInfo info_;
  hfsplus::JournalHeader header_;
  uint8_t headerRaw_[hfsplus::kJournalHeaderBytes] = {};
  hfsplus::ReplayMap map_;
};

}  // namespace resizer
