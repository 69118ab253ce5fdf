// The trace registry: callback sinks keyed by their text callback, and the
// global trace level. No lock: registration happens while no other thread
// traces (the trace log registers at start-up and removes itself at the end).
#include "common/trace.h"

#include <map>
#include <memory>
#include <set>

namespace Common {
namespace {

// Each reported event goes to every registered sink that accepts its level. The narrow and
// context-free entry points only convert their arguments and call TraceTextFor or TraceErrorFor,
// which walk the one registry. It is allocated by the first registration and deleted with the last
// callback; while it is null, events are dropped.
int32_t g_trace_level = 2;

struct StubLogic {
  TraceTextCallback text = nullptr;
  TraceTextExCallback text_ex = nullptr;
  TraceErrorCallback error = nullptr;
};

struct CompositeTraceLogic {
  std::set<TraceLogic*> sinks;  // no part of this program adds one
  std::map<TraceTextCallback, StubLogic> callbacks;
};

CompositeTraceLogic* g_registry = nullptr;

// The bound is inclusive: at the initial level 2, an event of level 2 or 3 passes and one of level
// 1 does not.
bool Passes(int32_t level) {
  return level >= g_trace_level;
}

// Serves a callback set without an error callback. The text is a local copy, so the pointer passed
// on is valid only during the call.
void ErrorAsText(const StubLogic& stub, void* context, int32_t level, const Error& error) {
  ErrorCode code = error.Code();
  WString text = error.Text();
  stub.text(context, level, ErrorModuleOf(code), ErrorNumberOf(code), text.c_str());
}

}  // namespace

void SetTraceLevel(int32_t level) {
  g_trace_level = level;
}
int32_t GetTraceLevel() {
  return g_trace_level;
}

void TraceTextFor(void* context, int32_t level, uint32_t module, uint32_t code,
                  const char16_t* text) {
  if (g_registry == nullptr) return;
  for (TraceLogic* sink : g_registry->sinks)
    if (sink->WantsAllLevels() || Passes(level)) sink->Text(context, level, module, code, text);
  for (auto& [key, stub] : g_registry->callbacks)
    if (Passes(level)) stub.text(context, level, module, code, text);
}

void TraceText(int32_t level, uint32_t module, uint32_t code, const char16_t* text) {
  TraceTextFor(nullptr, level, module, code, text);
}

void TraceTextNarrow(int32_t level, uint32_t module, uint32_t code, const char* text) {
  std::unique_ptr<char16_t[]> wide(WidenAscii(text));
  TraceTextFor(nullptr, level, module, code, wide.get());
}

void TraceErrorFor(void* context, int32_t level, const Error& error) {
  if (g_registry == nullptr) return;
  for (TraceLogic* sink : g_registry->sinks)
    if (sink->WantsAllLevels() || Passes(level)) sink->Error(context, level, error);
  for (auto& [key, stub] : g_registry->callbacks) {
    if (!Passes(level)) continue;
    if (stub.error != nullptr)
      stub.error(context, level, error);
    else
      ErrorAsText(stub, context, level, error);
  }
}

void TraceError(int32_t level, const Error& error) {
  TraceErrorFor(nullptr, level, error);
}

void RegisterTraceCallbacks(TraceTextCallback text, TraceTextExCallback text_ex,
                            TraceErrorCallback error) {
  if (text == nullptr) return;
  if (g_registry == nullptr) g_registry = new CompositeTraceLogic;
  // Key and stub hold the same non-null pointer, which is why the tracing loops call stub.text
  // without a test.
  g_registry->callbacks[text] = StubLogic{text, text_ex, error};
}

void UnregisterTraceCallbacks(TraceTextCallback text) {
  if (g_registry == nullptr) return;
  g_registry->callbacks.erase(text);
  // Once the registry is deleted the pointer must be null again, as the tracing functions and the
  // next registration test it.
  if (g_registry->callbacks.empty() && g_registry->sinks.empty()) {
    delete g_registry;
    g_registry = nullptr;
  }
}

}  // namespace Common
