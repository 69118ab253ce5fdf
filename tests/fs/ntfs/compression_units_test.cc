// Cutting the runs of a compressed extent into compression units: which
// units are compressed (data then a sparse tail), stored whole or holes,
// across runs that split a unit or span several, and the refusal of what
// cannot be told apart from a unit cut between extents; a resize into
// smaller clusters refuses a compressed file whose record names a unit no
// reader could use.
#include "fs/ntfs/compression_units.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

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

// Sets the compression-unit byte of the unnamed $DATA attribute in record
// `record` of an image whose MFT starts contiguous.
bool SetDataCompressionUnit(const std::string& image, uint64_t record, uint8_t exponent) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t boot[512];
  if (!f.read(reinterpret_cast<char*>(boot), sizeof boot)) return false;
  const uint64_t cluster = uint64_t{Common::LoadLe16(boot + 0x0B)} * boot[0x0D];
  const uint64_t at = Common::LoadLe64(boot + 0x30) * cluster + record * 1024;
  std::vector<uint8_t> r(1024);
  f.seekg(static_cast<std::streamoff>(at));
  if (!f.read(reinterpret_cast<char*>(r.data()), 1024)) return false;
  for (uint32_t a = Common::LoadLe16(r.data() + 0x14); a + 0x24 <= 1024;) {
    const uint32_t type = Common::LoadLe32(r.data() + a),
                   length = Common::LoadLe32(r.data() + a + 4);
    if (type == 0xFFFFFFFF || length == 0) return false;
    // Away from the last two bytes of a sector, which the update sequence holds.
    if (type == 0x80 && r[a + 9] == 0 && (a + 0x22) % 512 < 510) {
      f.seekp(static_cast<std::streamoff>(at + a + 0x22));
      return static_cast<bool>(f.write(reinterpret_cast<const char*>(&exponent), 1));
    }
    a += length;
  }
  return false;
}

// The unit byte sizes a shift: one past any usable unit is refused, not
// taken for a unit of 2^exponent clusters.
TEST(CompressionUnits, ResizeIntoSmallerClustersRefusesAnUnusableUnit) {
  TestSupport::TempDir dir{"ov_ntfs_units"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(ntfstest::MakeVolume(img, 16 << 20, 4096));
  ASSERT_TRUE(ntfstest::Populate(img, {"cmkdir", "/c", "file", "/c/a", "300000"}));
  const uint64_t record = ntfstest::RecordOf(img, "a", "/c");
  ASSERT_NE(record, ~uint64_t{0});
  for (const uint8_t exponent : {uint8_t{8}, uint8_t{40}, uint8_t{255}}) {
    SCOPED_TRACE(int{exponent});
    if (!SetDataCompressionUnit(img, record, exponent)) {
      ADD_FAILURE() << "the unit was not set";
      continue;
    }
    ntfstest::FsProcRun run =
        ntfstest::FsProc({"copy", img, dir / "copy.img", "--cluster", "1024"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.keys["message"], "Resizing is unavailable.");
  }
}

}  // namespace
