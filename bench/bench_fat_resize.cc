// Shrinking a 2 GiB FAT32 volume in place to 800 MiB, through the request
// entry point (detection, the source read for copying, the new layout, the
// copy on the same disk), against fatresize on a copy of the same disk image
// (one partition at 1 MiB, made by sfdisk, mkfs.fat and mcopy in the set-up:
// 1.1 GB of files, every other one deleted, so that files beyond the new end
// must move into the holes). Each iteration starts both sides from fresh
// copies, the two taking turns at going first. Counters: ratio (our time
// over fatresize's) and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_in_place.h"
#include "bench_support.h"
#include "bench_turns.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kVolumeBytes = 2048 * kMiB;
constexpr uint64_t kShrunkBytes = 800 * kMiB;
constexpr int kFiles = 1100;  // about 1 MB each

using bench::Quiet;

bool Shell(const std::string& line) {
  return Quiet({"sh", "-c", line});
}

struct Workspace {
  bench::ScratchDir scratch{"fat_resize"};
  Workspace() {
    if (scratch.path().empty()) return;
    root = scratch.path();
    const std::string tree = root + "/tree";
    mkdir(tree.c_str(), 0700);
    for (int f = 0; f < kFiles; ++f)
      if (!bench::WriteFilledFile(tree + "/file " + std::to_string(f) + ".dat",
                                  static_cast<size_t>(900000 + f * 379 % 200000),
                                  static_cast<char>('a' + f % 26)))
        return;
    image = root + "/disk.img";
    const std::string at = image + "@@" + std::to_string(kMiB);
    std::string deletions;
    for (int f = 0; f < kFiles; f += 2)
      deletions += " '::/tree/file " + std::to_string(f) + ".dat'";
    ready = Shell("truncate -s " + std::to_string(kVolumeBytes + kMiB) + " " + image +
                  " && echo 'start=2048, size=" + std::to_string(kVolumeBytes / 512) +
                  ", type=c' | sfdisk -q " + image + " && mkfs.fat -F 32 --offset 2048 " + image +
                  " " + std::to_string(kVolumeBytes / 1024) + " && mcopy -s -i " + at + " " + tree +
                  " ::/ && mdel -i " + at + deletions);
    Quiet({"rm", "-rf", tree});
    ours = root + "/ours.img";
    theirs = root + "/theirs.img";
  }
  bool Fresh(const std::string& copy) const {
    return Quiet({"cp", "--sparse=always", image, copy});
  }
  std::string root, image, ours, theirs;
  bool ready = false;
};

bool ShrinkOurs(const std::string& image) {
  resizer::TargetParameters target;
  target.destinationType = resizer::kFsFAT32;
  target.sectorsPerBlock = 8;
  return bench::ResizeInPlace(image, target, kMiB / 512, kVolumeBytes / 512, kShrunkBytes / 512);
}

bool ShrinkFatresize(const std::string& image) {
  return Quiet({"fatresize", "-f", "-q", "-n", "1", "-s",
                std::to_string(kShrunkBytes / kMiB) + "Mi", image});
}

void BM_FatShrink2GiB(benchmark::State& state) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the 2 GiB FAT32 image");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return space.Fresh(space.ours) && space.Fresh(space.theirs); },
      [&] { return ShrinkOurs(space.ours); }, [&] { return ShrinkFatresize(space.theirs); },
      "fatresize");
  // Both results must be volumes fsck.fat accepts.
  auto clean = [&](const std::string& image) {
    return Shell("dd if=" + image + " of=" + space.root +
                 "/check.img bs=1M skip=1 count=" + std::to_string(kShrunkBytes / kMiB + 1) +
                 " status=none && fsck.fat -n " + space.root + "/check.img >/dev/null");
  };
  state.counters["ours_fsck_clean"] = clean(space.ours) ? 1 : 0;
  state.counters["fatresize_fsck_clean"] = clean(space.theirs) ? 1 : 0;
}
BENCHMARK(BM_FatShrink2GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
