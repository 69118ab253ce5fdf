// Request execution with time-outs, retries and certificate renewal.
#include "storage/request_manager.h"

#include <exception>
#include <utility>

#include "common/event.h"
#include "common/mutex.h"
#include "file/file_error.h"
#include "storage/fes_requests.h"
#include "storage/protocol_error.h"
#include "storage/serialize.h"
#include "storage/server_error.h"
#include "storage/storage_trace.h"

namespace QStorage {
namespace {

using Network::Storage::TaskManager;

// Reads the reply header and checks the echoed invoke id; a method that an
// old gateway does not know comes back as "not supported".
Common::Error ReceiveReplyStatus(const std::shared_ptr<NetworkStream>& stream, Request& request) {
  Common::Error status;
  if (request.IsStream()) {
    ReadStreamReplyHeader(*stream, status);
  } else {
    uint64_t echoed = 0;
    ReadShortReplyHeader(*stream, status, echoed);
    // The cast relies on a request whose IsStream is false being a ShortRequest, since that is
    // where the invoke id is kept.
    const uint64_t expected = static_cast<ShortRequest&>(request).GetInvokeId();
    if (echoed != expected) {
      STORAGE_TRACE("ReceiveReplyStatus", "%p RECV got invalid invoke id %llu, expected %llu",
                    static_cast<void*>(&request), static_cast<unsigned long long>(echoed),
                    static_cast<unsigned long long>(expected));
      // A foreign id means the bytes that follow belong to some other exchange. The position in
      // the byte stream can't be recovered, so the connection is closed before the error is
      // thrown.
      stream->Shutdown();
      throw Common::Error(kErrProtocolViolation, "Unexpected invoke id",
                          OV_PLACE("ReceiveReplyStatus"));
    }
  }
  // The status has already gone through StatusToError, so the comparison is with a converted code.
  // A legacy method keeps this code as it came, because a gateway of any age knows the method and
  // the failure is a real one.
  if (status.Code() == kStatusSocketReceive && !FesClient::IsLegacyMethod(request.GetMethod())) {
    STORAGE_TRACE("ReceiveReplyStatus",
                  "%p RECV Got ERROR_SOCKET_RECEIVE from server, converting to "
                  "ERROR_UNKNOWN_REQUEST",
                  static_cast<void*>(&request));
    status = StatusToError(kStatusUnknownRequest, OV_PLACE("ReceiveReplyStatus"));
  }
  return status;
}

// One request in flight: its attempts, retry count and completion.
class ExecutingRequest : public std::enable_shared_from_this<ExecutingRequest> {
 public:
  // generation_ is read through the member connections_, as the parameter has been moved from by
  // then. This works because connections_ is declared before generation_; keep that order.
  ExecutingRequest(std::shared_ptr<ConnectionManager> connections,
                   std::shared_ptr<TaskManager> task_manager, std::shared_ptr<Request> request,
                   const Settings& settings, std::shared_ptr<StatisticStorage> statistics,
                   RequestManager::Completion completion)
      : connections_(std::move(connections)),
        task_manager_(std::move(task_manager)),
        request_(std::move(request)),
        settings_(settings),
        statistics_(std::move(statistics)),
        generation_(connections_->CancelGeneration()),
        completion_(std::move(completion)) {}

  // Hands the next attempt to the task manager after `delay_ms`.
  void Schedule(int64_t delay_ms) {
    try {
      // The task holds a shared reference to this object. Nothing else keeps it alive between
      // attempts, because the submitter drops its own reference at once.
      std::shared_ptr<ExecutingRequest> self = shared_from_this();
      task_manager_->ExecuteDelayed([self] { self->ExecuteWithRetries(); }, delay_ms, nullptr);
    } catch (const Common::Error& error) {
      // No attempt will run when the task could not be queued, so the outcome is reported here, on
      // the thread that called Schedule.
      Report(error);
    }
  }

 private:
  void ExecuteWithRetries() {
    // Sorts the failures of one attempt: a Common::Error may lead to a retry, another
    // std::exception ends the request. If the completion has already run, for example because it
    // threw the exception itself, the exception passes on to the task manager.
    try {
      Execute();
    } catch (const Common::Error& error) {
      RetryDecision(error);
    } catch (const std::exception& failure) {
      // Not a failure of the request itself: report it rather than leave
      // the caller waiting for an outcome that never comes.
      if (!HasCompletion()) throw;
      Report(Common::Error(Common::kErrToolFailure, failure.what(), OV_PLACE("Execute")));
    }
  }

