// Writing and reading 1 GiB through a multi-volume archive on disk against
// `cat` of the same bytes, in the same iterations: the archive writer made
// by the factory (one volume, no limits, as the transfer tool writes) fed
// from a plain file in 1 MiB pieces, against `cat source > copy`; and the
// archive reader read in 1 MiB pieces, against `cat archive > /dev/null`.
// Counters: ratio (ours / reference time) and peak memory of this process.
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
  double ours = 0, reference = 0;
  for (auto _ : state) {
    bool ok = false;
    const double t = WriteArchive(source, ok);
    if (!ok) state.SkipWithError("writing the archive failed");
    ours += t;
    reference += Shell("cat '" + source.string() + "' > '" + copy.string() + "'");
    state.SetIterationTime(t);
  }
  fs::remove(copy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_ArchiveWrite1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ArchiveRead1GiB(benchmark::State& state) {
  bool written = false;
  WriteArchive(Source(), written);
  if (!written) {
    state.SkipWithError("writing the archive failed");
    return;
  }
  const fs::path archive = WorkDir() / "bench.ybk";
  double ours = 0, reference = 0;
  for (auto _ : state) {
    bool ok = false;
    const double t = ReadArchive(ok);
    if (!ok) state.SkipWithError("reading the archive failed");
    ours += t;
    reference += Shell("cat '" + archive.string() + "' > /dev/null");
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
  fs::remove_all(WorkDir());
}
BENCHMARK(BM_ArchiveRead1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
