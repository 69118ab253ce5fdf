// Copying a 4 GiB NTFS volume of 4 KiB clusters full of files (directories
// of many small files and large files, about 3.4 GB in all) into 16 KiB
// clusters, against the same-cluster copy of that volume, both through
// ov_fsproc copy into a new image in the same iteration, taking turns at
// going first. The enlargement reads and writes its data once, like the
// plain copy. The same enlargement over the volume's own image (a fresh copy
// of it each iteration, made untimed) keeps the clusters already on the new
// grid in place and copies the rest. Counters: ratio (the enlargement's time
// over the plain copy's) and peak memory of this process (the copies run as
// children). Both sides flush what they wrote before their time ends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr int kDirectories = 8;
constexpr int kFilesPerDirectory = 2000;
constexpr const char* kLargeFileBytes = "400000000";

struct Workspace {
  bench::ScratchDir scratch{"ntfs_enlarge"};
  std::string image, larger, same, over;
  bool ready = false;
  Workspace() {
    if (scratch.path().empty()) return;
    image = scratch.path() + "/volume.img";
    larger = scratch.path() + "/larger.img";
    same = scratch.path() + "/same.img";
    over = scratch.path() + "/over.img";
    if (!bench::RunProgram({"truncate", "-s", "4G", image.c_str()}) ||
        !bench::RunProgram({"mkntfs", "-F", "-f", "-q", "-c", "4096", image.c_str()}))
      return;
    std::vector<std::string> args = {std::string(OV_BINARY_DIR) + "/ov_ntfs_populate", image};
    for (int d = 0; d < kDirectories; ++d) {
      const std::string dir = "/dir" + std::to_string(d);
      for (const std::string& a :
           {std::string("mkdir"), dir, std::string("many"), dir, std::to_string(kFilesPerDirectory),
            std::string("file"), dir + "/large", std::string(kLargeFileBytes)})
        args.push_back(a);
    }
    ready = bench::Wait(bench::Spawn(args, -1, -1, -1)) == 0;
  }
};

// Each side's time includes writing its copy out (sync), so the next side
// never meets the dirty pages of the last one.
bool Copy(const std::string& from, const std::string& to, const char* cluster) {
  unlink(to.c_str());
  std::vector<std::string> argv = {std::string(OV_BINARY_DIR) + "/ov_fsproc", "copy", from, to};
  if (cluster != nullptr) argv.insert(argv.end(), {"--cluster", cluster});
  const bool ok = bench::Quiet(argv);
  sync();
  unlink(to.c_str());
  return ok;
}

// Untimed before each iteration: dirty pages written out, and free memory
// warmed (this VM hands freed memory back to its host, and touching it
// again is slow for whichever side meets it first).
void Settle() {
  sync();
  bench::WarmFreeMemory(size_t{2} << 30);
}

// One volume for both benchmarks: making it takes minutes.
Workspace& Space() {
  static Workspace space;
  return space;
}

void BM_NtfsEnlargeClusters(benchmark::State& state) {
  Workspace& space = Space();
  if (!space.ready) {
    state.SkipWithError("cannot make the NTFS image");
    return;
  }
  bench::TimeInTurns(
      state,
      [] {
        Settle();
        return true;
      },
      [&] { return Copy(space.image, space.larger, "16384"); },
      [&] { return Copy(space.image, space.same, nullptr); }, "ov_fsproc copy");
}
BENCHMARK(BM_NtfsEnlargeClusters)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NtfsEnlargeClustersInPlace(benchmark::State& state) {
  Workspace& space = Space();
  if (!space.ready) {
    state.SkipWithError("cannot make the NTFS image");
    return;
  }
  bench::TimeInTurns(
      state,
      [&] {
        const bool ok = bench::Quiet({"cp", "--sparse=always", space.image, space.over});
        Settle();
        return ok;
      },
      [&] {
        const bool ok = bench::Quiet({std::string(OV_BINARY_DIR) + "/ov_fsproc", "copy", space.over,
                                      space.over, "--cluster", "16384"});
        sync();
        return ok;
      },
      [&] { return Copy(space.image, space.same, nullptr); }, "ov_fsproc copy");
  unlink(space.over.c_str());
}
BENCHMARK(BM_NtfsEnlargeClustersInPlace)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
