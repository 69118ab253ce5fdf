// The storage client's counters.
#include "storage/statistics.h"

namespace QStorage {

// Keeps the counters behind one mutex, so that threads can add to them while another takes a
// snapshot. The outcome counters choose success or failure by whether the given error is empty.
void StatisticStorage::AddBytesRead(uint64_t n) {
  MutexHold hold(mutex_);
  statistics_.bytesRead += n;
}

void StatisticStorage::AddBytesWritten(uint64_t n) {
  MutexHold hold(mutex_);
  statistics_.bytesWritten += n;
}

void StatisticStorage::CountShortRequest(const Common::Error& error) {
  MutexHold hold(mutex_);
  // The conditional yields the counter itself, not a copy, so the increment lands in the chosen
  // field.
  ++(error.Empty() ? statistics_.shortRequestsSucceeded : statistics_.shortRequestsFailed);
}

void StatisticStorage::CountStreamRequest(const Common::Error& error) {
  MutexHold hold(mutex_);
  ++(error.Empty() ? statistics_.streamRequestsSucceeded : statistics_.streamRequestsFailed);
}

void StatisticStorage::CountConnection(const Common::Error& error) {
  MutexHold hold(mutex_);
  ++(error.Empty() ? statistics_.connectionsSucceeded : statistics_.connectionsFailed);
}

void StatisticStorage::BeginRetrying() {
  MutexHold hold(mutex_);
  ++retrying_;
}

void StatisticStorage::EndRetrying() {
  MutexHold hold(mutex_);
  // The count is unsigned, so each call must follow its own BeginRetrying; at 0 it would wrap to
  // 4294967295.
  --retrying_;
}

uint32_t StatisticStorage::GetRetryingCount() {
  MutexHold hold(mutex_);
  return retrying_;
}

Statistics StatisticStorage::Take() {
  MutexHold hold(mutex_);
  // Copy and reset share one hold, so an update from another thread falls either in this snapshot
  // or in the next.
  Statistics taken = statistics_;
  statistics_ = Statistics();
  return taken;
}

}  // namespace QStorage
