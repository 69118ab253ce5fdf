#include "tool/timings.h"

#include "common/thread.h"
#include "tool/cancellation.h"

namespace Tool {

namespace {
class CancellableSleeper : public Sleeper {
 public:
  // In short steps, so that a cancel does not wait out a ten-minute pause.
  void Sleep(uint32_t milliseconds) override {
    constexpr uint32_t kStepMs = 100;
    while (milliseconds > 0 && !CancelRequested()) {
      const uint32_t step = milliseconds < kStepMs ? milliseconds : kStepMs;
      Common::Sleep(step);
      milliseconds -= step;
    }
  }
};
}  // namespace

Sleeper& SystemSleeper() {
  static CancellableSleeper sleeper;
  return sleeper;
}

}  // namespace Tool
