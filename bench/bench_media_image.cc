// Building a session image of a 2 GiB tree, against the common image makers
// on the same tree in the same iteration. Ours builds ISO 9660, Joliet and
// UDF in-process and writes the image through a local file object; the
// references are "xorriso -as mkisofs -J" (xorriso has no UDF writer, so it
// writes less) and "genisoimage -J -udf". Counters: ratio (ours over
// xorriso), ratio_genisoimage (ours over genisoimage) and peak memory of
// this process (ours runs in it; the tree's files are streamed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/text_conversion.h"
#include "file/posix_dir.h"
#include "media/cd_image_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDirectories = 8;
constexpr int kBigFilesPerDirectory = 8;
constexpr uint64_t kBigFileBytes = 32ull << 20;  // 8 x 8 x 32 MiB = 2 GiB
constexpr int kSmallFilesPerDirectory = 200;

// The tree, written once, and the images, removed at the end.
struct Workspace {
  Workspace() {
    std::string pattern = "/tmp/ov_bench_media_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    tree = root + "/tree";
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    mkdir(tree.c_str(), 0755);
    for (int d = 0; d < kDirectories; ++d) {
      const std::string dir = tree + "/dir" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kBigFilesPerDirectory; ++f) {
        const std::string name = dir + "/big" + std::to_string(f) + ".bin";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        block[0] = static_cast<char>(d * 16 + f);
        for (uint64_t w = 0; w < kBigFileBytes; w += block.size())
          if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return;
        close(fd);
        files.push_back("dir" + std::to_string(d) + "/big" + std::to_string(f) + ".bin");
      }
      for (int f = 0; f < kSmallFilesPerDirectory; ++f) {
        const std::string rel =
            "dir" + std::to_string(d) + "/small file " + std::to_string(f) + ".txt";
        const int fd =
            open((tree + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (write(fd, block.data(), 1000 + f) < 0) return;
        close(fd);
        files.push_back(rel);
      }
    }
    ready = true;
  }
  ~Workspace() {
    if (!root.empty()) bench::RunProgram({"rm", "-rf", root.c_str()});
  }
  std::string root, tree;
  std::vector<std::string> files;
  bool ready = false;
};

bool BuildOurs(const Workspace& w) {
  posix_dir treeDir(w.tree);
  CDImageBuilderISO builder(true, false);
  for (const std::string& rel : w.files) {
    std::unique_ptr<si_file> source(treeDir.OpenI(Common::FromUtf8(rel).c_str(), true));
    if (!source) return false;
    builder.AddFile(std::move(source), Common::FromUtf8(rel), kAddTreeFile);
  }
  posix_dir out(w.root);
  std::unique_ptr<posix_file> image(out.Create(u"ours.iso", true, nullptr));
  if (!image) return false;
  builder.BurnEx(image.get(), 0, 0xFFFFFFE0);
  return !builder.InError();
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void BM_SessionImage2GiB(benchmark::State& state) {
  static Workspace w;
  if (!w.ready) return state.SkipWithError("cannot write the tree");
  const std::string xorrisoOut = w.root + "/xorriso.iso";
  const std::string genisoOut = w.root + "/genisoimage.iso";
  double ours = 0, xorriso = 0, geniso = 0;
  for (auto _ : state) {
    bench::RunProgram({"sync"});
    auto start = Clock::now();
    if (!BuildOurs(w)) return state.SkipWithError("our build failed");
    ours += Seconds(start);
    bench::RunProgram({"sync"});
    start = Clock::now();
    if (!bench::RunProgram({"xorriso", "-as", "mkisofs", "-quiet", "-J", "-o", xorrisoOut.c_str(),
                            w.tree.c_str()}))
      return state.SkipWithError("xorriso failed");
    xorriso += Seconds(start);
    bench::RunProgram({"sync"});
    start = Clock::now();
    if (!bench::RunProgram(
            {"genisoimage", "-quiet", "-J", "-udf", "-o", genisoOut.c_str(), w.tree.c_str()}))
      return state.SkipWithError("genisoimage failed");
    geniso += Seconds(start);
    unlink((w.root + "/ours.iso").c_str());
    unlink(xorrisoOut.c_str());
    unlink(genisoOut.c_str());
  }
  state.counters["ratio"] = xorriso > 0 ? ours / xorriso : 0;
  state.counters["ratio_genisoimage"] = geniso > 0 ? ours / geniso : 0;
  state.counters["peak_MiB"] = bench::PeakMemoryMiB();
}
BENCHMARK(BM_SessionImage2GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
