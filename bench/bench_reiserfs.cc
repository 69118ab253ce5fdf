// Shrinking a ReiserFS volume in place: a sparse 1 GiB volume (mkreiserfs,
// then 100 files of 1 MiB each placed past the new end by the test-only
// fixture writer) shrunk to 512 MiB through the request entry point
// (detection, the tree check, moving every block the new size cuts off and
// rewriting the tree), against "resize_reiserfs -s" on an equal copy in the
// same iteration, the two taking turns at going first. The copies are made
// before each iteration, untimed. Counters: ratio (our time over
// resize_reiserfs's) and peak memory.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_in_place.h"
#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr uint64_t kShrunkBytes = uint64_t{512} << 20;

struct Workspace : bench::InPlaceImages {
  Workspace() : InPlaceImages("reiserfs") {
    if (scratch.path().empty()) return;
    const std::string writer = std::string(OV_SOURCE_DIR) + "/testing/reiserfs/reiserfs_fixture.py";
    ready = bench::MakeSparseFile(base, kVolumeBytes) &&
            bench::RunProgram({"mkreiserfs", "-q", "-f", base.c_str()}) &&
            bench::RunProgram({"python3", writer.c_str(), "files", base.c_str(), "--files", "100",
                               "--blocks", "256", "--data-at", "150000"});
  }
};

// resize_reiserfs asks before it shrinks.
bool ShrinkReference(const std::string& image) {
  return bench::RunAnswering(
      {"resize_reiserfs", "-f", "-q", "-s", std::to_string(kShrunkBytes), image}, "y\n");
}

void BM_ReiserfsShrinkInPlace1GiB(benchmark::State& state) {
  Workspace space;
  space.TimeInTurns(
      state,
      [](const std::string& image) {
        return bench::ResizeInPlace(image, resizer::kFsReiserFS, kShrunkBytes);
      },
      ShrinkReference, "resize_reiserfs");
}
BENCHMARK(BM_ReiserfsShrinkInPlace1GiB)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
