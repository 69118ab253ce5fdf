// What compressed units stored plain add to the cluster requirements, from
// extents built byte by byte: a unit with a sparse tail counts whole, units
// wholly data or wholly sparse add nothing, a unit cut between extents
// counts its later part, and runs of 2^40 clusters are passed at once.
#include "fs/ntfs/plain_units_estimate.h"

#include <gtest/gtest.h>

#include "ntfs_test_support.h"
#include "record_builder.h"
#include "support/case_name.h"

namespace {

using namespace ntfstest;

constexpr uint16_t kCompressed = 0x0001;

struct EstimateCase {
  const char* name;
  std::vector<uint8_t> pairs;
  uint64_t firstVcn;
  uint64_t lastVcn;
  uint16_t flags;
  uint64_t extra0, extra1, extra4;  // at the same, twice and 16 times the size
  uint64_t units;                   // clusters of the units stored whole
};

const EstimateCase kEstimateCases[] = {
    // 5 data clusters at LCN 10, then an 11-cluster sparse tail.
    {"compressed unit", {0x11, 5, 10, 0x01, 11, 0}, 0, 15, kCompressed, 11, 5, 0, 16},
    {"incompressible unit", {0x11, 16, 10, 0}, 0, 15, kCompressed, 0, 0, 0, 0},
    {"unit wholly sparse", {0x11, 16, 10, 0x01, 16, 0}, 0, 31, kCompressed, 0, 0, 0, 0},
    {"sparse tail of a plain file", {0x11, 5, 10, 0x01, 11, 0}, 0, 15, 0, 0, 0, 0, 0},
    // VCNs 20-31 end a unit whose start lies in an earlier extent, then a
    // unit of 4 data clusters and a sparse tail.
    {"unit cut between extents",
     {0x01, 12, 0x11, 4, 10, 0x01, 12, 0},
     20,
     47,
     kCompressed,
     24,
     12,
     1,
     32},
    {"hole of 2^40 clusters",
     {0x11, 5, 10, 0x06, 11, 0, 0, 0, 0, 1, 0},
     0,
     (uint64_t{1} << 40) + 15,
     kCompressed,
     11,
     5,
     0,
     16},
    // 2^40 + 16 data clusters from LCN 0 on a volume of 2^41 clusters, then
    // a unit of 5 data clusters and a sparse tail.
    {"data run of 2^40 clusters",
     {0x16, 16, 0, 0, 0, 0, 1, 0, 0x11, 5, 10, 0x01, 11, 0},
     0,
     (uint64_t{1} << 40) + 31,
     kCompressed,
     11,
     5,
     0,
     16},
};

class PlainUnitsEstimateCase : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(PlainUnitsEstimateCase, CountsWhatUnitsStoredPlainAdd) {
  const EstimateCase& c = GetParam();
  auto volume = GeometryOnly(8, uint64_t{1} << 41);
  const std::vector<uint8_t> record =
      RecordBuilder().NonResident(0x80, c.pairs, c.firstVcn, c.lastVcn, 0, "", c.flags).Finish();
  resizer::ntfs::PlainUnitsEstimate estimate;
  estimate.AddExtent(*volume, record.data() + 56);
  EXPECT_EQ(estimate.Extra(0), c.extra0);
  EXPECT_EQ(estimate.Extra(1), c.extra1);
  EXPECT_EQ(estimate.Extra(4), c.extra4);
  EXPECT_EQ(estimate.UnitClusters(), c.units);
}

INSTANTIATE_TEST_SUITE_P(Extents, PlainUnitsEstimateCase, ::testing::ValuesIn(kEstimateCases),
                         TestSupport::CaseName());

}  // namespace
