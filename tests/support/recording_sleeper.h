// A sleeper for tests of timed retries and waits: it records each pause
// instead of waiting, so a test checks the exact pauses at once.
#pragma once

#include <cstdint>
#include <vector>

#include "tool/timings.h"

namespace TestSupport {

class RecordingSleeper : public Tool::Sleeper {
 public:
  void Sleep(uint32_t milliseconds) override;
  std::vector<uint32_t> pauses;  // in milliseconds, in the order asked
};

}  // namespace TestSupport
