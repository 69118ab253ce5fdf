// UTF-8 <-> UTF-16 conversion speed of the program's own codec against ICU's
// u_strFromUTF8 / u_strToUTF8 on the same few megabytes of mixed text, timed
// in the same iterations. Counters: ratio (ours / ICU time) and peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unicode/ustring.h>

#include <chrono>
#include <random>
#include <string>

#include "bench_support.h"
#include "common/text_conversion.h"

namespace {

// About 4 MB of UTF-8: mostly ASCII words with Latin accents, Cyrillic, CJK
// and emoji mixed in, the kind of text names and messages hold.
const WString& MixedWide() {
  // The static is built on first use and then shared, so both benchmarks convert the same text and
  // pay for building it once.
  static const WString text = [] {
    const WString pieces[] = {u"backup ",
                              u"volume_0001.ybk ",
                              u"caf\u00E9 ",
                              u"\u00DCbergr\u00F6\u00DFe ",
                              u"\u0444\u0430\u0439\u043B ",
                              u"\u6587\u4EF6\u5939 ",
                              u"\U0001F600 ",
                              u"report-2021.txt ",
                              u"C:\\Users\\data ",
                              u"\u00E9t\u00E9 "};
    // A fixed seed repeats the same sequence of pieces in each run, which keeps timings
    // comparable.
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    // The size is counted in UTF-16 units: pieces are added until there are at least 2 * 1048576 =
    // 2097152, so the last one may run a little past that.
    WString out;
    while (out.size() < (2u << 20)) out += pieces[pick(rng)];
    return out;
  }();
  return text;
}

const std::string& MixedUtf8() {
  static const std::string text = Common::ToUtf8(MixedWide());
  return text;
}

using bench::PeakMemoryMiB;

using Clock = std::chrono::steady_clock;

void BM_Utf8ToWide(benchmark::State& state) {
  // Fetched before the loop, so that building the text is not timed.
  const std::string& input = MixedUtf8();
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    WString out;
    Common::Utf8ToWide(out, input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    auto t1 = Clock::now();
    // One unit per input byte is always enough: sequences of one to three bytes give one unit and
    // four bytes give two. Allocating and filling this string counts towards ICU's time.
    WString icu(input.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(icu.data(), static_cast<int32_t>(icu.size()), &length, input.data(),
                  static_cast<int32_t>(input.size()), &status);
    // Cuts the string to the units really written; otherwise the comparison below would see
    // trailing zeros.
    icu.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(icu.data());
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
    // Compared after t2, so the check adds to neither side's time.
    if (out != icu) state.SkipWithError("results differ");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}

void BM_WideToUtf8(benchmark::State& state) {
  const WString& input = MixedWide();
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string out;
    Common::WideToUtf8(out, input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    auto t1 = Clock::now();
    // ICU's usual pattern: measure, then convert into a string of that size.
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // With no buffer this call only sets length, and leaves a buffer overflow error in status.
    u_strToUTF8(nullptr, 0, &length, input.data(), static_cast<int32_t>(input.size()), &status);
    std::string icu(static_cast<size_t>(length), '\0');
    // ICU functions return at once when status already holds a failure, so without this reset the
    // second call would convert nothing.
    status = U_ZERO_ERROR;
    // length is passed by value as the capacity and by address for the result. The exact fit
    // leaves no room for a terminator, which ICU reports as a warning, not a failure.
    u_strToUTF8(icu.data(), length, &length, input.data(), static_cast<int32_t>(input.size()),
                &status);
    benchmark::DoNotOptimize(icu.data());
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
    if (out != icu) state.SkipWithError("results differ");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Input size is in UTF-16 units of two bytes each, hence the factor 2.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size() * 2));
  // Below 1 means the program's codec took less time than ICU.
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}

BENCHMARK(BM_Utf8ToWide)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideToUtf8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
