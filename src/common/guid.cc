// GUIDs: random version-4 GUIDs and their text form.
#include "common/guid.h"

#include <stdio.h>
#include <string.h>

#include "common/random.h"

namespace Common {

char* Guid::Format(char* buffer, const Guid& guid) {
  if (buffer == nullptr) return buffer;
  snprintf(buffer, 37, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1, guid.data2,
           guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4],
           guid.data4[5], guid.data4[6], guid.data4[7]);
  return buffer;
}

bool CreateGuid(Guid& out, void* reserved) {
  if (reserved != nullptr) return false;
  Guid g;
  // Without random bytes there is no GUID: a predictable one could collide.
  if (!GetRandomBytes(&g, sizeof g, false)) return false;
  g.data4[0] = static_cast<uint8_t>((g.data4[0] & 0x3F) | 0x80);
  g.data3 = static_cast<uint16_t>((g.data3 & 0x0FFF) | 0x4000);
  out = g;
  return true;
}

std::string GuidToString(const Guid& guid) {
  char text[37];
  return Guid::Format(text, guid);
}

bool StringToGuid(Guid& out, const char* text) {
  if (text == nullptr) return false;
  // Every field is read into a local of its conversion's own width and only
  // then narrowed into the GUID, so no conversion can write past a field.
  unsigned int d1 = 0, d4[8] = {};
  unsigned short d2 = 0, d3 = 0;
  int n = sscanf(text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", &d1, &d2, &d3, &d4[0],
                 &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
  if (n != 11) return false;
  out.data1 = d1;
  out.data2 = d2;
  out.data3 = d3;
  for (int i = 0; i < 8; ++i) out.data4[i] = static_cast<uint8_t>(d4[i]);
  return true;
}

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 36 characters of the 8-4-4-4-12 form at `text` (which holds at least
// as many characters before its end, checked by the caller's walk).
bool IsGuidBody(const char* text) {
  for (int i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-' && c != ' ') return false;
    } else if (!IsHex(c)) {
      return false;  // also stops at the terminator, before reading past it
    }
  }
  return true;
}

}  // namespace

bool IsGuidString(const char* text) {
  if (text == nullptr) return false;
  if (text[0] == '{') return IsGuidBody(text + 1) && text[37] == '}' && text[38] == 0;
  return IsGuidBody(text) && text[36] == 0;
}

}  // namespace Common
