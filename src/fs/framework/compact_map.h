// An append-only packed array of (key, value) pairs whose memory grows in
// chunks of about the square root of its prepared size, so appends never
// copy existing entries. Entry i keeps its key in the low bits and the value
// above it, least significant bits first, possibly spanning two words.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace resizer {

class CompactMap {
 public:
  // Prepares room for `maximumEntries` pairs of the given largest values.
  void Init(uint64_t maximumEntries, uint64_t largestKey, uint64_t largestValue);
  void Append(uint64_t key, uint64_t value);
  void Set(uint64_t i, uint64_t key, uint64_t value);
  uint64_t GetKey(uint64_t i) const;
  uint64_t GetValue(uint64_t i) const;

  uint64_t Count() const { return count_; }
  uint64_t EntriesPerChunk() const { return entriesPerChunk_; }
  uint64_t WordsPerChunk() const { return wordsPerChunk_; }
  uint64_t ChunkCount() const { return chunks_.size(); }
  uint8_t EntryBits() const { return entryBits_; }

 private:
  uint64_t Bits(uint64_t i, uint8_t shift, uint8_t width) const;
  void CheckIndex(uint64_t i) const;

  uint8_t keyBits_ = 0, valueBits_ = 0, entryBits_ = 0;
  uint64_t keyMask_ = 0, valueMask_ = 0, entryMask_ = 0;
  uint64_t entriesPerChunk_ = 1, wordsPerChunk_ = 0;
  std::vector<std::unique_ptr<uint64_t[]>> chunks_;
  uint64_t count_ = 0;
};

}  // namespace resizer
