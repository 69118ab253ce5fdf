// Speed limiters on a clock that moves only when the limiter sleeps or a
// transfer takes time: which codes make a limiter, the chunk of an absolute
// limiter, its windows of ten transfers, the share of time a percent limiter
// sleeps, and errors of the wrapped files.
#include "archive/speed_limiter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "file/file_error.h"
#include "file/memory_file.h"

namespace backupmedia {
namespace {

class FakeClock : public SpeedClock {
 public:
  int64_t NowNs() override {
    ++reads;
    return now;
  }
  void SleepNs(int64_t ns) override {
    slept += ns;
    now += ns;
  }
  int64_t now = 1'000'000'000;
  int64_t slept = 0;
  int reads = 0;
};

constexpr int64_t kMs = 1'000'000;

// An output file whose writes take `cost` on the fake clock each.
class TimedFile : public o_file {
 public:
  TimedFile(FakeClock& clock, int64_t cost) : clock_(clock), cost_(cost) {}
  void Write(const void*, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    clock_.now += cost_;
    starts.push_back(clock_.now - cost_);
    if (failAfter-- == 0) {
      SetFileError(kFileWriteError, OV_PLACE("Write"));
      return;
    }
    count = size;
    bytes += size;
  }
  std::vector<int64_t> starts;
  uint64_t bytes = 0;
  int failAfter = -1;

 private:
  FakeClock& clock_;
  int64_t cost_;
};

TEST(SpeedLimiter, CodesWithoutLimitGiveTheFileItself) {
  FakeClock clock;
  for (int64_t code : {int64_t{0}, int64_t{-100}, int64_t{-1000}}) {
    auto file = std::make_unique<TimedFile>(clock, 0);
    o_file* raw = file.get();
    EXPECT_EQ(CreateSpeedLimitedWriter(std::move(file), code, 4096, clock).get(), raw);
    auto memory = Common::CreateMemoryFile();
    ri_file* in = memory.get();
    EXPECT_EQ(CreateSpeedLimitedReader(std::move(memory), code, 4096, clock).get(), in);
  }
}

TEST(SpeedLimiter, AbsoluteChunk) {
  EXPECT_EQ(AbsoluteLimiterChunk(1, 4096), 4096u);
  EXPECT_EQ(AbsoluteLimiterChunk(4096, 4096), 4096u);
  EXPECT_EQ(AbsoluteLimiterChunk(4097, 4096), 8192u);
  EXPECT_EQ(AbsoluteLimiterChunk(0x7FFFFFFFFFFFFFFF, 4096), 0xFFFFF000u);
  EXPECT_EQ(AbsoluteLimiterChunk(1000, 1), 1000u);
}

TEST(SpeedLimiter, AbsoluteWindowsOfTenTransfers) {
  FakeClock clock;
  auto inner = std::make_unique<TimedFile>(clock, 0);
  TimedFile* timed = inner.get();
  auto limited = CreateSpeedLimitedWriter(std::move(inner), 1000, 1, clock);
  const std::string data(25000, 'a');
  uint64_t count = 0;
  limited->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 25000u);
  ASSERT_EQ(timed->starts.size(), 25u);
  const int64_t t0 = timed->starts[0];
  // Transfer k of a window waits for the bytes before it; the 11th still
  // waits for its window and opens the next one.
  for (int k = 0; k < 25; ++k) EXPECT_EQ(timed->starts[k] - t0, k * 1000 * kMs) << k;
  EXPECT_EQ(clock.slept, 24 * 1000 * kMs);
}

TEST(SpeedLimiter, NothingToTransferOpensNoWindow) {
  FakeClock clock;
  auto limited = CreateSpeedLimitedWriter(std::make_unique<TimedFile>(clock, 0), 1000, 1, clock);
  uint64_t count = 7;
  limited->Write("", 0, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(clock.reads, 0);
}

// Within a window the time slept is the sleep share of the time since the
// window began; windows restart every ten transfers, so over a run the busy
// share approaches the code from above.
TEST(SpeedLimiter, PercentSleepsItsShareOfTheTime) {
  struct Case {
    int64_t code;
    double low, high;  // busy percent of the wall time
  };
  for (const Case& c : {Case{-1, 1, 25}, Case{-30, 30, 45}, Case{-99, 98, 100}}) {
    FakeClock clock;
    auto inner = std::make_unique<TimedFile>(clock, 100 * kMs);
    TimedFile* timed = inner.get();
    auto limited = CreateSpeedLimitedWriter(std::move(inner), c.code, 1, clock);
    const int64_t start = clock.now;
    uint64_t count = 0;
    for (int i = 0; i < 95; ++i) limited->Write("x", 1, count);
    const double busy = 95 * 100.0 * kMs;
    const double total = static_cast<double>(clock.now - start);
    EXPECT_GE(busy / total * 100, c.low) << c.code;
    EXPECT_LE(busy / total * 100, c.high) << c.code;
    // The second transfer of the first window: 100 ms elapsed, the share slept.
    EXPECT_EQ(timed->starts[1] - timed->starts[0], (100 + (100 + c.code) * 100 / 100) * kMs);
  }
}

TEST(SpeedLimiter, ErrorsOfTheWrappedFileStopTheTransfer) {
  FakeClock clock;
  auto inner = std::make_unique<TimedFile>(clock, 0);
  inner->failAfter = 2;
  auto limited = CreateSpeedLimitedWriter(std::move(inner), 1000, 1, clock);
  const std::string data(5000, 'e');
  uint64_t count = 0;
  limited->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 2000u);
  EXPECT_EQ(limited->error.Code(), kFileWriteError);
  limited->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 0u);
}

TEST(SpeedLimiter, ReaderPassesTheBytesThrough) {
  FakeClock clock;
  auto memory = Common::CreateMemoryFile();
  const std::string data(10000, 'r');
  Write(*memory, data.data(), data.size());
  memory->Seek(0);
  auto limited = CreateSpeedLimitedReader(std::move(memory), 4096, 4096, clock);
  std::string out(20000, '\0');
  uint64_t count = 0;
  limited->Read(out.data(), out.size(), count);
  EXPECT_EQ(count, 10000u);
  EXPECT_EQ(out.substr(0, count), data);
  EXPECT_EQ(limited->Size(), 10000);
  EXPECT_EQ(clock.slept, 2 * 1000 * kMs);  // three chunks of 4096 at 4096 bytes a second
}

}  // namespace
}  // namespace backupmedia
