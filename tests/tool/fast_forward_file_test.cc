// The fast-forward file over a file that already holds data: compared,
// skipped and appended writes, and the refusal of another content.
#include "tool/online/fast_forward_file.h"

#include <gtest/gtest.h>

#include "online_test_util.h"

namespace {

using namespace online_test;
using Backup::Online::FastForwardFile;

// Each byte depends only on its absolute offset, so pieces join without a seam: Pattern(20, 100)
// continues Pattern(100), and the two together equal Pattern(120). The expected contents below
// rely on this.
std::string Pattern(size_t n, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < from + n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// One write and what it must report. The bytes come from offset from of a 200-byte pattern, so
// from + length must stay within 200; count and error are the expected results.
struct Write {
  int64_t seek;  // -1: no seek before the write
  size_t from, length;
  uint64_t count;
  Common::ErrorCode error;
};

struct Case {
  const char* what;
  std::string old;
  std::vector<Write> writes;
  std::string after;  // the file afterwards
};

// With 100 old bytes, the write of 0 to 40 is compared because it comes first, 40 to 80 is
// skipped, and 80 to 120 reaches the old end: its first 20 bytes are compared and the other 20
// appended. A changed byte 5 or 90 is therefore refused, while a changed byte 50 falls in the
// skipped write and stays in the file.
TEST(FastForwardFile, ComparesSkipsAndAppends) {
  const std::string old = Pattern(100);
  std::string differs_early = old;
  differs_early[5] = '!';
  std::string differs_inside = old;
  differs_inside[50] = '!';
  std::string differs_late = old;
  differs_late[90] = '!';
  const Case cases[] = {
      {"new file: every write passes", "", {{-1, 0, 40, 40, 0}, {-1, 40, 40, 40, 0}}, Pattern(80)},
      {"40-byte writes over 100 old bytes",
       old,
       {{-1, 0, 40, 40, 0}, {-1, 40, 40, 40, 0}, {-1, 80, 40, 40, 0}, {-1, 120, 10, 10, 0}},
       Pattern(130)},
      {"one write of exactly the old data", old, {{-1, 0, 100, 100, 0}}, old},
      {"a first write past the old end compares the old part and appends the rest",
       old,
       {{-1, 0, 150, 150, 0}},
       Pattern(150)},
      {"a write from the middle that reaches the old end is compared",
       old,
       {{60, 60, 40, 40, 0}},
       old},
      {"a difference in the first write",
       differs_early,
       {{-1, 0, 40, 0, kFileAlreadyExists}},
       differs_early},
      {"a difference in a skipped write goes unnoticed",
       differs_inside,
       {{-1, 0, 40, 40, 0}, {-1, 40, 40, 40, 0}, {-1, 80, 40, 40, 0}},
       differs_inside + Pattern(20, 100)},
      {"a difference before the old end",
       differs_late,
       {{-1, 0, 40, 40, 0}, {-1, 40, 40, 40, 0}, {-1, 80, 40, 0, kFileAlreadyExists}},
       differs_late},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = std::make_shared<StringFile>(c.old);
    FastForwardFile ff(file);
    EXPECT_EQ(ff.OldSize(), static_cast<int64_t>(c.old.size()));
    const std::string data = Pattern(200);
    for (const Write& w : c.writes) {
      if (w.seek >= 0) ff.Seek(w.seek);
      // Starts at a value no case expects, so a write that leaves count unset fails the check.
      uint64_t count = 99;
      ff.Write(data.data() + w.from, w.length, count);
      EXPECT_EQ(count, w.count);
      EXPECT_EQ(ff.TakeError().Code(), w.error);
      // A refusal ends the case; the content check below then proves that the refused write
      // changed nothing.
      if (w.error != 0) break;
    }
    EXPECT_EQ(file->content, c.after);
  }
}

// The second write covers 10 to 20, neither first nor reaching the old end at 100, so it must
// count as written without a read of the file. The position still advances to 20.
TEST(FastForwardFile, SkippedWritesAreNotRead) {
  auto file = std::make_shared<StringFile>(Pattern(100));
  FastForwardFile ff(file);
  const std::string data = Pattern(100);
  uint64_t count = 0;
  ff.Write(data.data(), 10, count);
  const int reads = file->reads;
  ff.Write(data.data() + 10, 10, count);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(file->reads, reads);
  EXPECT_TRUE(file->writes.empty());
  EXPECT_EQ(ff.SeekRel(0), 20);
}

TEST(FastForwardFile, FailuresOfTheFileComeThrough) {
  auto file = std::make_shared<StringFile>(Pattern(100));
  FastForwardFile ff(file);
  file->failReads = true;
  const std::string data = Pattern(100);
  uint64_t count = 0;
  ff.Write(data.data(), 40, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ff.TakeError().Code(), kFileReadError);
  // Once the wrapper's error is taken, none may linger in the file beneath.
  EXPECT_FALSE(file->InError());
}

}  // namespace
