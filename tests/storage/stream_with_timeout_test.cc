// I/O deadlines and cancellation of a lent connection, over a fake raw
// connection whose reads block until data arrives or they are interrupted;
// and the socket wrapper whose cancellers interrupt a connection set-up.
#include "storage/stream_with_timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "../network/trace_capture.h"
#include "common/text_conversion.h"
#include "storage/cancellable_stream.h"
#include "storage/server_error.h"

namespace {

using namespace std::chrono_literals;
using namespace QStorage;
using Clock = std::chrono::steady_clock;

// Runs during static initialisation, before any test body, because the level is fixed at the first
// trace of a process. Set inside one test, it would come too late whenever an earlier test had
// already traced.
const bool kStreamWithTimeoutTraceOn = [] {
  setenv("QSC_TRACE_LEVEL", "debug", 1);
  return true;
}();

// Reads wait until enough data was fed or Cancel interrupts them; a Cancel
// while no read waits is not remembered.
class FakeConnection : public SimpleNetworkStream {
 public:
  void Cancel() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++cancels;
    if (reading_) interrupted_ = true;
    changed_.notify_all();
  }
  void Close() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++closes;
  }
  void Read(void* buffer, uint64_t n) override {
    std::unique_lock<std::mutex> hold(mutex_);
    reading_ = true;
    // The wait lets go of the mutex, so Feed, Cancel and Close can get in from other threads. A
    // read of 0 bytes returns without waiting, because the size test already holds.
    changed_.wait(hold, [&] { return data_.size() >= n || interrupted_; });
    reading_ = false;
    if (data_.size() < n) {
      // Cleared so that one Cancel fails one waiting read and the next read waits afresh.
      interrupted_ = false;
      throw Common::Error(0x2030003, "Unexpected end of stream", OV_PLACE("Read"));
    }
    std::memcpy(buffer, data_.data(), n);
    data_.erase(0, n);
  }
  void Write(const void* buffer, uint64_t n) override {
    // Thrown before anything is appended, so a failed write leaves the recorded bytes as they
    // were.
    if (fail_writes) throw Common::Error(0x2030004, "Failed to send data", OV_PLACE("Write"));
    std::lock_guard<std::mutex> hold(mutex_);
    written.append(static_cast<const char*>(buffer), n);
  }
  void Feed(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    data_ += bytes;
    changed_.notify_all();
  }

  // Atomic because the tests read and set these without the mutex, while a deadline check may be
  // calling Cancel or Close on a task thread.
  std::atomic<int> cancels{0};
  std::atomic<int> closes{0};
  std::atomic<bool> fail_writes{false};
  std::string written;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  bool reading_ = false;
  bool interrupted_ = false;
};

// Members are built in the order written, so the stream comes last, after the three objects it is
// created from, and is destroyed first. The test keeps its own reference to the fake connection
// and can still read its counters once the stream is gone.
struct Fixture {
  std::shared_ptr<FakeConnection> inner = std::make_shared<FakeConnection>();
  std::shared_ptr<StatisticStorage> stats = std::make_shared<StatisticStorage>();
  std::shared_ptr<Network::Storage::TaskManager> tasks =
      Network::Storage::CreateThreadPoolTaskManager();
  std::shared_ptr<NetworkStream> stream = CreateStreamWithTimeout(inner, stats, tasks);
};

Common::Error E(uint32_t code) {
  return Common::Error(code, "test", OV_PLACE("E"));
}

