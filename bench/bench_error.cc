// Cost of error values against the standard library's way of doing the same
// job: a chain of std::make_shared records, each holding a std::u16string
// message, the place and a std::shared_ptr cause, written out with
// std::string appends. Both sides run in the same iterations on the same data.
// Counters: ratio (ours / reference time) and peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/error.h"
#include "common/text_conversion.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;  // operations timed together

using bench::PeakMemoryMiB;

// The reference record: an exception type with a shared cause chain.
struct RefError : std::runtime_error {
  // The message is taken by value and moved, so a literal costs one string construction. The
  // parameters and cause start empty, and RefChain fills them in afterwards.
  RefError(uint32_t c, std::u16string m, const Common::ErrorPlace& p)
      : std::runtime_error("error"), code(c), message(std::move(m)), place(p) {}
  uint32_t code;
  std::u16string message;
  Common::ErrorPlace place;
  std::vector<std::pair<std::string, std::u16string>> params;
  // Copying a pointer to the head only raises that record's count; the records behind it are
  // shared. A null cause marks the end of the chain, which is where RefSerialize stops.
  std::shared_ptr<RefError> cause;
};

// At 37 characters this is too long for the usual small-string buffer, so building a RefError from
// it includes a heap allocation for the text.
const char16_t kMessage[] = u"The end of the file has been reached.";

Common::Error OurChain() {
  Common::Error e = Common::Error::WithParams(
      0x40012, u"Cannot open the file.", OV_PLACE("Open"),
      {Common::ErrorParam::Wide("path", u"/var/backups/volume_0001.ybk")});
  Common::Error inner(0x40002, kMessage, OV_PLACE("Read"));
  inner.AddPosixError(5);
  e.SetCause(inner);
  return e;
}

// Builds three linked records, 0x40012, then 0x40002, then 0xFFF1, the last standing for the
// AddPosixError(5) call in OurChain. Codes, texts and the path parameter must stay in step with
// OurChain, or the ratio compares different work.
std::shared_ptr<RefError> RefChain() {
  auto e = std::make_shared<RefError>(0x40012, u"Cannot open the file.", OV_PLACE("Open"));
  e->params.emplace_back("path", u"/var/backups/volume_0001.ybk");
  auto inner = std::make_shared<RefError>(0x40002, kMessage, OV_PLACE("Read"));
  inner->cause =
      std::make_shared<RefError>(0xFFF1, u"Input/output error", OV_PLACE("AddPosixError"));
  e->cause = inner;
  return e;
}

// Walks from the head through the causes and appends each record to one string after a single
// leading byte 1. A null head yields just that byte.
std::string RefSerialize(const std::shared_ptr<RefError>& head) {
  std::string out(1, '\x01');
  for (const RefError* r = head.get(); r != nullptr; r = r->cause.get()) {
    out.append(reinterpret_cast<const char*>(&r->code), 4);
    // Copies eight raw bytes in the machine's byte order, so the id must be at least that wide.
    out.append(reinterpret_cast<const char*>(&r->place.id), 8);
    out += Common::ToUtf8(r->message);
    out.push_back(0);
    for (const auto& [name, value] : r->params) {
      out += name;
      // The zero is appended as a char because appending the literal "\0" would add nothing. A
      // parameter thus becomes its name, a zero, a type letter, the value and a zero.
      out += '\0';
      out += 'W';
      out += Common::ToUtf8(value);
      out.push_back(0);
    }
    out += "$module";
    out += '\0';
    out += 'A';
    out += Common::kModuleName;
    out.push_back(0);
    out += "$file";
    out += '\0';
    out += 'A';
    out += r->place.file;
    out.push_back(0);
    out += "$func";
    out += '\0';
    out += 'A';
    out += r->place.function;
    out.push_back(0);
    // Widened to a 64-bit variable first, so that the eight bytes appended below all belong to the
    // number, whatever the field's own width.
    uint64_t line = r->place.line;
    out += "$line";
    out += '\0';
    out += 'N';
    out.append(reinterpret_cast<const char*>(&line), 8);
    out.push_back(0);
  }
  return out;
}

// Times `ours` and `reference` in the same iterations and reports the ratio.
template <typename Ours, typename Reference>
void Compare(benchmark::State& state, Ours ours, Reference reference) {
  // The sums run over all iterations, so the ratio weights long iterations more: 2 s against 1 s
  // and 1 s against 4 s give 3/5 = 0.6, not the mean of 2 and 0.25.
  double ours_s = 0, reference_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) reference();
    auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    reference_s += std::chrono::duration<double>(t2 - t1).count();
    // Only our batch counts as the iteration's time, and it covers kBatch operations: 250 µs
    // reported means 0.25 µs for each.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["ratio"] = reference_s > 0 ? ours_s / reference_s : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}

void BM_CreateWithMessage(benchmark::State& state) {
  Compare(
      state,
      [] {
        Common::Error e(0x40002, kMessage, OV_PLACE("Read"));
        // Keeps the compiler from discarding the otherwise unused error. Its destruction at the
        // end of the lambda is timed too.
        benchmark::DoNotOptimize(e.Record());
      },
      [] {
        auto e = std::make_shared<RefError>(0x40002, kMessage, OV_PLACE("Read"));
        benchmark::DoNotOptimize(e.get());
      });
}

void BM_CreateChain(benchmark::State& state) {
  Compare(
      state,
      [] {
        Common::Error e = OurChain();
        benchmark::DoNotOptimize(e.Record());
      },
      [] {
        auto e = RefChain();
        benchmark::DoNotOptimize(e.get());
      });
}

void BM_CopyAndRelease(benchmark::State& state) {
  // Both chains are built before the timing and outlive it, so releasing a reference copy takes
  // the head's count from 2 back to 1 and frees nothing.
  const Common::Error ours_chain = OurChain();
  const std::shared_ptr<RefError> ref_chain = RefChain();
  Compare(
      state,
      [&] {
        Common::Error copy = ours_chain;
        benchmark::DoNotOptimize(copy.Record());
      },
      [&] {
        std::shared_ptr<RefError> copy = ref_chain;
        benchmark::DoNotOptimize(copy.get());
      });
}

void BM_Serialize(benchmark::State& state) {
  const Common::Error ours_chain = OurChain();
  const std::shared_ptr<RefError> ref_chain = RefChain();
  Compare(
      state,
      [&] {
        uint32_t length = 0;
        // The returned array belongs to the caller, so freeing it is part of the timed work, as is
        // the string's release on the other side.
        std::unique_ptr<unsigned char[]> bytes(Common::Error::Serialize(ours_chain, length));
        benchmark::DoNotOptimize(bytes.get());
      },
      [&] {
        std::string bytes = RefSerialize(ref_chain);
        benchmark::DoNotOptimize(bytes.data());
      });
}

// Manual time is needed because Compare sets the iteration time itself; otherwise the reference
// batch would be counted as well.
BENCHMARK(BM_CreateWithMessage)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateChain)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyAndRelease)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Serialize)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The program runs several threads; once a second thread has existed the
  // standard library's shared pointers count atomically, as ours always do.
  std::thread([] {}).join();
  // Removes the flags the library knows from argv, so the next check sees only leftovers and can
  // exit with 1 before anything runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
