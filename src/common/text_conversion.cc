// Text conversion: the program's own UTF-8 codec, code page 850 and case
// mapping through ICU, and wide environment lookups.
#include "common/text_conversion.h"

#include <stdlib.h>
#include <string.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "common/mutex.h"

namespace Common {

namespace {

// The ASCII runs below find the first non-ASCII byte or unit of a word by its
// lowest set bit, which is the first in memory only on little-endian machines.
static_assert(std::endian::native == std::endian::little);

inline bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Units before the first zero unit, at most `count`.
size_t WideLength(const char16_t* text, size_t count) {
  if (text == nullptr) return 0;
  if (count == kNoLimit) return std::char_traits<char16_t>::length(text);
  size_t n = 0;
  while (n < count && text[n] != 0) ++n;
  return n;
}

// Bytes before the first zero byte, at most `count`.
size_t NarrowLength(const char* bytes, size_t count) {
  if (bytes == nullptr) return 0;
  return strnlen(bytes, count);
}

// The code page 850 converter, opened on first use and closed at exit. Every
// use happens under its lock; the lock itself is never destroyed, so a late
// caller during exit finds the converter gone rather than a dead mutex.
class OemConverter {
 public:
  static OemConverter& Get() {
    static OemConverter converter;
    return converter;
  }
  Mutex& Lock() { return *lock_; }
  // Null when ICU could not open it or after exit closed it.
  UConverter* Converter() { return converter_; }

 private:
  OemConverter() : lock_(new Mutex) {
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open("windows-850", &status);
    if (U_FAILURE(status)) converter_ = nullptr;
  }
  ~OemConverter() {
    MutexHold hold(*lock_);
    if (converter_ != nullptr) ucnv_close(converter_);
    converter_ = nullptr;
  }

