// Formatting a 16 GiB sparse image as ext2, ext3 and ext4 through the
// request entry point, against "mke2fs -E lazy_itable_init=0,
// lazy_journal_init=0" of the same type and size (ext4 with the features
// our format writes: extents, flexible groups, descriptor checksums, no
// metadata checksums). Each side formats a fresh sparse file; the two take
// turns at going first. Counters: ratio (our time over mke2fs's) and peak
// memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{16} << 30;

struct Kind {
  const char* type;
  int32_t code;
  const char* features;  // mke2fs -O
};

const Kind kKinds[] = {
    {"ext2", resizer::kFsExt2, "none"},
    {"ext3", resizer::kFsExt3, "none"},
    {"ext4", resizer::kFsExt4,
     "^metadata_csum,^64bit,^huge_file,^dir_nlink,^extra_isize,uninit_bg"},
};

bool Fresh(const std::string& image) {
  unlink(image.c_str());
  return bench::MakeSparseFile(image, kVolumeBytes);
}

// Both sides end with the image on the medium.
bool Sync(const std::string& image) {
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return synced;
}

bool FormatOurs(const std::string& image, int32_t type) {
  if (!Fresh(image)) return false;
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
  if (!disk) return false;
  resizer::PartitionInformation output;
  output.disk = disk.get();
  output.sectorSize = 512;
  output.size = disk->GetSize();
  resizer::TargetParameters target;
  target.destinationType = type;
  error = resizer::RunRequest(resizer::kCreateDestination | resizer::kFormatDestination, &target,
                              nullptr, &output, nullptr);
  disk.reset();
  return !error && Sync(image);
}

bool FormatMke2fs(const std::string& image, const Kind& kind) {
  if (!Fresh(image)) return false;
  const std::string features = kind.features;
  std::vector<std::string> argv = {
      "mke2fs", "-q", "-F", "-t", kind.type, "-E", "lazy_itable_init=0,lazy_journal_init=0"};
  if (features != "none") argv.insert(argv.end(), {"-O", features});
  argv.push_back(image);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int status = bench::Wait(bench::Spawn(argv, -1, out, out));
  close(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && Sync(image);
}

void BM_ExtFormat16GiB(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  bench::ScratchDir scratch{"ext_format"};
  if (scratch.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string ours = scratch.path() + "/ours.img", ref = scratch.path() + "/ref.img";
  state.SetLabel(kind.type);
  bench::TimeInTurns(
      state, [&] { return FormatOurs(ours, kind.code); }, [&] { return FormatMke2fs(ref, kind); },
      "mke2fs");
}
BENCHMARK(BM_ExtFormat16GiB)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
