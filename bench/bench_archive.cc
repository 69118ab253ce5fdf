// Writing and reading 1 GiB through a multi-volume archive against `cat` of
// the same bytes, in the same iterations.
//
// Writing: the archive writer made by the factory (one volume, no limits, as
// the transfer tool writes) fed from a plain file in pieces of 1 MiB, and of
// 40 MiB as the transfer tool's copies write (the writer then passes whole
// chunks to the volume without its cache), against
// `cat source > copy` (ratio). cat copies inside the kernel
// (copy_file_range), while the writer takes its bytes through user space
// and gathers them in its write cache; and the writer flushes a volume to
// the disk when it is complete (fsync), which cat does not. Hence a second
// reference that does the same work: on the disk (/tmp) cat followed by an
// fsync of its copy (sync_ratio); in memory (/dev/shm), where a flush costs
// nothing, dd, a copy through user space in the writer's pieces
// (user_ratio). Every write starts alike: all dirty pages are written out
// (sync), the copies made before are removed and the memory the write will
// take is warmed (bench::WarmFreeMemory). The sides take turns at going
// first.
//
// Reading: the archive reader read in 1 MiB pieces, against
// `cat archive > /dev/null` (bench_turns.h), from the disk's page cache.
//
// Counters: the ratios (ours / reference time, of the summed times and as
// the median of the iterations with the lowest and highest) and peak memory
// of this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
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

using Clock = std::chrono::steady_clock;

constexpr size_t kSize = size_t{1} << 30;
constexpr size_t kPiece = size_t{1} << 20;

using bench::PeakMemoryMiB;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch directory holding the source: 1 GiB of mixed bytes.
struct Workspace {
  explicit Workspace(const std::string& parent) : scratch("archive", parent) {
    if (scratch.path().empty()) return;
    source = scratch.path() + "/source.bin";
    copy = scratch.path() + "/copy.bin";
    const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(kPiece / 8);
    bool ok = true;
    for (size_t written = 0; written < kSize && ok; written += kPiece) {
      for (auto& word : block) word = random();
      ok = write(fd, block.data(), kPiece) == static_cast<ssize_t>(kPiece);
    }
    ready = close(fd) == 0 && ok;
  }
  // Writes all dirty pages out, removes the copies and warms the memory the
  // next write takes.
  void Clear() {
    sync();
    unlink(copy.c_str());
    unlink((scratch.path() + "/bench.ybk").c_str());
    bench::WarmFreeMemory(size_t{2} << 30);
  }
  bench::ScratchDir scratch;
  std::string source, copy;
  bool ready = false;
};

// The caller's buffer: mapped memory asked to be backed by huge pages, as
// the transfer tool's copy buffers are, so that a large one is not a
// page fault per 4 KiB.
class FeedBuffer {
 public:
  explicit FeedBuffer(size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, size, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
  }
  ~FeedBuffer() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  FeedBuffer(const FeedBuffer&) = delete;
  FeedBuffer& operator=(const FeedBuffer&) = delete;
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_;
};

// Feeds the writer `piece` bytes a call.
bool WriteArchive(const std::string& root, const std::string& source, size_t piece = kPiece) {
  posix_dir dir(root);
  std::unique_ptr<rio_file> archive =
      backupmedia::CreateMultiFileArchive(&dir, u"bench.ybk", nullptr, {});
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  FeedBuffer buffer(piece);
  uint64_t total = 0;
  ssize_t got;
  while (archive != nullptr && buffer.data() != nullptr &&
         (got = read(fd, buffer.data(), buffer.size())) > 0) {
    uint64_t count = 0;
    archive->Write(buffer.data(), static_cast<uint64_t>(got), count);
    if (archive->InError()) break;
    total += count;
  }
  close(fd);
  if (archive != nullptr) archive->Flush();
  return archive != nullptr && !archive->InError() && total == kSize;
}

// cat of the source into the copy; `flush`: the copy is then flushed to the
// disk, as the archive writer flushes its volume.
bool Cat(const Workspace& space, bool flush) {
  const int out = open(space.copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const int status = bench::Wait(bench::Spawn({"cat", space.source}, -1, out, -1));
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (flush) ok = fsync(out) == 0 && ok;
  return close(out) == 0 && ok;
}

bool ReadArchive(const std::string& root) {
  posix_dir dir(root);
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
  return archive != nullptr && !archive->InError() && total == kSize;
}

// dd: the copy through user space in the pieces the writer is fed with
// (cat copies inside the kernel, copy_file_range).
bool Dd(const Workspace& space, size_t piece) {
  return bench::Quiet({"dd", "if=" + space.source, "of=" + space.copy,
                       "bs=" + std::to_string(piece >> 20) + "M", "status=none"});
}

// range(0): 0 memory, 1 disk; range(1): MiB the writer is fed a call.
void BM_ArchiveWrite1GiB(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  const size_t piece = static_cast<size_t>(state.range(1)) << 20;
  Workspace space(on_disk ? "/tmp" : "/dev/shm");
  if (!space.ready) {
    state.SkipWithError("cannot make the 1 GiB source file");
    return;
  }
  // Side 0 is ours, side 1 cat; side 2 is cat and the flush to the disk on
  // the disk, dd in memory.
  constexpr int kSides = 3;
  double totals[kSides] = {0, 0, 0};
  bench::RatioSpread spreads[kSides];
  int first = 0;
  for (auto _ : state) {
    double t[kSides] = {0, 0, 0};
    bool ok[kSides] = {true, true, true};
    for (int turn = 0; turn < kSides; ++turn) {
      const int which = (first + turn) % kSides;
      space.Clear();
      const auto start = Clock::now();
      if (which == 0)
        ok[0] = WriteArchive(space.scratch.path(), space.source, piece);
      else if (which == 1 || on_disk)
        ok[which] = Cat(space, which == 2);
      else
        ok[which] = Dd(space, piece);
      t[which] = Seconds(start);
    }
    first = (first + 1) % kSides;
    if (!ok[0] || !ok[1] || !ok[2]) {
      state.SkipWithError(ok[0] ? "the reference failed" : "writing the archive failed");
      break;
    }
    for (int side = 0; side < kSides; ++side) {
      totals[side] += t[side];
      spreads[side].Add(t[0], t[side]);
    }
    state.SetIterationTime(t[0]);
  }
  space.Clear();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  const char* other = on_disk ? "sync_ratio" : "user_ratio";
  state.counters["ratio"] = totals[1] > 0 ? totals[0] / totals[1] : 0;
  state.counters[other] = totals[2] > 0 ? totals[0] / totals[2] : 0;
  spreads[1].Report(state, "ratio");
  spreads[2].Report(state, other);
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_ArchiveWrite1GiB)
    ->ArgsProduct({{0, 1}, {1, 40}})
    ->ArgNames({"on_disk", "piece_MiB"})
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

void BM_ArchiveRead1GiB(benchmark::State& state) {
  Workspace space("/tmp");
  if (!space.ready || !WriteArchive(space.scratch.path(), space.source)) {
    state.SkipWithError("writing the archive failed");
    return;
  }
  const std::string archive = space.scratch.path() + "/bench.ybk";
  bench::TimeInTurns(
      state, [&] { return ReadArchive(space.scratch.path()); },
      [&] {
        return bench::Quiet({"cat", archive});
      },
      "cat");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ArchiveRead1GiB)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
