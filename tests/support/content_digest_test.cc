// The digest of a range against sha256sum's over the same bytes read by dd:
// a sparse file whose ranges start, end and cross its holes and its data, a
// range past the file's end, a device and a path that names nothing.
#include "support/content_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

std::string DdSha256(const std::string& path, uint64_t offset, uint64_t bytes) {
  return TestSupport::Shell(
             "dd if='" + path + "' iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
             " count=" + std::to_string(bytes) + " bs=1M status=none 2>/dev/null | sha256sum")
      .substr(0, 64);
}

TEST(ContentDigest, EqualsSha256sumOverHolesDataAndEnds) {
  TestSupport::TempDir dir("digest");
  const std::string file = dir / "sparse.img";
  // 8 MiB: a hole, 3 blocks of data at 1 MiB + 100, a hole, data at 5 MiB
  // (written over a zero page too) and a hole to the end.
  int status = -1;
  TestSupport::Shell("truncate -s 8M '" + file + "' && printf 'abc%.0s' $(seq 1 4096) | " +
                         "dd of='" + file + "' bs=1 seek=1048676 conv=notrunc status=none && " +
                         "head -c 9000 /dev/zero | dd of='" + file +
                         "' bs=1 seek=5242880 conv=notrunc status=none && printf z | dd of='" +
                         file + "' bs=1 seek=5251000 conv=notrunc status=none",
                     &status);
  ASSERT_EQ(status, 0);
  constexpr uint64_t kMiB = 1 << 20;
  const struct {
    uint64_t offset, bytes;
  } ranges[] = {
      {0, 8 * kMiB},
      {0, kMiB},
      {kMiB + 100, 12288},
      {kMiB + 50, 100},
      {kMiB + 12000, kMiB},
      {5 * kMiB + 3, 9000},
      {7 * kMiB, 4 * kMiB},
      {9 * kMiB, 10},
      {0, 0},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.bytes));
    EXPECT_EQ(TestSupport::Sha256OfRange(file, r.offset, r.bytes),
              DdSha256(file, r.offset, r.bytes));
  }
  EXPECT_EQ(TestSupport::Sha256OfRange("/dev/zero", 5, 3 * kMiB + 7),
            DdSha256("/dev/zero", 5, 3 * kMiB + 7));
  EXPECT_EQ(TestSupport::Sha256OfRange(dir / "none", 0, kMiB), DdSha256(dir / "none", 0, kMiB));
}

}  // namespace
