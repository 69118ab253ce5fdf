// HFS+ allocation bitmap of a sparse 1 TiB volume (268 million blocks, a
// 32 MiB allocation file) read through the request entry point (detection,
// the header, the extents overflow tree and the bitmap in about 128 pieces),
// against sleuthkit's "icat IMAGE 6" reading the same allocation file, in
// the same iteration, the two taking turns at going first. The volume is
// formatted once by our processor (no other HFS+ formatter exists here).
// Counters: ratio (our time over icat's) and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_fs_request.h"
#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 40;

struct Workspace {
  bench::ScratchDir scratch{"hfsplus"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    image = root + "/volume";
    const bool sized = bench::MakeSparseFile(image, kVolumeBytes);
    ready = sized && Format();
  }
  bool Format() {
    Common::Error error;
    auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
    if (!disk) return false;
    resizer::PartitionInformation out;
    out.disk = disk.get();
    out.sectorSize = 512;
    out.size = disk->GetSize();
    resizer::TargetParameters target;
    target.destinationType = resizer::kFsHFSPlus;
    return !resizer::RunRequest(resizer::kCreateDestination | resizer::kFormatDestination, &target,
                                nullptr, &out, nullptr);
  }
  std::string root, image;
  bool ready = false;
};

bool ReadOurs(const std::string& image) {
  const auto facts = bench::ReadUsedBitmap(image);
  return facts && facts->blocks == kVolumeBytes / 4096;
}

bool ReadIcat(const std::string& image) {
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int status = bench::Wait(bench::Spawn({"icat", image, "6"}, -1, out, -1));
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HfsPlusBitmap1TiB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot format the 1 TiB sparse volume");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return ReadOurs(space.image); }, [&] { return ReadIcat(space.image); }, "icat");
}
BENCHMARK(BM_HfsPlusBitmap1TiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
