// Reading one 200 MB deflated member of a zip archive on disk: the zip
// reader, reading the member through file_in_zip in 64 KiB pieces, against
// `unzip -p archive > /dev/null` on the same archive in the same iterations.
// Counters: ratio (ours / reference time) and peak memory of this process
// (the reference runs in a child process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "file/zipfile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMemberSize = 200u << 20;

using bench::PeakMemoryMiB;

// A random-access input file over a descriptor, with positioned reads, so
// that the benchmark measures the reader rather than a file implementation.
class DescriptorFile : public ri_file {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  ~DescriptorFile() override { close(fd_); }
  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    ssize_t r = pread(fd_, buffer, size, position_);
    if (r < 0) {
      SetFileError(kFileReadError, OV_PLACE("Read"));
      return;
    }
    count = static_cast<uint64_t>(r);
    position_ += r;
  }
  int64_t Seek(int64_t position) override { return position_ = position; }
  int64_t SeekRel(int64_t distance) override { return position_ += distance; }
  int64_t SeekEnd(int64_t distance) override {
    return position_ = lseek(fd_, 0, SEEK_END) + distance;
  }

 private:
  int fd_;
  int64_t position_ = 0;
};

// Makes the archive: text-like data with some noise, deflated by zip.
fs::path Archive() {
  fs::path dir = fs::temp_directory_path() / "bench_zip_read";
  fs::create_directories(dir);
  std::FILE* out = std::fopen((dir / "member.bin").c_str(), "wb");
  std::mt19937 random(1);
  std::vector<char> block(1 << 20);
  for (size_t written = 0; written < kMemberSize; written += block.size()) {
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = i % 5 == 0 ? static_cast<char>(random()) : static_cast<char>('a' + (i / 7) % 23);
    std::fwrite(block.data(), 1, block.size(), out);
  }
  std::fclose(out);
  std::string command = "cd " + dir.string() + " && rm -f a.zip && zip -q -X -6 a.zip member.bin";
  if (std::system(command.c_str()) != 0) return {};
  fs::remove(dir / "member.bin");
  return dir / "a.zip";
}

double ReadWithZipReader(const fs::path& archive, bool& ok) {
  auto start = Clock::now();
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  zip_file_impl dir(std::make_unique<DescriptorFile>(fd));
  std::unique_ptr<si_file> member(dir.OpenI(u"member.bin", true));
  static char buffer[1 << 16];
  uint64_t total = 0;
  while (member != nullptr && !member->InError()) {
    uint64_t count = 0;
    member->Read(buffer, sizeof buffer, count);
    if (count == 0) break;
    total += count;
  }
  ok = member != nullptr && !member->InError() && total == kMemberSize;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ReadWithUnzip(const fs::path& archive) {
  auto start = Clock::now();
  std::string command = "unzip -p " + archive.string() + " > /dev/null";
  if (std::system(command.c_str()) != 0) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ZipReadDeflated200MB(benchmark::State& state) {
  const fs::path archive = Archive();
  if (archive.empty()) {
    state.SkipWithError("zip failed");
    return;
  }
  double ours = 0, reference = 0;
  for (auto _ : state) {
    bool ok = false;
    double t = ReadWithZipReader(archive, ok);
    if (!ok) state.SkipWithError("reading the member failed");
    ours += t;
    reference += ReadWithUnzip(archive);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemberSize));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
  fs::remove_all(archive.parent_path());
}
BENCHMARK(BM_ZipReadDeflated200MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
