// Upload and download of a backup through the tool's drivers and the gateway
// simulator on loopback, against a raw TLS 1.2 transfer of the same number
// of bytes from `openssl s_client` to `openssl s_server` with the cipher
// that the tool's client negotiates with the simulator, in the same run.
// (The record work is the same whichever end sends, and s_server does not
// keep sending its input to a client reliably, so both directions are
// measured against the client sending.)
// The download writes a local archive and flushes it to the disk at its end
// (and the upload's simulator stores what it receives in files and flushes
// them as it commits), which the raw transfer does not; a second reference
// therefore writes the bytes that s_server receives into a file and flushes
// it to the disk (fsync) before its clock stops.
// BM_Upload and BM_Download run at several image sizes, in MiB, from
// OV_BENCH_TRANSFER_MIB (a comma-separated list; 256 and 1024 by default),
// each with a journal of 1 MiB. Five iterations; ours and the two references
// take turns at going first. Counters: ratio_median, ratio_min and ratio_max
// (ours over the raw transfer, per iteration), disk_ratio_median/_min/_max
// (ours over the raw transfer that lands its bytes on the disk), ratio (of
// the summed times), the seconds of each, image_MiB, and peak_MiB (of the
// benchmark process, which runs the tool's drivers itself).
// BM_PeakMemory runs the programs themselves (`ov_tool --ov` and
// `ov_tool --vsd`) over backups of several sizes and reports the peak
// resident memory of each (upload_peak_MiB, download_peak_MiB): memory must
// not grow with the backup. The sizes, in MiB, come from
// OV_BENCH_MEMORY_MIB (256, 1024 and 4096 by default: the largest needs
// about 13 GiB of free disk for the local archive, the simulator's store
// and the copy).
// The whole run belongs on one quiet processor (`taskset -c N`): the
// simulator and the openssl programs inherit it, so every side of a ratio
// shares the same processor.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "common/error.h"
#include "file/posix_dir.h"
#include "tool/console.h"
#include "tool/online/vsd_dir.h"
#include "tool/ov_mode.h"
#include "tool/storage_setup.h"
#include "tool/vsd_mode.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Spawn;
using bench::Wait;

constexpr uint64_t kJournal = uint64_t{1} << 20;
constexpr uint64_t kPiece = uint64_t{1} << 20;
// What the simulator's certificate (an EC key) and the tool's client agree on.
constexpr const char* kCipher = "ECDHE-ECDSA-AES256-GCM-SHA384";

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes that are not zero pages (the copy would skip those) and differ
// from piece to piece.
void FillPiece(std::vector<char>& piece, uint64_t index) {
  for (size_t i = 0; i < piece.size(); i += 8) {
    uint64_t v = (index * 0x9E3779B97F4A7C15ull) ^ (i * 0xBF58476D1CE4E5B9ull) ^ 0x1;
    std::memcpy(piece.data() + i, &v, 8);
  }
}

// The work directory and the simulator's PKI, made once for the run, and
// the local archive of each image size, made when first asked for.
class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  ~World() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  World() {
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/ov_bench_transfer.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    if (Wait(Spawn({"bash", std::string(OV_SOURCE_DIR) + "/testing/pki/make_pki.sh", Path("pki")},
                   -1, -1, 2)) != 0)
      throw std::runtime_error("make_pki.sh failed");
    setenv("QUANDOR_TLS_CA_FILE", Path("pki/ca.pem").c_str(), 1);
  }

 public:
  // The folder of the archive whose image has `mib` MiB, made once.
  std::string Source(int64_t mib) {
    const std::string folder = Path("source_" + std::to_string(mib));
    if (!fs::exists(folder)) MakeArchive(folder, static_cast<uint64_t>(mib) << 20);
    return folder;
  }

  // The archive BackupD.ybk (a disk backup) of an image of `image_bytes`
  // in the folder `folder`, written by the download's own target directory
  // from an image and a journal.
  static void MakeArchive(const std::string& folder, uint64_t image_bytes) {
    fs::create_directories(folder);
    std::unique_ptr<ro_dir> target =
        Backup::Online::CreateVsdDir(std::make_unique<posix_dir>(folder));
    std::vector<char> piece(kPiece);
    std::unique_ptr<ro_file> image(target->Create(u"BackupD.ybk", false, nullptr));
    for (uint64_t at = 0; image != nullptr && at < image_bytes; at += kPiece) {
      FillPiece(piece, at / kPiece);
      uint64_t count = 0;
      image->Write(piece.data(), piece.size(), count);
    }
    std::unique_ptr<ro_file> journal(target->Create(u"BackupD.ybk.jrnl", false, nullptr));
    FillPiece(piece, 12345);
    uint64_t count = 0;
    if (journal != nullptr) {
      journal->Write(piece.data(), kJournal, count);
      journal->Flush();
    }
    if (image == nullptr || journal == nullptr || journal->InError() || image->InError())
      throw std::runtime_error("the sample archive could not be made");
  }

 private:
  std::string dir_;
};

