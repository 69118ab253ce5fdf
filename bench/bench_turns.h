// Timing our operation against a reference tool on the same data: each
// iteration runs both once, taking turns at going first so that neither
// always meets a cold or a warm page cache, and the run reports the ratio of
// the summed times (ours / reference), the median ratio of the iterations
// with the lowest and highest, and the peak memory.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

// The ratios of single iterations: on a shared machine one iteration can
// meet a busy disk or memory bus, so the median and the spread say more
// than the ratio of the sums.
class RatioSpread {
 public:
  void Add(double ours, double reference) {
    if (reference > 0) ratios_.push_back(ours / reference);
  }
  // Counters `<name>_median`, `<name>_min` and `<name>_max`.
  void Report(benchmark::State& state, const std::string& name) const {
    if (ratios_.empty()) return;
    std::vector<double> sorted = ratios_;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    state.counters[name + "_median"] = median;
    state.counters[name + "_min"] = sorted.front();
    state.counters[name + "_max"] = sorted.back();
  }

 private:
  std::vector<double> ratios_;
};

// `ours` and `reference` return true on success; a failure ends the run with
// an error naming the side that failed. The iteration time is ours.
// `prepare` runs untimed before each iteration (fresh inputs for operations
// that change them); it returns false when it fails.
template <class Prepare, class Ours, class Reference>
void TimeInTurns(benchmark::State& state, Prepare prepare, Ours ours, Reference reference,
                 const std::string& referenceName) {
  using Clock = std::chrono::steady_clock;
  double oursTotal = 0, referenceTotal = 0;
  RatioSpread spread;
  bool oursFirst = true;
  for (auto _ : state) {
    if (!prepare()) {
      state.SkipWithError("preparing the inputs failed");
      break;
    }
    double t = 0, r = 0;
    bool ok = true, referenceOk = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool mine = (turn == 0) == oursFirst;
      const auto start = Clock::now();
      if (mine)
        ok = ours();
      else
        referenceOk = reference();
      (mine ? t : r) = std::chrono::duration<double>(Clock::now() - start).count();
    }
    oursFirst = !oursFirst;
    if (!ok || !referenceOk) {
      state.SkipWithError(ok ? (referenceName + " failed").c_str() : "our side failed");
      break;
    }
    oursTotal += t;
    referenceTotal += r;
    spread.Add(t, r);
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = referenceTotal > 0 ? oursTotal / referenceTotal : 0;
  spread.Report(state, "ratio");
  state.counters["peak_MiB"] = PeakMemoryMiB();
}

template <class Ours, class Reference>
void TimeInTurns(benchmark::State& state, Ours ours, Reference reference,
                 const std::string& referenceName) {
  TimeInTurns(
      state, [] { return true; }, ours, reference, referenceName);
}

}  // namespace bench
