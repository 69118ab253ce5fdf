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

#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{4} << 30;

struct Workspace {
  Workspace() {
    std::string pattern = "/tmp/ov_bench_jfs_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    image = root + "/volume";
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool sized = ftruncate(fd, static_cast<off_t>(kVolumeBytes)) == 0;
    close(fd);
    const std::string writer = std::string(OV_SOURCE_DIR) + "/testing/jfs/jfs_fixtures.py";
    ready = sized && bench::RunProgram({"jfs_mkfs", "-q", image.c_str()}) &&
            bench::RunProgram({"python3", writer.c_str(), image.c_str(), "--files", "8"});
  }
  ~Workspace() {
    if (root.empty()) return;
    unlink(image.c_str());
    rmdir(root.c_str());
  }
  std::string root, image;
  bool ready = false;
};

bool CheckOurs(const std::string& image) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  if (!disk) return false;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.size = disk->GetSize();
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  resizer::Bitmap bitmap;
  resizer::ExecuteRequest request;
  request.flags = resizer::kDetectSource | resizer::kGetUsedBitmap | resizer::kSaveSourceInfo;
  request.source = &source;
  request.output = &output;
  request.bitmap = &bitmap;
  return !resizer::RunRequest(request) && output.type == resizer::kFsJFS;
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