// The error a read of `n` bytes throws; empty when it returns.
Common::Error ReadError(NetworkStream& stream, uint64_t n = 4) {
  // Bounds n: a caller may ask for at most 16 bytes.
  char buffer[16];
  try {
    stream.Read(buffer, n);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// The cast drops fractions, so 999.9 ms counts as 999 and a lower bound of 1000 needs the full
// second to have passed.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(StreamWithTimeout, ExpiredDeadlineClosesTheConnectionAndFailsTheRead) {
  testing_network::TraceCapture capture;
  Fixture f;
  const Common::Error timeout = E(0x2030009);
  // Nothing is ever fed, so only the deadline can end the read. The fake throws 0x2030003 when it
  // is interrupted, and the stream must hand out the deadline's error in its place.
  f.stream->SetTimeout(100, timeout);
  Common::Error error = ReadError(*f.stream);
  EXPECT_EQ(error.Code(), 0x2030009u);
  EXPECT_EQ(error.Record(), timeout.Record());  // the very error given
  EXPECT_EQ(f.inner->closes, 1);
  // Close does not wake a waiting read of the fake, so the read can only have ended through
  // Cancel. The number of calls is left open because a Cancel that arrives before the read waits
  // is lost.
  EXPECT_GE(f.inner->cancels, 1);
  EXPECT_EQ(capture.Find("IO timeout expired on socket: " + ErrorText(timeout)).size(), 1u);
  EXPECT_EQ(capture.Find("Read operation cancelled, socket error is Error: 0x02030003").size(), 1u);
  EXPECT_EQ(f.stats->Take().bytesRead, 0u);  // a failed read counts nothing
}

TEST(StreamWithTimeout, ALaterDeadlineReusesThePendingCheck) {
  Fixture f;
  const auto start = Clock::now();
  f.stream->SetTimeout(100, E(0x2030008));
  // The check due at 100 ms must find the deadline moved and leave the read alone. The two codes
  // differ, so 0x2030008 would show that the replaced deadline had fired.
  f.stream->SetTimeout(1000, E(0x2030009));
  Common::Error error = ReadError(*f.stream);
  EXPECT_EQ(error.Code(), 0x2030009u);
  EXPECT_GE(MsSince(start), 1000);
}

TEST(StreamWithTimeout, AnEarlierDeadlineTakesOver) {
  Fixture f;
  const auto start = Clock::now();
  f.stream->SetTimeout(10000, E(0x2030008));
  f.stream->SetTimeout(100, E(0x2030009));
  Common::Error error = ReadError(*f.stream);
  EXPECT_EQ(error.Code(), 0x2030009u);
  // Far enough below the first deadline of 10000 ms to prove that it was not the one that fired,
  // with ample slack for a slow machine.
  EXPECT_LT(MsSince(start), 9000);
  EXPECT_EQ(f.inner->closes, 1);
}

TEST(StreamWithTimeout, DisarmedDeadlineNeverFires) {
  Fixture f;
  f.stream->SetTimeout(100, E(0x2030009));
  // A timeout of 0 disarms the deadline, and the error that goes with it is then empty.
  f.stream->SetTimeout(0, Common::Error());
  std::thread feeder([&] {
    // Feeding only after 500 ms keeps the read waiting well past the disarmed 100 ms deadline, so
    // a check that still fired would make it fail.
    std::this_thread::sleep_for(500ms);
    f.inner->Feed("abcd");
  });
  EXPECT_TRUE(ReadError(*f.stream).Empty());
  feeder.join();
  EXPECT_EQ(f.inner->closes, 0);
  // Arming again after the disarm schedules a new check.
  f.stream->SetTimeout(50, E(0x2030008));
  EXPECT_EQ(ReadError(*f.stream).Code(), 0x2030008u);
}

TEST(StreamWithTimeout, CancelFailsABlockedReadWithTheReason) {
  testing_network::TraceCapture capture;
  Fixture f;
  // The async policy is needed: a deferred call would never report ready, and the cancel loop
  // below would not end.
  auto reading = std::async(std::launch::async, [&] { return ReadError(*f.stream); });
  std::this_thread::sleep_for(100ms);
  const Common::Error reason = E(0x4000F);
  // The read may not have started waiting yet: cancel until it gives up.
  while (reading.wait_for(20ms) != std::future_status::ready) f.stream->Cancel(reason);
  EXPECT_EQ(reading.get().Code(), 0x4000Fu);
  EXPECT_EQ(f.inner->closes, 0);  // cancelling does not close
}

TEST(StreamWithTimeout, CancelBetweenOperationsIsReportedOnceAndForgotten) {
  testing_network::TraceCapture capture;
  Fixture f;
  const Common::Error reason = E(0x4000F);
  // No read is waiting, so the fake forgets this Cancel, but the stream keeps the reason until its
  // next operation.
  f.stream->Cancel(reason);
  // Eight bytes serve two reads of four. The first succeeds and traces the kept reason; the second
  // must add no such line, so the count stays at 1.
  f.inner->Feed("abcdefgh");
  EXPECT_TRUE(ReadError(*f.stream).Empty());
  EXPECT_EQ(
      capture.Find("Read operation succeeded after being cancelled (" + ErrorText(reason) + ")")
          .size(),
      1u);
  EXPECT_TRUE(ReadError(*f.stream).Empty());
  EXPECT_EQ(capture.Find("operation succeeded after being cancelled").size(), 1u);
}

TEST(StreamWithTimeout, BytesAreCountedAndErrorsPassUnchanged) {
  Fixture f;
  f.inner->Feed("0123456789");
  char buffer[10];
  f.stream->Read(buffer, 6);
  f.stream->Write("xyz", 3);
  // An empty write is allowed and adds nothing: the total is 3 + 0, and the failed write of 3
  // bytes below is not counted either.
  f.stream->Write("", 0);
  f.inner->fail_writes = true;
  try {
    f.stream->Write("abc", 3);
    ADD_FAILURE() << "the write did not fail";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x2030004u);
  }
  Statistics s = f.stats->Take();
  EXPECT_EQ(s.bytesRead, 6u);
  EXPECT_EQ(s.bytesWritten, 3u);
  EXPECT_EQ(f.inner->written, "xyz");
  f.stream->Shutdown();
  EXPECT_EQ(f.inner->closes, 1);
}

