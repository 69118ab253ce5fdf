// The shared state of one simulator run: options, store, locks, faults and
// counters, and the stop signal that every waiting thread watches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "faults.h"
#include "locks.h"
#include "options.h"
#include "stats.h"
#include "store.h"

namespace GatewaySim {

struct Gateway {
  explicit Gateway(const Options& opts)
      : options(opts), locks(std::chrono::milliseconds(opts.lease_ms)) {
    for (const Fault& f : opts.faults) faults.Add(f);
  }

  const Options options;
  const uint64_t started_us = Store::NowMicros();  // when this simulator started
  Store store;                                     // guarded by state
  LockTable locks;                                 // guarded by state
  FaultTable faults;
  Stats stats;
  std::mutex state;

  // Waits up to ms milliseconds; returns early when the gateway stops.
  void Sleep(uint32_t ms) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }
  // Waits until the file `path` exists (true), up to ms milliseconds or
  // until the gateway stops (false).
  bool AwaitFile(const std::string& path, uint32_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(stop_mutex_);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(path)) return true;
      stop_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
    }
    return false;
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
    stop_cv_.notify_all();
  }

 private:
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace GatewaySim
