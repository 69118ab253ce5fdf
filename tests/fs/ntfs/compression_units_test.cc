// Cutting the runs of a compressed extent into compression units: which
// units are compressed (data then a sparse tail), stored whole or holes,
// across runs that split a unit or span several, and the refusal of what
// cannot be told apart from a unit cut between extents.
#include "fs/ntfs/compression_units.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"

namespace {

using resizer::ntfs::CompressionUnitRuns;
using SrcRun = resizer::ntfs::EnlargeSourceTable::Run;
// (first VCN, clusters, data clusters, data runs)
using Unit = std::tuple<uint64_t, uint64_t, uint64_t, size_t>;

std::vector<Unit> Units(const std::vector<SrcRun>& runs, uint64_t firstVcn, uint32_t unit = 16) {
  std::vector<Unit> out;
  resizer::ntfs::ForEachCompressionUnit(runs, firstVcn, unit, [&](const CompressionUnitRuns& cu) {
    uint64_t sum = 0;
    for (const SrcRun& r : cu.data) sum += r.length;
    EXPECT_EQ(sum, cu.dataClusters);
    out.emplace_back(cu.firstVcn, cu.clusters, cu.dataClusters, cu.data.size());
  });
  return out;
}

TEST(CompressionUnits, RunsAreCutAtUnitBoundaries) {
  struct Case {
    const char* name;
    std::vector<SrcRun> runs;
    uint64_t firstVcn;
    std::vector<Unit> expected;
  };
  const Case cases[] = {
      {"compressed, whole and hole",
       {{100, 5}, {-1, 11}, {200, 16}, {-1, 16}},
       0,
       {{0, 16, 5, 1}, {16, 16, 16, 1}, {32, 16, 0, 0}}},
      {"one run over two whole units and into a compressed one",
       {{300, 40}, {-1, 8}},
       32,
       {{32, 16, 16, 1}, {48, 16, 16, 1}, {64, 16, 8, 1}}},
      {"fragmented data inside one unit", {{10, 3}, {50, 4}, {-1, 9}}, 0, {{0, 16, 7, 2}}},
      {"an extent that ends inside a unit", {{10, 20}}, 0, {{0, 16, 16, 1}, {16, 4, 4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Units(c.runs, c.firstVcn), c.expected);
  }
}

TEST(CompressionUnits, UnitsThatCannotBeToldApartAreRefused) {
  const std::vector<SrcRun> dataAfterHole = {{10, 4}, {-1, 3}, {20, 9}};
  EXPECT_EQ(ntfstest::CodeOf([&] { Units(dataAfterHole, 0); }), resizer::kErrResizeImpossible);
  const std::vector<SrcRun> plain = {{10, 16}};
  EXPECT_EQ(ntfstest::CodeOf([&] { Units(plain, 8); }), resizer::kErrResizeImpossible);
}

}  // namespace
