// LZNT1 decompression of a large compressed file (128 MiB of text-like data
// written by ntfscp into a compressed directory of a 4 KiB-cluster volume,
// so 64 KiB units) against "ntfscat" of the same file in the same
// iteration, the two taking turns at going first. Ours opens the volume,
// reads the file's record and runlist, reads every unit's clusters and
// decompresses it; both write the plain bytes to /dev/null. Counters: ratio
// (our time over ntfscat's) and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bench_turns.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace {

constexpr size_t kFileBytes = size_t{128} << 20;
constexpr uint32_t kClusterBytes = 4096;

// Words of a small vocabulary: compresses to about half, with references of
// every distance.
void WriteText(const std::string& path) {
  std::mt19937 random(123);
  std::vector<std::string> words;
  for (int w = 0; w < 2000; ++w) {
    std::string word;
    for (int k = 2 + static_cast<int>(random() % 10); k > 0; --k)
      word.push_back(static_cast<char>('a' + random() % 26));
    words.push_back(word + (random() % 8 == 0 ? ".\n" : " "));
  }
  std::string text;
  text.reserve(kFileBytes + 64);
  while (text.size() < kFileBytes) text += words[random() % words.size()];
  text.resize(kFileBytes);
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct Workspace {
  bench::ScratchDir scratch{"ntfs_lznt1"};
  std::string image;
  uint64_t record = 0;
  bool ready = false;
  Workspace() {
    if (scratch.path().empty()) return;
    image = scratch.path() + "/volume.img";
    const std::string text = scratch.path() + "/text";
    WriteText(text);
    if (!bench::RunProgram({"truncate", "-s", "1G", image.c_str()}) ||
        !bench::RunProgram({"mkntfs", "-F", "-f", "-q", "-c", "4096", image.c_str()}) ||
        !bench::Quiet({std::string(OV_BINARY_DIR) + "/ov_ntfs_populate", image, "cmkdir", "/c"}) ||
        !bench::Quiet({"ntfscp", "-f", image, text, "/c/text"}))
      return;
    unlink(text.c_str());
    // "Dumping Inode N" names the file's record.
    FILE* info = popen(("ntfsinfo -f -F /c/text '" + image + "'").c_str(), "r");
    if (info == nullptr) return;
    char line[256] = {};
    const bool read = fgets(line, sizeof line, info) != nullptr;
    pclose(info);
    ready = read && sscanf(line, "Dumping Inode %lu", &record) == 1;
  }
};

// Every VCN's LCN of the file's unnamed data (-1 for a hole), extent by
// extent through its attribute list, and its compression unit in clusters.
bool ListClusters(resizer::NTFSProcessor& p, uint64_t record, std::vector<int64_t>* lcns,
                  uint32_t* unit, uint64_t* dataSize) {
  resizer::ntfs::FileRecord rec(p, false);
  rec.Load(record);
  resizer::ntfs::File file(rec);
  resizer::ntfs::FileRecord* holder = nullptr;
  const uint8_t* a = file.FindAttr(&holder, resizer::ntfs::kAttrData, 0, nullptr, 0);
  if (a == nullptr || resizer::ntfs::AttrCompressionUnit(a) == 0) return false;
  *unit = 1u << resizer::ntfs::AttrCompressionUnit(a);
  *dataSize = resizer::ntfs::AttrDataSize(a);
  const uint64_t clusters = resizer::ntfs::AttrAllocatedSize(a) / kClusterBytes;
  while (a != nullptr) {
    resizer::ntfs::Runlist runs(p, a);
    int64_t lcn, length;
    while (runs.GetRun(&lcn, &length))
      for (int64_t k = 0; k < length; ++k) lcns->push_back(lcn < 0 ? -1 : lcn + k);
    if (lcns->size() >= clusters) break;
    a = file.FindAttr(&holder, resizer::ntfs::kAttrData, lcns->size(), nullptr, 0);
  }
  return lcns->size() == clusters;
}

bool DecompressOurs(const std::string& image, uint64_t record) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!disk || out < 0) return false;
  bool ok = true;
  try {
    resizer::NTFSProcessor p;
    p.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
    p.ReadSuperblock();
    p.MinimalReadControlStructures();
    std::vector<int64_t> lcns;
    uint32_t unit = 0;
    uint64_t left = 0;
    if (!ListClusters(p, record, &lcns, &unit, &left)) throw std::runtime_error("no data");
    const uint64_t spc = kClusterBytes / 512;
    const size_t unitBytes = size_t{unit} * kClusterBytes;
    resizer::RawBuffer raw;  // sector I/O needs aligned buffers
    raw.Allocate(unitBytes, 512);
    uint8_t* buffer = raw.Data();
    for (size_t v = 0; v < lcns.size() && left > 0; v += unit) {
      std::memset(buffer, 0, unitBytes);
      size_t holes = 0, k = 0;
      while (k < unit && v + k < lcns.size()) {
        if (lcns[v + k] < 0) {
          ++holes, ++k;
          continue;
        }
        size_t n = 1;  // read each stretch of consecutive clusters at once
        while (k + n < unit && v + k + n < lcns.size() &&
               lcns[v + k + n] == lcns[v + k] + int64_t(n))
          ++n;
        p.Read(static_cast<uint64_t>(lcns[v + k]) * spc, n * spc, buffer + k * kClusterBytes);
        k += n;
      }
      if (holes != 0 && holes != unit)
        resizer::ntfs::Decompress(buffer, static_cast<uint32_t>(unitBytes));
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, unitBytes));
      ok = ok && write(out, buffer, n) == static_cast<ssize_t>(n);
      left -= n;
    }
    ok = ok && left == 0;
  } catch (const std::exception&) {
    ok = false;
  } catch (const Common::Error& e) {
    std::fprintf(stderr, "decompression failed: 0x%x\n", e.Code());
    ok = false;
  }
  close(out);
  return ok;
}

void BM_NtfsLznt1Decompress(benchmark::State& state) {
  Workspace space;
  if (!space.ready) {
    state.SkipWithError("cannot make the NTFS image");
    return;
  }
  bench::TimeInTurns(
      state, [&] { return DecompressOurs(space.image, space.record); },
      [&] {
        return bench::Quiet({"ntfscat", "-f", space.image, "/c/text"});
      },
      "ntfscat");
}
BENCHMARK(BM_NtfsLznt1Decompress)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
