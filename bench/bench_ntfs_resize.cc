// Shrinking an NTFS volume in place, `ov_fsproc copy` onto the volume's own
// image (detection, the whole check, the plan, moving every cluster the new
// size cuts off, rewriting the records, the log file and the bitmaps)
// against "ntfsresize -s" on an equal copy, both as child processes taking
// turns at going first, fresh copies before each round (bench_children.h:
// time, CPU, peak memory and bytes written, median ratios ours /
// ntfsresize over the rounds). Our result must pass `ntfsfix -n` (counter
// ours_ntfsfix_clean).
//
// The volume: 2 GiB, 4 KiB clusters, 20000 files of up to 60 KB in 20
// directories written by the test-only ov_ntfs_populate after a 900 MiB
// filler that is then deleted, shrunk to 1 GiB: most files lie past the new
// end and move.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_in_place.h"
#include "bench_volumes.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kVolumeBytes = 2048 * kMiB;
constexpr uint64_t kShrunkBytes = 1024 * kMiB;

struct Workspace : bench::InPlaceImages {
  Workspace() : InPlaceImages("ntfs_resize") {
    if (scratch.path().empty()) return;
    ready = bench::MakeNtfsVolume(base, kVolumeBytes, 20, 20000, 60000, 900 * kMiB);
  }
};

void BM_NtfsShrinkInPlace2GiB20kFiles(benchmark::State& state) {
  Workspace space;
  space.Compare(state, bench::FsprocResize(space.ours, {"--size", std::to_string(kShrunkBytes)}),
                {{"ntfsresize", "-f", "-s", std::to_string(kShrunkBytes), space.reference},
                 "y\n",
                 {"ntfsresize", "--help"}},
                "ntfsresize");
  // Checked as the shrunk partition: the boot sector's copy lies at its end.
  if (space.ready)
    state.counters["ours_ntfsfix_clean"] =
        bench::Shell("truncate -s " + std::to_string(kShrunkBytes) + " '" + space.ours +
                     "' && ntfsfix -n '" + space.ours + "'")
            ? 1
            : 0;
}
BENCHMARK(BM_NtfsShrinkInPlace2GiB20kFiles)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
