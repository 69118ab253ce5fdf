#include "tool/timings.h"

#include "common/thread.h"

namespace Tool {

Sleeper::~Sleeper() = default;

namespace {
class SystemSleeperImpl : public Sleeper {
 public:
  void Sleep(uint32_t milliseconds) override { Common::Sleep(milliseconds); }
};
}  // namespace

Sleeper& SystemSleeper() {
  static SystemSleeperImpl sleeper;
  return sleeper;
}

}  // namespace Tool
