/*
 * Hands out one shared sleeper, built on first use.
 */
#include "common/sleeper.h"

#include "common/thread.h"

namespace Common {

Sleeper::~Sleeper() = default;

namespace {
class SystemSleeperImpl : public Sleeper {
 public:
  // Unqualified, Sleep would name this method and recurse without end.
  void Sleep(uint32_t milliseconds) override { Common::Sleep(milliseconds); }
};
}  // namespace

Sleeper& SystemSleeper() {
  static SystemSleeperImpl sleeper;
  return sleeper;
}

}  // namespace Common
