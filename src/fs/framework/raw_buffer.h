// Aligned, growable raw memory for sector buffers.
//
// The capacity is what the C library reports as usable, unless MALLOC_CHECK_
// is set above '0' (then the requested size): a checking allocator treats the
// slack as out of bounds. Allocation failures go to resizer::Handler.
#pragma once

#include <cstdint>

namespace resizer {

class RawBuffer {
 public:
  RawBuffer() = default;
  ~RawBuffer();
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  RawBuffer(RawBuffer&& other) noexcept;
  RawBuffer& operator=(RawBuffer&& other) noexcept;

  // `size` bytes aligned to max(alignment, 8); the previous block is freed.
  void Allocate(uint64_t size, uint64_t alignment);
  // Grows to max(2 * used, needed) bytes, keeping the content, when the
  // capacity is below `needed`.
  void Reserve(uint64_t used, uint64_t needed);
  void Free();

  uint8_t* Data() const { return data_; }
  uint64_t Capacity() const { return capacity_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
};

// True when MALLOC_CHECK_ asks for exact capacities (read once per process).
bool ExactCapacities();

}  // namespace resizer
