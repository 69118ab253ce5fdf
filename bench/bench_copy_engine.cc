// Copying a 1 GiB local file with the transfer tool's parallel copy engine
// (40 MiB chunks read ahead into 20 buffers by a reader thread, written by
// the calling thread, zero pages turned into holes), against dd with the
// same 40 MiB blocks on the same source in the same iteration (both move the
// data through user space; cp would copy inside the kernel).
//
// Two sources: one with data throughout, and one whose middle half is zero,
// copied by dd with conv=sparse so that both make holes. Two places: memory
// (/dev/shm), where no disk is involved and the ratio is the engine's own
// cost, and the disk (/tmp), where the copy also meets the file system's
// write path. Both sides read the same source, cached in memory, and write
// into the same directory.
//
// Every copy starts alike: all dirty pages are written out (sync), so that
// no copy pays for an earlier one's write-back, the copies made before are
// removed, and the memory the copy will take is warmed
// (bench::WarmFreeMemory). The sides take turns at going first. Counters:
// - engine_ratio: the engine's copy alone over dd;
// - ratio: our whole copy, opening and the flush to the disk that the tool
//   does after a copy included, over a dd that also flushes its output
//   (conv=fsync) on the disk, over plain dd in memory;
// - each ratio also as the median of the iterations with the lowest and the
//   highest;
// - peak memory (the engine's buffers are most of it; only those the
//   read-ahead reaches are touched).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "file/posix_dir.h"
#include "tool/copy_engine.h"

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;

using Clock = std::chrono::steady_clock;

using bench::PeakMemoryMiB;

// The copies one iteration makes, by side.
constexpr const char16_t* kCopyNames[] = {u"ours", u"dd", u"dd_sync"};

struct Workspace {
  Workspace(const std::string& parent, bool zero_middle) : scratch("engine", parent) {
    if (scratch.path().empty()) return;
    dir = std::make_unique<posix_dir>(scratch.path());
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
  // Writes all dirty pages out, removes every copy and warms the memory
  // the next copy takes (its page cache and the engine's buffers).
  void Clear() {
    sync();
    for (const char16_t* name : kCopyNames) dir->Remove(name);
    dir->TakeError();
    bench::WarmFreeMemory(size_t{2} << 30);
  }
  bench::ScratchDir scratch;
  std::unique_ptr<posix_dir> dir;
  bool ready = false;
};

// `engine` receives the time of the engine's copy alone.
bool CopyOurs(posix_dir& dir, double& engine) {
  std::unique_ptr<posix_file> in(dir.OpenI(u"source", false));
  std::unique_ptr<posix_file> out(dir.Create(kCopyNames[0], false, nullptr));
  if (!in || !out) return false;
  uint64_t copied = 0;
  const auto start = Clock::now();
  Common::Error e = Tool::CopyWithReadAhead(*in, *out, copied);
  engine = std::chrono::duration<double>(Clock::now() - start).count();
  out->Flush();
  return !e && !out->InError() && copied == kTotal;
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

// range(0): 0 memory, 1 disk; range(1): whether the source's middle is zero.
void BM_CopyEngine1GiB(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  const bool zero_middle = state.range(1) != 0;
  Workspace space(on_disk ? "/tmp" : "/dev/shm", zero_middle);
  if (!space.ready) {
    state.SkipWithError("cannot make the 1 GiB source file");
    return;
  }
  // 0: ours, 1: dd, 2: dd with the flush (on the disk only).
  const int sides = on_disk ? 3 : 2;
  double ours = 0, reference = 0, reference_sync = 0, engines = 0;
  bench::RatioSpread whole, engine_alone;
  int first = 0;
  for (auto _ : state) {
    double times[3] = {0, 0, 0};
    double engine = 0;
    bool ok[3] = {true, true, true};
    for (int turn = 0; turn < sides; ++turn) {
      const int which = (first + turn) % sides;
      space.Clear();
      const auto start = Clock::now();
      if (which == 0)
        ok[0] = CopyOurs(*space.dir, engine);
      else
        ok[which] = CopyDd(space.scratch.path(), zero_middle, which == 2);
      times[which] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    first = (first + 1) % sides;
    if (!ok[0] || !ok[1] || !ok[2]) {
      state.SkipWithError(ok[0] ? "dd failed" : "copy failed");
      break;
    }
    const double flushed = on_disk ? times[2] : times[1];
    ours += times[0];
    reference += times[1];
    reference_sync += flushed;
    engines += engine;
    whole.Add(times[0], flushed);
    engine_alone.Add(engine, times[1]);
    state.SetIterationTime(times[0]);
  }
  space.Clear();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = reference_sync > 0 ? ours / reference_sync : 0;
  state.counters["engine_ratio"] = reference > 0 ? engines / reference : 0;
  whole.Report(state, "ratio");
  engine_alone.Report(state, "engine_ratio");
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_CopyEngine1GiB)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"on_disk", "zero_middle"})
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
