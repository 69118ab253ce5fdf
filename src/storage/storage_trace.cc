// The storage client's trace lines and text helpers.
#include "storage/storage_trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "network/qsc_trace.h"

namespace QStorage {

int StorageTraceLevel() {
  // A function-local static: exactly one thread reads the environment.
  static const int level = Network::Storage::QscTraceLevel();
  return level;
}

void StorageTrace(const Common::ErrorPlace& site, const char* format, ...) {
  if (StorageTraceLevel() == 0) return;
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  // The network library's trace adds the site prefix and keeps the whole
  // line within 4096 bytes.
  Network::Storage::QscTrace(site, "%s", text);
}

std::string U64ToText(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return text;
}

bool ParseU64(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtoull(text.c_str(), &end, 0);
  return end == text.c_str() + text.size();
}

std::string FormatText(const char* format, ...) {
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  return text;
}

}  // namespace QStorage
