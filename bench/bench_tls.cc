// The TLS client against `openssl s_client` in the same run:
//   - 1 GiB from a sender that is not the bottleneck (an OpenSSL server on a
//     thread of this program writing from memory, TLS 1.2, a client
//     certificate required) to the client: ours receives through
//     SSLClient::Receive, the reference's standard output is counted by this
//     program; the two take turns at going first. (s_server fed through its
//     standard input now and then stops passing it on.)
//   - first-connection latency: TCP connect and handshake of the process's
//     first TLS client (trust store loading included) and of later ones,
//     against a whole `s_client` run that connects to `openssl s_server`
//     and quits.
//   - 1 GiB from the same fast sender, so that the receiving side's own
//     cost shows: the wall-clock rate, the rate per second of
//     the receiving thread's processor time, each as a share of one core's
//     AES-256-GCM rate, and the cipher suite the client negotiated (label).
// Counters: ratio (ours / reference time) and peak memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "common/error.h"
#include "file/memory_file.h"
#include "network/connection_method.h"
#include "network/tls/certificate_loader.h"
#include "network/tls/ssl_client.h"

extern char** environ;

namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kChunk = 1 << 20;
using Clock = std::chrono::steady_clock;

using bench::PeakMemoryMiB;

using bench::Spawn;
using bench::Wait;

// The test PKI and one s_server for the whole run.
class Setup {
 public:
  static Setup& Get() {
    static Setup setup;
    return setup;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  uint16_t port() const { return port_; }

  // Stops the server.
  void Abandon() {
    if (server_ < 0) return;
    kill(server_, SIGTERM);
    Wait(server_);
    server_ = -1;
  }

  ~Setup() {
    Abandon();
    close(input_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  Setup() {
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/ov_bench_tls.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    pid_t maker = Spawn({"bash", std::string(OV_SOURCE_DIR) + "/testing/tls/make_tls_pki.sh", dir_},
                        -1, -1, 2);
    if (Wait(maker) != 0) throw std::runtime_error("make_tls_pki.sh failed");
    setenv("QUANDOR_TLS_CA_FILE", Path("ca.pem").c_str(), 1);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Line-buffered, so that the "ACCEPT" line arrives at once. Not quiet,
    // which would hide that line; the zero bytes fed to it are no commands.
    server_ = Spawn({"stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                     Path("server.pem"), "-key", Path("server.key"), "-Verify", "1", "-CAfile",
                     Path("ca.pem"), "-verify_return_error"},
                    in[0], out[1], out[1]);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    std::string text;
    char buffer[512];
    while (text.find("ACCEPT 127.0.0.1:") == std::string::npos ||
           text.find('\n', text.find("ACCEPT")) == std::string::npos) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("s_server did not start: " + text);
      text.append(buffer, static_cast<size_t>(n));
    }
    port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find("ACCEPT 127.0.0.1:") + 17)));
    // Keep draining what the server prints.
    std::thread([fd = out[0]] {
      char sink[4096];
      while (read(fd, sink, sizeof sink) > 0) {
      }
      close(fd);
    }).detach();
  }

  std::string dir_;
  pid_t server_ = -1;
  int input_ = -1;
  uint16_t port_ = 0;
};

