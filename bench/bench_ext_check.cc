// The whole check of an ext4 volume, "ov_fsproc check --full" against
// "e2fsck -fn" on the same image, both as child processes taking turns at
// going first (bench_children.h: time, CPU, peak memory, median ratios ours
// / e2fsck over the rounds). The volume: 4 GiB, sparse, 50000 files of up
// to 24 KB in 250 directories, made once by mke2fs -d.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_in_place.h"
#include "bench_volumes.h"

namespace {

struct Workspace {
  bench::ScratchDir scratch{"ext_check"};
  std::string image;
  bool ready = false;
  Workspace() {
    if (scratch.path().empty()) return;
    image = scratch.path() + "/v.img";
    ready = bench::MakeExtVolume(image, scratch.path(), "-t ext4 -O ^metadata_csum,uninit_bg", "4G",
                                 250, 50000, 24000, 0);
  }
};

void BM_Ext4FullCheck50kFiles(benchmark::State& state) {
  Workspace w;
  if (!w.ready) {
    state.SkipWithError("cannot make the volume");
    return;
  }
  bench::CompareChildren(
      state, [] { return true; },
      {{bench::Fsproc(), "check", w.image, "--full"}, "", {bench::Fsproc(), "--help"}},
      {{"e2fsck", "-fn", w.image}, "", {"e2fsck", "-V"}}, "e2fsck");
}
BENCHMARK(BM_Ext4FullCheck50kFiles)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
