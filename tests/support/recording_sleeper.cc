// Pauses recorded, not slept.
#include "support/recording_sleeper.h"

namespace TestSupport {

void RecordingSleeper::Sleep(uint32_t milliseconds) {
  std::lock_guard<std::mutex> hold(mutex_);
  pauses.push_back(milliseconds);
}

}  // namespace TestSupport
