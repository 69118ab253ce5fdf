// Used-cluster bitmap of a 4 GiB FAT32 image holding many files (100
// directories of 60 files each, made by mkfs.fat and filled by mcopy in the
// set-up), through the request entry point (detection, FAT read and tree
// walk, bitmap), against partclone.fat imaging the same volume to /dev/null,
// in the same iteration, the two taking turns at going first. Counters:
// ratio (our time over partclone's) and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_fs_request.h"
#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 60;

using bench::Quiet;

struct Workspace {
  bench::ScratchDir scratch{"fat_bitmap"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    const std::string tree = root + "/tree";
    mkdir(tree.c_str(), 0700);
    for (int d = 0; d < kDirectories; ++d) {
      const std::string dir = tree + "/directory " + std::to_string(d);
      mkdir(dir.c_str(), 0700);
      for (int f = 0; f < kFilesPerDirectory; ++f)
        if (!bench::WriteFilledFile(dir + "/file number " + std::to_string(f) + ".dat",
                                    static_cast<size_t>((d * 7919 + f * 977) % 16384 + 1), 'f'))
          return;
    }
    image = root + "/fat32.img";
    ready = Quiet({"truncate", "-s", "4G", image}) && Quiet({"mkfs.fat", "-F", "32", image}) &&
            Quiet({"mcopy", "-s", "-i", image, tree, "::/"});
    Quiet({"rm", "-rf", tree});
  }
  std::string root, image;
  bool ready = false;
};

bool BitmapOurs(const std::string& image, uint64_t* used) {
  const auto facts = bench::ReadUsedBitmap(image);
  if (!facts || facts->type != resizer::kFsFAT32) return false;
  *used = facts->used;
  return true;
}

bool ImagePartclone(const std::string& image, const std::string& log) {
  return Quiet({"partclone.fat", "-c", "-s", image, "-O", "/dev/null", "-L", log});
}

void BM_FatBitmap4GiB(benchmark::State& state) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the 4 GiB FAT32 image");
    return;
  }
  uint64_t used = 0;
  bench::TimeInTurns(
      state, [&] { return BitmapOurs(space.image, &used); },
      [&] { return ImagePartclone(space.image, space.root + "/partclone.log"); }, "partclone.fat");
  state.counters["used_clusters"] = static_cast<double>(used);
}
BENCHMARK(BM_FatBitmap4GiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
