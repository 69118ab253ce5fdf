// Raw volume copy of 2 GiB through the request entry point (detection, then
// the raw processor copying between two file-backed disks through its
// four-slot writer), against "dd bs=16M conv=notrunc" on the same source
// into an equally prepared target, in the same iteration, the two taking
// turns at going first, each after a sync. Counters: ratio (our time over
// dd's), throughput_ratio (dd's time over ours: the share of dd's
// throughput we reach) and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace {

// Times a copy made in this process against a dd child, with a temporary directory holding the
// source and both targets. The source is written once; before each iteration both targets are made
// anew as holes of the same length, outside the timed part. A loop of two turns then runs each
// side once, and the summed times give the counters. The constant sets the length of all three
// files and the bytes counted per iteration.
constexpr uint64_t kTotal = uint64_t{2} << 30;
using Clock = std::chrono::steady_clock;

// With `fill` the file gets real data, otherwise only its length is set and it stays sparse.
// O_TRUNC discards an earlier copy, so each target has to have its blocks allocated again.
bool MakeFile(const std::string& path, bool fill) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  if (fill) {
    std::vector<char> block(1 << 20);
    for (uint64_t done = 0; ok && done < kTotal; done += block.size()) {
      // Every eighth byte takes a value that steps once per 2048 bytes: offset 0 gives 0, offset
      // 4096 gives 2, and the cast to char wraps it after 512 KiB. The bytes between stay zero.
      for (size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>((done + i) >> 11);
      // A short write counts as failure, so a full disk cannot leave a shorter source in use.
      ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
  } else {
    ok = ftruncate(fd, static_cast<off_t>(kTotal)) == 0;
  }
  close(fd);
  return ok;
}

struct Workspace {
  Workspace() {
    std::string pattern = "/tmp/ov_bench_raw_copy_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    // Set only once the directory exists, which is how the destructor knows there is something to
    // remove, even when filling the source failed and `ready` stayed false.
    root = pattern;
    ready = MakeFile(root + "/source", true);
  }
  ~Workspace() {
    if (root.empty()) return;
    // A target that was never made just fails to unlink, which is ignored; rmdir needs the
    // directory empty.
    for (const char* name : {"/source", "/ours", "/dd"}) unlink((root + name).c_str());
    rmdir(root.c_str());
  }
  std::string root;
  bool ready = false;
};

bool CopyOurs(const std::string& root) {
  Common::Error error;
  auto source = Fdisk::FileDisk::Open(root + "/source", 512, false, &error);
  auto target = Fdisk::FileDisk::Open(root + "/ours", 512, true, &error);
  if (!source || !target) return false;
  resizer::PartitionInformation in;
  in.disk = source.get();
  in.size = source->GetSize();
  in.allowedTypes = resizer::kAllTypes;
  // A true result means an error here, as with RunRequest below, hence the negation there.
  if (resizer::DetectFileSystem(in)) return false;
  resizer::PartitionInformation out;
  out.disk = target.get();
  out.sectorSize = 512;
  out.size = target->GetSize();
  resizer::TargetParameters params;
  return !resizer::RunRequest(
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination, &params,
      &in, &out, nullptr);
}

bool CopyDd(const std::string& root) {
  const std::string input = "if=" + root + "/source";
  const std::string output = "of=" + root + "/dd";
  // conv=notrunc keeps dd from cutting the prepared target to zero, so both sides write into an
  // existing file of full length.
  return bench::RunProgram(
      {"dd", input.c_str(), output.c_str(), "bs=16M", "conv=notrunc", "status=none"});
}

void BM_RawCopy2GiB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the 2 GiB source file");
    return;
  }
  double ours = 0, reference = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    if (!MakeFile(space.root + "/ours", false) || !MakeFile(space.root + "/dd", false)) {
      state.SkipWithError("cannot prepare the targets");
      return;
    }
    double t = 0, r = 0;
    bool ok = true, ddOk = true;
    for (int turn = 0; turn < 2; ++turn) {
      sync();
      // With oursFirst true, turn 0 is ours and turn 1 is dd; the flip after each iteration
      // reverses that, so over 4 iterations each side leads twice.
      const bool mine = (turn == 0) == oursFirst;
      const auto start = Clock::now();
      if (mine)
        ok = CopyOurs(space.root);
      else
        ddOk = CopyDd(space.root);
      (mine ? t : r) = std::chrono::duration<double>(Clock::now() - start).count();
    }
    oursFirst = !oursFirst;
    if (!ok || !ddOk) state.SkipWithError(ok ? "dd failed" : "copy failed");
    ours += t;
    reference += r;
    // Only our time becomes the benchmark's reported time; dd's enters through the counters.
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  // Ratios come from the sums over all iterations: 8 s of ours against 10 s of dd gives 0.8 here
  // and 1.25 below.
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["throughput_ratio"] = ours > 0 ? reference / ours : 0;
  state.counters["peak_MiB"] = bench::PeakMemoryMiB();
}
BENCHMARK(BM_RawCopy2GiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
