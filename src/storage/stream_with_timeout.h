// The connection as requests and sample streams use it: a raw connection
// with an I/O deadline and cancellation. When the deadline passes, a check on
// the client's task manager closes the connection and interrupts its blocked
// I/O, which then fails with the error given when the deadline was armed.
// Every byte read or written is counted in the client's statistics.
#pragma once

#include <memory>

#include "network/task_manager.h"
#include "storage/network_stream.h"
#include "storage/statistics.h"

namespace QStorage {

// Wraps `inner`; the checks run on `task_manager`.
std::shared_ptr<NetworkStream> CreateStreamWithTimeout(
    std::shared_ptr<SimpleNetworkStream> inner, std::shared_ptr<StatisticStorage> statistics,
    std::shared_ptr<Network::Storage::TaskManager> task_manager);

}  // namespace QStorage
