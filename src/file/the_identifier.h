// the_identifier: the file_identifier of local directory entries. It carries
// the entry's raw name bytes besides its wide name, so that an entry found by
// a listing can be opened again by identity even when its name does not
// survive the way to text and back. Clones share one reference-counted
// block; POSIX directories compare identifiers by their raw names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/wstring.h"
#include "file/file.h"

class the_identifier final : public file_identifier {
 public:
  // A null wide name counts as empty. `raw_length` bytes of `raw` are kept
  // (POSIX iterators pass the name's length plus its NUL). With an empty wide
  // name and no raw bytes the identifier shares the one empty block.
  the_identifier(const char16_t* wide, const char* raw, size_t raw_length);
  ~the_identifier() override;
  the_identifier(const the_identifier&) = delete;
  the_identifier& operator=(const the_identifier&) = delete;

  // A new identifier sharing this one's block; null when memory runs out.
  the_identifier* Clone() const override;

  // The raw name bytes; "" for the empty block.
  const char* RawName() const;
  size_t RawLength() const;
  // The wide name, zero-terminated.
  const char16_t* WideName() const;

 private:
  struct Block;
  explicit the_identifier(Block* block) : block_(block) {}
  static Block* EmptyBlock();

  Block* block_;
};