TEST(StreamWithTimeout, NoCheckRunsAfterTheStreamIsGone) {
  Fixture f;
  f.stream->SetTimeout(100, E(0x2030009));
  f.stream.reset();
  // Waits well past the 100 ms deadline. The zero counts also show that destroying the stream
  // neither closes nor cancels the connection.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(f.inner->closes, 0);
  EXPECT_EQ(f.inner->cancels, 0);
}

// Records the calls that reach the wrapped socket.
class RecordingSocket : public Network::StreamSocket {
 public:
  // The log is shared with the test, which still reads it after the wrapper that owned this socket
  // is gone.
  explicit RecordingSocket(std::shared_ptr<std::string> log) : log_(std::move(log)) {}
  bool SetNoDelay(bool on) override { return Note(on ? "nodelay1" : "nodelay0"); }
  bool SetKeepAlive() override { return Note("keepalive"); }
  // Logs the sum of the three lengths, so parts of 2, 1 and 0 bytes give "send3" and a dropped or
  // swapped length shows up.
  bool Send(const void*, size_t len1, const void*, size_t len2, const void*, size_t len3) override {
    return Note("send" + std::to_string(len1 + len2 + len3));
  }
  uint64_t Receive(void*, size_t len1, void*, size_t len2, bool no_wait) override {
    Note("receive" + std::to_string(len1 + len2) + (no_wait ? "n" : "w"));
    return len1 + len2;
  }
  bool Interrupt() override { return Note("interrupt"); }
  void Shutdown() override { Note("shutdown"); }
  void Serialize(std::vector<uint8_t>&, std::unique_ptr<Network::SocketDescriptor>&) override {
    Note("serialize");
  }
  Network::Socket* GetSocket() override {
    Note("getsocket");
    return nullptr;
  }
  int GetKind() override {
    Note("kind");
    return 7;
  }

 private:
  // Returns true so that an override can log and report success in one expression. The trailing
  // space separates the entries.
  bool Note(const std::string& what) {
    *log_ += what + " ";
    return true;
  }
  std::shared_ptr<std::string> log_;
};

TEST(CancellableStream, ForwardsEverythingAndCancelsUntilReleased) {
  auto log = std::make_shared<std::string>();
  auto wrapper = CreateExternallyCancellableStream(std::make_unique<RecordingSocket>(log));
  std::vector<uint8_t> bytes;
  std::unique_ptr<Network::SocketDescriptor> descriptor;
  char buffer[8];
  EXPECT_TRUE(wrapper->SetNoDelay(true));
  EXPECT_TRUE(wrapper->SetKeepAlive());
  EXPECT_TRUE(wrapper->Send("ab", 2, "c", 1, nullptr, 0));
  EXPECT_EQ(wrapper->Receive(buffer, 3, buffer + 3, 2, true), 5u);
  EXPECT_TRUE(wrapper->Interrupt());
  wrapper->Shutdown();
  wrapper->Serialize(bytes, descriptor);
  EXPECT_EQ(wrapper->GetSocket(), nullptr);
  EXPECT_EQ(wrapper->GetKind(), 7);
  EXPECT_EQ(*log,
            "nodelay1 keepalive send3 receive5n interrupt shutdown serialize getsocket kind ");

  log->clear();
  std::shared_ptr<CancellerObj> canceller = wrapper->GetCanceller();
  canceller->Cancel();
  EXPECT_EQ(*log, "interrupt ");
  canceller->Release();
  // Once released, the canceller no longer reaches the socket, so the log keeps its single entry.
  canceller->Cancel();
  EXPECT_EQ(*log, "interrupt ");
  // The canceller keeps the socket alive until released.
  std::shared_ptr<CancellerObj> second = wrapper->GetCanceller();
  wrapper.reset();
  // The wrapper is already destroyed, yet the call must still arrive as a second "interrupt".
  second->Cancel();
  EXPECT_EQ(*log, "interrupt interrupt ");
}

TEST(CancellableStream, AWrapperIsNotWrappedTwice) {
  auto log = std::make_shared<std::string>();
  auto wrapper = CreateExternallyCancellableStream(std::make_unique<RecordingSocket>(log));
  // Taken before the move, which leaves the wrapper pointer empty; comparing addresses then proves
  // that the same object came back.
  ExternallyCancellableStreamWrapperImpl* first = wrapper.get();
  auto again = CreateExternallyCancellableStream(std::move(wrapper));
  EXPECT_EQ(again.get(), first);
}

}  // namespace
