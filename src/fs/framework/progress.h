// Progress reporting on a 0..1000 scale without slowing the copy.
//
// The processor counts units into `current` and calls Update only when the
// count passes `threshold` (one comparison per transfer); Update queues at
// most one report per step, and a worker of the reporter's own delivers them
// to the caller's callback, so a slow receiver never blocks the copying
// thread for long. The step arithmetic scales the total so that its highest
// bit is bit 63, so any total below 2^64 works without overflow.
#pragma once

#include <cstdint>
#include <memory>

#include "fs/framework/job_queue.h"
#include "fs/framework/partition_information.h"

namespace resizer {

class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Adds this reporter's work to the shared counter, then stops delivery.
  virtual ~Progress();
  // The context value passed with every report.
  virtual uint64_t GetContext() { return 0; }

  // Arms the reporter for `total` units of `unit` bytes (inert without a
  // callback, with an empty range or a zero total).
  void Start(uint64_t total, int32_t unit);
  // Called when current > threshold: queues the report of the step reached.
  void Update();
  // Update when the count has passed the threshold.
  void Advance(uint64_t count) {
    current = count;
    if (current > threshold) Update();
  }

  int32_t first = 0;
  int32_t last = 1000;
  ProgressCallback* callback = nullptr;
  uint64_t* counter = nullptr;
  uint64_t base = 0;
  int32_t shift = 0;
  uint64_t divisor = 0;
  uint64_t lastIndex = 0;
  uint64_t threshold = ~uint64_t{0};
  int32_t unit = 0;
  uint64_t current = 0;

 private:
  void Queue(int32_t position, uint64_t bytePosition);
  std::unique_ptr<StandaloneJobQueue> queue_;
};

}  // namespace resizer