// One simulator over `store`, stopped when this goes.
class Simulator {
 public:
  explicit Simulator(const std::string& store) {
    World& world = World::Get();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = Spawn({std::string(OV_BINARY_DIR) + "/ov_gateway_sim", "--pki", world.Path("pki"),
                  "--store", store},
                 -1, out[1], -1);
    close(out[1]);
    std::string text;
    char buffer[256];
    while (text.find('\n', text.find("listening on ")) == std::string::npos) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    const size_t at = text.find("listening on 127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("the simulator did not start: " + text);
    port_ = std::to_string(std::stoi(text.substr(at + 23)));
    // Keep draining what it prints.
    std::thread([fd = out[0]] {
      char sink[4096];
      while (read(fd, sink, sizeof sink) > 0) {
      }
      close(fd);
    }).detach();
  }
  ~Simulator() {
    kill(pid_, SIGTERM);
    Wait(pid_);
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

// Runs one mode of the tool against `port` with `path` at position 13, as
// the program would after reading the user certificate from its input.
int64_t RunMode(const char* mode, const std::string& port, const std::string& path) {
  World& world = World::Get();
  std::vector<std::string> words = {"ov_tool", mode,      "--server", "127.0.0.1", "--port",
                                    port,      "--brand", "0",        "--account", "acct",
                                    "--box",   "MyBox",   "--vault",  path};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::ifstream pem(world.Path("pki/user.bundle.pem"), std::ios::binary);
  auto [root, box] = Tool::ConnectToStorage(argv.data(), pem);
  std::FILE* sink = std::fopen("/dev/null", "w");
  Tool::Console console{sink, sink};
  int64_t bytes = -1;
  if (std::string(mode) == "--ov") {
    bytes = Tool::RunOvMode(argv.data(), *root, box, Tool::ProductTimings(), console);
  } else {
    std::unique_ptr<i_dir> dir(root->OpenDir(box.c_str()));
    if (dir != nullptr)
      bytes =
          Tool::RunVsdMode(static_cast<int>(words.size()), argv.data(), std::move(dir), console);
  }
  std::fclose(sink);
  return bytes;
}

// One raw TLS 1.2 transfer of `total` bytes from s_client to s_server.
// Returns the seconds from the start of s_client to the last byte received;
// with a `landing` path, to the last byte written to that file and flushed
// to the disk.
double RawTransfer(uint64_t total, const std::string& landing, bool& ok) {
  World& world = World::Get();
  int server_in[2], server_out[2], client_in[2], client_out[2];
  if (pipe2(server_in, O_CLOEXEC) != 0 || pipe2(server_out, O_CLOEXEC) != 0 ||
      pipe2(client_in, O_CLOEXEC) != 0 || pipe2(client_out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_t server = Spawn({"stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                        world.Path("pki/server.pem"), "-key", world.Path("pki/server.key"),
                        "-tls1_2", "-cipher", kCipher},
                       server_in[0], server_out[1], server_out[1]);
  close(server_in[0]);
  close(server_out[1]);
  // The port, from the "ACCEPT" line; what follows is the data.
  std::string text;
  char buffer[512];
  while (text.find('\n', text.find("ACCEPT 127.0.0.1:")) == std::string::npos) {
    ssize_t n = read(server_out[0], buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("s_server did not start: " + text);
    text.append(buffer, static_cast<size_t>(n));
  }
  const std::string port =
      text.substr(text.find("ACCEPT 127.0.0.1:") + 17,
                  text.find('\n', text.find("ACCEPT")) - (text.find("ACCEPT 127.0.0.1:") + 17));
  const auto start = Clock::now();
  pid_t client = Spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_2",
                        "-cipher", kCipher, "-quiet", "-nocommands"},
                       client_in[0], client_out[1], -1);
  close(client_in[0]);
  close(client_out[1]);
  const int feed = client_in[1];
  const int drain = server_out[0];
  // Zero bytes: s_server and s_client take some lines of their input for
  // commands; AES-GCM runs at the same speed on any bytes.
  std::thread feeder([feed, total] {
    std::vector<char> piece(kPiece, 0);
    for (uint64_t sent = 0; sent < total;) {
      const ssize_t w = write(feed, piece.data(), std::min<uint64_t>(piece.size(), total - sent));
      if (w <= 0) return;
      sent += static_cast<uint64_t>(w);
    }
  });
  const int file =
      landing.empty() ? -1 : open(landing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool landed = landing.empty() || file >= 0;
  std::vector<char> sink(kPiece);
  uint64_t got = 0;
  while (got < total) {
    const ssize_t n = read(drain, sink.data(), sink.size());
    if (n <= 0) break;
    if (file >= 0 && write(file, sink.data(), static_cast<size_t>(n)) != n) landed = false;
    got += static_cast<uint64_t>(n);
  }
  if (file >= 0) {
    if (fsync(file) != 0) landed = false;
    close(file);
  }
  const double seconds = Since(start);
  ok = got >= total && landed;
  if (!landing.empty()) unlink(landing.c_str());
  kill(client, SIGTERM);
  kill(server, SIGTERM);
  Wait(client);
  Wait(server);
  feeder.join();
  for (int fd : {server_in[1], server_out[0], client_in[1], client_out[0]}) close(fd);
  return seconds;
}

// The times of every iteration.
struct Times {
  double ours = 0, reference = 0, landed = 0;
  bench::RatioSpread raw, disk;
  void Add(double o, double r, double l) {
    ours += o;
    reference += r;
    landed += l;
    raw.Add(o, r);
    disk.Add(o, l);
  }
};

void Report(benchmark::State& state, const Times& times) {
  state.counters["image_MiB"] = static_cast<double>(state.range(0));
  state.counters["ours_s"] = times.ours;
  state.counters["reference_s"] = times.reference;
  state.counters["disk_reference_s"] = times.landed;
  state.counters["ratio"] = times.ours / times.reference;
  times.raw.Report(state, "ratio");
  times.disk.Report(state, "disk_ratio");
  state.counters["peak_MiB"] = bench::PeakMemoryMiB();
}

// One iteration: `ours`, the raw transfer and the raw transfer that lands
// its bytes on the disk, starting with the one `first` names (0, 1, 2).
template <class Ours>
void Iteration(benchmark::State& state, Times& times, uint64_t total, int first, Ours ours) {
  double t[3] = {0, 0, 0};
  for (int turn = 0; turn < 3; ++turn) {
    const int which = (first + turn) % 3;
    if (which == 0) {
      t[0] = ours();
    } else {
      bool ok = false;
      t[which] = RawTransfer(total, which == 2 ? World::Get().Path("landed") : "", ok);
      if (!ok) state.SkipWithError("the raw transfer did not complete");
    }
  }
  times.Add(t[0], t[1], t[2]);
}

void Upload(benchmark::State& state);
void Download(benchmark::State& state);

// Runs `body`; an error it throws ends the benchmark with its code.
template <class Body>
void Guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const Common::Error& e) {
    std::string text = "error " + std::to_string(e.Code()) + ": ";
    for (char16_t c : e.Text()) text += static_cast<char>(c);
    state.SkipWithError(text.c_str());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_Upload(benchmark::State& state) {
  Guarded(state, [&] { Upload(state); });
}

void BM_Download(benchmark::State& state) {
  Guarded(state, [&] { Download(state); });
}

void Upload(benchmark::State& state) {
  World& world = World::Get();
  const uint64_t total = (static_cast<uint64_t>(state.range(0)) << 20) + kJournal;
  const std::string source = world.Source(state.range(0));
  Times times;
  int first = 0;
  for (auto _ : state) {
    Iteration(state, times, total, first, [&] {
      const std::string store = world.Path("store_up");
      fs::remove_all(store);
      Simulator sim(store);
      const auto start = Clock::now();
      if (RunMode("--ov", sim.port(), source) != static_cast<int64_t>(total))
        state.SkipWithError("the upload did not copy every byte");
      return Since(start);
    });
    first = (first + 1) % 3;
  }
  fs::remove_all(world.Path("store_up"));
  Report(state, times);
}

void Download(benchmark::State& state) {
  World& world = World::Get();
  const uint64_t total = (static_cast<uint64_t>(state.range(0)) << 20) + kJournal;
  Times times;
  int first = 0;
  const std::string store = world.Path("store_down_" + std::to_string(state.range(0)));
  if (!fs::exists(store)) {
    Simulator sim(store);
    if (RunMode("--ov", sim.port(), world.Source(state.range(0))) != static_cast<int64_t>(total))
      state.SkipWithError("the upload before the download did not copy every byte");
  }
  const std::string local = world.Path("downloaded");
  for (auto _ : state) {
    Iteration(state, times, total, first, [&] {
      fs::remove_all(local);
      fs::create_directories(local);
      Simulator sim(store);
      const auto start = Clock::now();
      if (RunMode("--vsd", sim.port(), local) != static_cast<int64_t>(total))
        state.SkipWithError("the download did not copy every byte");
      return Since(start);
    });
    first = (first + 1) % 3;
  }
  fs::remove_all(local);
  fs::remove_all(store);
  Report(state, times);
}

// Runs the program `ov_tool MODE` (--ov or --vsd) on `vault` against
// `port` with the user certificate on its standard input; returns its exit
// status and sets `peak_kib` to its peak resident memory. The program is
// started by /usr/bin/time, which reports it: a child that this process
// starts itself begins in this process's memory (posix_spawn's child shares
// it until it runs the program, a forked one copies it), and the kernel
// keeps that peak for the child, so its own figure would be this
// benchmark's memory whenever that is the larger.
int RunProgram(const char* mode, const std::string& port, const std::string& vault,
               long& peak_kib) {
  World& world = World::Get();
  const int pem = open(world.Path("pki/user.bundle.pem").c_str(), O_RDONLY | O_CLOEXEC);
  if (pem < 0) throw std::runtime_error("the user certificate cannot be opened");
  const std::string report = world.Path("peak_kib");
  const pid_t pid =
      Spawn({"/usr/bin/time", "-f", "%M", "-o", report, std::string(OV_BINARY_DIR) + "/ov_tool",
             mode, "--server", "127.0.0.1", "--port", port, "--brand", "0", "--account", "acct",
             "--box", "MyBox", "--vault", vault},
            pem, -1, -1);
  close(pem);
  const int status = Wait(pid);
  // The report's last line holds the figure (a line before it says how the
  // program ended when that was not exit status 0).
  std::ifstream text(report);
  std::string line;
  peak_kib = -1;
  while (std::getline(text, line))
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      peak_kib = std::atol(line.c_str());
  unlink(report.c_str());
  if (peak_kib < 0) throw std::runtime_error("/usr/bin/time did not report the peak memory");
  return status;
}

bool Succeeded(int status) {
  return status == 0;
}

// The image sizes, in MiB, that the environment variable `name` lists
// (comma-separated), or `fallback`.
std::vector<int64_t> SizesMiB(const char* name, const char* fallback) {
  const char* text = std::getenv(name);
  std::vector<int64_t> sizes;
  std::string list = text != nullptr ? text : fallback;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    const int64_t mib = std::atoll(list.substr(at, end - at).c_str());
    if (mib > 0) sizes.push_back(mib);
    at = end + 1;
  }
  return sizes;
}

// The peak memory of the programs' upload and download of a backup whose
// image has state.range(0) MiB: the archive is made, uploaded by the program
// to a simulator of its own and downloaded by the program, and everything
// is removed after.
void BM_PeakMemory(benchmark::State& state) {
  Guarded(state, [&] {
    World& world = World::Get();
    const uint64_t image = static_cast<uint64_t>(state.range(0)) << 20;
    const std::string tag = std::to_string(state.range(0));
    const std::string source = world.Path("memory_source_" + tag);
    const std::string store = world.Path("memory_store_" + tag);
    const std::string local = world.Path("memory_local_" + tag);
    World::MakeArchive(source, image);
    Simulator sim(store);
    double upload_peak = 0, download_peak = 0, upload_s = 0, download_s = 0;
    for (auto _ : state) {
      fs::remove_all(local);
      fs::create_directories(local);
      long kib = 0;
      auto start = Clock::now();
      if (!Succeeded(RunProgram("--ov", sim.port(), source, kib)))
        state.SkipWithError("the upload did not complete");
      upload_s += Since(start);
      upload_peak = std::max(upload_peak, static_cast<double>(kib) / 1024.0);
      start = Clock::now();
      if (!Succeeded(RunProgram("--vsd", sim.port(), local, kib)))
        state.SkipWithError("the download did not complete");
      download_s += Since(start);
      download_peak = std::max(download_peak, static_cast<double>(kib) / 1024.0);
      fs::remove_all(local);
    }
    fs::remove_all(source);
    fs::remove_all(store);
    const double n = static_cast<double>(state.iterations());
    state.counters["image_MiB"] = static_cast<double>(state.range(0));
    state.counters["upload_peak_MiB"] = upload_peak;
    state.counters["download_peak_MiB"] = download_peak;
    state.counters["upload_s"] = upload_s / n;
    state.counters["download_s"] = download_s / n;
  });
}

void TransferSizes(benchmark::internal::Benchmark* b) {
  for (int64_t mib : SizesMiB("OV_BENCH_TRANSFER_MIB", "256,1024")) b->Arg(mib);
}

BENCHMARK(BM_Upload)->Apply(TransferSizes)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Download)
    ->Apply(TransferSizes)
    ->Iterations(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_PeakMemory)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t mib : SizesMiB("OV_BENCH_MEMORY_MIB", "256,1024,4096")) b->Arg(mib);
    })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
