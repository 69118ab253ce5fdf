// Base64 encoding (RFC 4648) over a caller's alphabet.
#include "common/base64.h"

namespace Common {

// Packs each 3-byte group into 24 bits and emits them six at a time from the top, then handles one
// or two leftover bytes. The caller provides the room in out.
char* Base64Encode(char* out, const unsigned char* first, const unsigned char* last,
                   const char* alphabet, bool pad) {
  while (last - first >= 3) {
    unsigned v = (unsigned{first[0]} << 16) | (unsigned{first[1]} << 8) | first[2];
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 0x3F];
    *out++ = alphabet[(v >> 6) & 0x3F];
    *out++ = alphabet[v & 0x3F];
    first += 3;
  }
  // The 8 bits left fill two characters, the second ending in four zero bits: 0x4D gives "TQ=="
  // with kBase64Alphabet.
  if (last - first == 1) {
    unsigned v = unsigned{first[0]} << 16;
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 0x3F];
    if (pad) {
      *out++ = '=';
      *out++ = '=';
    }
  } else if (last - first == 2) {
    unsigned v = (unsigned{first[0]} << 16) | (unsigned{first[1]} << 8);
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 0x3F];
    *out++ = alphabet[(v >> 6) & 0x3F];
    if (pad) *out++ = '=';
  }
  return out;
}

std::string Base64Encode(const void* data, size_t length) {
  // Exact size for padded output: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((length + 2) / 3 * 4, '\0');
  auto* first = static_cast<const unsigned char*>(data);
  if (length == 0) return out;
  char* end = Base64Encode(out.data(), first, first + length, kBase64Alphabet, true);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

}  // namespace Common
