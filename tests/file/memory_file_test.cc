// The memory file (size cap, positioned reads and writes, truncation) and
// the appending buffer file.
#include "file/memory_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/buf_ofile.h"

namespace {

// Runs a memory file through short scripts of operations and compares the transfer count, size and
// error code as each one finishes. The steps of a case share one file, so position, size and any
// error carry over from row to row, and the order of the rows matters. Two further tests look at
// the bytes themselves and at a buffer file that appends to a vector owned by the caller.
constexpr uint64_t kCap = 0x40000000;

// One step on a memory file and what must follow.
struct Step {
  enum Op { kSeek, kSeekRel, kSeekEnd, kWrite, kExactWrite, kRead, kTruncate, kLockShared } op;
  int64_t arg;              // position, distance, size, or byte count
  // Compared for kWrite and kRead alone; in other rows the 0 is a filler.
  uint64_t count;           // expected transfer count (read/write)
  int64_t size;             // expected Size() afterwards
  // An error stays in the slot, so the rows after a failure repeat its code.
  Common::ErrorCode error;  // expected code in the slot afterwards
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  auto f = Common::CreateMemoryFile();
  ASSERT_NE(f, nullptr);
  // Both buffers hold 64 bytes, so a read or write row must not ask for more.
  std::string data(64, 'd');
  std::vector<char> buffer(64, 0);
  int index = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE(index++);
    // A start value that no row expects, so a call that leaves the count unset fails even where 0
    // is expected.
    uint64_t count = 12345;
    switch (s.op) {
      case Step::kSeek:
        f->Seek(s.arg);
        break;
      case Step::kSeekRel:
        f->SeekRel(s.arg);
        break;
      case Step::kSeekEnd:
        f->SeekEnd(s.arg);
        break;
      case Step::kWrite:
        f->Write(data.data(), s.arg, count);
        break;
      case Step::kExactWrite:
        // The free function turns a short write into an error, where the member only reports the
        // count.
        Write(*f, data.data(), s.arg);
        break;
      case Step::kRead:
        f->Read(buffer.data(), s.arg, count);
        break;
      case Step::kTruncate:
        f->Truncate(s.arg);
        break;
      case Step::kLockShared:
        f->LockShared(0, 1, false);
        break;
    }
    if (s.op == Step::kWrite || s.op == Step::kRead) {
      EXPECT_EQ(count, s.count);
    }
    EXPECT_EQ(f->Size(), s.size);
    EXPECT_EQ(f->error.Code(), s.error);
  }
}

TEST(MemoryFileTest, CapAndPositionsTable) {
  const int64_t cap = static_cast<int64_t>(kCap);
  using S = Step;
  // In the straddling case the position is cap - 2, so 2 of 5 bytes go in and the size becomes cap
  // with no error. Going back to cap - 1 leaves room for 1 byte, so the exact write of 2 fails
  // with 0x40004.
  const Case cases[] = {
      {"empty file reads nothing", {{S::kRead, 10, 0, 0, 0}}},
      {"write after a seek past the end",
       {{S::kSeek, 10, 0, 0, 0}, {S::kWrite, 3, 3, 13, 0}, {S::kRead, 5, 0, 13, 0}}},
      {"write straddling the cap is cut short; the exact write calls that a full disk",
       {{S::kSeek, cap - 2, 0, 0, 0},
        {S::kWrite, 5, 2, cap, 0},
        {S::kWrite, 1, 0, cap, 0},
        {S::kSeek, cap - 1, 0, cap, 0},
        {S::kExactWrite, 2, 0, cap, 0x40004}}},
      {"write at the cap writes nothing", {{S::kSeek, cap, 0, 0, 0}, {S::kWrite, 5, 0, 0, 0}}},
      {"truncate past the cap fails and blocks data",
       {{S::kWrite, 8, 8, 8, 0},
        {S::kTruncate, cap + 1, 0, 8, 0x40003},
        {S::kSeek, 0, 0, 8, 0x40003},
        {S::kRead, 4, 0, 8, 0x40003},
        {S::kWrite, 4, 0, 8, 0x40003}}},
      {"truncate to the cap is allowed", {{S::kTruncate, cap, 0, cap, 0}}},
      {"negative truncate is refused", {{S::kTruncate, -1, 0, 0, 0x40003}}},
      {"truncate below the position keeps it",
       {{S::kWrite, 10, 10, 10, 0},
        {S::kTruncate, 4, 0, 4, 0},
        {S::kRead, 4, 0, 4, 0},
        {S::kWrite, 2, 2, 12, 0}}},
      {"relative seek below zero wraps",
       {{S::kWrite, 3, 3, 3, 0},
        {S::kSeek, 0, 0, 3, 0},
        {S::kSeekRel, -1, 0, 3, 0},
        {S::kRead, 3, 0, 3, 0},
        {S::kWrite, 3, 0, 3, 0}}},
      {"seek from the end then read the tail",
       {{S::kWrite, 10, 10, 10, 0}, {S::kSeekEnd, -4, 0, 10, 0}, {S::kRead, 64, 4, 10, 0}}},
      {"lock is not supported and blocks data",
       {{S::kLockShared, 0, 0, 0, 0x4000E}, {S::kWrite, 3, 0, 0, 0x4000E}}},
      {"zero-byte write does nothing", {{S::kWrite, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(MemoryFileTest, ContentGapsAndGetData) {
  auto f = Common::CreateMemoryFile();
  EXPECT_EQ(f->GetData(), nullptr);
  f->Seek(4);
  Write(*f, "abc", 3);
  ASSERT_FALSE(f->InError());
  // The position was 7, so the 0 returned is not the old one.
  EXPECT_EQ(f->Seek(0), 0);
  char buffer[7];
  Read(*f, buffer, 7);
  EXPECT_FALSE(f->InError());
  EXPECT_EQ(std::string(buffer, 7), std::string("\0\0\0\0abc", 7));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->GetData()), 7),
            std::string("\0\0\0\0abc", 7));
  f->Truncate(0);
  EXPECT_EQ(f->GetData(), nullptr);

  // A gap left by a truncation below the position is zero-filled first.
  f->Seek(0);
  Write(*f, "xyz", 3);
  f->Truncate(1);
  // Position 3 lies past the new size of 1, so bytes 1 and 2 must read as zero and not as the old
  // y and z.
  Write(*f, "q", 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->GetData()), 4), std::string("x\0\0q", 4));

  // Reading past the end through the exact helper is the end-of-file error.
  f->Seek(2);
  // The file has 4 bytes and the position is 2, so a request for 5 finds only 2.
  Read(*f, buffer, 5);
  EXPECT_EQ(f->error.Code(), 0x40002u);
}

TEST(BufOfileTest, AppendsEveryWrite) {
  std::vector<unsigned char> bytes = {'>'};
  buf_ofile out(bytes);
  Write(out, "abc", 3);
  Write(out, "", 0);
  Write(out, "de", 2);
  EXPECT_FALSE(out.InError());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ">abcde");

  out.SetFileError(kFileWriteError, OV_PLACE("Test"));
  // Starts nonzero to show that a write blocked by the earlier error sets the count to 0.
  uint64_t count = 5;
  out.Write("zz", 2, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bytes.size(), 6u);
}

}  // namespace
