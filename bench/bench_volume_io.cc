// Reading 1 GiB of a loop device through the disk support's volume I/O, into
// an aligned buffer (one direct transfer per request) and into an unaligned
// one (bounced through the 64-page aligned buffer), against
// "dd iflag=direct bs=16M" on the same loop device over the same sparse
// file, the two taking turns at going first. Counters: ratio (our time over
// dd's) and peak memory. Skipped where no loop device can be made.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "linux/disk_support.h"
#include "linux/volume_io.h"

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr uint64_t kRequest = uint64_t{16} << 20;
using Clock = std::chrono::steady_clock;

struct LoopOverSparseFile {
  LoopOverSparseFile() {
    std::string pattern = "/tmp/ov_bench_volume_io_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    backing = root + "/sparse";
    const int fd = open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Some data every 64 MiB, holes between.
    const std::string mark(4096, 'd');
    for (uint64_t at = 0; at < kTotal; at += 64 << 20) pwrite(fd, mark.data(), mark.size(), at);
    const bool sized = ftruncate(fd, static_cast<off_t>(kTotal)) == 0;
    close(fd);
    if (!sized) return;
    FILE* out = popen(("losetup -f --show '" + backing + "' 2>/dev/null").c_str(), "r");
    if (out == nullptr) return;
    char line[256] = {};
    if (fgets(line, sizeof(line), out) != nullptr) device = std::string(line, strcspn(line, "\n"));
    if (pclose(out) != 0) device.clear();
    struct stat st;
    if (!device.empty() && stat(device.c_str(), &st) == 0) {
      major = ::major(st.st_rdev);
      minor = ::minor(st.st_rdev);
    }
  }
  ~LoopOverSparseFile() {
    if (!device.empty()) bench::RunProgram({"losetup", "-d", device.c_str()});
    if (!backing.empty()) unlink(backing.c_str());
    if (!root.empty()) rmdir(root.c_str());
  }
  std::string root;
  std::string backing;
  std::string device;
  uint32_t major = 0;
  uint32_t minor = 0;
};

bool ReadOurs(const LoopOverSparseFile& loop, unsigned char* buffer) {
  LinuxEx::DiskSupport support;
  UnixVolID record(loop.major, loop.minor);
  record.device = loop.device;
  record.sectorSize = 512;
  record.size = kTotal / 512;
  LinuxEx::VolumeIo io(support, record);
  for (uint64_t sector = 0; sector < record.size; sector += kRequest / 512)
    if (io.OpInt(LinuxEx::OP_READ, sector, buffer, kRequest / 512)) return false;
  return true;
}

bool ReadDd(const LoopOverSparseFile& loop) {
  const std::string input = "if=" + loop.device;
  return bench::RunProgram(
      {"dd", input.c_str(), "of=/dev/null", "bs=16M", "iflag=direct", "status=none"});
}

void BM_VolumeRead1GiB(benchmark::State& state) {
  LoopOverSparseFile loop;
  if (loop.device.empty()) {
    state.SkipWithError("no loop device can be made here");
    return;
  }
  const bool aligned = state.range(0) == 0;
  void* memory = nullptr;
  if (posix_memalign(&memory, 4096, kRequest + 4096) != 0) {
    state.SkipWithError("no memory");
    return;
  }
  unsigned char* buffer = static_cast<unsigned char*>(memory) + (aligned ? 0 : 1);
  // The loop device fills the backing file's page cache on its first read;
  // neither side pays for that.
  ReadDd(loop);
  double ours = 0, reference = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double t = 0, r = 0;
    bool ok = true, ddOk = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool mine = (turn == 0) == oursFirst;
      const auto start = Clock::now();
      if (mine)
        ok = ReadOurs(loop, buffer);
      else
        ddOk = ReadDd(loop);
      (mine ? t : r) = std::chrono::duration<double>(Clock::now() - start).count();
    }
    oursFirst = !oursFirst;
    if (!ok || !ddOk) state.SkipWithError(ok ? "dd failed" : "read failed");
    ours += t;
    reference += r;
    state.SetIterationTime(t);
  }
  free(memory);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = bench::PeakMemoryMiB();
}

BENCHMARK(BM_VolumeRead1GiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("unaligned")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
