// Strict UTF-8 decoding of text runs and the small encoders of the XML code.
#include "xml/xml_utf8.h"

namespace xml_utf8 {

namespace {

bool InRange(unsigned char b, unsigned char low, unsigned char high) {
  return b >= low && b <= high;
}

// The length of the well-formed sequence at `p` (at most `left` bytes), or 0.
size_t SequenceLength(const unsigned char* p, size_t left) {
  // Reads `p[0]` unchecked, so `left` must be at least 1; DecodeRun calls only with bytes
  // remaining.
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  if (InRange(b0, 0xC2, 0xDF)) return left >= 2 && InRange(p[1], 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length test comes first, so a sequence cut off by the end of the run yields 0 without
    // reading past it.
    if (left < 3 || !InRange(p[2], 0x80, 0xBF)) return 0;
    unsigned char b1 = p[1];
    bool ok;
    // E0 A0 80 is U+0800; a smaller second byte would spell a value that fits in two bytes.
    if (b0 == 0xE0)
      ok = InRange(b1, 0xA0, 0xBF);
    else if (b0 == 0xED)
      ok = InRange(b1, 0x80, 0x9F);  // no encoded surrogates
    else if (b0 == 0xEF)             // no U+FFFE or U+FFFF
      ok = InRange(b1, 0x80, 0xBE) || (b1 == 0xBF && InRange(p[2], 0x80, 0xBD));
    else
      ok = InRange(b1, 0x80, 0xBF);
    return ok ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !InRange(p[2], 0x80, 0xBF) || !InRange(p[3], 0x80, 0xBF)) return 0;
    unsigned char b1 = p[1];
    // The bounds keep four-byte values within U+10000 (F0 90 80 80) to U+10FFFF (F4 8F BF BF).
    bool ok = b0 == 0xF0   ? InRange(b1, 0x90, 0xBF)
              : b0 == 0xF4 ? InRange(b1, 0x80, 0x8F)
                           : InRange(b1, 0x80, 0xBF);
    return ok ? 4 : 0;
  }
  return 0;  // C0, C1, F5-FF and lone continuation bytes
}

}  // namespace

bool DecodeRun(const unsigned char* bytes, size_t size, WString& out, size_t& bad_offset) {
  size_t i = 0;
  // Plain ASCII is the common case: copy it in one step per stretch.
  while (i < size) {
    size_t j = i;
    while (j < size && bytes[j] < 0x80) ++j;
    if (j > i) {
      size_t old = out.size();
      out.resize(old + (j - i));
      for (size_t k = i; k < j; ++k) out[old + (k - i)] = bytes[k];
      i = j;
      // A run ending in ASCII must stop here, or SequenceLength would read a byte past the end.
      if (i == size) break;
    }
    size_t n = SequenceLength(bytes + i, size - i);
    if (n == 0) {
      bad_offset = i;
      return false;
    }
    const unsigned char* p = bytes + i;
    uint32_t cp;
    // The lead byte's length bits are masked off and each continuation byte adds six bits: E2 82
    // AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    if (n == 2)
      cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    else if (n == 3)
      cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    else
      cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    AppendUtf16(out, cp);
    i += n;
  }
  return true;
}

void AppendUtf16(WString& out, uint32_t code_point) {
  if (code_point <= 0xFFFF) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
  // DE00.
  code_point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

// Surrogate values are not refused but come out as three bytes, so the text writer filters lone
// ones before calling.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `index` must be below `text.size()`; the writer's loops test that before each call.
Char Next(const WString& text, size_t& index) {
  char16_t u = text[index++];
  if (u >= 0xD800 && u <= 0xDBFF && index < text.size()) {
    char16_t low = text[index];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++index;
      return {0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (low - 0xDC00u), false};
    }
  }
  // Only one unit was consumed, so whatever follows an unpaired high surrogate is examined on its
  // own by the next call.
  if (u >= 0xD800 && u <= 0xDFFF) return {u, true};
  return {u, false};
}

}  // namespace xml_utf8
