// Shrinking a ReiserFS volume in place: a sparse 1 GiB volume (mkreiserfs,
// then 100 files of 1 MiB each placed past the new end by the test-only
// fixture writer) shrunk to 512 MiB through the request entry point
// (detection, the tree check, moving every block the new size cuts off and
// rewriting the tree), against "resize_reiserfs -s" on an equal copy in the
// same iteration, the two taking turns at going first. The copies are made
// before each iteration, untimed. Counters: ratio (our time over
// resize_reiserfs's) and peak memory.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr uint64_t kShrunkBytes = uint64_t{512} << 20;

struct Workspace {
  bench::ScratchDir scratch{"reiserfs"};
  Workspace() {
    if (scratch.path().empty()) return;
    base = scratch.path() + "/base";
    ours = scratch.path() + "/ours";
    reference = scratch.path() + "/reference";
    const std::string writer = std::string(OV_SOURCE_DIR) + "/testing/reiserfs/reiserfs_fixture.py";
    ready = bench::MakeSparseFile(base, kVolumeBytes) &&
            bench::RunProgram({"mkreiserfs", "-q", "-f", base.c_str()}) &&
            bench::RunProgram({"python3", writer.c_str(), "files", base.c_str(), "--files", "100",
                               "--blocks", "256", "--data-at", "150000"});
  }
  bool Prepare() const {
    return bench::RunProgram({"cp", "--sparse=always", base.c_str(), ours.c_str()}) &&
           bench::RunProgram({"cp", "--sparse=always", base.c_str(), reference.c_str()});
  }
  std::string base, ours, reference;
  bool ready = false;
};

// The move on the image's own disk, as ov_fsproc's copy runs it.
bool ShrinkOurs(const std::string& image) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
  if (!disk) return false;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.sectorSize = 512;
  source.size = disk->GetSize();
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  output.size = kShrunkBytes / 512;
  resizer::TargetParameters target;
  target.destinationType = resizer::kFsReiserFS;
  return !resizer::RunRequest(
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination, &target,
      &source, &output, nullptr);
}

// resize_reiserfs asks before it shrinks: the answer comes on a pipe.
bool ShrinkReference(const std::string& image) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return false;
  const bool written = write(answer[1], "y\n", 2) == 2;
  close(answer[1]);
  const int in = answer[0];
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!written) {
    close(in);
    close(out);
    return false;
  }
  const int status = bench::Wait(bench::Spawn(
      {"resize_reiserfs", "-f", "-q", "-s", std::to_string(kShrunkBytes), image}, in, out, out));
  close(in);
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ReiserfsShrinkInPlace1GiB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the 1 GiB sparse volume");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return space.Prepare(); }, [&] { return ShrinkOurs(space.ours); },
      [&] { return ShrinkReference(space.reference); }, "resize_reiserfs");
}
BENCHMARK(BM_ReiserfsShrinkInPlace1GiB)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
