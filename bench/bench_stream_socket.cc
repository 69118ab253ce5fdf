// Throughput of the interruptible stream socket against a plain blocking
// socket pair: 1 GiB over a loopback TCP connection each, timed in the same
// iterations. Ours sends through StreamSocket::Send and receives through
// StreamSocket::Receive on both ends; the reference uses send/recv on
// blocking descriptors. Counters: ratio (ours / reference time) and peak
// memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "network/interruptible_socket.h"

namespace {

// Each iteration opens a fresh loopback connection for the wrapped sockets and then another for
// bare send and recv, and sums the two times separately. In both transfers a second thread reads
// while the calling thread writes, since a blocked writer needs someone to drain the kernel's
// buffers. The clock starts once the connection stands and stops after the reader is joined, so
// setup is left out and the arrival of the last byte is counted. Google Benchmark is given the
// wrapped sockets' time; the plain time goes into the ratio.
constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kChunk = 256 * 1024;

using Clock = std::chrono::steady_clock;

using bench::PeakMemoryMiB;

// A connected loopback TCP pair of blocking descriptors.
std::pair<int, int> LoopbackPair() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), length);
  listen(listener, 1);
  // The bind left the port at 0, so the kernel chose a free one; connect needs it read back.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread can do both ends: the kernel completes the handshake into the listen backlog before
  // accept4 is called.
  connect(client, reinterpret_cast<sockaddr*>(&address), length);
  int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  return {client, server};
}

double PlainTransfer() {
  auto [a, b] = LoopbackPair();
  std::vector<char> out(kChunk, 'p'), in(kChunk);
  auto start = Clock::now();
  // The init-capture copies b, because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread reader([&, b = b] {
    size_t got = 0;
    while (got < kTotal) {
      ssize_t r = recv(b, in.data(), in.size(), 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  });
  for (size_t sent = 0; sent < kTotal;) {
    ssize_t r = send(a, out.data(), kChunk, MSG_NOSIGNAL);
    if (r <= 0) break;
    sent += static_cast<size_t>(r);
  }
  reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(a);
  close(b);
  return seconds;
}

double StreamSocketTransfer(bool& ok) {
  auto [a, b] = LoopbackPair();
  auto sender = Network::CreateInterruptibleSocket(a);
  auto receiver = Network::CreateInterruptibleSocket(b);
  std::vector<char> out(kChunk, 's'), in(kChunk);
  auto start = Clock::now();
  size_t got = 0;
  std::thread reader([&] {
    while (got < kTotal) {
      uint64_t r = receiver->Receive(in.data(), in.size(), nullptr, 0, true);
      if (r == 0) break;
      got += r;
    }
  });
  ok = true;
  // Send reports success, not a count, so progress is in whole chunks: 1 GiB / 256 KiB = 4096
  // sends.
  for (size_t sent = 0; sent < kTotal && ok; sent += kChunk)
    ok = sender->Send(out.data(), kChunk, nullptr, 0, nullptr, 0);
  reader.join();
  // The join above makes reading got here free of a data race.
  ok = ok && got == kTotal;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StreamSocketLoopback1GiB(benchmark::State& state) {
  double ours = 0, reference = 0;
  for (auto _ : state) {
    bool ok = false;
    double t = StreamSocketTransfer(ok);
    if (!ok) state.SkipWithError("transfer failed");
    ours += t;
    reference += PlainTransfer();
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_StreamSocketLoopback1GiB)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
