// The whole JFS check of a sparse 4 GiB volume holding many files (jfs_mkfs,
// then 288 directories of 12 small files each, twelve of them to a parent
// directory under two in the root, added by the test-only fixture writer;
// jfs_fsck must find it clean before any timing) through the request entry
// point (detection, the maps, every inode and tree, the comparison with the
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
// Directories of 12 files each: 3456 files and 314 directories, nearly all
// the inodes the writer's one inode allocation group holds.
constexpr const char* kLeafDirectories = "288";

bool CheckFsck(const std::string& image) {
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int status = bench::Wait(bench::Spawn({"jfs_fsck", "-n", "-f", image}, -1, out, out));
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Workspace {
  bench::ScratchDir scratch{"jfs"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    image = root + "/volume";
    const bool sized = bench::MakeSparseFile(image, kVolumeBytes);
    const std::string writer = std::string(OV_SOURCE_DIR) + "/testing/jfs/jfs_fixtures.py";
    ready = sized && bench::RunProgram({"jfs_mkfs", "-q", image.c_str()}) &&
            bench::RunProgram({"python3", writer.c_str(), image.c_str(), "--files", "2", "--tree",
                               kLeafDirectories}) &&
            CheckFsck(image);
  }
  std::string root, image;
  bool ready = false;
};

bool CheckOurs(const std::string& image) {
  const auto facts = bench::ReadUsedBitmap(image);
  return facts && facts->type == resizer::kFsJFS;
}

void BM_JfsCheck4GiB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the 4 GiB volume, or jfs_fsck finds it unclean");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return CheckOurs(space.image); }, [&] { return CheckFsck(space.image); },
      "jfs_fsck");
}
BENCHMARK(BM_JfsCheck4GiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
