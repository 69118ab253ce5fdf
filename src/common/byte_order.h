// Fixed-width integers in little- and big-endian byte order: the one place
// where every on-disk, on-wire and in-archive field is decoded and encoded.
//
// Three layers, from raw to safe:
//  - LoadLe32(p) / StoreBe16(p, v) ...: unchecked, for a caller that has
//    already checked that the bytes are there (a fixed-size record whose size
//    was checked once).
//  - GetLe32(bytes, offset, &v) ...: bounded; false, with v untouched, when
//    [offset, offset + width) is not inside the span. Offsets may come from
//    outside: the check cannot overflow.
//  - ByteCursor: a bounded sequential reader for a record read field by
//    field; the first read past the end makes it fail and every later read
//    returns 0, so a decoder checks ok() once at the end.
//
// Every load is a memcpy into a local and a byte swap where the host order
// differs, which compilers turn into one (possibly unaligned) load: no
// alignment is required of any pointer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace Common {

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

namespace byte_order_detail {

template <typename T>
constexpr T Swap(T v) {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    return static_cast<T>(__builtin_bswap64(v));
  }
}

template <typename T, std::endian Order>
inline T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (Order != std::endian::native) v = Swap(v);
  return v;
}

template <typename T, std::endian Order>
inline void Store(void* p, T v) {
  if constexpr (Order != std::endian::native) v = Swap(v);
  std::memcpy(p, &v, sizeof v);
}

// True when [offset, offset + width) lies inside a buffer of `size` bytes.
constexpr bool Fits(size_t size, size_t offset, size_t width) {
  return offset <= size && width <= size - offset;
}

template <typename T, std::endian Order>
inline bool Get(ByteSpan bytes, size_t offset, T* out) {
  if (!Fits(bytes.size(), offset, sizeof(T))) return false;
  *out = Load<T, Order>(bytes.data() + offset);
  return true;
}

template <typename T, std::endian Order>
inline bool Put(MutableByteSpan bytes, size_t offset, T v) {
  if (!Fits(bytes.size(), offset, sizeof(T))) return false;
  Store<T, Order>(bytes.data() + offset, v);
  return true;
}

}  // namespace byte_order_detail

// Unchecked loads: p must point at sizeof(result) readable bytes.
inline uint16_t LoadLe16(const void* p) {
  return byte_order_detail::Load<uint16_t, std::endian::little>(p);
}
inline uint32_t LoadLe32(const void* p) {
  return byte_order_detail::Load<uint32_t, std::endian::little>(p);
}
inline uint64_t LoadLe64(const void* p) {
  return byte_order_detail::Load<uint64_t, std::endian::little>(p);
}
inline uint16_t LoadBe16(const void* p) {
  return byte_order_detail::Load<uint16_t, std::endian::big>(p);
}
inline uint32_t LoadBe32(const void* p) {
  return byte_order_detail::Load<uint32_t, std::endian::big>(p);
}
inline uint64_t LoadBe64(const void* p) {
  return byte_order_detail::Load<uint64_t, std::endian::big>(p);
}

// Unchecked stores: p must point at sizeof(v) writable bytes.
inline void StoreLe16(void* p, uint16_t v) {
  byte_order_detail::Store<uint16_t, std::endian::little>(p, v);
}
inline void StoreLe32(void* p, uint32_t v) {
  byte_order_detail::Store<uint32_t, std::endian::little>(p, v);
}
inline void StoreLe64(void* p, uint64_t v) {
  byte_order_detail::Store<uint64_t, std::endian::little>(p, v);
}
inline void StoreBe16(void* p, uint16_t v) {
  byte_order_detail::Store<uint16_t, std::endian::big>(p, v);
}
inline void StoreBe32(void* p, uint32_t v) {
  byte_order_detail::Store<uint32_t, std::endian::big>(p, v);
}
inline void StoreBe64(void* p, uint64_t v) {
  byte_order_detail::Store<uint64_t, std::endian::big>(p, v);
}

// 24-bit fields (SCSI lengths, UDF and some tape headers) in the low bits.
inline uint32_t LoadLe24(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
}
inline uint32_t LoadBe24(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | uint32_t{b[2]};
}
inline void StoreLe24(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
}
inline void StoreBe24(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 16);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v);
}

// True when [offset, offset + width) lies inside a buffer of `size` bytes.
constexpr bool FitsIn(size_t size, size_t offset, size_t width) {
  return byte_order_detail::Fits(size, offset, width);
}

// Bounded getters: false (and *out untouched) when the field is not wholly
// inside `bytes`.
inline bool GetU8(ByteSpan b, size_t off, uint8_t* out) {
  return byte_order_detail::Get<uint8_t, std::endian::little>(b, off, out);
}
inline bool GetLe16(ByteSpan b, size_t off, uint16_t* out) {
  return byte_order_detail::Get<uint16_t, std::endian::little>(b, off, out);
}
inline bool GetLe32(ByteSpan b, size_t off, uint32_t* out) {
  return byte_order_detail::Get<uint32_t, std::endian::little>(b, off, out);
}
inline bool GetLe64(ByteSpan b, size_t off, uint64_t* out) {
  return byte_order_detail::Get<uint64_t, std::endian::little>(b, off, out);
}
inline bool GetBe16(ByteSpan b, size_t off, uint16_t* out) {
  return byte_order_detail::Get<uint16_t, std::endian::big>(b, off, out);
}
inline bool GetBe32(ByteSpan b, size_t off, uint32_t* out) {
  return byte_order_detail::Get<uint32_t, std::endian::big>(b, off, out);
}
inline bool GetBe64(ByteSpan b, size_t off, uint64_t* out) {
  return byte_order_detail::Get<uint64_t, std::endian::big>(b, off, out);
}

