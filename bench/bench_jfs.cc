// The whole JFS check of a sparse 4 GiB volume (jfs_mkfs, then files added
// by the test-only fixture writer) through the request entry point
// (detection, the maps, every inode and tree, the comparison with the
// on-disk block map, the used-block bitmap), against "jfs_fsck -n -f" on
// the same image in the same iteration, the two taking turns at going
// first. Counters: ratio (our time over jfs_fsck's) and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_fs_request.h"
#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{4} << 30;

struct Workspace {
  bench::ScratchDir scratch{"jfs"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    image = root + "/volume";
    const bool sized = bench::MakeSparseFile(image, kVolumeBytes);
    const std::string writer = std::string(OV_SOURCE_DIR) + "/testing/jfs/jfs_fixtures.py";
    ready = sized && bench::RunProgram({"jfs_mkfs", "-q", image.c_str()}) &&
            bench::RunProgram({"python3", writer.c_str(), image.c_str(), "--files", "8"});
  }
  std::string root, image;
  bool ready = false;
};

bool CheckOurs(const std::string& image) {
  const auto facts = bench::ReadUsedBitmap(image);
  return facts && facts->type == resizer::kFsJFS;
}

bool CheckFsck(const std::string& image) {
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int status = bench::Wait(bench::Spawn({"jfs_fsck", "-n", "-f", image}, -1, out, out));
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_JfsCheck4GiB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the 4 GiB sparse volume");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return CheckOurs(space.image); }, [&] { return CheckFsck(space.image); },
      "jfs_fsck");
}
BENCHMARK(BM_JfsCheck4GiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
