// The byte form of an error chain and the growable buffer it is written into.
//
// The byte form carries a whole chain (codes, places, messages, parameters)
// in one byte string, so a reader of a log or another thread can rebuild it:
//   0x01, then per record, outermost first:
//     code (u32 LE), place identifier (u64 LE), message in UTF-8 and 0x00,
//     per parameter: name and 0x00, a type byte and the value
//       'A' narrow text and 0x00 | 'W' UTF-8 text and 0x00 | 'N' u64 LE,
//     the end byte 0x00.
// Error::Serialize writes it and Error::Deserialize rebuilds it (error.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/noncopyable.h"

namespace Common {

// A sink of bytes.
class Buffer {
 public:
  // Appends `length` bytes, or that many zero bytes when `data` is null.
  virtual bool Write(const void* data, uint64_t length) = 0;
  // Overwrites bytes already written from `offset`; never grows the buffer.
  virtual void WriteAt(uint64_t offset, const void* data, uint64_t length) = 0;
  // The number of bytes written.
  virtual uint64_t Size() const = 0;
  virtual ~Buffer() = default;
};

// A buffer in one growing block of memory. A write that cannot grow the
// block empties the buffer and returns false.
class DynamicBuffer : public Buffer, private NonCopyable {
 public:
  DynamicBuffer() = default;
  // Starts with room for `capacity` bytes (none when that cannot be had).
  explicit DynamicBuffer(uint64_t capacity);
  ~DynamicBuffer() override;

  bool Write(const void* data, uint64_t length) override;
  void WriteAt(uint64_t offset, const void* data, uint64_t length) override;
  uint64_t Size() const override { return length_; }

  const unsigned char* Data() const { return data_; }
  // Hands the block (array new) to the caller and empties the buffer.
  unsigned char* Release();

 private:
  unsigned char* data_ = nullptr;
  uint64_t length_ = 0;
  uint64_t capacity_ = 0;
};

// The process-wide copy of `name` (one per distinct text), valid until the
// process ends; null when the copy cannot be allocated.
const char* InternName(const char* name);

}  // namespace Common