std::shared_ptr<Network::CertificateObject> ClientCertificate() {
  Setup& setup = Setup::Get();
  std::string text;
  for (const char* name : {"client.pem", "client.key"}) {
    FILE* f = fopen(setup.Path(name).c_str(), "rb");
    char buffer[4096];
    size_t n;
    while (f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    if (f != nullptr) fclose(f);
  }
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  uint64_t count = 0;
  file->Write(text.data(), text.size(), count);
  file->Seek(0);
  std::vector<std::unique_ptr<Network::CertificateObject>> out;
  Network::LoadCertificatesFromFile(*file, nullptr, out);
  return std::shared_ptr<Network::CertificateObject>(std::move(out.at(0)));
}

// `port`: 0 for the shared s_server.
std::unique_ptr<Network::SSLClient> ConnectOurs(uint16_t port = 0) {
  Setup& setup = Setup::Get();
  if (port == 0) port = setup.port();
  Network::SSLSettings settings;
  settings.policy = Network::CertificatePolicy::Mutual;
  settings.certificate = ClientCertificate();
  settings.cipherMode = Network::CipherMode::DheRsaAes;
  settings.host = "localhost:" + std::to_string(port);
  std::unique_ptr<Network::StreamSocket> socket;
  Common::Error e = Network::CreateDirectConnection()->ConnectTo("127.0.0.1", port, 10000, socket);
  if (!e.Empty()) throw e;
  return Network::CreateSSLClient(settings, std::move(socket));
}

// `port`: 0 for the shared s_server.
std::vector<std::string> SClientArgs(bool quiet, uint16_t port = 0) {
  Setup& setup = Setup::Get();
  if (port == 0) port = setup.port();
  std::vector<std::string> args = {"openssl",
                                   "s_client",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-tls1_2",
                                   "-cert",
                                   setup.Path("client.pem"),
                                   "-key",
                                   setup.Path("client.key"),
                                   "-CAfile",
                                   setup.Path("ca.pem"),
                                   "-verify_return_error",
                                   "-verify_hostname",
                                   "localhost"};
  args.push_back(quiet ? "-quiet" : "-brief");
  return args;
}

// A TLS 1.2 server made directly with OpenSSL, as s_server is configured
// above (the test PKI's server certificate, a client certificate required),
// that accepts one client and writes `total` zero bytes to it from memory.
class FastSender {
 public:
  explicit FastSender(size_t total) : total_(total) {
    Setup& setup = Setup::Get();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_, setup.Path("server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, setup.Path("server.key").c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_load_verify_locations(ctx_, setup.Path("ca.pem").c_str(), nullptr) != 1)
      throw std::runtime_error("the sender's TLS context");
    SSL_CTX_set_dh_auto(ctx_, 1);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the sender's socket");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FastSender() {
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // The negotiated suite, once the sender has finished.
  std::string Cipher() {
    thread_.join();
    thread_ = std::thread([] {});
    return cipher_;
  }

 private:
  void Serve() {
    // A client that never comes (it failed to start) ends the sender.
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 30000) <= 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      cipher_ = SSL_get_cipher_name(ssl);
      std::vector<char> zeros(kChunk, 0);
      for (size_t sent = 0; sent < total_;) {
        const int n =
            SSL_write(ssl, zeros.data(), static_cast<int>(std::min(kChunk, total_ - sent)));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  }

  size_t total_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string cipher_;
  std::thread thread_;
};

// Ours receives 1 GiB from a fast sender.
double OursReceive(bool& ok) {
  ok = false;
  std::vector<char> buffer(kChunk);
  FastSender sender(kTotal);
  const auto start = Clock::now();
  std::unique_ptr<Network::SSLClient> tls;
  try {
    tls = ConnectOurs(sender.port());
  } catch (const Common::Error&) {
    return 0;
  }
  size_t got = 0;
  while (got < kTotal) {
    uint64_t n =
        tls->Receive(buffer.data(), std::min(buffer.size(), kTotal - got), nullptr, 0, true);
    if (n == 0) break;
    got += n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ok = got == kTotal;
  return seconds;
}

// s_client receives 1 GiB from a fast sender; its output is counted here.
double SClientReceive(bool& ok) {
  FastSender sender(kTotal);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  pid_t client = Spawn(SClientArgs(true, sender.port()), -1, out[1], -1);
  close(out[1]);
  std::vector<char> buffer(kChunk);
  size_t got = 0;
  while (got < kTotal) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 30000) <= 0) break;
    ssize_t n = read(out[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  kill(client, SIGTERM);
  Wait(client);
  close(out[0]);
  ok = got >= kTotal;
  return seconds;
}

void BM_TlsFirstConnection(benchmark::State& state) {
  double first = 0, later = 0, reference = 0;
  ClientCertificate();  // the test PKI and the server, outside the timing
  for (auto _ : state) {
    auto start = Clock::now();
    ConnectOurs();
    first = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < 10; ++i) ConnectOurs();
    later = std::chrono::duration<double>(Clock::now() - start).count() / 10;
    start = Clock::now();
    for (int i = 0; i < 10; ++i)
      if (Wait(Spawn(SClientArgs(false), -1, -1, -1)) != 0) state.SkipWithError("s_client failed");
    reference = std::chrono::duration<double>(Clock::now() - start).count() / 10;
    state.SetIterationTime(first);
  }
  state.counters["first_ms"] = first * 1000;
  state.counters["later_ms"] = later * 1000;
  state.counters["s_client_run_ms"] = reference * 1000;
  state.counters["ratio"] = reference > 0 ? first / reference : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_TlsFirstConnection)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One core's AES-256-GCM rate in bytes per second, as `openssl speed`
// measures it on 16 KiB blocks (a TLS record's size); 0 when unknown.
double AesGcmBytesPerSecond() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  pid_t speed =
      Spawn({"openssl", "speed", "-evp", "aes-256-gcm", "-seconds", "2", "-bytes", "16384"}, -1,
            out[1], -1);
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  Wait(speed);
  // The result line: "AES-256-GCM   3707153.07k" (thousands of bytes per second).
  const size_t at = text.rfind("AES-256-GCM");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + 11, nullptr) * 1000;
}

void BM_TlsReceive1GiB(benchmark::State& state) {
  double ours = 0, reference = 0;
  bench::RatioSpread spread;
  bool oursFirst = true;
  for (auto _ : state) {
    double t = 0, r = 0;
    for (int turn = 0; turn < 2; ++turn) {
      bool ok = false;
      if ((turn == 0) == oursFirst) {
        t = OursReceive(ok);
        if (!ok) state.SkipWithError("our transfer failed");
      } else {
        r = SClientReceive(ok);
        if (!ok) state.SkipWithError("s_client transfer failed");
      }
    }
    oursFirst = !oursFirst;
    ours += t;
    reference += r;
    spread.Add(t, r);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  spread.Report(state, "ratio");
  // The limit of one core: decrypting at AES-256-GCM speed and nothing else.
  // Ours as a fraction of it (1 would be that limit).
  const double limit = AesGcmBytesPerSecond();
  const double rate = ours > 0 ? static_cast<double>(state.iterations() * kTotal) / ours : 0;
  state.counters["GBps"] = rate / 1e9;
  state.counters["aes_gcm_GBps"] = limit / 1e9;
  state.counters["ratio_to_aes_gcm"] = limit > 0 ? rate / limit : 0;
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_TlsReceive1GiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_TlsReceiveFastSender1GiB(benchmark::State& state) {
  double wall = 0, cpu = 0;
  std::string cipher;
  std::vector<char> buffer(kChunk);
  // One core's rate, before and after the transfers (the machine is shared).
  double limit = AesGcmBytesPerSecond();
  // Each iteration's share of the limit: the seconds the limit would take
  // for the bytes over the seconds taken.
  bench::RatioSpread wallShare, cpuShare;
  for (auto _ : state) {
    FastSender sender(kTotal);
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    std::unique_ptr<Network::SSLClient> tls = ConnectOurs(sender.port());
    size_t got = 0;
    while (got < kTotal) {
      const uint64_t n =
          tls->Receive(buffer.data(), std::min(buffer.size(), kTotal - got), nullptr, 0, true);
      if (n == 0) break;
      got += n;
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = ThreadCpuSeconds() - cpuStart;
    cpu += used;
    wall += t;
    if (limit > 0) {
      wallShare.Add(static_cast<double>(kTotal) / limit, t);
      cpuShare.Add(static_cast<double>(kTotal) / limit, used);
    }
    if (got != kTotal) state.SkipWithError("our transfer failed");
    tls.reset();
    cipher = sender.Cipher();
    state.SetIterationTime(t);
  }
  const double bytes = static_cast<double>(state.iterations() * kTotal);
  limit = (limit + AesGcmBytesPerSecond()) / 2;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(cipher);
  state.counters["GBps"] = wall > 0 ? bytes / wall / 1e9 : 0;
  state.counters["cpu_GBps"] = cpu > 0 ? bytes / cpu / 1e9 : 0;
  state.counters["aes_gcm_GBps"] = limit / 1e9;
  state.counters["ratio_to_aes_gcm"] = wall > 0 && limit > 0 ? bytes / wall / limit : 0;
  state.counters["cpu_ratio_to_aes_gcm"] = cpu > 0 && limit > 0 ? bytes / cpu / limit : 0;
  wallShare.Report(state, "ratio_to_aes_gcm");
  cpuShare.Report(state, "cpu_ratio_to_aes_gcm");
  state.counters["peak_MiB"] = PeakMemoryMiB();
}
BENCHMARK(BM_TlsReceiveFastSender1GiB)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
