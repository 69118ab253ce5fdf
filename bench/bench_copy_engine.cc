// Copying a 1 GiB local file with the transfer tool's parallel copy engine
// (40 MiB chunks read ahead into 20 buffers by a reader thread, written by
// the calling thread, zero pages turned into holes), against dd with the
// same 40 MiB blocks on the same source in the same iteration (both move the
// data through user space; cp would copy inside the kernel). Two sources: one
// with data throughout, and one whose middle half is zero, copied by dd with
// conv=sparse so that both make holes. The two copies take turns at going first, each after a
// sync and with its target removed. Counters: ratio (our whole copy, opening
// and closing included, over cp), engine_ratio (the engine's copy alone over
// dd) and peak memory (the engine's buffers are most of it). Closing a target
// created without sharing may wait for its write-back (see bench_posix_copy).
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

bool CopyDd(const std::string& root, bool sparse) {
  const std::string input = "if=" + root + "/source";
  const std::string output = "of=" + root + "/dd";
  return bench::RunProgram({"dd", input.c_str(), output.c_str(), "bs=40M", "status=none",
                            sparse ? "conv=sparse" : "conv=notrunc"});
}

void BM_CopyEngine1GiB(benchmark::State& state) {
  const bool zero_middle = state.range(0) != 0;
  Workspace space(zero_middle);
  if (!space.ready) {
    state.SkipWithError("cannot make the 1 GiB source file");
    return;
  }
  double ours = 0, reference = 0, engines = 0;
  bool ours_first = true;
  for (auto _ : state) {
    space.dir->Remove(u"ours");
    space.dir->Remove(u"dd");
    double t = 0, r = 0, engine = 0;
    bool ok = true, dd_ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      sync();
      const auto start = Clock::now();
      const bool mine = (turn == 0) == ours_first;
      if (mine)
        ok = CopyOurs(*space.dir, engine);
      else
        dd_ok = CopyDd(space.root, zero_middle);
      (mine ? t : r) = std::chrono::duration<double>(Clock::now() - start).count();
    }
    ours_first = !ours_first;
    if (!ok || !dd_ok) state.SkipWithError(ok ? "dd failed" : "copy failed");
    ours += t;
    reference += r;
    engines += engine;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["engine_ratio"] = reference > 0 ? engines / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_CopyEngine1GiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("zero_middle")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
