// A sleeper for tests of timed retries and waits: it records each pause
// instead of waiting, so a test checks the exact pauses at once. The
// threads of one run (the copy's streams) may pause at the same time; the
// test reads the pauses once they have ended.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "tool/timings.h"

namespace TestSupport {

class RecordingSleeper : public Tool::Sleeper {
 public:
  void Sleep(uint32_t milliseconds) override;
  std::vector<uint32_t> pauses;  // in milliseconds, in the order asked

 private:
  std::mutex mutex_;
};

}  // namespace TestSupport
