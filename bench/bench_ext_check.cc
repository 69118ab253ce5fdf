// The whole check of a 4 GiB sparse ext4 volume holding 24000 files in 240
// directories (made once by mke2fs -d), by "ov_fsproc check --full" against
// "e2fsck -fn" on the same image, both as child processes, in the same
// iteration, taking turns at going first. Counters: ratio (our wall time
// over e2fsck's), cpu_ratio (user and system time), memory_ratio (peak
// resident memory), and both peaks in MiB.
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
  bench::ScratchDir scratch{"ext_check"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    const std::string tree = root + "/tree";
    // Fixed text of the benchmark, not outside input.
    const std::string make =
        "python3 -c \"import os\n"
        "for d in range(240):\n"
        "  os.makedirs('" +
        tree +
        "/d%d' % d)\n"
        "  for f in range(100):\n"
        "    open('" +
        tree +
        "/d%d/f%d' % (d, f), 'wb').write(b'a' * ((d * 131 + f * 977) % 24000 + 1))\n"
        "open('" +
        tree +
        "/big', 'wb').write(b'x' * (64 << 20))\" && "
        "mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg -d '" +
        tree + "' '" + root + "/v.img' 4G && rm -rf '" + tree + "'";
    ready = std::system(make.c_str()) == 0;
  }
  std::string root;
  bool ready = false;
};

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time: steadier than wall time on a shared machine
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
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  r.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
  double oursTime = 0, refTime = 0, oursCpu = 0, refCpu = 0, oursPeak = 0, refPeak = 0;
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
    oursCpu += a.cpuSeconds, refCpu += b.cpuSeconds;
    oursPeak = std::max(oursPeak, a.peakMiB), refPeak = std::max(refPeak, b.peakMiB);
    state.SetIterationTime(a.seconds);
  }
  state.counters["ratio"] = oursTime / refTime;
  state.counters["cpu_ratio"] = oursCpu / refCpu;
  state.counters["memory_ratio"] = oursPeak / refPeak;
  state.counters["peak_MiB"] = oursPeak;
  state.counters["e2fsck_peak_MiB"] = refPeak;
}
BENCHMARK(BM_ExtFullCheck)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
