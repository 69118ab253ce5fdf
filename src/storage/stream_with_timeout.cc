// I/O deadlines and cancellation of a lent connection.
//
// Deadlines run on the monotonic clock, so a step of the system clock neither
// fires them early nor holds them back.
#include "storage/stream_with_timeout.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/clock.h"
#include "common/mutex.h"
#include "storage/server_error.h"
#include "storage/storage_trace.h"
#include "storage/task_holder.h"

namespace QStorage {
namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

class StreamWithTimeout : public NetworkStream {
 public:
  StreamWithTimeout(std::shared_ptr<SimpleNetworkStream> inner,
                    std::shared_ptr<StatisticStorage> statistics,
                    std::shared_ptr<Network::Storage::TaskManager> task_manager)
      : inner_(std::move(inner)),
        statistics_(std::move(statistics)),
        checks_(std::move(task_manager)) {}

  // The checks use this object without owning it: no check may run once it
  // is gone.
  ~StreamWithTimeout() override { checks_.CancelAll(); }

  void Cancel(const Common::Error& reason) override {
    {
      MutexHold hold(mutex_);
      cancel_error_ = reason;
    }
    inner_->Cancel();
  }

  void Shutdown() override { inner_->Close(); }

  void SetTimeout(uint64_t ms, const Common::Error& error) override {
    const int64_t now = Common::MonotonicMs();
    MutexHold hold(mutex_);
    int64_t deadline = kNoDeadline;
    if (ms != 0) {
      const int64_t delay = ms > static_cast<uint64_t>(kNoDeadline - now)
                                ? kNoDeadline - now
                                : static_cast<int64_t>(ms);
      deadline = now + delay;
      if (deadline < deadline_) {
        const uint32_t number = ++generation_;
        checks_.Schedule([this, number] { TimeoutCheck(number); }, delay);
      }
    }
    deadline_ = deadline;
    timeout_error_ = error;
  }

  void Read(void* buffer, uint64_t n) override {
    Common::Error outcome;
    try {
      inner_->Read(buffer, n);
    } catch (const Common::Error& error) {
      outcome = error;
    }
    AfterIO("Read", outcome);
    statistics_->AddBytesRead(n);
  }

  void Write(const void* buffer, uint64_t n) override {
    Common::Error outcome;
    try {
      inner_->Write(buffer, n);
    } catch (const Common::Error& error) {
      outcome = error;
    }
    AfterIO("Write", outcome);
    statistics_->AddBytesWritten(n);
  }

 private:
  // Closes and interrupts the connection once the deadline has passed; a
  // check of an older generation ends without effect, one that comes early
  // waits again for the rest.
  void TimeoutCheck(uint32_t number) {
    const int64_t now = Common::MonotonicMs();
    Common::Error error;
    {
      MutexHold hold(mutex_);
      if (number != generation_) return;
      // A disarmed deadline ends the check; arming it again schedules a new one.
      if (deadline_ == kNoDeadline) return;
      if (now < deadline_) {
        checks_.Schedule([this, number] { TimeoutCheck(number); }, deadline_ - now);
        return;
      }
      error = timeout_error_;
    }
    STORAGE_TRACE("TimeoutCheck", "IO timeout expired on socket: %s", ErrorText(error).c_str());
    Shutdown();
    Cancel(error);
  }

  // Reports the outcome of an I/O: a cancellation that came in between
  // replaces a failure, and is forgotten after a success.
  void AfterIO(const char* direction, const Common::Error& outcome) {
    MutexHold hold(mutex_);
    Common::Error cancelled = std::move(cancel_error_);
    cancel_error_ = Common::Error();
    if (!outcome.Empty()) {
      if (!cancelled.Empty()) {
        STORAGE_TRACE("AfterIO", "%s operation cancelled, socket error is %s", direction,
                      ErrorText(outcome).c_str());
        throw cancelled;
      }
      throw outcome;
    }
    if (!cancelled.Empty())
      STORAGE_TRACE("AfterIO", "%s operation succeeded after being cancelled (%s)", direction,
                    ErrorText(cancelled).c_str());
  }

  std::shared_ptr<SimpleNetworkStream> inner_;
  std::shared_ptr<StatisticStorage> statistics_;
  TaskHolder checks_;
  Mutex mutex_;                     // guards the fields below
  int64_t deadline_ = kNoDeadline;  // monotonic milliseconds
  uint32_t generation_ = 0;
  Common::Error timeout_error_;
  Common::Error cancel_error_;
};

}  // namespace

std::shared_ptr<NetworkStream> CreateStreamWithTimeout(
    std::shared_ptr<SimpleNetworkStream> inner, std::shared_ptr<StatisticStorage> statistics,
    std::shared_ptr<Network::Storage::TaskManager> task_manager) {
  return std::make_shared<StreamWithTimeout>(std::move(inner), std::move(statistics),
                                             std::move(task_manager));
}

}  // namespace QStorage
