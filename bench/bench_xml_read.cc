// Reading a 50 MB XML document into a tree, against "xmllint --noout".
// The document is shaped like a long trace log: events with attributes,
// entities and non-ASCII text, every tenth with text content, a CDATA
// section and a nested child. Both readers run as child processes on the
// same file in the same iteration, taking turns at going first, so each
// one's peak memory is its own (ru_maxrss of the child). Ours opens the
// file with posix_dir::OpenI and reads it with xml_load. Counters: ratio
// (our time over xmllint's), ours_peak_MiB, xmllint_peak_MiB and
// memory_ratio (ours over xmllint's).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "file/posix_dir.h"
#include "xml/xml_reader.h"

extern char** environ;

namespace {

constexpr size_t kDocumentSize = 50u << 20;

using Clock = std::chrono::steady_clock;

struct Workspace {
  Workspace() {
    std::string pattern = "/tmp/ov_bench_xml_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    path = root + "/doc.xml";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    std::string doc =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<log uuid=\"\" "
        "product=\"Orvane\" version=\"3.1\" build=\"79\" >\r\n";
    char line[512];
    for (unsigned id = 1; doc.size() < kDocumentSize; ++id) {
      std::snprintf(line, sizeof line,
                    "\t<event id=\"%u\" level=\"1\" module=\"%u\" code=\"%u\" time=\"1797084279\" "
                    "message=\"Copying file caf\xC3\xA9-%u.ybk &amp; its parts &lt;%u&gt; "
                    "&#32;done\" />\r\n",
                    id, id % 7, id % 300, id, id % 13);
      doc += line;
      if (id % 10 == 0) {
        std::snprintf(line, sizeof line,
                      "\t<detail id=\"%u\">text of the event %u, with words\r\n\t\t<![CDATA[a "
                      "section <kept> as it is]]>\r\n\t\t<sub n=\"%u\">\xE2\x82\xAC %u</sub>\r\n"
                      "\t</detail>\r\n",
                      id, id, id, id);
        doc += line;
      }
    }
    doc += "</log>\r\n";
    size = doc.size();
    ready = std::fwrite(doc.data(), 1, doc.size(), out) == doc.size();
    ready = std::fclose(out) == 0 && ready;
  }
  ~Workspace() {
    if (root.empty()) return;
    unlink(path.c_str());
    rmdir(root.c_str());
  }
  std::string root, path;
  size_t size = 0;
  bool ready = false;
};

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

Run Wait(pid_t child, Clock::time_point start) {
  Run run;
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

Run ReadOurs(const std::string& root) {
  const auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    posix_dir dir(root);
    std::unique_ptr<posix_file> file(dir.OpenI(u"doc.xml", true));
    xml_holder tree;
    uint32_t line = 0, column = 0;
    bool ok = file && xml_load(tree, *file, line, column);
    _exit(ok ? 0 : 1);  // the tree's memory is the point; no need to free it
  }
  if (child < 0) return Run();
  return Wait(child, start);
}

Run ReadXmllint(const std::string& path) {
  const auto start = Clock::now();
  const char* argv[] = {"xmllint", "--noout", path.c_str(), nullptr};
  pid_t child;
  if (posix_spawnp(&child, "xmllint", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0)
    return Run();
  return Wait(child, start);
}

void BM_ReadXml50MB(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot write the 50 MB document");
    return;
  }
  double ours = 0, reference = 0, ours_peak = 0, reference_peak = 0;
  bool ours_first = true;
  for (auto _ : state) {
    Run mine, theirs;
    if (ours_first) {
      mine = ReadOurs(space.root);
      theirs = ReadXmllint(space.path);
    } else {
      theirs = ReadXmllint(space.path);
      mine = ReadOurs(space.root);
    }
    ours_first = !ours_first;
    if (!mine.ok || !theirs.ok) {
      state.SkipWithError(mine.ok ? "xmllint failed" : "xml_load failed");
      return;
    }
    ours += mine.seconds;
    reference += theirs.seconds;
    ours_peak = std::max(ours_peak, mine.peak_mib);
    reference_peak = std::max(reference_peak, theirs.peak_mib);
    state.SetIterationTime(mine.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * space.size));
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  state.counters["ours_peak_MiB"] = ours_peak;
  state.counters["xmllint_peak_MiB"] = reference_peak;
  state.counters["memory_ratio"] = reference_peak > 0 ? ours_peak / reference_peak : 0;
}
BENCHMARK(BM_ReadXml50MB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
