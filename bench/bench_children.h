// Our tool and a native tool run as child processes on equal inputs, taking
// turns at going first, each measured the same way: wall time, CPU time
// (user and system), peak resident memory (the tool's maxrss) and the
// bytes it passed to write calls (/proc/<pid>/io wchar, less what it
// printed on its standard output and error, which are counted through the
// pipe that takes them). The report gives the median ratio ours / native of
// each measure over the rounds, both sides' medians, and the load average
// at the end, since wall time depends on it.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

struct ChildCost {
  double seconds = 0;
  double cpuSeconds = 0;
  double peakMiB = 0;
  double writtenMiB = 0;
  bool ok = false;
};

namespace detail {

// wchar of a child that has ended but is not yet reaped; -1 when unknown.
inline double WrittenBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  double value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

inline double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The number on the last line of a file; 0 when there is none.
inline double LastNumber(const std::string& path) {
  std::ifstream f(path);
  std::string line, last;
  while (std::getline(f, line))
    if (!line.empty()) last = line;
  try {
    return std::stod(last);
  } catch (const std::exception&) {
    return 0;
  }
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace detail

// Runs argv (argv[0] looked up on PATH unless it is a path) with `input` on
// its standard input (at most a pipe's buffer) and measures it. It is
// started by /usr/bin/time, which reports its peak memory: a child's own
// maxrss would count this process's memory, which it shares until it
// executes the tool. The launcher's own CPU time and writes (its report)
// are the same small amount on both sides.
inline ChildCost MeasureChild(const std::vector<std::string>& argv, const std::string& input = "") {
  using Clock = std::chrono::steady_clock;
  ChildCost cost;
  char report[] = "/tmp/ov_bench_rss_XXXXXX";
  const int reportFd = mkstemp(report);
  if (reportFd < 0) return cost;
  close(reportFd);
  std::vector<std::string> launched = {"/usr/bin/time", "-f", "%M", "-o", report};
  launched.insert(launched.end(), argv.begin(), argv.end());
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return cost;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return cost;
  }
  const auto start = Clock::now();
  pid_t pid = -1;
  try {
    pid = Spawn(launched, in[0], out[1], out[1]);
  } catch (const std::exception&) {
  }
  close(in[0]);
  close(out[1]);
  if (pid > 0 && !input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  double printed = 0;
  char chunk[65536];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) printed += static_cast<double>(n);
  close(out[0]);
  if (pid > 0) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The launcher has reaped the tool: its counts include the tool's.
    const double written = detail::WrittenBytes(pid);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    cost.cpuSeconds = detail::Seconds(usage.ru_utime) + detail::Seconds(usage.ru_stime);
    cost.writtenMiB = written < 0 ? -1 : std::max(0.0, written - printed) / (1 << 20);
    cost.peakMiB = detail::LastNumber(report) / 1024.0;
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  unlink(report);
  return cost;
}

// One side of a comparison: the command, what it reads on its input, and a
// command of the same program that does no work (its usage text, say),
// whose peak memory is the program's own floor: code and libraries.
struct Side {
  std::vector<std::string> argv;
  std::string input;
  std::vector<std::string> idle;
};

// Each iteration runs `prepare` (untimed; fresh inputs), then both sides,
// alternating which goes first. A failure of either side or of `prepare`
// ends the run with an error. Counters: time_ratio, cpu_ratio, mem_ratio,
// write_ratio (medians of the per-round ratios), ours_s, ref_s, ours_cpu_s,
// ref_cpu_s, ours_peak_MiB, ref_peak_MiB, ours_written_MiB,
// ref_written_MiB (medians), load (one-minute load average at the end);
// with idle commands also ours_idle_MiB, ref_idle_MiB and work_mem_ratio,
// the ratio of the peaks above each program's floor. The iteration time is
// ours.
template <class Prepare>
void CompareChildren(benchmark::State& state, Prepare prepare, const Side& ours,
                     const Side& reference, const std::string& referenceName) {
  std::vector<ChildCost> mine, theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    if (!prepare()) {
      state.SkipWithError("preparing the inputs failed");
      return;
    }
    ChildCost a, b;
    if (oursFirst) {
      a = MeasureChild(ours.argv, ours.input);
      b = MeasureChild(reference.argv, reference.input);
    } else {
      b = MeasureChild(reference.argv, reference.input);
      a = MeasureChild(ours.argv, ours.input);
    }
    oursFirst = !oursFirst;
    if (!a.ok || !b.ok) {
      state.SkipWithError(a.ok ? (referenceName + " failed").c_str() : "our side failed");
      return;
    }
    mine.push_back(a);
    theirs.push_back(b);
    state.SetIterationTime(a.seconds);
  }
  auto ratio = [&](double ChildCost::*m) {
    std::vector<double> r;
    for (size_t i = 0; i < mine.size(); ++i)
      if (theirs[i].*m > 0) r.push_back(mine[i].*m / (theirs[i].*m));
    return detail::Median(r);
  };
  auto median = [&](const std::vector<ChildCost>& side, double ChildCost::*m) {
    std::vector<double> v;
    for (const ChildCost& c : side) v.push_back(c.*m);
    return detail::Median(v);
  };
  state.counters["time_ratio"] = ratio(&ChildCost::seconds);
  state.counters["cpu_ratio"] = ratio(&ChildCost::cpuSeconds);
  state.counters["mem_ratio"] = ratio(&ChildCost::peakMiB);
  state.counters["write_ratio"] = ratio(&ChildCost::writtenMiB);
  state.counters["ours_s"] = median(mine, &ChildCost::seconds);
  state.counters["ref_s"] = median(theirs, &ChildCost::seconds);
  state.counters["ours_cpu_s"] = median(mine, &ChildCost::cpuSeconds);
  state.counters["ref_cpu_s"] = median(theirs, &ChildCost::cpuSeconds);
  state.counters["ours_peak_MiB"] = median(mine, &ChildCost::peakMiB);
  state.counters["ref_peak_MiB"] = median(theirs, &ChildCost::peakMiB);
  state.counters["ours_written_MiB"] = median(mine, &ChildCost::writtenMiB);
  state.counters["ref_written_MiB"] = median(theirs, &ChildCost::writtenMiB);
  if (!ours.idle.empty() && !reference.idle.empty()) {
    const double oursIdle = MeasureChild(ours.idle).peakMiB;
    const double refIdle = MeasureChild(reference.idle).peakMiB;
    state.counters["ours_idle_MiB"] = oursIdle;
    state.counters["ref_idle_MiB"] = refIdle;
    const double refWork = median(theirs, &ChildCost::peakMiB) - refIdle;
    if (refWork > 0)
      state.counters["work_mem_ratio"] = (median(mine, &ChildCost::peakMiB) - oursIdle) / refWork;
  }
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  state.counters["load"] = load;
}

// The rounds every comparison of child processes runs: an odd number, so
// that the median is one round's ratio.
constexpr int kRounds = 5;

}  // namespace bench