  // Attempts the request; a full account renews the certificate and sends
  // it again at once, without counting a retry.
  void Execute() {
    for (;;) {
      // Taken anew on each pass, so the pass after a renewal does not go on with the connection
      // held before it. The generation is the one from the start of the request, so a cancel in
      // between is not missed.
      std::shared_ptr<NetworkStream> connection = connections_->GetConnectionSince(
          request_->IsStream(), generation_, request_->SparedFromCancel());
      Common::Error result = ExecuteRequestInConnection(connection, *request_, connections_.get(),
                                                        settings_.requestTimeoutMs);
      if (result.Empty()) {
        // Gives up this attempt's reference before the completion runs, so the connection is not
        // held here for as long as the completion takes.
        connection.reset();
        Report(result);
        return;
      }
      // The loop is left by success, by a different error or by a failed renewal. A failed renewal
      // is thrown as the disk-full error with the renewal error as its cause, so the caller still
      // learns what stopped the request.
      if (result.Code() == kFileDiskFull) {
        try {
          connections_->RenewCertificate(connection, kRenewQuotaExceeded, result);
        } catch (const Common::Error& renewal) {
          Common::Error full = MakeFileError(kFileDiskFull, OV_PLACE("Execute"));
          full.SetCause(renewal);
          throw full;
        }
        continue;
      }
      STORAGE_TRACE("Execute", "%p RECV %s", static_cast<void*>(request_.get()),
                    ErrorText(result).c_str());
      // A status reported by the server is thrown here so that it meets the transport errors in
      // RetryDecision and both follow the same retry rules.
      throw result;
    }
  }

  // The order of the tests matters: a cancel wins over the error of the attempt, and a final error
  // is reported without counting a retry. With maxRetries 3 the count reaches 1, 2 and 3 and each
  // time schedules another attempt; the fourth failure makes it 4 and is reported, so four
  // attempts ran in all. With maxRetries 0 the first failure is reported.
  void RetryDecision(const Common::Error& error) {
    if (!HasCompletion()) {
      STORAGE_TRACE("RetryDecision",
                    "Another error after result for request 0x%llx is already "
                    "reported: %s",
                    static_cast<unsigned long long>(request_->GetMethod()),
                    ErrorText(error).c_str());
      return;
    }
    // A request that started before a cancel is not tried again after it.
    const Common::Error canceled = connections_->CanceledSince(generation_);
    if (!canceled.Empty()) {
      Report(canceled);
      return;
    }
    if (IsFinalError(error)) {
      Report(error);
      return;
    }
    ++retry_count_;
    if (retry_count_ > settings_.maxRetries) {
      Report(error);
      return;
    }
    STORAGE_TRACE("RetryDecision", "Will retry request 0x%llx due to %s",
                  static_cast<unsigned long long>(request_->GetMethod()), ErrorText(error).c_str());
    // Called once per request, at its first retry, however many follow. Report makes the matching
    // EndRetrying call.
    if (retry_count_ == 1) statistics_->BeginRetrying();
    Schedule(settings_.retryDelayMs);
  }

  // Only Report takes the completion away, so false means that the outcome has been delivered or
  // is just being delivered.
  bool HasCompletion() {
    MutexHold hold(mutex_);
    return static_cast<bool>(completion_);
  }

  // Runs the completion once; later outcomes find it gone.
  void Report(const Common::Error& error) {
    RequestManager::Completion completion;
    {
      // The completion is moved out under the mutex but called after its release, so it may take
      // its time or submit further requests without holding the lock. The explicit nullptr is
      // needed because a moved-from std::function has an unspecified value.
      MutexHold hold(mutex_);
      completion = std::move(completion_);
      completion_ = nullptr;
    }
    if (!completion) return;
    if (request_->IsStream())
      statistics_->CountStreamRequest(error);
    else
      statistics_->CountShortRequest(error);
    // Must mirror BeginRetrying. The test of maxRetries matters because with 0 allowed retries the
    // count still becomes 1 on a failure, although BeginRetrying was never called.
    if (settings_.maxRetries != 0 && retry_count_ != 0) statistics_->EndRetrying();
    // Comes last, so the statistics already include this request when the caller learns the
    // outcome.
    completion(error);
  }

