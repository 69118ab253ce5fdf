// Fuzzes mapping-pairs decoding: the first 4 input bytes give the volume's
// cluster count, the rest are the pairs. Every decoded run must lie inside
// the volume; the allocated runs re-encoded and decoded again must give the
// same runs (contiguous ones merged), and the counters must not exceed the
// clusters read.
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "common/byte_order.h"
#include "common/error.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/runlist.h"

using resizer::ntfs::CountingRunlist;
using resizer::ntfs::kSparseLcn;
using resizer::ntfs::PackedRunlist;
using resizer::ntfs::Runlist;

namespace {

struct Run {
  int64_t lcn, length;
};

// Decodes `pairs`; false on a decoding error.
bool Decode(uint64_t clusters, const uint8_t* pairs, uint32_t n, std::vector<Run>* out,
            uint64_t* counted) {
  try {
    CountingRunlist r(clusters, pairs, n);
    int64_t lcn, length;
    while (r.GetRun(&lcn, &length)) {
      if (length <= 0) std::abort();
      if (lcn != kSparseLcn &&
          (static_cast<uint64_t>(lcn) >= clusters ||
           static_cast<uint64_t>(length) > clusters - static_cast<uint64_t>(lcn)))
        std::abort();
      // Merge as the encoder does, for the comparison.
      if (!out->empty() && ((lcn == kSparseLcn && out->back().lcn == kSparseLcn) ||
                            (lcn != kSparseLcn && out->back().lcn != kSparseLcn &&
                             out->back().lcn + out->back().length == lcn)))
        out->back().length += length;
      else
        out->push_back({lcn, length});
    }
    if (counted != nullptr) *counted = r.ReqBlocks(0);
  } catch (const Common::Error&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t clusters = Common::LoadLe32(data);
  std::vector<Run> runs;
  uint64_t counted = 0;
  if (!Decode(clusters, data + 4, static_cast<uint32_t>(size - 4), &runs, &counted)) return 0;
  uint64_t allocated = 0;
  for (const Run& r : runs)
    if (r.lcn != kSparseLcn) allocated += static_cast<uint64_t>(r.length);
  if (counted > allocated) std::abort();
  if (runs.empty()) return 0;
  PackedRunlist packed(4096);
  try {
    for (const Run& r : runs) packed.Add(r.lcn, r.length);
    const uint32_t bytes = packed.Size();
    std::vector<Run> again;
    if (!Decode(clusters, packed.Data(), bytes, &again, nullptr)) std::abort();
    if (again.size() != runs.size()) std::abort();
    for (size_t i = 0; i < runs.size(); ++i)
      if (again[i].lcn != runs[i].lcn || again[i].length != runs[i].length) std::abort();
  } catch (const Common::Error&) {
    // Longer than the 4096 bytes the encoder may use.
  }
  return 0;
}
