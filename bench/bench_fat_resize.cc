// Shrinking a FAT32 volume in place, `ov_fsproc copy` onto the volume's own
// image (detection, the source read for copying, the new layout, the copy on
// the same disk) against fatresize on a copy of the same disk image, both as
// child processes taking turns at going first, fresh copies before each
// round (bench_children.h: time, CPU, peak memory and bytes written, median
// ratios ours / fatresize over the rounds). Our result must pass
// `fsck.fat -n` (counter ours_fsck_clean).
//
// The disk: one partition of 2 GiB at 1 MiB (sfdisk), FAT32 with 4 KiB
// clusters (mkfs.fat), 12000 files of up to 180 KB in 24 directories copied
// in by mcopy, then every other directory deleted, so that the files past
// the new end of 800 MiB must move into the holes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "bench_in_place.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kVolumeBytes = 2048 * kMiB;
constexpr uint64_t kShrunkBytes = 800 * kMiB;

struct Workspace : bench::InPlaceImages {
  Workspace() : InPlaceImages("fat_resize") {
    if (scratch.path().empty()) return;
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const std::string tree = scratch.path() + "/tree";
    const std::string at = base + "@@" + std::to_string(kMiB);
    std::vector<std::string> deletions = {"mdeltree", "-i", at};
    for (int d = 0; d < 24; d += 2)
      deletions.push_back("::/d" + std::to_string(1000 + d).substr(1));
    ready =
        bench::MakeFileTree(tree, 24, 12000, 180000, 0) &&
        bench::Shell("truncate -s " + std::to_string(kVolumeBytes + kMiB) + " '" + base +
                     "' && echo 'start=2048, size=" + std::to_string(kVolumeBytes / 512) +
                     ", type=c' | sfdisk -q '" + base + "' && mkfs.fat -F 32 -s 8 --offset 2048 '" +
                     base + "' " + std::to_string(kVolumeBytes / 1024) + " && cd '" + tree +
                     "' && mcopy -s -i '" + at + "' d* ::/") &&
        bench::Quiet(deletions);
    bench::Shell("rm -rf '" + tree + "'");
  }
};

void BM_Fat32ShrinkInPlace2GiB12kFiles(benchmark::State& state) {
  Workspace space;
  space.Compare(
      state,
      bench::FsprocResize(
          space.ours, {"--offset", std::to_string(kMiB), "--length", std::to_string(kVolumeBytes),
                       "--size", std::to_string(kShrunkBytes), "--cluster", "4096"}),
      {{"fatresize", "-f", "-q", "-n", "1", "-s", std::to_string(kShrunkBytes / kMiB) + "Mi",
        space.reference},
       "",
       {"fatresize", "--help"}},
      "fatresize");
  if (space.ready)
    state.counters["ours_fsck_clean"] =
        bench::Shell("dd if='" + space.ours + "' of='" + space.scratch.path() +
                     "/check.img' bs=1M skip=1 count=" + std::to_string(kShrunkBytes / kMiB) +
                     " status=none && fsck.fat -n '" + space.scratch.path() + "/check.img'")
            ? 1
            : 0;
}
BENCHMARK(BM_Fat32ShrinkInPlace2GiB12kFiles)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
