// Shrinking an NTFS volume in place: a sparse 1 GiB volume (mkntfs, then
// 100 files of 2 MB, a directory of 2000 small files and a file of 300 MB,
// written by the test-only ov_ntfs_populate, most of them past the new end)
// shrunk to 512 MiB through the request entry point (detection, the whole
// check, the plan, moving every cluster the new size cuts off, rewriting
// the records, the log file and the bitmaps), against "ntfsresize -s" on an
// equal copy in the same iteration, the two taking turns at going first.
// The copies are made before each iteration, untimed. Counters: ratio (our
// time over ntfsresize's) and peak memory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_in_place.h"
#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr uint64_t kShrunkBytes = uint64_t{512} << 20;

struct Workspace : bench::InPlaceImages {
  Workspace() : InPlaceImages("ntfs_resize") {
    if (scratch.path().empty()) return;
    const std::string populate = std::string(OV_BINARY_DIR) + "/ov_ntfs_populate";
    std::vector<std::string> files = {populate, base, "mkdir", "/d", "mkdir", "/small"};
    for (int i = 0; i < 100; ++i)
      files.insert(files.end(), {"file", "/d/f" + std::to_string(i), "2000000"});
    files.insert(files.end(), {"many", "/small", "2000", "file", "/large", "300000000"});
    ready = bench::MakeSparseFile(base, kVolumeBytes) &&
            bench::Wait(
                bench::Spawn({"mkntfs", "-F", "-f", "-q", "-c", "4096", base}, -1, -1, -1)) == 0 &&
            bench::Wait(bench::Spawn(files, -1, -1, -1)) == 0;
  }
};

bool ShrinkReference(const std::string& image) {
  return bench::RunAnswering({"ntfsresize", "-f", "-s", std::to_string(kShrunkBytes), image},
                             "y\n");
}

void BM_NtfsShrinkInPlace1GiB(benchmark::State& state) {
  Workspace space;
  space.TimeInTurns(
      state,
      [](const std::string& image) {
        return bench::ResizeInPlace(image, resizer::kFsNTFS, kShrunkBytes);
      },
      ShrinkReference, "ntfsresize");
}
BENCHMARK(BM_NtfsShrinkInPlace1GiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
