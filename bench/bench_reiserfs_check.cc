// The whole ReiserFS check, "ov_fsproc check --full" (detection, the bitmap
// and the walk of the whole tree: every node, item, stat data and
// directory entry, each entry followed to the object it names) against
// "reiserfsck --check" on the same image, both as child processes taking
// turns at going first (bench_children.h: time, CPU, peak memory, median
// ratios ours / reiserfsck over the rounds).
//
// The volumes: sparse images of 1, 2, 4 and 8 GiB filled to 80 % with small
// files (1000 to a folder, tails and files of 1 to 8 blocks in turns) by
// make_reiserfs_volume.py, which writes the tree and leaves the files' data
// blocks unwritten; reiserfsck must find each clean before any timing. Our
// peak memory (ours_peak_MiB) is to stay the same from 1 to 8 GiB but for
// the bitmaps of the used blocks (a few bits per block): the walk holds one
// node per level of the tree, the leaves under one node, the object at hand
// and a cache of fixed size, whatever the volume holds. Counters also give
// the files and leaves of each volume.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>

#include "bench_children.h"
#include "bench_in_place.h"

namespace {

constexpr int kRoundsEach = 3;

// The key=value words the volume builder printed.
std::map<std::string, double> Counts(const std::string& path) {
  std::map<std::string, double> out;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos)
      out[word.substr(0, equals)] = std::stod(word.substr(equals + 1));
  }
  return out;
}

struct Workspace {
  bench::ScratchDir scratch{"reiserfs_check"};
  std::string image;
  double files = 0, leaves = 0;
  bool ready = false;
  explicit Workspace(uint64_t gib) {
    if (scratch.path().empty()) return;
    image = scratch.path() + "/v.img";
    const std::string builder = std::string(OV_SOURCE_DIR) + "/bench/make_reiserfs_volume.py";
    const std::string counts = scratch.path() + "/counts";
    ready = bench::MakeSparseFile(image, gib << 30) &&
            bench::Quiet({"mkreiserfs", "-q", "-f", image}) &&
            bench::Shell("python3 '" + builder + "' '" + image + "' > '" + counts + "'") &&
            bench::Shell("echo Yes | reiserfsck --check '" + image + "'");
    if (!ready) return;
    std::map<std::string, double> made = Counts(counts);
    files = made["files"];
    leaves = made["leaves"];
  }
};

void BM_ReiserfsFullCheck(benchmark::State& state) {
  Workspace w(static_cast<uint64_t>(state.range(0)));
  if (!w.ready) {
    state.SkipWithError("cannot make the volume, or reiserfsck finds it unclean");
    return;
  }
  bench::CompareChildren(
      state, [] { return true; },
      {{bench::Fsproc(), "check", w.image, "--full"}, "", {bench::Fsproc(), "--help"}},
      {{"reiserfsck", "--check", w.image}, "Yes\n", {"reiserfsck", "-V"}}, "reiserfsck");
  state.counters["files"] = w.files;
  state.counters["leaves"] = w.leaves;
}
BENCHMARK(BM_ReiserfsFullCheck)
    ->ArgName("GiB")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(kRoundsEach)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
