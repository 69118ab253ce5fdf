// Tables and conversions several processors share: the names of page,
// hibernation and swap files that backups leave out, the up-case table of
// exFAT volumes, and the conversion of volume labels between on-disk UTF-8
// and the 256-unit UTF-16 label field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer {

// `name` in upper case; with fullList false only the last two names (the
// short list) are looked at.
bool IsPagefileName(const char* name, bool fullList);
// An ASCII name of at most 12 units, upper-cased, against the same table.
bool IsPagefileNameW(const char16_t* name, bool fullList);

// The exFAT up-case table in the compressed form new volumes store: 2918
// little-endian 16-bit values (5836 bytes) in which 0xFFFF followed by n
// stands for n characters that map to themselves and every other value is
// the upper-case form of the next character.
inline constexpr uint32_t kUpcaseTableBytes = 5836;
// Fills 65536 units: entry c is the upper-case form of character c.
void ExpandUpcaseTable(char16_t* table);
// The same from a table of that form that a volume stores, `size` bytes (an
// odd last byte ignored); characters past its end map to themselves.
void ExpandUpcaseTable(const uint8_t* bytes, size_t size, char16_t* table);
// Copies min(length, 5836) bytes of the compressed table; returns 5836.
uint32_t CopyUpcaseTable(void* buffer, uint32_t length);
uint32_t GetUpcaseTableSize();

// n bytes of UTF-8 into the label field: at most 255 units, the rest cleared.
void LabelFromUTF8(char16_t* label, const char* utf8, size_t n);
// The label into an n-byte field, cut at a character boundary, zero-filled.
void LabelToUTF8(char* field, const char16_t* label, size_t n);

}  // namespace resizer
