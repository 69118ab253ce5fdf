// Resizing an ext4 volume in place: a 1 GiB volume (4 KiB blocks, mke2fs
// -d with 700 files of 1 MiB, of which the first 400 are then removed so
// that the rest lie between 400 and 700 MiB) shrunk to 512 MiB, and
// minimised, through the request entry point (detection, the whole check,
// the plan, moving the blocks, rewriting the inode tables and extent trees),
// against "resize2fs" and "resize2fs -M" on an equal copy in the same
// iteration, the two taking turns at going first. The copies are made
// before each iteration, untimed. Counters: ratio (our time over
// resize2fs's) and peak memory.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_in_place.h"
#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr uint64_t kShrunkBytes = uint64_t{512} << 20;

struct Workspace : bench::InPlaceImages {
  Workspace() : InPlaceImages("ext_resize") {
    if (scratch.path().empty()) return;
    const std::string tree = scratch.path() + "/tree";
    const std::string make =
        "{ mkdir -p '" + tree + "/d' && cd '" + tree +
        "/d' && head -c 734003200 /dev/urandom | split -b 1048576 -a 3 - f && cd / && "
        "mke2fs -q -F -t ext4 -b 4096 -O ^metadata_csum,uninit_bg -d '" +
        tree + "' '" + base + "' 1G && ls '" + tree + "/d' | head -400 | sed 's|^|rm /d/|' > '" +
        scratch.path() + "/rm' && debugfs -w -f '" + scratch.path() + "/rm' '" + base +
        "' && rm -rf '" + tree + "'; }";
    ready = bench::MakeSparseFile(base, kVolumeBytes) &&
            bench::RunProgram({"sh", "-c", (make + " >/dev/null 2>&1").c_str()});
  }
};

// The resize on the image's own disk, as ov_fsproc's copy runs it.
bool ResizeOurs(const std::string& image, bool minimise) {
  resizer::TargetParameters target;
  target.destinationType = resizer::kFsExt4;
  target.minimalSize = minimise ? 1 : 0;
  return bench::ResizeInPlace(image, target, 0, 0, minimise ? 0 : kShrunkBytes / 512);
}

bool ResizeReference(const std::string& image, bool minimise) {
  if (minimise) return bench::Quiet({"resize2fs", "-f", "-M", image});
  return bench::Quiet({"resize2fs", "-f", image, std::to_string(kShrunkBytes / 1024) + "K"});
}

void Run(benchmark::State& state, bool minimise) {
  Workspace space;
  space.TimeInTurns(
      state, [&](const std::string& image) { return ResizeOurs(image, minimise); },
      [&](const std::string& image) { return ResizeReference(image, minimise); },
      minimise ? "resize2fs -M" : "resize2fs");
}

void BM_Ext4ShrinkInPlace1GiB(benchmark::State& state) {
  Run(state, false);
}
void BM_Ext4MinimiseInPlace1GiB(benchmark::State& state) {
  Run(state, true);
}
BENCHMARK(BM_Ext4ShrinkInPlace1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ext4MinimiseInPlace1GiB)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
