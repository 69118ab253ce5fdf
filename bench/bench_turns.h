// Timing our operation against a reference tool on the same data: each
// iteration runs both once, taking turns at going first so that neither
// always meets a cold or a warm page cache, and the run reports the ratio of
// the summed times (ours / reference) and the peak memory.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.h"

namespace bench {

// `ours` and `reference` return true on success; a failure ends the run with
// an error naming the side that failed. The iteration time is ours.
// `prepare` runs untimed before each iteration (fresh copies of an image
// that both sides change); false ends the run.
template <class Prepare, class Ours, class Reference>
void TimeInTurnsAfter(benchmark::State& state, Prepare prepare, Ours ours, Reference reference,
                      const std::string& referenceName) {
  using Clock = std::chrono::steady_clock;
  double oursTotal = 0, referenceTotal = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    state.PauseTiming();
    const bool prepared = prepare();
    state.ResumeTiming();
    if (!prepared) {
      state.SkipWithError("cannot prepare the data");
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
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = referenceTotal > 0 ? oursTotal / referenceTotal : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}

template <class Ours, class Reference>
void TimeInTurns(benchmark::State& state, Ours ours, Reference reference,
                 const std::string& referenceName) {
  TimeInTurnsAfter(
      state, [] { return true; }, ours, reference, referenceName);
}

}  // namespace bench