// Bounded setters: false (nothing written) when the field does not fit.
inline bool PutU8(MutableByteSpan b, size_t off, uint8_t v) {
  return byte_order_detail::Put<uint8_t, std::endian::little>(b, off, v);
}
inline bool PutLe16(MutableByteSpan b, size_t off, uint16_t v) {
  return byte_order_detail::Put<uint16_t, std::endian::little>(b, off, v);
}
inline bool PutLe32(MutableByteSpan b, size_t off, uint32_t v) {
  return byte_order_detail::Put<uint32_t, std::endian::little>(b, off, v);
}
inline bool PutLe64(MutableByteSpan b, size_t off, uint64_t v) {
  return byte_order_detail::Put<uint64_t, std::endian::little>(b, off, v);
}
inline bool PutBe16(MutableByteSpan b, size_t off, uint16_t v) {
  return byte_order_detail::Put<uint16_t, std::endian::big>(b, off, v);
}
inline bool PutBe32(MutableByteSpan b, size_t off, uint32_t v) {
  return byte_order_detail::Put<uint32_t, std::endian::big>(b, off, v);
}
inline bool PutBe64(MutableByteSpan b, size_t off, uint64_t v) {
  return byte_order_detail::Put<uint64_t, std::endian::big>(b, off, v);
}

// A span over `size` bytes at `p`; for decoders handed a pointer and a length.
inline ByteSpan Bytes(const void* p, size_t size) {
  return ByteSpan(static_cast<const uint8_t*>(p), size);
}
inline MutableByteSpan MutableBytes(void* p, size_t size) {
  return MutableByteSpan(static_cast<uint8_t*>(p), size);
}

// Reads fields one after the other from a bounded buffer. A read that does not
// fit makes the cursor fail: that read and all later ones return 0 (or an
// empty span) and consume nothing, so a decoder reads its whole record and
// checks ok() once.
class ByteCursor {
 public:
  explicit ByteCursor(ByteSpan bytes) : bytes_(bytes) {}
  ByteCursor(const void* p, size_t size) : bytes_(Bytes(p, size)) {}

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }

  uint8_t U8() { return Read<uint8_t, std::endian::little>(); }
  uint16_t Le16() { return Read<uint16_t, std::endian::little>(); }
  uint32_t Le32() { return Read<uint32_t, std::endian::little>(); }
  uint64_t Le64() { return Read<uint64_t, std::endian::little>(); }
  uint16_t Be16() { return Read<uint16_t, std::endian::big>(); }
  uint32_t Be32() { return Read<uint32_t, std::endian::big>(); }
  uint64_t Be64() { return Read<uint64_t, std::endian::big>(); }

  // The next n bytes, or an empty span (and failure) when fewer remain.
  ByteSpan Take(size_t n) {
    if (!Need(n)) return {};
    ByteSpan out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Copies the next n bytes to out; zero-fills out and fails when fewer remain.
  bool Copy(void* out, size_t n) {
    if (!Need(n)) {
      std::memset(out, 0, n);
      return false;
    }
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) { return Take(n).size() == n && ok_; }
  // Moves to an absolute position inside the buffer (its end included).
  bool Seek(size_t pos) {
    if (!ok_ || pos > bytes_.size()) return ok_ = false;
    pos_ = pos;
    return true;
  }

 private:
  bool Need(size_t n) {
    if (ok_ && !byte_order_detail::Fits(bytes_.size(), pos_, n)) ok_ = false;
    return ok_;
  }
  template <typename T, std::endian Order>
  T Read() {
    if (!Need(sizeof(T))) return 0;
    T v = byte_order_detail::Load<T, Order>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  ByteSpan bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends fields to a growing byte buffer (std::vector<uint8_t> or
// std::string): encoders build records with it instead of counting offsets.
template <typename Buffer>
class ByteAppender {
 public:
  explicit ByteAppender(Buffer* out) : out_(out) {}

  void U8(uint8_t v) { out_->push_back(static_cast<typename Buffer::value_type>(v)); }
  void Le16(uint16_t v) { Append<uint16_t, std::endian::little>(v); }
  void Le32(uint32_t v) { Append<uint32_t, std::endian::little>(v); }
  void Le64(uint64_t v) { Append<uint64_t, std::endian::little>(v); }
  void Be16(uint16_t v) { Append<uint16_t, std::endian::big>(v); }
  void Be32(uint32_t v) { Append<uint32_t, std::endian::big>(v); }
  void Be64(uint64_t v) { Append<uint64_t, std::endian::big>(v); }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const typename Buffer::value_type*>(p);
    out_->insert(out_->end(), b, b + n);
  }

 private:
  template <typename T, std::endian Order>
  void Append(T v) {
    unsigned char tmp[sizeof(T)];
    byte_order_detail::Store<T, Order>(tmp, v);
    Raw(tmp, sizeof tmp);
  }

  Buffer* out_;
};

}  // namespace Common