  std::shared_ptr<ConnectionManager> connections_;
  std::shared_ptr<TaskManager> task_manager_;
  std::shared_ptr<Request> request_;
  const Settings settings_;  // as they were when the request was submitted
  std::shared_ptr<StatisticStorage> statistics_;
  // The connection manager's cancel generation when the request started:
  // a cancel after it fails the request wherever it is.
  const uint64_t generation_;
  uint32_t retry_count_ = 0;  // touched only by the running attempt
  Mutex mutex_;               // guards completion_
  RequestManager::Completion completion_;
};

// Holds what the requests share and makes one ExecutingRequest per submission. It keeps no list of
// them; a queued or running task owns its request.
class RequestManagerImpl : public RequestManager {
 public:
  RequestManagerImpl(std::shared_ptr<ConnectionManager> connections,
                     std::shared_ptr<TaskManager> task_manager, SettingsGetter settings,
                     std::shared_ptr<StatisticStorage> statistics)
      : connections_(std::move(connections)),
        task_manager_(std::move(task_manager)),
        settings_(std::move(settings)),
        statistics_(std::move(statistics)) {}

  void ExecuteAsync(std::shared_ptr<Request> request, Completion completion) override {
    const Settings settings = settings_();
    auto executing =
        std::make_shared<ExecutingRequest>(connections_, task_manager_, std::move(request),
                                           settings, statistics_, std::move(completion));
    // Even the first attempt goes through the task manager, with no delay. The call can't move
    // into the constructor, because shared_from_this needs an owning shared_ptr to exist first.
    executing->Schedule(0);
  }

  Common::Error Execute(std::shared_ptr<Request> request) override {
    // Shared with the completion, which may still be returning when the
    // waiting caller goes on.
    struct Outcome {
      Event done{false, false};
      Common::Error error;
    };
    auto outcome = std::make_shared<Outcome>();
    ExecuteAsync(std::move(request), [outcome](const Common::Error& error) {
      // The error is stored before the event is set, so the waiting thread reads a complete value.
      outcome->error = error;
      outcome->done.Set();
    });
    // This wait has no limit of its own and relies on Report running the completion. A worker
    // thread that calls Execute stays blocked meanwhile.
    outcome->done.WaitForever();
    return outcome->error;
  }

  std::shared_ptr<TaskManager> GetTaskManager() override { return task_manager_; }

 private:
  std::shared_ptr<ConnectionManager> connections_;
  std::shared_ptr<TaskManager> task_manager_;
  SettingsGetter settings_;
  std::shared_ptr<StatisticStorage> statistics_;
};

}  // namespace

Common::Error ExecuteRequestInConnection(const std::shared_ptr<NetworkStream>& stream,
                                         Request& request, ConnectionManager* connections,
                                         uint32_t request_timeout_ms) {
  // Set before sending, so it covers the request, the reply header and a short reply's body.
  stream->SetTimeout(request_timeout_ms, Common::Error(kErrRequestTimeout, "Request timeout",
                                                       OV_PLACE("ExecuteRequestInConnection")));
  request.Send(stream);
  Common::Error status;
  try {
    status = ReceiveReplyStatus(stream, request);
  } catch (const Common::Error& error) {
    // For a newer method the dropped connection is turned into a status and returned. For a legacy
    // method it is a plain transport error and is thrown again.
    if (error.Code() != kErrEndOfStream || FesClient::IsLegacyMethod(request.GetMethod())) throw;
    // An old gateway drops the connection on a method it does not know.
    STORAGE_TRACE("ReceiveReplyStatus",
                  "%p RECV failed to receive reply header for request "
                  "0x%llx %s",
                  static_cast<void*>(&request),
                  static_cast<unsigned long long>(request.GetMethod()), ErrorText(error).c_str());
    status = StatusToError(kStatusNotSupported, OV_PLACE("ReceiveReplyStatus"));
  }
  if (!status.Empty()) return status;
  // Status 0 already shows that the upload was accepted, so the certificate is confirmed before
  // the body is read and a failure in ProcessReply doesn't prevent it.
  if (connections && FesClient::IsUploadMethod(request.GetMethod()))
    connections->ConfirmCertificate(stream, kRenewQuotaExceeded);
  request.ProcessReply(stream);
  // A short exchange ends here, so its time-out is removed. A stream request goes on with samples,
  // and the sample streams set the time-out themselves.
  if (!request.IsStream()) stream->SetTimeout(0, Common::Error());
  return Common::Error();
}

std::shared_ptr<RequestManager> CreateRequestManager(
    std::shared_ptr<ConnectionManager> connections,
    std::shared_ptr<Network::Storage::TaskManager> task_manager, SettingsGetter settings,
    std::shared_ptr<StatisticStorage> statistics) {
  return std::make_shared<RequestManagerImpl>(std::move(connections), std::move(task_manager),
                                              std::move(settings), std::move(statistics));
}

}  // namespace QStorage
