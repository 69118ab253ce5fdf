// Starting outside programs: 1000 runs of /bin/true through the command
// runner (RunCommand, the argument-vector form, which plans the child in the
// owner, forks and closes every inherited descriptor before the exec) against
// posix_spawn of the same program with the same arguments and environment,
// each waited for. The two take turns in blocks of 100 runs, so that a busy
// moment of the shared machine falls on both. Counters: ratio (our time over
// posix_spawn's) and peak memory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "bench_support.h"
#include "linux/command_runner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 1000;
constexpr int kBlock = 100;

bool RunOurs(const LinuxEx::ToolTable& tools) {
  Common::Error error;
  return LinuxEx::RunCommand(tools, {"/bin/true"}, false, error) == 0;
}

bool RunSpawned() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t child;
  if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ThousandRunsOfTrue(benchmark::State& state) {
  const LinuxEx::ToolTable tools;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    double t = 0, r = 0;
    bool ok = true;
    for (int done = 0; done < kRuns && ok; done += kBlock) {
      const auto start = Clock::now();
      for (int i = 0; i < kBlock && ok; ++i) ok = RunOurs(tools);
      const auto middle = Clock::now();
      for (int i = 0; i < kBlock && ok; ++i) ok = RunSpawned();
      t += std::chrono::duration<double>(middle - start).count();
      r += std::chrono::duration<double>(Clock::now() - middle).count();
    }
    if (!ok) state.SkipWithError("a run of /bin/true failed");
    ours += t;
    reference += r;
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = bench::PeakMemoryMiB();
}
BENCHMARK(BM_ThousandRunsOfTrue)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
