// The whole check of a 4 GiB sparse ext4 volume holding 24000 files in 240
// directories (made once by mke2fs -d), by "ov_fsproc check --full" against
// "e2fsck -fn" on the same image, both as child processes, in the same
// iteration, taking turns at going first. Counters: ratio (our time over
// e2fsck's), memory_ratio (our peak resident memory over e2fsck's), and both
// peaks in MiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Workspace {
  Workspace() {
    std::string pattern = "/tmp/ov_bench_ext_check_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    const std::string tree = root + "/tree";
    // Fixed text of the benchmark, not outside input.
    const std::string make =
        "mkdir -p '" + tree + "' && cd '" + tree + "' && for d in $(seq 1 240); do mkdir d$d; " +
        "for f in $(seq 1 100); do head -c $(( (d * 131 + f * 977) % 24000 + 1 )) /dev/zero " +
        "> d$d/f$f; done; done && head -c 64M /dev/zero | tr '\\0' x > big && " +
        "mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg -d '" + tree + "' '" + root +
        "/v.img' 4G && rm -rf '" + tree + "'";
    ready = std::system(make.c_str()) == 0;
  }
  ~Workspace() {
    if (root.empty()) return;
    unlink((root + "/v.img").c_str());
    rmdir(root.c_str());
  }
  std::string root;
  bool ready = false;
};

struct Run {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Runs argv as a child; its time and peak resident memory.
Run Measure(const std::vector<std::string>& argv) {
  Run r;
  const auto start = Clock::now();
  const pid_t pid = bench::Spawn(argv, -1, -1, -1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void BM_ExtFullCheck(benchmark::State& state) {
  static Workspace w;
  if (!w.ready) {
    state.SkipWithError("cannot make the volume");
    return;
  }
  const std::string image = w.root + "/v.img";
  const std::vector<std::string> ours = {OV_BINARY_DIR "/ov_fsproc", "check", image, "--full"};
  const std::vector<std::string> reference = {"e2fsck", "-fn", image};
  double oursTime = 0, refTime = 0, oursPeak = 0, refPeak = 0;
  bool first = true;
  for (auto _ : state) {
    Run a, b;
    if (first) {
      a = Measure(ours), b = Measure(reference);
    } else {
      b = Measure(reference), a = Measure(ours);
    }
    first = !first;
    if (!a.ok || !b.ok) {
      state.SkipWithError("a check failed");
      return;
    }
    oursTime += a.seconds, refTime += b.seconds;
    oursPeak = std::max(oursPeak, a.peakMiB), refPeak = std::max(refPeak, b.peakMiB);
    state.SetIterationTime(a.seconds);
  }
  state.counters["ratio"] = oursTime / refTime;
  state.counters["memory_ratio"] = oursPeak / refPeak;
  state.counters["peak_MiB"] = oursPeak;
  state.counters["e2fsck_peak_MiB"] = refPeak;
}
BENCHMARK(BM_ExtFullCheck)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
