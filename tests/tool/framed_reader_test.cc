// Frame files over a sound stream (image 1000 bytes, journal 300, no
// metadata): positions counted from the frame, seeks confined to it, reads
// ending at its end, and the image's answer to the volume query "GVIN".
#include <gtest/gtest.h>

#include "archive/archive_requests.h"
#include "online_test_util.h"
#include "tool/online/framed_ri_file.h"

namespace {

using namespace online_test;
using Backup::Online::OpenImageFrame;
using Backup::Online::OpenJournalFrame;

struct Opened {
  std::unique_ptr<ri_file> frame;
  StringFile* content;  // owned by the frame
};

// Opens a frame over a fixture stream: the image frame if image is true, otherwise the journal
// frame. The raw pointer is taken before ownership moves on, so tests can watch the content file's
// own position and calls.
Opened Open(const std::string& fixture, bool image) {
  auto owned = std::make_unique<StringFile>(Fixture(fixture + ".bin"));
  StringFile* raw = owned.get();
  std::unique_ptr<ri_file> content = std::move(owned);
  return {image ? OpenImageFrame(content) : OpenJournalFrame(content), raw};
}

// The steps share one frame and build on each other. After Seek 300 the position stays at the end,
// so SeekRel 1 aims at 301 and SeekRel -301 at -1, both outside. A refused seek returns the
// unchanged position, 300, rather than 0. The extreme values check that the bounds test holds up
// where a plain sum could overflow.
TEST(FramedReader, SeeksStayWithinTheFrameAndCountFromItsStart) {
  Opened j = Open("basic", false);
  ri_file& f = *j.frame;
  EXPECT_EQ(f.Size(), 300);
  // Seeks that land inside [0, length] answer frame positions.
  struct Step {
    const char* what;
    std::function<int64_t()> call;
    int64_t result;
    int64_t position;
    Common::ErrorCode error;
  } steps[] = {
      {"Seek 120", [&] { return f.Seek(120); }, 120, 120, 0},
      {"SeekRel -20", [&] { return f.SeekRel(-20); }, 100, 100, 0},
      {"SeekEnd 0", [&] { return f.SeekEnd(0); }, 300, 300, 0},
      {"SeekEnd -300", [&] { return f.SeekEnd(-300); }, 0, 0, 0},
      {"Seek 300", [&] { return f.Seek(300); }, 300, 300, 0},
      {"Seek 301", [&] { return f.Seek(301); }, 300, 300, kFileSeekError},
      {"Seek -1", [&] { return f.Seek(-1); }, 300, 300, kFileSeekError},
      {"SeekRel 1", [&] { return f.SeekRel(1); }, 300, 300, kFileSeekError},
      {"SeekRel -301", [&] { return f.SeekRel(-301); }, 300, 300, kFileSeekError},
      {"SeekEnd 1", [&] { return f.SeekEnd(1); }, 300, 300, kFileSeekError},
      {"SeekEnd -301", [&] { return f.SeekEnd(-301); }, 300, 300, kFileSeekError},
      {"Seek huge", [&] { return f.Seek(INT64_MAX); }, 300, 300, kFileSeekError},
      {"SeekRel huge", [&] { return f.SeekRel(INT64_MAX); }, 300, 300, kFileSeekError},
      {"SeekEnd lowest", [&] { return f.SeekEnd(INT64_MIN); }, 300, 300, kFileSeekError},
      {"Rewind",
       [&] {
         f.Rewind();
         // Rewind's outcome is read back as a position, to fit the table's result column.
         return f.SeekRel(0);
       },
       0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.call(), s.result);
    // The error is taken before the position is asked for, because a frame in error does no work
    // until then.
    EXPECT_EQ(f.TakeError().Code(), s.error);
    EXPECT_EQ(f.SeekRel(0), s.position);
    // The journal follows the 1000-byte image, so frame position 120 is content position 1120. A
    // refused seek must not move the content file either.
    EXPECT_EQ(j.content->position, 1000 + s.position);
  }
}

TEST(FramedReader, ReadsEndAtTheFrameEnd) {
  const std::string stream = Fixture("basic.bin");
  Opened j = Open("basic", false);
  ri_file& f = *j.frame;
  std::string buffer(100, '\0');
  uint64_t count = 0;
  // From 260, a read of 100 would run to 360; the frame ends at 300, so 40 bytes come back, stream
  // bytes 1260 to 1299. The next read gives 0 without an error, which is how the end shows itself.
  f.Seek(260);
  f.Read(buffer.data(), 100, count);
  EXPECT_EQ(count, 40u);
  EXPECT_EQ(buffer.substr(0, 40), stream.substr(1260, 40));
  f.Read(buffer.data(), 100, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f.InError());

  // The image ends where the journal begins.
  Opened i = Open("basic", true);
  EXPECT_EQ(ReadAll(*i.frame, nullptr, 999), stream.substr(0, 1000));
  // The content file stops exactly at the journal's first byte; nothing past the image was
  // consumed.
  EXPECT_EQ(i.content->position, 1000);
}

// With length 0 the only valid position is 0: seeking there succeeds, seeking to 1 fails, and a
// read at once reports the end without an error.
TEST(FramedReader, AnEmptyJournalFrame) {
  Opened j = Open("journal_empty", false);
  ri_file& f = *j.frame;
  EXPECT_EQ(f.Size(), 0);
  std::string buffer(10, '\0');
  uint64_t count = 1;
  f.Read(buffer.data(), 10, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f.InError());
  EXPECT_EQ(f.Seek(0), 0);
  EXPECT_FALSE(f.InError());
  f.Seek(1);
  EXPECT_EQ(f.TakeError().Code(), kFileSeekError);
}

TEST(FramedReader, AFrameInErrorDoesNothingUntilTheErrorIsTaken) {
  Opened j = Open("basic", false);
  ri_file& f = *j.frame;
  // 1000 lies beyond the journal's 300 bytes, so this seek serves only to put the frame in error.
  f.Seek(1000);
  ASSERT_TRUE(f.InError());
  const int reads = j.content->reads;
  std::string buffer(10, '\0');
  uint64_t count = 1;
  f.Read(buffer.data(), 10, count);
  EXPECT_EQ(count, 0u);
  // The content file was not touched: the pending error stops the read inside the frame.
  EXPECT_EQ(j.content->reads, reads);
  EXPECT_EQ(f.TakeError().Code(), kFileSeekError);
  f.Read(buffer.data(), 10, count);
  EXPECT_EQ(count, 10u);
}

// Positions 0 to 999 belong to the single volume, which starts at 0 and is 1000 long. 1000 is
// already past it and -1 before it, and both give an end-of-file error.
TEST(FramedReader, TheImageAnswersVolumeQueriesAsOneVolume) {
  Opened i = Open("basic", true);
  struct {
    int64_t position;
    Common::ErrorCode error;
  } cases[] = {{0, 0}, {999, 0}, {1000, kFileEndOfFile}, {-1, kFileEndOfFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    backupmedia::VolumeInfoRequest request;
    request.code = IoctlCode::GVIN;
    request.position = c.position;
    // A wrong value on purpose: the answer must overwrite it with 1.
    request.index = 7;
    i.frame->IOCTL(&request);
    EXPECT_EQ(i.frame->TakeError().Code(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(request.start, 0u);
      EXPECT_EQ(request.length, 1000u);
      EXPECT_EQ(request.index, 1u);
    }
  }
  // The content file never sees the query.
  EXPECT_TRUE(i.content->ioctls.empty());
}

TEST(FramedReader, OtherRequestsReachTheContentFileUnchanged) {
  for (bool image : {true, false}) {
    // A fresh frame for each pass, so the content file's request list starts empty and exactly one
    // entry is expected.
    Opened o = Open("basic", image);
    IoctlRequest request;
    request.code = IoctlCode::GVCN;
    o.frame->IOCTL(&request);
    ASSERT_EQ(o.content->ioctls.size(), 1u);
    EXPECT_EQ(o.content->ioctls[0], IoctlCode::GVCN);
    // The content's answer comes back through the frame.
    EXPECT_EQ(o.frame->TakeError().Code(), kFileNotSupported);
    // Only the journal frame is asked, since the image frame answers this query itself and the
    // content file would see nothing.
    if (!image) {
      // The journal frame passes "GVIN" on as well.
      request.code = IoctlCode::GVIN;
      o.frame->IOCTL(&request);
      EXPECT_EQ(o.content->ioctls.back(), IoctlCode::GVIN);
    }
  }
}

}  // namespace
