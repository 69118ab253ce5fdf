// The buffered writer and the appender: bytes a broken-off volume lost are
// written again on the next one; an existing set is continued after its
// last volume and read back through the same object.
#include "archive/archive_appender.h"

#include <gtest/gtest.h>

#include <functional>

#include "archive/archive_reader.h"
#include "archive/buffered_writer.h"
#include "archive/file_writer.h"
#include "archive_fixtures.h"
#include "fake_target.h"
#include "file/file_error.h"

namespace backupmedia {
namespace {

using archive_test::Data;
using archive_test::Fixtures;
using archive_test::ReadBytes;
using archive_test::Wide;

// Goes on after a completed volume, whatever happened in it; cancels
// (keeping the reason) when a new volume is wanted for a reason.
class ContinueCallback : public VolumeRequestCallback {
 public:
  // Writes volume sets through the buffered writer and the appender into a scratch directory, then
  // compares the stored bytes with those handed in. The buffered writer's directories are fake
  // targets over that directory which share one disk object, where a test sets the losses before
  // it writes. The callback here counts the volume requests and cancels those for a new volume
  // that carry a reason. Sets are read back after the writing object is gone, so that only what
  // reached the files counts.
  void Invoke() override {
    ++requests;

    if (request.requestCode == kVolumeRequestNeeded && request.reason)
      request.answer = kVolumeAnswerCancel;
  }
  int requests = 0;
};

class AppenderTest : public archive_test::ScratchTest {
 public:
  // Each call makes a new directory object over the same root, but all of them hold the same
  // `disk`, so a loss set there concerns them all.
  std::unique_ptr<rio_dir> Target() {
    return std::make_unique<archive_test::FakeTargetDir>(std::make_unique<posix_dir>(root.string()),
                                                         disk);
  }
  std::unique_ptr<MultiFileArchiveBufferedWriter> BufferedWriter(const char16_t* name) {
    ArchiveWriterParams params;
    params.space = CreateRoFileSpaceWrapper(Target(), {});
    params.name = name;
    params.chunkSize = 64 * 1024;
    params.cacheDirectory = std::make_unique<posix_dir>(root.string());
    // The reading side needs a target of its own, since the first one was handed to the writer's
    // space.
    auto readerSpace = std::make_unique<ReaderFileSpace>(std::unique_ptr<i_dir>(Target()));
    const char16_t* here = u".";
    readerSpace->MoveTo(here);
    auto callback = std::make_unique<ContinueCallback>();
    // Taken before the move below empties `callback`; the pointer owns nothing and is good only
    // while the callback lives.
    lastCallback = callback.get();
    return std::make_unique<MultiFileArchiveBufferedWriter>(std::move(readerSpace), params,
                                                            std::move(callback));
  }

