// Collects the trace events of a test (text events at every level).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "common/trace.h"

namespace testing_network {

// Plain copy of one callback's arguments, so an event stays valid after the traced call has
// returned.
struct TracedEvent {
  int32_t level;
  uint32_t module;
  uint32_t code;
  std::string text;
};

// One capture should live at a time: the event list is static, and constructing a second capture
// empties the list the first is filling.
class TraceCapture {
 public:
  TraceCapture() {
    Lock hold(mutex());
    events().clear();
    saved_level_ = Common::GetTraceLevel();
    Common::SetTraceLevel(1);
    Common::RegisterTraceCallbacks(&OnText, nullptr, nullptr);
  }
  ~TraceCapture() {
    // Unregistering comes first, so restoring the level happens with this callback already gone.
    Common::UnregisterTraceCallbacks(&OnText);
    Common::SetTraceLevel(saved_level_);
  }
  std::vector<TracedEvent> Events() {
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // tracing.
    Lock hold(mutex());
    return events();
  }
  // Events whose text contains `part`.
  std::vector<TracedEvent> Find(const std::string& part) {
    std::vector<TracedEvent> found;
    for (auto& e : Events())
      if (e.text.find(part) != std::string::npos) found.push_back(e);
    return found;
  }

 private:
  using Lock = std::lock_guard<std::mutex>;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<TracedEvent>& events() {
    static std::vector<TracedEvent> e;
    return e;
  }
  static void OnText(void*, int32_t level, uint32_t module, uint32_t code, const char16_t* text) {
    // Tracing threads and the test's reads share the list, hence the lock around the append.
    Lock hold(mutex());
    events().push_back({level, module, code, Common::ToUtf8(text)});
  }
  int32_t saved_level_;
};

}  // namespace testing_network
