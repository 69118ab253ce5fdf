// Writing and reading 1 GiB through a multi-volume archive on disk against
// `cat` of the same bytes, in the same iterations: the archive writer made
// by the factory (one volume, no limits, as the transfer tool writes) fed
// from a plain file in 1 MiB pieces, against `cat source > copy`; and the
// archive reader read in 1 MiB pieces, against `cat archive > /dev/null`.
// The archive writer's Flush flushes the volume to the disk (fsync), which
// cat does not: the writer is also timed against `cat source > copy; sync
// copy` (sync_ratio). The sides take turns at going first (bench_turns.h).
// Counters: ratio (ours / reference time, of the summed times and as the
// median of the iterations with the lowest and highest) and peak memory of
// this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_factory.h"
#include "archive/archive_reader.h"
#include "bench_support.h"
#include "bench_turns.h"
#include "file/posix_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = size_t{1} << 30;
constexpr size_t kPiece = size_t{1} << 20;

using bench::PeakMemoryMiB;

fs::path WorkDir() {
  fs::path dir = fs::temp_directory_path() / "bench_archive";
  fs::create_directories(dir);
  return dir;
}

// The source: 1 GiB of mixed bytes.
fs::path Source() {
  const fs::path path = WorkDir() / "source.bin";
  if (fs::exists(path) && fs::file_size(path) == kSize) return path;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::mt19937_64 random(7);
  std::vector<uint64_t> block(kPiece / 8);
  for (size_t written = 0; written < kSize; written += kPiece) {
    for (auto& word : block) word = random();
    std::fwrite(block.data(), 1, kPiece, out);
  }
  std::fclose(out);
  return path;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Shell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return Seconds(start);
}

double WriteArchive(const fs::path& source, bool& ok) {
  fs::remove(WorkDir() / "bench.ybk");
  const auto start = Clock::now();
  posix_dir dir(WorkDir().string());
  std::unique_ptr<rio_file> archive =
      backupmedia::CreateMultiFileArchive(&dir, u"bench.ybk", nullptr, {});
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kPiece);
  uint64_t total = 0;
  ssize_t got;
  while (archive != nullptr && (got = read(fd, buffer.data(), buffer.size())) > 0) {
    uint64_t count = 0;
    archive->Write(buffer.data(), static_cast<uint64_t>(got), count);
    if (archive->InError()) break;
    total += count;
  }
  close(fd);
  if (archive != nullptr) archive->Flush();
  ok = archive != nullptr && !archive->InError() && total == kSize;
  archive.reset();
  return Seconds(start);
}

double ReadArchive(bool& ok) {
  const auto start = Clock::now();
  posix_dir dir(WorkDir().string());
  Common::Error error;
  std::unique_ptr<ri_file> archive =
      backupmedia::OpenMultiFileArchive(&dir, u"bench.ybk", nullptr, error, true, 0);
  std::vector<char> buffer(kPiece);
  uint64_t total = 0;
  while (archive != nullptr && !archive->InError()) {
    uint64_t count = 0;
    archive->Read(buffer.data(), buffer.size(), count);
    if (count == 0) break;
    total += count;
  }
  ok = archive != nullptr && !archive->InError() && total == kSize;
  return Seconds(start);
}

void BM_ArchiveWrite1GiB(benchmark::State& state) {
  const fs::path source = Source();
  const fs::path copy = WorkDir() / "copy.bin";
  const std::string cat = "cat '" + source.string() + "' > '" + copy.string() + "'";
  double ours = 0, reference = 0, synced = 0;
  bench::RatioSpread plain, landed;
  int first = 0;
  for (auto _ : state) {
    // 0: ours, 1: cat, 2: cat and the flush to the disk; each iteration
    // starts with the next.
    double t[3] = {0, 0, 0};
    bool ok = true;
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (first + turn) % 3;
      if (which == 0) {
        t[0] = WriteArchive(source, ok);
        if (!ok) state.SkipWithError("writing the archive failed");
      } else {
        t[which] = Shell(which == 1 ? cat : cat + " && sync '" + copy.string() + "'");
      }
      fs::remove(copy);
    }
    first = (first + 1) % 3;
    ours += t[0];
    reference += t[1];
    synced += t[2];
    plain.Add(t[0], t[1]);
    landed.Add(t[0], t[2]);
    state.SetIterationTime(t[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["sync_ratio"] = synced > 0 ? ours / synced : 0;
  plain.Report(state, "ratio");
  landed.Report(state, "sync_ratio");
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_ArchiveWrite1GiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ArchiveRead1GiB(benchmark::State& state) {
  bool written = false;
  WriteArchive(Source(), written);
  if (!written) {
    state.SkipWithError("writing the archive failed");
    return;
  }
  const fs::path archive = WorkDir() / "bench.ybk";
  bench::TimeInTurns(
      state,
      [] {
        bool ok = false;
        ReadArchive(ok);
        return ok;
      },
      [&] { return Shell("cat '" + archive.string() + "' > /dev/null") > 0; }, "cat");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  fs::remove_all(WorkDir());
}
BENCHMARK(BM_ArchiveRead1GiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
