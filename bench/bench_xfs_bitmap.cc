// Used-block bitmap of a 4 GiB sparse XFS volume holding 3000 files in 100
// directories and 100 directories of 1000 empty files each (node form: data,
// leaf, node and free-index blocks), made once by mkfs.xfs from a prototype
// file, through the request entry point (detection, then the whole check
// that builds the bitmap: every group's headers, B-trees and inode chunks
// with their CRCs, then every inode's forks and the directory blocks they
// map), against "partclone.xfs -c -O /dev/null" on the same image, which
// also has to find the used blocks before it copies them, and against
// "xfs_repair -n", which checks the same metadata and more. The two take
// turns at going first. Counters: ratio (our time over the other tool's),
// used blocks, our peak memory and xfs_repair's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_fs_request.h"
#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr int kFiles = 3000;
constexpr int kLargeDirectories = 100;
constexpr int kLargeDirectoryEntries = 1000;

// Writes the files and the prototype, then makes the image.
struct Workspace {
  bench::ScratchDir scratch{"xfs_bitmap"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    std::ofstream proto(root + "/proto");
    proto << "/dev/null\n0 0\nd--755 0 0\n";
    std::vector<char> data(64 * 1024);
    for (int i = 0; i < kFiles; ++i) {
      if (i % 100 == 0) proto << "d" << i << " d--755 0 0\n";
      const std::string name = root + "/f" + std::to_string(i);
      for (size_t k = 0; k < data.size(); k += 512) data[k] = static_cast<char>(i + k);
      std::ofstream(name, std::ios::binary).write(data.data(), 4096 * (1 + i % 16));
      proto << "f" << i << " ---644 0 0 " << name << "\n";
      if (i % 100 == 99) proto << "$\n";
    }
    const std::string empty = root + "/empty";
    std::ofstream(empty).close();
    for (int d = 0; d < kLargeDirectories; ++d) {
      proto << "large" << d << " d--755 0 0\n";
      for (int e = 0; e < kLargeDirectoryEntries; ++e)
        proto << "entry_of_a_large_directory_" << e << " ---644 0 0 " << empty << "\n";
      proto << "$\n";
    }
    proto << "$\n";
    proto.close();
    const std::string image = root + "/xfs.img";
    const std::string protoPath = root + "/proto";
    ready =
        bench::MakeSparseFile(image, uint64_t{4} << 30) &&
        bench::Wait(bench::Spawn(
            {"mkfs.xfs", "-q", "-f", "-m", "bigtime=0", "-p", protoPath, image}, -1, -1, -1)) == 0;
  }
  std::string root;
  bool ready = false;
};

uint64_t BitmapOurs(const std::string& image) {
  const auto facts = bench::ReadUsedBitmap(image);
  return facts && facts->type == resizer::kFsXFS ? facts->used : 0;
}

bool BitmapPartclone(const std::string& root) {
  const std::string image = root + "/xfs.img", log = root + "/partclone.log";
  return bench::RunProgram(
      {"partclone.xfs", "-c", "-q", "-s", image.c_str(), "-O", "/dev/null", "-L", log.c_str()});
}

void BM_XfsBitmap4GiB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the XFS image (mkfs.xfs missing?)");
    return;
  }
  uint64_t used = 0;
  bench::TimeInTurns(
      state, [&] { return (used = BitmapOurs(space.root + "/xfs.img")) != 0; },
      [&] { return BitmapPartclone(space.root); }, "partclone.xfs");
  state.counters["used_blocks"] = static_cast<double>(used);
}
BENCHMARK(BM_XfsBitmap4GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// xfs_repair -n with its output discarded; its peak memory (MiB) raises
// `peak`.
bool RepairNoModify(const std::string& root, double* peak) {
  const std::string image = root + "/xfs.img";
  const pid_t child = bench::Spawn({"xfs_repair", "-n", image}, -1, -1, -1);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return false;
  *peak = std::max(*peak, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_XfsWholeCheckAgainstRepair4GiB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the XFS image (mkfs.xfs missing?)");
    return;
  }
  uint64_t used = 0;
  double repairPeak = 0;
  bench::TimeInTurns(
      state, [&] { return (used = BitmapOurs(space.root + "/xfs.img")) != 0; },
      [&] { return RepairNoModify(space.root, &repairPeak); }, "xfs_repair -n");
  state.counters["used_blocks"] = static_cast<double>(used);
  state.counters["repair_peak_MiB"] = repairPeak;
}
BENCHMARK(BM_XfsWholeCheckAgainstRepair4GiB)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
