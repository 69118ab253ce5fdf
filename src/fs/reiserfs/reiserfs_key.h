// The keys that order every item of a ReiserFS tree: directory id, object
// id, offset and type, compared in that order. A key is stored in one of two
// forms: the 3.5 form keeps a 32-bit offset and a 32-bit "uniqueness" that
// names the type; the 3.6 form keeps the type in the top 4 bits of a 64-bit
// offset word. An item head says which form its key has; a key in an
// internal node is read as the 3.6 form when those 4 bits name a direct,
// indirect or directory item, else as the 3.5 form (a stat data key reads
// the same either way).
#pragma once

#include <compare>
#include <cstdint>

#include "fs/reiserfs/reiserfs_layout.h"

namespace resizer::reiserfs {

struct Key {
  uint32_t dirId = 0;
  uint32_t objectId = 0;
  uint64_t offset = 0;
  ItemType type = ItemType::kStatData;

  // The object the key belongs to, as one number.
  uint64_t Object() const { return uint64_t{dirId} << 32 | objectId; }
  friend auto operator<=>(const Key&, const Key&) = default;
};

// The key of an item head (kItemHeadBytes bytes), in the form its version
// names.
Key ItemKey(const uint8_t* itemHead);
// Whether an item head's key is of the 3.6 form.
bool NewKeyForm(const uint8_t* itemHead);
// A key of an internal node (kKeyBytes bytes).
Key InternalKey(const uint8_t* key);
// Whether a key (kKeyBytes bytes) shows the 3.6 form by itself: its top 4
// bits name a direct, indirect or directory item.
bool NewFormKey(const uint8_t* key);

}  // namespace resizer::reiserfs