  std::shared_ptr<archive_test::FakeDisk> disk = std::make_shared<archive_test::FakeDisk>();
  ContinueCallback* lastCallback = nullptr;
};

TEST_F(AppenderTest, BytesABrokenVolumeLostAreWrittenAgain) {
  // The break at 150000 falls inside the third 65536-byte stretch (131072 to 196608), not on a
  // chunk's edge.
  disk->lossyKeep = 150000;
  const std::string data = Data(400000);
  {
    auto writer = BufferedWriter(u"ftp.ybk");
    uint64_t count = 0;
    for (uint64_t at = 0; at < data.size(); at += 10000) {
      writer->Write(data.data() + at, 10000, count);
      // Checked after each write, so a failure shows at the write that met it.
      ASSERT_FALSE(writer->InError()) << std::hex << writer->error.Code();
    }
    writer->Flush();
    ASSERT_FALSE(writer->InError()) << std::hex << writer->error.Code();
  }
  // The first volume ends where the loss began, so the other 250000 bytes or more can only come
  // from later volumes.
  EXPECT_EQ(std::filesystem::file_size(root / "ftp1.ybk"), 150000u);
  std::string joined, report;
  EXPECT_TRUE(archive_test::CheckWithPython(root, "ftp.ybk", joined, report)) << report;
  // Compared inside EXPECT_TRUE, which keeps 400000 bytes out of a failure message.
  EXPECT_TRUE(joined == data);
  EXPECT_TRUE(ReadBack("ftp.ybk") == data);
}

TEST_F(AppenderTest, VolumeWithOnlyItsHeaderOnTheTargetFails) {
  // With only 32 bytes kept, the volume holds none of the stream, so the writer must report an
  // error instead of going on.
  disk->lossyKeep = 32;
  disk->lossyQuietWrites = 1;  // the rest of the first flush seems to go through
  auto writer = BufferedWriter(u"ftp.ybk");
  const std::string data = Data(400000);
  uint64_t count = 0;
  writer->Write(data.data(), data.size(), count);
  // The error has to come out of Write itself; no Flush is called.
  EXPECT_EQ(writer->error.Code(), kFileWriteError);
  ASSERT_NE(writer->error.Record(), nullptr);
  EXPECT_STREQ(writer->error.Record()->function, "PrepareVolumeCreation");
}

// A failed creation is noted but does not end the test, and null may be returned, so callers
// assert the pointer before using it.
std::unique_ptr<MultiFileArchiveBufferedAppender> Appender(i_dir* dir, const char16_t* name,
                                                           ArchiveWriterOptions options = {}) {
  Common::Error error;
  auto appender = CreateMultiFileArchiveImpl(dir, name, nullptr, options, error);
  EXPECT_FALSE(error) << std::hex << error.Code();
  return appender;
}

TEST_F(AppenderTest, ContinuesAnExistingSet) {
  CopySet("three");
  const std::string old = ReadBytes(Fixtures() / "sets" / "three.data");
  const std::string more = Data(25000, 5);
  ArchiveWriterOptions options;
  // At no more than 10000 bytes a volume, the 25000 new bytes need three volumes, backup4 to
  // backup6.
  options.maxVolumeSize = 10000;
  {
    auto appender = Appender(dir.get(), u"backup.ybk", options);
    ASSERT_NE(appender, nullptr);
    MultiFileArchiveReader& reader = *appender;
    // The existing set is read in before anything is written; its 3500 bytes are where the new
    // data starts.
    reader.InitArchive(true);
    ASSERT_FALSE(reader.InError()) << std::hex << reader.error.Code();
    EXPECT_EQ(reader.Size(), 3500);
    // The file is reached through the writer base, while the checks above used the reader base of
    // the same object.
    rio_file& file = static_cast<MultiFileArchiveWriter&>(*appender);
    uint64_t count = 0;
    file.Write(more.data(), more.size(), count);
    file.Flush();
    ASSERT_FALSE(file.InError()) << std::hex << file.error.Code();
    // The same object reads the whole set, old and new volumes.
    EXPECT_EQ(file.Size(), static_cast<int64_t>(old.size() + more.size()));
    std::string all(old.size() + more.size(), '\0');
    // The write left the position at the end, so without this the read would not cover the 28500
    // bytes from the start.
    file.Seek(0);
    file.Read(all.data(), all.size(), count);
    EXPECT_EQ(count, all.size());
    EXPECT_TRUE(all == old + more);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"backup1.ybk", "backup2.ybk", "backup3.ybk",
                                               "backup4.ybk", "backup5.ybk", "backup6.ybk"}));
  EXPECT_TRUE(ReadBack("backup.ybk") == old + more);
}

TEST_F(AppenderTest, NewSetThroughTheWriterInterface) {
  const std::string data = Data(5000);
  {
    std::unique_ptr<rio_file> file =
        CreateMultiFileArchiveAppender(dir.get(), u"fresh.ybk", nullptr, {});
    ASSERT_NE(file, nullptr);
    uint64_t count = 0;
    file->Write(data.data(), data.size(), count);
    file->Flush();
    ASSERT_FALSE(file->InError());
    // A refused Truncate must not disable the file: the seek and read after it still deliver bytes
    // 100 to 149.
    file->Truncate(100000);
    EXPECT_EQ(file->TakeError().Code(), kFileNotSupported);
    file->Seek(100);
    std::string piece(50, '\0');
    file->Read(piece.data(), piece.size(), count);
    EXPECT_EQ(piece, data.substr(100, 50));
  }
  // A set that stays at one volume keeps the bare name, without a number.
  EXPECT_EQ(Names(), std::vector<std::string>{"fresh.ybk"});
  EXPECT_TRUE(ReadBack("fresh.ybk") == data);
}

TEST_F(AppenderTest, LegacySetWithTheBaseNameLastIsNotContinued) {
  CopySet("legacy_last");
  auto appender = Appender(dir.get(), u"backup.ybk");
  // Creation succeeds for such a set; the refusal comes only from InitArchive.
  ASSERT_NE(appender, nullptr);
  MultiFileArchiveReader& reader = *appender;
  reader.InitArchive(true);
  EXPECT_EQ(reader.error.Code(), kFileNotSupported);
}

}  // namespace
}  // namespace backupmedia
