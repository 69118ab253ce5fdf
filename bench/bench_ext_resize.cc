// Resizing ext volumes in place, `ov_fsproc copy` onto the volume's own
// image (detection, the whole check, the plan, the moves, the inode tables,
// bitmaps and descriptors) against resize2fs on an equal copy, both as child
// processes taking turns at going first, fresh copies before each round
// (bench_children.h: time, CPU, peak memory and bytes written, median
// ratios ours / resize2fs over the rounds). Our result must pass
// `e2fsck -fn` (counter ours_fsck_clean).
//
// The volumes hold thousands of files written after a filler that is then
// removed, so that a shrink must move their data:
// - ext4 (no metadata_csum, so no uninit_bg either), 1 GiB, 15000 files in
//   30 directories: shrunk to 400 MiB (data moves), to 700 MiB (nothing has
//   to move: the bytes written are the metadata that changes) and minimised;
// - ext4, 3 GiB, 50000 files in 100 directories, shrunk to 2100 MiB;
// - ext4, 384 MiB, filled by the kernel through a loop mount (its
//   allocator spreads the directories over the groups), shrunk to 320 MiB;
//   skipped where the loop mount is refused;
// - ext2 with 1 KiB blocks, 384 MiB, 5000 files, shrunk to 250 MiB.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_in_place.h"
#include "bench_volumes.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A volume made by mke2fs -d from a file tree whose filler is removed with
// debugfs afterwards.
struct ExtVolume : bench::InPlaceImages {
  ExtVolume(const std::string& name, const std::string& mkfs, const std::string& size, int dirs,
            int files, int maxBytes, int fillerMiB)
      : InPlaceImages(name) {
    if (scratch.path().empty()) return;
    ready =
        bench::MakeExtVolume(base, scratch.path(), mkfs, size, dirs, files, maxBytes, fillerMiB);
  }
};

// A volume the kernel filled: mkfs, a loop mount, the tree copied in, the
// filler removed.
struct KernelFilledVolume : bench::InPlaceImages {
  KernelFilledVolume() : InPlaceImages("ext_kernel") {
    if (scratch.path().empty()) return;
    const std::string tree = scratch.path() + "/tree", mnt = scratch.path() + "/mnt";
    ready =
        bench::MakeFileTree(tree, 20, 3000, 60000, 100) &&
        bench::Shell("mkfs.ext4 -q -F -O ^metadata_csum '" + base + "' 384M && mkdir -p '" + mnt +
                     "' && dev=$(losetup -f --show '" + base + "') && { mount \"$dev\" '" + mnt +
                     "' && cp -r '" + tree + "/.' '" + mnt + "/' && rm -rf '" + mnt +
                     "/a_filler' && umount '" + mnt + "'; rc=$?; losetup -d \"$dev\"; exit $rc; }");
    bench::Shell("rm -rf '" + tree + "'");
  }
};

ExtVolume& Ext4With15kFiles() {
  static ExtVolume v("ext4_15k", "-t ext4 -O ^metadata_csum", "1G", 30, 15000, 40000, 330);
  return v;
}

void Compare(benchmark::State& state, const bench::InPlaceImages& v, uint64_t bytes) {
  const std::vector<std::string> ours =
      bytes != 0 ? std::vector<std::string>{"--size", std::to_string(bytes)}
                 : std::vector<std::string>{"--minimize"};
  const std::vector<std::string> reference =
      bytes != 0 ? std::vector<std::string>{"resize2fs", "-f", v.reference,
                                            std::to_string(bytes / 1024) + "K"}
                 : std::vector<std::string>{"resize2fs", "-f", "-M", v.reference};
  v.Compare(state, bench::FsprocResize(v.ours, ours), {reference, "", {"resize2fs"}}, "resize2fs");
  if (v.ready) state.counters["ours_fsck_clean"] = bench::Quiet({"e2fsck", "-fn", v.ours}) ? 1 : 0;
}

void BM_Ext4Shrink1GiB15kFilesTo400MiB(benchmark::State& state) {
  Compare(state, Ext4With15kFiles(), 400 * kMiB);
}
void BM_Ext4Shrink1GiB15kFilesTo700MiBNothingMoves(benchmark::State& state) {
  Compare(state, Ext4With15kFiles(), 700 * kMiB);
}
void BM_Ext4Minimise1GiB15kFiles(benchmark::State& state) {
  Compare(state, Ext4With15kFiles(), 0);
}
void BM_Ext4Shrink3GiB50kFilesTo2100MiB(benchmark::State& state) {
  ExtVolume v("ext4_50k", "-t ext4 -O ^metadata_csum", "3G", 100, 50000, 40000, 1100);
  Compare(state, v, 2100 * kMiB);
}
void BM_Ext4KernelFilledShrink384To320MiB(benchmark::State& state) {
  KernelFilledVolume v;
  Compare(state, v, 320 * kMiB);
}
void BM_Ext2Shrink1KiBBlocks384To250MiB(benchmark::State& state) {
  ExtVolume v("ext2_1k", "-t ext2 -b 1024", "384M", 10, 5000, 40000, 200);
  Compare(state, v, 250 * kMiB);
}

BENCHMARK(BM_Ext4Shrink1GiB15kFilesTo400MiB)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ext4Shrink1GiB15kFilesTo700MiBNothingMoves)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ext4Minimise1GiB15kFiles)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ext4Shrink3GiB50kFilesTo2100MiB)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ext4KernelFilledShrink384To320MiB)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ext2Shrink1KiBBlocks384To250MiB)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
