// Pauses recorded, not slept.
#include "support/recording_sleeper.h"

namespace TestSupport {

void RecordingSleeper::Sleep(uint32_t milliseconds) {
  pauses.push_back(milliseconds);
}

}  // namespace TestSupport
