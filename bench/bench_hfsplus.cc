// HFS+ allocation bitmap of a sparse 1 TiB volume (268 million blocks, a
// 32 MiB allocation file) read through the request entry point (detection,
// the header, the three trees walked from their roots, the bitmap in about
// 128 pieces), against sleuthkit's "icat IMAGE 6" reading the same
// allocation file, in the same iteration, the two taking turns at going
// first. The volume is formatted once by our processor.
//
// The whole check of a volume with a full catalog: the HFS+ volume of a
// hybrid ISO that xorriso writes from a tree of 40,000 files in 200 folders
// (a catalog of about 80,000 records), checked through the request entry
// point (the tree walks with every record's contents and thread pairing,
// the allocation file against every fork), against sleuthkit's "fls -r"
// listing the same catalog.
//
// Counters: ratio (our time over the reference's) and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_fs_request.h"
#include "bench_in_place.h"
#include "bench_support.h"
#include "bench_turns.h"
#include "common/byte_order.h"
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

// The byte offset of the Apple_HFS partition of a hybrid ISO (0: none): the
// Apple partition map's entries follow block 0, one per block.
uint64_t HfsPartitionOffset(const std::string& iso) {
  const int fd = open(iso.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string head(64 * 4096, '\0');
  const ssize_t n = pread(fd, head.data(), head.size(), 0);
  close(fd);
  if (n < 4096) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  const uint32_t blockSize = Common::LoadBe16(p + 2);
  for (uint32_t i = 1; i < 64 && (i + 1) * uint64_t{blockSize} <= static_cast<uint64_t>(n); ++i) {
    const uint8_t* e = p + uint64_t{i} * blockSize;
    if (e[0] != 'P' || e[1] != 'M') break;
    if (std::string(reinterpret_cast<const char*>(e + 48), 9) == "Apple_HFS")
      return uint64_t{Common::LoadBe32(e + 8)} * blockSize;
  }
  return 0;
}

struct CatalogWorkspace {
  bench::ScratchDir scratch{"hfsplus-catalog"};
  CatalogWorkspace() {
    if (scratch.path().empty()) return;
    const std::string tree = scratch.path() + "/tree";
    iso = scratch.path() + "/volume.iso";
    if (!bench::MakeFileTree(tree, 200, 40000, 2000, 0) ||
        !bench::Quiet({"xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-o", iso, tree}))
      return;
    bench::Shell("rm -rf '" + tree + "'");
    offset = HfsPartitionOffset(iso);
  }
  std::string iso;
  uint64_t offset = 0;
};

// The whole check (mode 0) through the request entry point.
bool CheckOurs(const std::string& iso, uint64_t offset) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(iso, 512, false, &error);
  if (!disk) return false;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.start = offset / 512;
  source.size = disk->GetSize() - source.start;
  source.type = resizer::kFsHFSPlus;
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  resizer::ExecuteRequest request;
  request.flags = resizer::kDetectSource | resizer::kReadSourceStructures;
  request.source = &source;
  request.output = &output;
  return !resizer::RunRequest(request);
}

bool ListFls(const std::string& iso, uint64_t offset) {
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int status = bench::Wait(
      bench::Spawn({"fls", "-r", "-o", std::to_string(offset / 512), iso}, -1, out, -1));
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HfsPlusWholeCheckCatalog(benchmark::State& state) {
  CatalogWorkspace space;
  if (space.offset == 0) {
    state.SkipWithError("cannot make the hybrid ISO with xorriso");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return CheckOurs(space.iso, space.offset); },
      [&] { return ListFls(space.iso, space.offset); }, "fls");
}
BENCHMARK(BM_HfsPlusWholeCheckCatalog)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
