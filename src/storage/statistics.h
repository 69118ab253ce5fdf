// The storage client's counters: bytes moved through its connections,
// requests and connections that succeeded or failed, and how many requests
// are waiting for a retry. Requests, connections and streams update them
// from any thread; the client hands them out with TakeStatistics.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/mutex.h"

namespace QStorage {

struct Statistics {
  uint64_t bytesRead = 0;     // received through the connections' deadline streams
  uint64_t bytesWritten = 0;  // sent the same way
  uint32_t shortRequestsSucceeded = 0;
  uint32_t streamRequestsSucceeded = 0;
  uint32_t shortRequestsFailed = 0;
  uint32_t streamRequestsFailed = 0;
  uint32_t connectionsSucceeded = 0;  // TCP and TLS set up
  uint32_t connectionsFailed = 0;
};

// Every operation holds the mutex for its whole duration.
class StatisticStorage {
 public:
  void AddBytesRead(uint64_t n);
  void AddBytesWritten(uint64_t n);
  // Each counts a failure when `error` holds a non-zero code, else a success.
  void CountShortRequest(const Common::Error& error);
  void CountStreamRequest(const Common::Error& error);
  void CountConnection(const Common::Error& error);
  void BeginRetrying();
  void EndRetrying();
  uint32_t GetRetryingCount();
  // A copy of the counters, which are then reset; the retrying count stays.
  Statistics Take();

 private:
  Mutex mutex_;
  Statistics statistics_;
  uint32_t retrying_ = 0;
};

}  // namespace QStorage