  Mutex* lock_;
  UConverter* converter_ = nullptr;
};

// One conversion through the code page 850 converter: holds its lock for the
// session's life and starts the converter afresh. `converter` is null when
// there is none.
struct OemSession {
  OemSession() : hold(OemConverter::Get().Lock()), converter(OemConverter::Get().Converter()) {
    if (converter != nullptr) ucnv_reset(converter);
  }
  MutexHold hold;
  UConverter* converter;
};

// Full case mapping of `text` through `map`; unchanged and false on failure.
using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);
bool MapCase(WString& text, CaseMap map) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  const auto length = static_cast<int32_t>(text.size());
  WString result(text.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = map(result.data(), length, text.data(), length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && needed > 0) {
    result.assign(static_cast<size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    needed = map(result.data(), needed, text.data(), length, "", &status);
  }
  if (U_FAILURE(status) || needed < 0 || static_cast<size_t>(needed) > result.size()) return false;
  result.resize(static_cast<size_t>(needed));
  text.swap(result);
  return true;
}

}  // namespace

bool WideToUtf8(std::string& out, const char16_t* text, size_t count) {
  const size_t n = WideLength(text, count);
  // Room for the longest form: one to three bytes a unit (a surrogate pair
  // takes four bytes, within its six). Counting first keeps the output small.
  size_t bound = 0;
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = text[i];
    bound += 1 + (u >= 0x80) + (u >= 0x800);
  }
  out.resize(bound);
  if (n == 0) return true;
  auto* d = reinterpret_cast<unsigned char*>(out.data());
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII, four units at a time, up to the first unit that is not.
    while (n - i >= 4) {
      uint64_t v;
      memcpy(&v, text + i, sizeof v);
      const uint64_t high = v & 0xFF80FF80FF80FF80ull;
      const int ascii = high != 0 ? std::countr_zero(high) >> 4 : 4;
      for (int k = 0; k < ascii; ++k) d[k] = static_cast<unsigned char>(text[i + k]);
      d += ascii;
      i += ascii;
      if (ascii < 4) break;
    }
    if (i >= n) break;
    const uint32_t u = text[i];
    if (u < 0x80) {
      *d++ = static_cast<unsigned char>(u);
      ++i;
    } else if (u < 0x800) {
      d[0] = static_cast<unsigned char>(0xC0 | u >> 6);
      d[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      d += 2;
      ++i;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      const uint32_t c = 0x10000 + ((u & 0x3FF) << 10 | (text[i + 1] & 0x3FFu));
      d[0] = static_cast<unsigned char>(0xF0 | c >> 18);
      d[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
      d[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
      d[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      d += 4;
      i += 2;
    } else {
      // Every other unit, an unpaired surrogate too, as three bytes.
      d[0] = static_cast<unsigned char>(0xE0 | u >> 12);
      d[1] = static_cast<unsigned char>(0x80 | (u >> 6 & 0x3F));
      d[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      d += 3;
      ++i;
    }
  }
  out.resize(static_cast<size_t>(d - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

bool Utf8ToWide(WString& out, const char* bytes, size_t count) {
  const size_t n = NarrowLength(bytes, count);
  // Every sequence yields no more units than it has bytes.
  out.resize(n);
  if (n == 0) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* const end = p + n;
  char16_t* d = out.data();
  bool ok = true;
  while (p < end) {
    // Runs of ASCII, eight bytes at a time, up to the first byte that is not.
    while (end - p >= 8) {
      uint64_t v;
      memcpy(&v, p, sizeof v);
      const uint64_t high = v & 0x8080808080808080ull;
      if (high != 0) {
        const int ascii = std::countr_zero(high) >> 3;
        for (int k = 0; k < ascii; ++k) d[k] = p[k];
        d += ascii;
        p += ascii;
        break;
      }
      for (int k = 0; k < 8; ++k) d[k] = p[k];
      d += 8;
      p += 8;
    }
    if (p >= end) break;
    const uint32_t b = *p;
    const size_t left = static_cast<size_t>(end - p);
    if (b < 0x80) {
      *d++ = static_cast<char16_t>(b);
      ++p;
      continue;
    }
    if (b >= 0xC0 && b <= 0xDF) {
      if (left >= 2 && IsContinuation(p[1])) {
        const uint32_t u = (b & 0x1F) << 6 | (p[1] & 0x3Fu);
        if (u < 0x80) ok = false;  // over-long; the unit is kept
        *d++ = static_cast<char16_t>(u);
        p += 2;
        continue;
      }
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (left >= 3 && IsContinuation(p[1]) && IsContinuation(p[2])) {
        // Surrogate values pass as they are: they are how unpaired units travel.
        const uint32_t u = (b & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        if (u < 0x800) ok = false;
        *d++ = static_cast<char16_t>(u);
        p += 3;
        continue;
      }
    } else if (b >= 0xF0 && b <= 0xF7) {
      if (left >= 4 && IsContinuation(p[1]) && IsContinuation(p[2]) && IsContinuation(p[3])) {
        const uint32_t c =
            (b & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
        if (c <= 0xFFFF) {
          *d++ = static_cast<char16_t>(c);
          ok = false;
        } else if (c <= 0x10FFFF) {
          d[0] = static_cast<char16_t>(0xD800 | (c - 0x10000) >> 10);
          d[1] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
          d += 2;
        } else {
          *d++ = u'\uFFFD';
          ok = false;
        }
        p += 4;
        continue;
      }
    }
    // A lone continuation byte, an invalid lead byte or a cut sequence.
    *d++ = u'\uFFFD';
    ok = false;
    ++p;
  }
  out.resize(static_cast<size_t>(d - out.data()));
  return ok;
}

bool WideToOem(std::string& out, const char16_t* text, size_t count) {
  const size_t n = WideLength(text, count);
  if (n == 0) {
    out.clear();
    return true;
  }
  // ICU lengths are 32-bit and the output takes up to two bytes a unit.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
    out.clear();
    return false;
  }
  OemSession oem;
  // Without the converter ICU would fall back to its default code page.
  if (oem.converter == nullptr) {
    out.clear();
    return false;
  }
  const icu::UnicodeString source(text, static_cast<int32_t>(n));
  const size_t capacity = 2 * n;
  out.resize(capacity);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      source.extract(out.data(), static_cast<int32_t>(capacity), oem.converter, status);
  if (U_FAILURE(status) || length < 0 || static_cast<size_t>(length) > capacity) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(length));
  return true;
}

bool OemToWide(WString& out, const char* bytes, size_t length) {
  const size_t n = NarrowLength(bytes, length);
  if (n == 0) {
    out.clear();
    return true;
  }
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    out.clear();
    return false;
  }
  OemSession oem;
  if (oem.converter == nullptr) {
    out.clear();
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text(bytes, static_cast<int32_t>(n), oem.converter, status);
  if (U_FAILURE(status) || text.isBogus()) {
    out.clear();
    return false;
  }
  out.assign(text.getBuffer(), static_cast<size_t>(text.length()));
  return true;
}

bool ToUpperWide(WString& text) {
  return MapCase(text, u_strToUpper);
}

bool ToLowerWide(WString& text) {
  return MapCase(text, u_strToLower);
}

WString GetEnvWide(const char16_t* name) {
  std::string narrow;
  WideToUtf8(narrow, name);
  const char* value = getenv(narrow.c_str());
  WString wide;
  if (value == nullptr || !Utf8ToWide(wide, value)) return WString();
  return wide;
}

}  // namespace Common
