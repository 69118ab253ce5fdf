// Two NTFS operations against ntfs-3g's tools, each taking turns at going
// first in every iteration: the format of a 16 GiB sparse image against
// "mkntfs -f -F" of the same size and cluster size, and the listing of a
// volume of 100,000 files (ten directories filled by ov_ntfs_populate)
// against "ntfsls -R -l". Counters: ratio (our time over the tool's) and
// peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/ntfs/ntfs_processor.h"

namespace {

// Both benchmarks pair a processor run in this process with a child process doing the same job,
// and hand the two as callbacks to bench::TimeInTurns. The format side recreates its image inside
// each callback, while the listing side builds one volume before timing starts and only reads it
// afterwards. Each callback reduces its outcome to a bool, and our side catches Common::Error to
// do so. In both, the processor borrows the disk pointer, so the disk is declared first and
// outlives it.
constexpr uint64_t kFormatBytes = 16ull << 30;
constexpr const char* kClusterBytes = "4096";
constexpr int kListDirectories = 10;
constexpr int kFilesPerDirectory = 10000;

bool Truncated(const std::string& path, uint64_t bytes) {
  // Passing through size 0 drops what the previous iteration's format wrote; setting the full size
  // alone would leave an image of that size as it was.
  return bench::MakeSparseFile(path, 0) && bench::MakeSparseFile(path, bytes);
}

bool FormatOurs(const std::string& image) {
  if (!Truncated(image, kFormatBytes)) return false;
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
  if (!disk) return false;
  resizer::NTFSProcessor p;
  try {
    p.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
    resizer::TargetParameters target;
    // 8 sectors of 512 bytes make 4096-byte clusters, the size kClusterBytes gives mkntfs, so
    // change the two together.
    target.sectorsPerBlock = 8;
    p.CalculateParameters(&target, nullptr);
    p.Format();
  } catch (const Common::Error&) {
    return false;
  }
  return true;
}

bool FormatMkntfs(const std::string& image) {
  if (!Truncated(image, kFormatBytes)) return false;
  return bench::Wait(bench::Spawn({"mkntfs", "-f", "-F", "-q", "-c", kClusterBytes, image}, -1, -1,
                                  -1)) == 0;
}

void BM_NtfsFormat(benchmark::State& state) {
  bench::ScratchDir scratch("ntfs_format");
  if (scratch.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string ours = scratch.path() + "/ours.img", theirs = scratch.path() + "/mkntfs.img";
  // Each callback's time includes recreating its own image, a cost both sides share.
  bench::TimeInTurns(
      state, [&] { return FormatOurs(ours); }, [&] { return FormatMkntfs(theirs); }, "mkntfs");
}
BENCHMARK(BM_NtfsFormat)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Takes every entry and reads what ntfsls -l prints of it.
class Lister : public resizer::FileFilterCallback {
 public:
  int32_t OnFile(BackupFileInfo& e) override {
    sum += e.Size() + static_cast<uint64_t>(e.GetModificationTime()) + (e.GetName() != nullptr);
    ++entries;
    // Entering every directory is what makes the traversal reach the files below the root.
    return resizer::IncludeAndEnter;
  }
  uint64_t sum = 0;
  uint64_t entries = 0;
};

struct ListWorkspace {
  bench::ScratchDir scratch{"ntfs_list"};
  std::string image;
  bool ready = false;
  ListWorkspace() {
    if (scratch.path().empty()) return;
    image = scratch.path() + "/volume.img";
    if (!Truncated(image, 4ull << 30) ||
        !bench::RunProgram({"mkntfs", "-F", "-f", "-q", "-c", kClusterBytes, image.c_str()}))
      return;
    std::vector<std::string> args = {std::string(OV_BINARY_DIR) + "/ov_ntfs_populate", image};
    for (int d = 0; d < kListDirectories; ++d) {
      const std::string dir = "/dir" + std::to_string(d);
      // All directories go into one command line, so a single child fills the volume; the first
      // group reads mkdir /dir0 many /dir0 10000.
      for (const std::string& a : {std::string("mkdir"), dir, std::string("many"), dir,
                                   std::to_string(kFilesPerDirectory)})
        args.push_back(a);
    }
    ready = bench::Wait(bench::Spawn(args, -1, -1, -1)) == 0;
  }
};

bool ListOurs(const std::string& image) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  if (!disk) return false;
  resizer::NTFSProcessor p;
  Lister lister;
  try {
    p.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
    p.ReadSuperblock();
    p.TraverseDirectoryTree(&lister, 0, false);
  } catch (const Common::Error&) {
    return false;
  }
  // Each directory counts as an entry beside its files, so 10 * (10000 + 1) = 100010 are expected;
  // a listing that misses or adds entries fails instead of passing as a fast run.
  return lister.entries == uint64_t{kListDirectories} * (kFilesPerDirectory + 1);
}

bool ListNtfsls(const std::string& image) {
  // The shell is there for the redirection, and its exit status is that of ntfsls.
  return bench::Wait(bench::Spawn({"sh", "-c", "ntfsls -f -R -l '" + image + "' >/dev/null"}, -1,
                                  -1, -1)) == 0;
}

void BM_NtfsListing(benchmark::State& state) {
  ListWorkspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the NTFS image");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return ListOurs(space.image); }, [&] { return ListNtfsls(space.image); },
      "ntfsls");
}
BENCHMARK(BM_NtfsListing)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
