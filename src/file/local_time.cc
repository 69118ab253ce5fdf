// Local time for on-disk timestamps.
#include "file/local_time.h"

namespace Common {

bool UseLocalTime() {
  return true;
}

}  // namespace Common
