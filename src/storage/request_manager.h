// Runs storage requests for the directories and files of one opened storage
// root: each attempt on a task-manager worker, over a connection lent by the
// connection manager, under the request time-out. A failed attempt is sent
// again on a freshly lent connection after the retry delay, as often as the
// settings allow, unless the error is final; a full account renews the
// client certificate (quota exceeded) and sends the request again at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "network/task_manager.h"
#include "storage/client_settings.h"
#include "storage/network_stream.h"
#include "storage/request.h"
#include "storage/statistics.h"

namespace QStorage {

class RequestManager {
 public:
  using Completion = std::function<void(const Common::Error&)>;

  // Starts the request and returns at once; `completion` runs exactly once,
  // on a worker, with the outcome (empty on success).
  virtual void ExecuteAsync(std::shared_ptr<Request> request, Completion completion) = 0;
  // Runs the request and waits for its outcome.
  virtual Common::Error Execute(std::shared_ptr<Request> request) = 0;
  // The task manager on which the requests run.
  virtual std::shared_ptr<Network::Storage::TaskManager> GetTaskManager() = 0;
  virtual ~RequestManager() = default;
};

// Each request takes a copy of the settings when it is submitted.
std::shared_ptr<RequestManager> CreateRequestManager(
    std::shared_ptr<ConnectionManager> connections,
    std::shared_ptr<Network::Storage::TaskManager> task_manager, SettingsGetter settings,
    std::shared_ptr<StatisticStorage> statistics);

// One request and its reply on a lent connection, under `request_timeout_ms`
// (0: none). Returns the status the server reported (converted); transport
// and reply errors are thrown. A successful upload confirms, through
// `connections` when given, a certificate renewed because the quota was
// exceeded.
Common::Error ExecuteRequestInConnection(const std::shared_ptr<NetworkStream>& stream,
                                         Request& request, ConnectionManager* connections,
                                         uint32_t request_timeout_ms);

}  // namespace QStorage
