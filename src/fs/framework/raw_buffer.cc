// Aligned raw buffers.
#include "fs/framework/raw_buffer.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "fs/framework/fs_errors.h"

namespace resizer {

// Owns one heap block and tracks how much of it may be used. Allocate replaces the block and drops
// its content, Reserve grows it in place or by moving it, and a move leaves the other buffer
// empty.
bool ExactCapacities() {
  static const bool exact = [] {
    const char* v = std::getenv("MALLOC_CHECK_");
    return v != nullptr && v[0] > '0';
  }();
  return exact;
}

namespace {

uint64_t CapacityOf(void* p, uint64_t requested) {
  return ExactCapacities() ? requested : malloc_usable_size(p);
}

}  // namespace

RawBuffer::~RawBuffer() {
  Free();
}

RawBuffer::RawBuffer(RawBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

RawBuffer& RawBuffer::operator=(RawBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void RawBuffer::Free() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

void RawBuffer::Allocate(uint64_t size, uint64_t alignment) {
  Free();
  void* p = nullptr;
  // posix_memalign needs an alignment that is a power of two and a multiple of the pointer size. A
  // size of 0 asks for one byte.
  if (posix_memalign(&p, std::max<uint64_t>(alignment, 8), std::max<uint64_t>(size, 1)) != 0)
    Handler();
  data_ = static_cast<uint8_t*>(p);
  capacity_ = CapacityOf(p, size);
}

void RawBuffer::Reserve(uint64_t used, uint64_t needed) {
  if (capacity_ >= needed) return;
  // Doubling keeps repeated small growth cheap: used 100 and needed 150 give 200, while needed 500
  // gives 500.
  const uint64_t size = std::max(2 * used, needed);
  void* p = std::realloc(data_, size);
  // A failed realloc leaves the old block allocated, so data_ must still own it here.
  if (p == nullptr) Handler();
  data_ = static_cast<uint8_t*>(p);
  capacity_ = CapacityOf(p, size);
}

}  // namespace resizer
