// Copying a 1 GiB local file through the local file objects, against dd.
// Ours opens the source with posix_dir::OpenI and the target with Create
// (both without sharing, as the tool opens its archive and download target)
// and moves the data with the exact Read and Write helpers in 16 KiB
// pieces; the reference runs "dd bs=16k" on the same source in the same
// iteration, the two taking turns at going first, each after a sync and
// with its target removed. Counters: ratio (our whole copy, opening and
// closing included, over dd's run), loop_ratio (our read and write loop
// alone over dd's run) and peak memory.
//
// Ours truncates a target opened without sharing only once it is locked;
// on ext4 a truncation to 0 makes the close start writing the file back
// (the replace-by-truncate safeguard), which the whole-copy ratio includes.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "file/posix_dir.h"

extern char** environ;

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr uint64_t kPiece = 16 * 1024;

using Clock = std::chrono::steady_clock;

using bench::PeakMemoryMiB;

// A temporary directory holding the 1 GiB source, removed at the end.
struct Workspace {
  Workspace() {
    std::string pattern = "/tmp/ov_bench_copy_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    dir = std::make_unique<posix_dir>(root);
    std::unique_ptr<posix_file> source(dir->Create(u"source", false, nullptr));
    if (!source) return;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    for (uint64_t written = 0; written < kTotal && !source->InError(); written += block.size())
      Write(*source, block.data(), block.size());
    ready = !source->InError();
  }
  ~Workspace() {
    if (!dir) return;
    dir->Remove(u"source");
    dir->Remove(u"ours");
    dir->Remove(u"dd");
    rmdir(root.c_str());
  }
  std::string root;
  std::unique_ptr<posix_dir> dir;
  bool ready = false;
};

// `transfer` receives the time of the read and write loop alone.
bool CopyOurs(posix_dir& dir, double& transfer) {
  std::unique_ptr<posix_file> in(dir.OpenI(u"source", false));
  std::unique_ptr<posix_file> out(dir.Create(u"ours", false, nullptr));
  if (!in || !out) return false;
  std::vector<char> piece(kPiece);
  const auto start = Clock::now();
  for (uint64_t done = 0; done < kTotal; done += kPiece) {
    Read(*in, piece.data(), kPiece);
    Write(*out, piece.data(), kPiece);
    if (in->InError() || out->InError()) return false;
  }
  transfer = std::chrono::duration<double>(Clock::now() - start).count();
  return true;
}

bool CopyDd(const std::string& root) {
  const std::string input = "if=" + root + "/source";
  const std::string output = "of=" + root + "/dd";
  return bench::RunProgram({"dd", input.c_str(), output.c_str(), "bs=16k", "status=none"});
}

void BM_CopyFile1GiBIn16KiBPieces(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the 1 GiB source file");
    return;
  }
  double ours = 0, reference = 0, transfers = 0;
  bool ours_first = true;
  for (auto _ : state) {
    space.dir->Remove(u"ours");
    space.dir->Remove(u"dd");
    // The two take turns at going first, so neither always meets the
    // other's freshly freed blocks.
    double t = 0, r = 0, loop = 0;
    bool ok = true, dd_ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      sync();  // each copy starts without the other's write-back
      const auto start = Clock::now();
      const bool mine = (turn == 0) == ours_first;
      if (mine)
        ok = CopyOurs(*space.dir, loop);
      else
        dd_ok = CopyDd(space.root);
      (mine ? t : r) = std::chrono::duration<double>(Clock::now() - start).count();
    }
    ours_first = !ours_first;
    if (!ok || !dd_ok) state.SkipWithError(ok ? "dd failed" : "copy failed");
    ours += t;
    reference += r;
    transfers += loop;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["loop_ratio"] = reference > 0 ? transfers / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_CopyFile1GiBIn16KiBPieces)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
