// The trace registry: every part reports trace events through these free
// functions; the registry passes each event to the registered callback sinks
// whose level test it meets (level >= the global trace level, initially 2).
// Registration happens while no other thread traces.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/noncopyable.h"

namespace Common {

// A sink object; kept for completeness of the registry (no sink of this
// program registers one: the XML trace log registers callbacks).
class TraceLogic : NonCopyable {
 public:
  virtual ~TraceLogic() = default;
  virtual void Reserved1() {}
  virtual void Text(void* context, int32_t level, uint32_t module, uint32_t code,
                    const char16_t* text) = 0;
  virtual void Reserved2() {}
  virtual void TextEx(void* context, int32_t level, uint32_t module, uint32_t code,
                      const char16_t* text, uint64_t extra64, uint32_t extra32) = 0;
  virtual void Reserved3() {}
  virtual void Error(void* context, int32_t level, const Common::Error& error) = 0;
  virtual bool WantsAllLevels() { return false; }
};

using TraceTextCallback = void (*)(void* context, int32_t level, uint32_t module, uint32_t code,
                                   const char16_t* text);
using TraceTextExCallback = void (*)(void* context, int32_t level, uint32_t module, uint32_t code,
                                     const char16_t* text, uint64_t extra64, uint32_t extra32);
using TraceErrorCallback = void (*)(void* context, int32_t level, const Common::Error& error);

void SetTraceLevel(int32_t level);
int32_t GetTraceLevel();
void TraceTextFor(void* context, int32_t level, uint32_t module, uint32_t code,
                  const char16_t* text);
void TraceText(int32_t level, uint32_t module, uint32_t code, const char16_t* text);
void TraceTextNarrow(int32_t level, uint32_t module, uint32_t code, const char* text);
void TraceErrorFor(void* context, int32_t level, const Common::Error& error);
void TraceError(int32_t level, const Common::Error& error);
// A null text callback registers nothing; the same text callback replaces.
void RegisterTraceCallbacks(TraceTextCallback text, TraceTextExCallback text_ex,
                            TraceErrorCallback error);
void UnregisterTraceCallbacks(TraceTextCallback text);

}  // namespace Common
