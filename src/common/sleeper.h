// The pauses of the product go through a sleeper, which tests replace to see
// the exact pauses without waiting.
#pragma once

#include <cstdint>

namespace Common {

// Sleeps for a number of milliseconds.
class Sleeper {
 public:
  virtual ~Sleeper();
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// The sleeper of the shipped program: Common::Sleep.
Sleeper& SystemSleeper();

}  // namespace Common
