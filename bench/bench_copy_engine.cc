// Copying a 1 GiB local file with the transfer tool's parallel copy engine
// (40 MiB chunks read ahead into 20 buffers by a reader thread, written by
// the calling thread, zero pages turned into holes), against dd with the
// same 40 MiB blocks on the same source in the same iteration (both move the
// data through user space; cp would copy inside the kernel). Two sources: one
// with data throughout, and one whose middle half is zero, copied by dd with
// conv=sparse so that both make holes. The copies take turns at going first,
// each after a sync and with its target removed. Counters: engine_ratio (the
// engine's copy alone over dd), ratio (our whole copy, opening and the
// flush to the disk that the tool does after a copy included, over a dd
// that also flushes its output, conv=fsync) and peak memory (the engine's
// buffers are most of it; only those the read-ahead reaches are touched),
// each ratio also as the median of the iterations with the lowest and the
// highest.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "file/posix_dir.h"
#include "tool/copy_engine.h"

extern char** environ;

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;

using Clock = std::chrono::steady_clock;

using bench::PeakMemoryMiB;

struct Workspace {
  explicit Workspace(bool zero_middle) {
    std::string pattern = "/tmp/ov_bench_engine_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    dir = std::make_unique<posix_dir>(root);
    std::unique_ptr<posix_file> source(dir->Create(u"source", false, nullptr));
    if (!source) return;
    std::vector<char> block(1 << 20);
    const std::vector<char> zeros(block.size(), 0);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9) + 1);
    for (uint64_t written = 0; written < kTotal && !source->InError(); written += block.size()) {
      const bool zero = zero_middle && written >= kTotal / 4 && written < 3 * kTotal / 4;
      Write(*source, zero ? zeros.data() : block.data(), block.size());
    }
    ready = !source->InError();
  }
  ~Workspace() {
    if (!dir) return;
    dir->Remove(u"source");
    dir->Remove(u"ours");
    dir->Remove(u"dd");
    dir->Remove(u"dd_sync");
    rmdir(root.c_str());
  }
  std::string root;
  std::unique_ptr<posix_dir> dir;
  bool ready = false;
};

// `engine` receives the time of the engine's copy alone.
bool CopyOurs(posix_dir& dir, double& engine) {
  std::unique_ptr<posix_file> in(dir.OpenI(u"source", false));
  std::unique_ptr<posix_file> out(dir.Create(u"ours", false, nullptr));
  if (!in || !out) return false;
  uint64_t copied = 0;
  const auto start = Clock::now();
  Common::Error e = Tool::CopyWithReadAhead(*in, *out, copied);
  engine = std::chrono::duration<double>(Clock::now() - start).count();
  out->Flush();
  return !e && !out->InError();
}

// `flush`: dd flushes its output to the disk at its end, as our copy does.
bool CopyDd(const std::string& root, bool sparse, bool flush) {
  const std::string input = "if=" + root + "/source";
  const std::string output = "of=" + root + (flush ? "/dd_sync" : "/dd");
  std::string conversions = sparse ? "conv=sparse" : "conv=notrunc";
  if (flush) conversions += ",fsync";
  return bench::RunProgram(
      {"dd", input.c_str(), output.c_str(), "bs=40M", "status=none", conversions.c_str()});
}

void BM_CopyEngine1GiB(benchmark::State& state) {
  const bool zero_middle = state.range(0) != 0;
  Workspace space(zero_middle);
  if (!space.ready) {
    state.SkipWithError("cannot make the 1 GiB source file");
    return;
  }
  double ours = 0, reference = 0, reference_sync = 0, engines = 0;
  bench::RatioSpread whole, engine_alone;
  int first = 0;
  for (auto _ : state) {
    for (const char16_t* name : {u"ours", u"dd", u"dd_sync"}) space.dir->Remove(name);
    // 0: ours, 1: dd, 2: dd with the flush; each iteration starts with the next.
    double times[3] = {0, 0, 0};
    double engine = 0;
    bool ok[3] = {true, true, true};
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (first + turn) % 3;
      sync();
      const auto start = Clock::now();
      if (which == 0)
        ok[0] = CopyOurs(*space.dir, engine);
      else
        ok[which] = CopyDd(space.root, zero_middle, which == 2);
      times[which] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    first = (first + 1) % 3;
    if (!ok[0] || !ok[1] || !ok[2]) state.SkipWithError(ok[0] ? "dd failed" : "copy failed");
    ours += times[0];
    reference += times[1];
    reference_sync += times[2];
    engines += engine;
    whole.Add(times[0], times[2]);
    engine_alone.Add(engine, times[1]);
    state.SetIterationTime(times[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = reference_sync > 0 ? ours / reference_sync : 0;
  state.counters["engine_ratio"] = reference > 0 ? engines / reference : 0;
  whole.Report(state, "ratio");
  engine_alone.Report(state, "engine_ratio");
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_CopyEngine1GiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("zero_middle")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
