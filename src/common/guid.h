// GUIDs: random version-4 GUIDs and their 8-4-4-4-12 text form.
#pragma once

#include <cstdint>
#include <string>

namespace Common {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  // Writes the 36-character upper-case text and a NUL; returns the buffer.
  static char* Format(char* buffer, const Guid& guid);
  bool operator==(const Guid&) const = default;
};

// False and nothing written when `reserved` is not null.
bool CreateGuid(Guid& out, void* reserved = nullptr);
std::string GuidToString(const Guid& guid);
// True only when all eleven fields were read.
bool StringToGuid(Guid& out, const char* text);
// Exactly 8-4-4-4-12 hex digits ("-" or blank separators), optionally in braces.
bool IsGuidString(const char* text);

}  // namespace Common
