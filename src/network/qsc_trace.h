// The storage client's own trace lines, switched on by QSC_TRACE_LEVEL:
// "debug" traces them at level 1, "info" at level 2, anything else or unset
// not at all. Each line starts with the source file and line of its place.
#pragma once

#include "common/error.h"

namespace Network::Storage {

// 1 for "debug", 2 for "info", else 0; reads the environment on every call.
int QscTraceLevel();

// Formats the line (at most 4096 bytes with its prefix) and traces it with
// module 0x203, code 0. The level is read once per process.
void QscTrace(const Common::ErrorPlace& place, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace Network::Storage
