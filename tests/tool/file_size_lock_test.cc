// The file-size lock over a file that grows after it was wrapped.
#include "tool/file_size_lock.h"

#include <gtest/gtest.h>

#include "online_test_util.h"

namespace {

using namespace online_test;

// The raw pointer lets a test change and inspect the wrapped file behind the lock's back; it is
// usable only while file lives.
struct Locked {
  std::unique_ptr<ri_file> file;
  StringFile* inner;
};

Locked Lock(const std::string& bytes) {
  auto owned = std::make_unique<StringFile>(bytes);
  // Taken before the move, which leaves owned empty.
  StringFile* raw = owned.get();
  return {Tool::CreateFileSizeLock(std::move(owned)), raw};
}

TEST(FileSizeLock, AGrowingFileKeepsItsPinnedSize) {
  Locked l = Lock("0123456789");
  // Growth comes after wrapping: the inner file now holds 19 bytes, but the lock must go on
  // answering 10.
  l.inner->content += "more data";
  ri_file& f = *l.file;
  EXPECT_EQ(f.Size(), 10);
  EXPECT_EQ(ReadAll(f, nullptr, 3), "0123456789");
  std::string buffer(4, '\0');
  // Nonzero beforehand, so the read at the pinned end must itself set it to 0.
  uint64_t count = 1;
  f.Read(buffer.data(), 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f.SeekEnd(0), 10);
  EXPECT_FALSE(f.InError());
  // A read that straddles the pinned size stops at it.
  f.Seek(8);
  // From 8, a request for 4 bytes would reach 12; only bytes 8 and 9 lie below the pinned size,
  // though the inner file has more.
  f.Read(buffer.data(), 4, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buffer.substr(0, 2), "89");
}

// The steps run in order on one file, each from the position the last one left. Seeking to 10, the
// end itself, is allowed, while 11 is not. From 6, SeekRel 5 would give 11 and is refused, and
// adding INT64_MAX would overflow, which must be refused as well. A failed seek returns 0 and
// leaves the inner position alone.
TEST(FileSizeLock, SeeksBeyondThePinnedSizeFail) {
  Locked l = Lock("0123456789");
  ri_file& f = *l.file;
  struct {
    const char* what;
    std::function<int64_t()> call;
    int64_t result;
    Common::ErrorCode error;
    int64_t position;  // the inner position afterwards
  } steps[] = {
      {"Seek 10", [&] { return f.Seek(10); }, 10, 0, 10},
      {"Seek 11", [&] { return f.Seek(11); }, 0, kFileEndOfFile, 10},
      {"SeekRel -4", [&] { return f.SeekRel(-4); }, 6, 0, 6},
      {"SeekRel 5", [&] { return f.SeekRel(5); }, 0, kFileEndOfFile, 6},
      {"SeekRel huge", [&] { return f.SeekRel(INT64_MAX); }, 0, kFileEndOfFile, 6},
      {"SeekEnd 1", [&] { return f.SeekEnd(1); }, 0, kFileEndOfFile, 6},
      {"SeekEnd -3", [&] { return f.SeekEnd(-3); }, 7, 0, 7},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.call(), s.result);
    // Taking the error also clears it, so that the next step starts without one.
    EXPECT_EQ(f.TakeError().Code(), s.error);
    EXPECT_EQ(l.inner->position, s.position);
  }
}

// Lock and unlock calls are refused by the wrapper itself, so the inner count stays 0; an IOCTL
// goes to the inner file with its code intact.
TEST(FileSizeLock, LocksAreNotSupportedAndRequestsPassThrough) {
  Locked l = Lock("abc");
  l.file->LockShared(0, 1, false);
  EXPECT_EQ(l.file->TakeError().Code(), kFileNotSupported);
  l.file->Unlock(0, 1);
  EXPECT_EQ(l.file->TakeError().Code(), kFileNotSupported);
  EXPECT_EQ(l.inner->locks, 0);
  IoctlRequest request;
  request.code = IoctlCode::PRED;
  l.file->IOCTL(&request);
  EXPECT_EQ(l.inner->ioctls, std::vector<uint64_t>{IoctlCode::PRED});
}

TEST(FileSizeLock, AnErrorWhileMeasuringComesOutAtTheFirstOperation) {
  auto owned = std::make_unique<StringFile>("abc");
  // Set before wrapping, so the size is measured on a file already in error. Size then answers 0
  // despite the three bytes, and the first read delivers the error.
  owned->SetFileError(kFileReadError, OV_PLACE("test"));
  std::unique_ptr<ri_file> f = Tool::CreateFileSizeLock(std::move(owned));
  EXPECT_EQ(f->Size(), 0);
  std::string buffer(3, '\0');
  uint64_t count = 0;
  f->Read(buffer.data(), 3, count);
  EXPECT_EQ(f->TakeError().Code(), kFileReadError);
}

}  // namespace
