// The whole check of a large sparse NTFS volume (16 GiB, 4 KiB clusters,
// filled by ov_ntfs_populate with directories of many small files, hard
// links and some larger files) against "ntfsresize -i -f" on the same image
// in the same iteration, the two taking turns at going first. Both read
// every MFT record and the cluster bitmap; ours also checks every index and
// runlist. Counters: ratio (our time over ntfsresize's) and peak memory.
// A second comparison runs both sides as child processes against ntfsfix.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "bench_volumes.h"
#include "fs/framework/file_disk.h"
#include "fs/ntfs/ntfs_processor.h"

namespace {

constexpr const char* kImageBytes = "16G";
constexpr int kDirectories = 8;
constexpr int kFilesPerDirectory = 4000;

struct Workspace {
  bench::ScratchDir scratch{"ntfs"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    image = root + "/volume.img";
    if (!bench::RunProgram({"truncate", "-s", kImageBytes, image.c_str()}) ||
        !bench::RunProgram({"mkntfs", "-F", "-f", "-q", image.c_str()}))
      return;
    std::vector<std::string> args = {std::string(OV_BINARY_DIR) + "/ov_ntfs_populate", image};
    for (int d = 0; d < kDirectories; ++d) {
      const std::string dir = "/dir" + std::to_string(d);
      for (const std::string& a :
           {std::string("mkdir"), dir, std::string("many"), dir, std::to_string(kFilesPerDirectory),
            std::string("file"), dir + "/big", std::string("50000000"), std::string("links"),
            dir + "/big", std::string("20")})
        args.push_back(a);
    }
    ready = bench::Wait(bench::Spawn(args, -1, -1, -1)) == 0;
  }
  std::string root, image;
  bool ready = false;
};

bool CheckOurs(const std::string& image) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  if (!disk) return false;
  resizer::NTFSProcessor p;
  try {
    p.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
  } catch (const Common::Error&) {
    return false;
  }
  return true;
}

bool CheckNtfsresize(const std::string& image) {
  return bench::Wait(bench::Spawn({"ntfsresize", "-i", "-f", "-P", image}, -1, -1, -1)) == 0;
}

void BM_NtfsWholeCheck(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the NTFS image");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return CheckOurs(space.image); }, [&] { return CheckNtfsresize(space.image); },
      "ntfsresize");
}
BENCHMARK(BM_NtfsWholeCheck)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// "ov_fsproc check --full" against "ntfsfix -n" (which reads less: the MFT
// and its mirror, the boot sectors) on a 2 GiB volume of 20000 files of up
// to 60 KB in 20 directories, both as child processes taking turns
// (bench_children.h: time, CPU, peak memory, median ratios ours / ntfsfix
// over the rounds).
void BM_NtfsFullCheck20kFilesAgainstNtfsfix(benchmark::State& state) {
  bench::ScratchDir scratch("ntfs_check20k");
  const std::string image = scratch.path() + "/v.img";
  if (scratch.path().empty() ||
      !bench::MakeNtfsVolume(image, uint64_t{2048} << 20, 20, 20000, 60000, 0)) {
    state.SkipWithError("cannot make the NTFS image");
    return;
  }
  bench::CompareChildren(
      state, [] { return true; },
      {{bench::Fsproc(), "check", image, "--full"}, "", {bench::Fsproc(), "--help"}},
      {{"ntfsfix", "-n", image}, "", {"ntfsfix", "--help"}}, "ntfsfix");
}
BENCHMARK(BM_NtfsFullCheck20kFilesAgainstNtfsfix)
    ->UseManualTime()
    ->Iterations(bench::kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
