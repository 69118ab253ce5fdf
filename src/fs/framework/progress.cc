// Progress steps and their delivery.
#include "fs/framework/progress.h"

#include <bit>

namespace resizer {

namespace {

// Turns a count of units into reports spread over first..last and delivers them from a worker
// thread. Start sizes a step and sets the first threshold; Update queues the step reached and
// moves the threshold on. The destructor adds the bytes done to the shared counter, where a later
// Start finds its base.
struct Report {
  int32_t position;
  uint64_t bytePosition;
  uint64_t context;
};

// Delivers reports to the callback on the reporter's own thread.
class Reporter : public JobQueue::Thread {
 public:
  explicit Reporter(ProgressCallback* callback) : callback_(callback) {}
  void Process(void* job) override {
    const auto* r = static_cast<Report*>(job);
    callback_->Report(r->position, 1000, r->bytePosition, r->context);
  }
  void ReleaseJob(void* job) override { delete static_cast<Report*>(job); }

 private:
  ProgressCallback* callback_;
};

constexpr uint32_t kDeliveryCapacity = 8;

}  // namespace

Progress::~Progress() {
  if (counter != nullptr && current != 0) *counter += static_cast<uint64_t>(unit) * current;
  queue_.reset();
}

void Progress::Start(uint64_t total, int32_t unit_) {
  threshold = ~uint64_t{0};
  if (callback == nullptr || first >= last || total == 0) return;
  lastIndex = total - 1;
  base = counter != nullptr ? *counter : 0;
  unit = unit_;
  shift = std::countl_zero(total);
  // Rounds the step up, so a count below the total never reaches step last - first. With 4000
  // units over 0..1000, shift is 52, divisor is 4 << 52 and threshold is 3: the first Update comes
  // at count 4.
  const uint64_t d = ((total << shift) - 1) / static_cast<uint64_t>(last - first);
  divisor = d + 1;
  threshold = d >> shift;
  if (!queue_)
    queue_ = std::make_unique<StandaloneJobQueue>(new Reporter(callback), kDeliveryCapacity);
  if (first == 0) Queue(0, base);
}

void Progress::Queue(int32_t position, uint64_t bytePosition) {
  queue_->NewJob(new Report{position, bytePosition, GetContext()});
}

void Progress::Update() {
  if (!queue_) return;
  JobQueue::Controller* controller = queue_->GetController();
  controller->Wait(1);
  const uint64_t bytes = static_cast<uint64_t>(unit) * current + base;
  if (current > lastIndex) {
    Queue(last, bytes);
    threshold = ~uint64_t{0};
    controller->Wait(controller->Capacity());
    return;
  }
  const uint64_t d = (current << shift) / divisor;
  const uint64_t steps = static_cast<uint64_t>(last - first);
  // The last count still in step d: in that example count 4 is step 1 and gives 7. The final step
  // ends at lastIndex, as its rounded-up end can lie past the total.
  threshold = d + 1 < steps ? ((d + 1) * divisor - 1) >> shift : lastIndex;
  Queue(first + static_cast<int32_t>(d), bytes);
}

}  // namespace resizer
