// Shrinking a ReiserFS volume in place, `ov_fsproc copy` onto the volume's
// own image (detection, the tree check, moving every block the new size cuts
// off and rewriting the tree) against "resize_reiserfs -s" on an equal copy,
// both as child processes taking turns at going first, fresh copies before
// each round (bench_children.h: time, CPU, peak memory and bytes written,
// median ratios ours / resize_reiserfs over the rounds). Our result must
// pass `reiserfsck --check` (counter ours_reiserfsck_clean).
//
// The volume: 1 GiB (mkreiserfs), 2500 files of 16 blocks written by the
// test-only fixture writer from block 150000 on, past the new end of
// 512 MiB: every file moves.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_in_place.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr uint64_t kShrunkBytes = uint64_t{512} << 20;

struct Workspace : bench::InPlaceImages {
  Workspace() : InPlaceImages("reiserfs") {
    if (scratch.path().empty()) return;
    const std::string writer = std::string(OV_SOURCE_DIR) + "/testing/reiserfs/reiserfs_fixture.py";
    ready = bench::MakeSparseFile(base, kVolumeBytes) &&
            bench::Quiet({"mkreiserfs", "-q", "-f", base}) &&
            bench::Quiet({"python3", writer, "files", base, "--files", "2500", "--blocks", "16",
                          "--data-at", "150000"});
  }
};

void BM_ReiserfsShrinkInPlace1GiB2500Files(benchmark::State& state) {
  Workspace space;
  space.Compare(
      state, bench::FsprocResize(space.ours, {"--size", std::to_string(kShrunkBytes)}),
      {{"resize_reiserfs", "-f", "-q", "-s", std::to_string(kShrunkBytes), space.reference},
       "y\n",
       {"resize_reiserfs"}},
      "resize_reiserfs");
  if (space.ready)
    state.counters["ours_reiserfsck_clean"] =
        bench::Shell("echo Yes | reiserfsck --check '" + space.ours + "'") ? 1 : 0;
}
BENCHMARK(BM_ReiserfsShrinkInPlace1GiB2500Files)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
