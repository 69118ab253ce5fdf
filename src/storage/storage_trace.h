// The storage client's trace: printf-style lines prefixed with the source
// file and line of their site, sent as module 0x203 events only when
// QSC_TRACE_LEVEL is exactly "debug" (level 1) or "info" (level 2). The level
// is fixed at the first call in the process. Also the small text helpers
// that the storage client's traces use.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace QStorage {

// The storage trace level: 1, 2, or 0 when the trace is off. Read once.
int StorageTraceLevel();

// Writes one line to the storage trace (at most 4096 bytes with its prefix);
// formats nothing when the trace is off.
void StorageTrace(const Common::ErrorPlace& site, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The number in decimal.
std::string U64ToText(uint64_t value);
// The C library's unsigned conversion with automatic base (decimal, "0x"
// hexadecimal, leading "0" octal); true when the whole non-empty text was
// consumed. The value is stored in either case.
bool ParseU64(const std::string& text, uint64_t& value);
// printf-style formatting, truncated to 4095 bytes.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace QStorage

// Writes a storage trace line with the current line as its site.
#define STORAGE_TRACE(function_name, ...) \
  ::QStorage::StorageTrace(OV_PLACE(function_name), __VA_ARGS__)
