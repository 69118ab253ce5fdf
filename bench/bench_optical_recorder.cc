// Writing a 2 GiB archive to the recorder stand-in playing a DVD recorder
// (the session image streamed into growisofs through the recording-program
// runner) against writing the same archive to a plain file through the same
// archive writer, taking turns. Counters: ratio (ours / reference time),
// throughput (reference / ours time: the share of the plain file's speed
// the recorder keeps) and peak memory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_factory.h"
#include "archive/archive_writer.h"
#include "bench_support.h"
#include "bench_turns.h"
#include "file/posix_dir.h"
#include "media/optical_recorder_space.h"

namespace {

using namespace backupmedia;

constexpr uint64_t kSize = uint64_t{2} << 30;
constexpr size_t kPiece = size_t{1} << 20;
constexpr uint64_t kDvdSectors = 2295104;  // a single-layer DVD

// Feeds kSize bytes of varied content to `archive` and flushes it.
bool Feed(rio_file& archive) {
  std::vector<uint64_t> block(kPiece / 8);
  std::mt19937_64 random(11);
  for (auto& word : block) word = random();
  for (uint64_t done = 0; done < kSize; done += kPiece) {
    block[0] = done;  // no two pieces alike
    uint64_t count = 0;
    archive.Write(block.data(), kPiece, count);
    if (archive.InError() || count != kPiece) return false;
  }
  archive.Flush();
  return !archive.InError();
}

void BM_DvdRecorderAgainstPlainFile(benchmark::State& state) {
  bench::ScratchDir dir("optical");
  const std::string fake = std::string(OV_BINARY_DIR) + "/ov_fake_recorder";
  RecorderSetup setup;
  for (const char* name : {"cdrecord", "readcd", "growisofs"}) {
    if (symlink(fake.c_str(), (dir.path() + "/" + name).c_str()) != 0) {
      state.SkipWithError("cannot link the recorder stand-in");
      return;
    }
  }
  setup.programs = {dir.path() + "/cdrecord", dir.path() + "/readcd", dir.path() + "/growisofs"};
  setup.openLog = [] { return std::unique_ptr<o_file>(); };
  MediaDeviceInfo device;
  device.kind = 134;
  device.devicePath = "-dev=/dev/sg0";
  const std::string plain = dir.path() + "/plain";
  mkdir(plain.c_str(), 0700);

  auto ours = [&] {
    std::string state = "media=dvd\ncapacity=" + std::to_string(kDvdSectors) + "\n";
    std::ofstream(dir.path() + "/state") << state;
    unlink((dir.path() + "/disc.img").c_str());
    MultiFileArchiveWriter writer(CreateCDRArchiveWriter(device, setup), u"backup.ybk", nullptr,
                                  false, 0x400000);
    const bool ok = !writer.InError() && Feed(writer);
    unlink((dir.path() + "/disc.img").c_str());
    return ok;
  };
  auto reference = [&] {
    posix_dir target(plain);
    std::unique_ptr<rio_file> archive =
        CreateMultiFileArchive(&target, u"backup.ybk", nullptr, ArchiveWriterOptions());
    const bool ok = archive != nullptr && Feed(*archive);
    archive.reset();
    unlink((plain + "/backup.ybk").c_str());
    return ok;
  };
  bench::TimeInTurns(state, ours, reference, "plain file");
  const double ratio = state.counters["ratio"];
  state.counters["throughput"] = ratio > 0 ? 1.0 / ratio : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DvdRecorderAgainstPlainFile)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
