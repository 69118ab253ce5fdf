// Used-block bitmap of a 4 GiB sparse XFS volume holding 3000 files (made
// once by mkfs.xfs from a prototype file), through the request entry point
// (detection, then the bitmap from every group's free-space tree and free
// list), against "partclone.xfs -c -O /dev/null" on the same image, which
// also has to find the used blocks before it copies them. The two take turns
// at going first. Counters: ratio (our time over partclone's), used blocks
// and peak memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace {

constexpr int kFiles = 3000;

// Writes the files and the prototype, then makes the image.
struct Workspace {
  Workspace() {
    std::string pattern = "/tmp/ov_bench_xfs_bitmap_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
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
    proto << "$\n";
    proto.close();
    const std::string image = root + "/xfs.img";
    const std::string line = "truncate -s 4G " + image + " && mkfs.xfs -q -f -m bigtime=0 -p " +
                             root + "/proto " + image + " >/dev/null 2>&1";
    ready = std::system(line.c_str()) == 0;
  }
  ~Workspace() {
    if (!root.empty() && std::system(("rm -rf " + root).c_str()) != 0) {
    }
  }
  std::string root;
  bool ready = false;
};

uint64_t BitmapOurs(const std::string& image) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  if (!disk) return 0;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.size = disk->GetSize();
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  resizer::Bitmap bitmap;
  resizer::ExecuteRequest request;
  request.flags = resizer::kDetectSource | resizer::kGetUsedBitmap | resizer::kSaveSourceInfo;
  request.source = &source;
  request.output = &output;
  request.bitmap = &bitmap;
  if (resizer::RunRequest(request) || output.type != resizer::kFsXFS) return 0;
  return resizer::CountSetBits(bitmap.Bytes(), 0, bitmap.Count());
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

}  // namespace

BENCHMARK_MAIN();
