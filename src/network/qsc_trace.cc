// Trace lines of the storage client.
#include "network/qsc_trace.h"

#include <stdarg.h>
#include <stdio.h>

#include "common/text_conversion.h"
#include "common/trace.h"

namespace Network::Storage {

int QscTraceLevel() {
  WString value = Common::GetEnvWide(u"QSC_TRACE_LEVEL");
  if (value == u"debug") return 1;
  if (value == u"info") return 2;
  return 0;
}

void QscTrace(const Common::ErrorPlace& place, const char* format, ...) {
  static const int level = QscTraceLevel();
  if (level == 0) return;
  char buffer[4096];
  int prefix =
      snprintf(buffer, sizeof(buffer), "%s:%u: ", place.file ? place.file : "", place.line);
  if (prefix < 0) return;
  // snprintf returns the length the whole prefix needs, not what it wrote. A prefix of 4096 or
  // more has already filled the buffer, and subtracting it from sizeof(buffer) could wrap to a
  // huge size, so the message is then left out. A prefix of 20 leaves 4076 bytes, terminator
  // included.
  if (static_cast<size_t>(prefix) < sizeof(buffer)) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer + prefix, sizeof(buffer) - prefix, format, arguments);
    va_end(arguments);
  }
  WString text;
  Common::Utf8ToWide(text, buffer);
  Common::TraceText(level, Common::kModuleStorageProtocol, 0, text.c_str());
}

}  // namespace Network::Storage
