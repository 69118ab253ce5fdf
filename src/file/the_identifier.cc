// The shared name blocks of local identifiers.
#include "file/the_identifier.h"

#include <new>
#include <string>

// Stores a wide name and raw name bytes in a reference-counted heap block. Constructing makes a
// block or joins the permanent empty one, Clone adds a reference, and the destructor deletes an
// ordinary block with its last reference.
struct the_identifier::Block {
  std::atomic<int64_t> refs{1};
  bool empty = false;  // the one shared empty block, never freed
  WString wide;
  std::string raw;
};

the_identifier::Block* the_identifier::EmptyBlock() {
  static Block* block = [] {
    auto* b = new Block;
    b->empty = true;
    return b;
  }();
  return block;
}

the_identifier::the_identifier(const char16_t* wide, const char* raw, size_t raw_length) {
  bool no_wide = wide == nullptr || *wide == 0;
  if (no_wide && (raw_length == 0 || raw == nullptr)) {
    block_ = EmptyBlock();
    block_->refs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  block_ = new Block;
  if (!no_wide) block_->wide.assign(wide);
  if (raw != nullptr) block_->raw.assign(raw, raw_length);
}

the_identifier::~the_identifier() {
  // Release and acquire order make every other holder's use of the block finish before the delete.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && !block_->empty) delete block_;
}

the_identifier* the_identifier::Clone() const {
  block_->refs.fetch_add(1, std::memory_order_relaxed);
  auto* copy = new (std::nothrow) the_identifier(block_);
  // Relaxed order is enough: this object still holds its own reference, so the count cannot reach
  // zero here.
  if (copy == nullptr) block_->refs.fetch_sub(1, std::memory_order_relaxed);
  return copy;
}

const char* the_identifier::RawName() const {
  return block_->raw.c_str();
}

size_t the_identifier::RawLength() const {
  return block_->raw.size();
}

const char16_t* the_identifier::WideName() const {
  return block_->wide.c_str();
}
