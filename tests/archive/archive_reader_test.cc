// The archive reader on sets built by the fixture script: sound sets read
// whole, in pieces and at random positions; sets that cannot be opened as a
// table of cases; volumes that go missing or break during reads, with and
// without a callback; and the reader's IOCTL answers.
#include "archive/archive_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "archive/archive_requests.h"
#include "archive_fixtures.h"
#include "file/file_error.h"
#include "support/read_to_end.h"

namespace backupmedia {
namespace {

using archive_test::Fixtures;
using archive_test::Narrow;
using archive_test::ReadBytes;
using archive_test::Wide;

// The expected stream lies beside the set's directory, as "three.data" beside "three".
std::string Expected(const std::string& set) {
  return ReadBytes(Fixtures() / "sets" / (set + ".data"));
}

// The posix_dir ends with this function while the reader lives on, so these tests also show that
// the reader does not need the caller's directory object after opening. The callback is moved
// away, so a test must take what it needs from it beforehand.
std::unique_ptr<ri_file> Open(const std::string& set, const std::string& name, Common::Error& error,
                              bool searchLast = true,
                              std::unique_ptr<VolumeRequestCallback> callback = nullptr,
                              int64_t speed = 0) {
  posix_dir dir((Fixtures() / "sets" / set).string());
  return OpenMultiFileArchive(&dir, Wide(name).c_str(), std::move(callback), error, searchLast,
                              speed);
}

using TestSupport::ReadToEnd;

// One read of up to `n` bytes; what it delivered.
std::string ReadOnce(ri_file& file, uint64_t n) {
  // The buffer is cut to the delivered count, so after a failing read the result holds just the
  // bytes that came before the error.
  std::string out(n, '\0');
  uint64_t count = 0;
  file.Read(out.data(), n, count);
  out.resize(count);
  return out;
}

struct SoundCase {
  const char* set;
  const char* name;
  bool searchLast;
};

// Every case is read in three ways on one reader: whole, in small pieces and at random positions.
class SoundSet : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundSet, ReadsTheJoinedStream) {
  const SoundCase& c = GetParam();
  ASSERT_FALSE(Fixtures().empty());
  const std::string expected = Expected(c.set);
  Common::Error error;
  auto reader = Open(c.set, c.name, error, c.searchLast);
  ASSERT_NE(reader, nullptr) << std::hex << error.Code();
  EXPECT_EQ(reader->Size(), static_cast<int64_t>(expected.size()));
  // One call for everything, then pieces that straddle volume boundaries.
  std::string all(expected.size() + 10, '\0');
  uint64_t count = 0;
  reader->Read(all.data(), all.size(), count);
  EXPECT_FALSE(reader->InError());
  EXPECT_EQ(all.substr(0, count), expected);
  // The first read left the position at the end of the stream.
  reader->Seek(0);
  // Pieces of 7 do not line up with the volumes: in "three" the first volume ends at 1000, and the
  // piece from 994 to 1001 takes bytes from two volumes.
  EXPECT_EQ(ReadToEnd(*reader, 7), expected);
  EXPECT_FALSE(reader->InError());
  // Random positions and lengths.
  std::mt19937 random(3);
  // An empty stream is skipped because the modulo below would divide by zero.
  for (int i = 0; i < 50 && !expected.empty(); ++i) {
    const uint64_t at = random() % expected.size();
    const uint64_t n = random() % 700 + 1;
    std::string piece(n, '\0');
    reader->Seek(static_cast<int64_t>(at));
    reader->Read(piece.data(), n, count);
    ASSERT_FALSE(reader->InError());
    // Near the end both sides shorten alike, because substr also stops at the end of the data. The
    // message gives position and length for repeating the read.
    ASSERT_EQ(piece.substr(0, count), expected.substr(at, n)) << at << "+" << n;
  }
}

// Without the search for the last volume, "three" opens only through "backup3.ybk"; the same call
// with "backup.ybk" is among the failures below.
INSTANTIATE_TEST_SUITE_P(
    Table, SoundSet,
    ::testing::Values(
        SoundCase{"single", "backup.ybk", true}, SoundCase{"single", "backup.ybk", false},
        SoundCase{"three", "backup.ybk", true}, SoundCase{"three", "backup1.ybk", true},
        SoundCase{"three", "backup3.ybk", true}, SoundCase{"three", "backup3.ybk", false},
        SoundCase{"many", "backup.ybk", true}, SoundCase{"len24", "backup.ybk", true},
        SoundCase{"len36", "backup.ybk", true}, SoundCase{"offset0", "backup.ybk", true},
        SoundCase{"offset48", "backup.ybk", true}, SoundCase{"noext", "backup", true},
        SoundCase{"empty_middle", "backup.ybk", true},
        SoundCase{"base_holds_2", "backup.ybk", true}, SoundCase{"stray", "backup.ybk", true},
        SoundCase{"legacy_numbered", "backup.ybk", true},
        SoundCase{"legacy_last", "backup.ybk", true},
        SoundCase{"legacy_last", "backup1.ybk", true}),
    [](const ::testing::TestParamInfo<SoundCase>& info) {
      // The suffix "_first" keeps apart the cases that differ only in searchLast, since test names
      // must be unique.
      std::string name = std::string(info.param.set) + "_" + info.param.name +
                         (info.param.searchLast ? "" : "_first");
      // GoogleTest does not allow dots in test names.
      for (char& ch : name)
        if (ch == '.') ch = '_';
      return name;
    });

struct OpenFailure {
  const char* set;
  const char* name;
  bool searchLast;
  Common::ErrorCode code;
};

class UnopenableSet : public ::testing::TestWithParam<OpenFailure> {};

// Opening reports through the error argument and returns null, so there is no reader to ask for
// the code.
TEST_P(UnopenableSet, FailsWithAClearError) {
  const OpenFailure& c = GetParam();
  Common::Error error;
  auto reader = Open(c.set, c.name, error, c.searchLast);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(error.Code(), c.code) << std::hex << error.Code();
}

// The codes separate three situations: volumes that contradict each other are corrupted, a set
// whose end cannot be established is not the last volume, and a missing name or directory is not
// found.
INSTANTIATE_TEST_SUITE_P(
    Table, UnopenableSet,
    ::testing::Values(OpenFailure{"id_mismatch", "backup.ybk", true, kFileCorrupted},
                      OpenFailure{"no_trailer", "backup.ybk", true, kFileNotLastVolume},
                      OpenFailure{"misnamed", "backup.ybk", true, kFileNotFound},
                      OpenFailure{"three", "backup.ybk", false, kFileNotLastVolume},
                      OpenFailure{"three", "other.ybk", true, kFileNotFound},
                      OpenFailure{"three", "nowhere/backup.ybk", true, kFileNotFound}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) {
      // The index comes first because "three" occurs several times and the names must differ.
      return std::to_string(info.index) + "_" + info.param.set;
    });

// A callback that answers through a test function and records requests.
class RecordingCallback : public VolumeRequestCallback {
 public:
  explicit RecordingCallback(std::function<void(VolumeRequest&)> answer)
      : answer_(std::move(answer)) {}
  void Invoke() override {
    // The request is copied before the answer function changes it, so the record shows what the
    // reader asked and not what it was told.
    seen->push_back(request);
    answer_(request);
  }
  // Shared so that a test can keep its own pointer: the callback moves into the reader, and the
  // records must stay readable from outside.
  std::shared_ptr<std::vector<VolumeRequest>> seen = std::make_shared<std::vector<VolumeRequest>>();

 private:
  std::function<void(VolumeRequest&)> answer_;
};

TEST(ArchiveReader, MissingVolumeFailsTheReadAfterTheBytesBeforeIt) {
  Common::Error error;
  // Opening through the last volume succeeds although volume 2 is absent; the gap shows only when
  // a read gets there.
  auto reader = Open("missing2", "backup3.ybk", error);
  ASSERT_NE(reader, nullptr) << std::hex << error.Code();
  const std::string got = ReadOnce(*reader, 600);
  // Volume 1 supplies 100 of the 600 bytes asked for, and they are delivered although the same
  // call ends in an error.
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(reader->error.Code(), kFileNotFound);
  EXPECT_EQ(got, Expected("missing2").substr(0, 100));
  // The error stays until it is taken out.
  EXPECT_EQ(ReadOnce(*reader, 600).size(), 0u);
}

TEST(ArchiveReader, CallbackThatCancelsWithoutAReasonGivesCanceled) {
  auto callback = std::make_unique<RecordingCallback>([](VolumeRequest& r) {
    r.answer = kVolumeAnswerCancel;
    r.reason = Common::Error();
  });
  // This has to be taken before the move below, which leaves the local pointer null.
  auto seen = callback->seen;
  Common::Error error;
  auto reader = Open("missing2", "backup3.ybk", error, true, std::move(callback));
  ASSERT_NE(reader, nullptr);
  const std::string got = ReadOnce(*reader, 600);
  EXPECT_EQ(got.size(), 100u);
  // The request arrived with kFileNotFound as its reason; the callback cleared it, so the reader
  // reports the cancellation itself.
  EXPECT_EQ(reader->error.Code(), kFileCanceled);
  // One read asks once, and a cancel is not followed by another question for the same volume.
  ASSERT_EQ(seen->size(), 1u);
  const VolumeRequest& r = (*seen)[0];
  EXPECT_EQ(r.direction, kVolumeRequestReading);
  EXPECT_EQ(r.requestCode, kVolumeRequestNeeded);
  EXPECT_EQ(r.newMedia, 1);
  // Ordinals in requests count from 1, unlike the indexes of the GVIN query, which count from 0.
  EXPECT_EQ(r.volumeOrdinal, 2u);
  EXPECT_EQ(Narrow(r.volumeName.c_str()), "backup2.ybk");
  EXPECT_EQ(r.volumeId, 0x1001u);
  EXPECT_EQ(r.archiveSetId, 0x1122334455667788u);
  EXPECT_EQ(r.reason.Code(), kFileNotFound);
  // Volume 1, and volume 3 (at hand since the opening) in the look-ahead.
  EXPECT_EQ(r.readCount, 2u);
}

TEST(ArchiveReader, CancelReportsTheReason) {
  auto callback = std::make_unique<RecordingCallback>([](VolumeRequest& r) {
    r.answer = kVolumeAnswerCancel;
    // This code differs from the kFileCorrupted that the same set gives without a callback, so
    // finding it in the reader proves that it came from here.
    r.reason = MakeFileError(kFileDriveNotReady, OV_PLACE("test"));
  });
  Common::Error error;
  auto reader = Open("short", "backup.ybk", error, true, std::move(callback));
  ASSERT_NE(reader, nullptr);
  const std::string got = ReadOnce(*reader, 600);
  // The cancel does not cost any data: the same 250 bytes arrive as in the test without a
  // callback.
  EXPECT_EQ(got.size(), 250u);
  EXPECT_EQ(reader->error.Code(), kFileDriveNotReady);
}

TEST(ArchiveReader, ShortVolumeIsCorrupted) {
  Common::Error error;
  auto reader = Open("short", "backup.ybk", error);
  ASSERT_NE(reader, nullptr);
  const std::string got = ReadOnce(*reader, 600);
  EXPECT_EQ(got.size(), 250u);
  EXPECT_EQ(reader->error.Code(), kFileCorrupted);
  EXPECT_EQ(got, Expected("short").substr(0, 250));
}

TEST(ArchiveReader, VolumeOfAnotherSetIsMissing) {
  Common::Error error;
  auto reader = Open("foreign", "backup3.ybk", error);
  ASSERT_NE(reader, nullptr);
  const std::string got = ReadOnce(*reader, 600);
  EXPECT_EQ(got.size(), 100u);
  // A file under the right name but from another set counts as not found, not as corrupted.
  EXPECT_EQ(reader->error.Code(), kFileNotFound);
}

class ReaderScratch : public archive_test::ScratchTest {};

TEST_F(ReaderScratch, CallbackThatTriesAgainAfterTheVolumeAppears) {
  // The set is copied because the callback adds a file to it, and the shared fixtures must stay as
  // they are.
  CopySet("missing2");
  const auto source = Fixtures() / "sets" / "three" / "backup2.ybk";
  int asked = 0;
  auto callback = std::make_unique<RecordingCallback>([&](VolumeRequest& r) {
    ++asked;
    // copy_file throws if the target already exists, so a second request would not pass unnoticed.
    std::filesystem::copy_file(source, root / "backup2.ybk");
    // Continue makes the reader look for the volume again, and the read then goes on as if nothing
    // had been missing.
    r.answer = kVolumeAnswerContinue;
  });
  Common::Error error;
  auto reader =
      OpenMultiFileArchive(dir.get(), u"backup3.ybk", std::move(callback), error, true, 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReadToEnd(*reader, 4096), Expected("missing2"));
  EXPECT_FALSE(reader->InError());
  EXPECT_EQ(asked, 1);
}

TEST(ArchiveReader, CallbackWithANewPathMovesTheVolumeDirectory) {
  int asked = 0;
  auto callback = std::make_unique<RecordingCallback>([&](VolumeRequest& r) {
    if (asked++ == 0) {
      // Only the name is changed and the answer stays as it came in, which is enough for the
      // reader to try the new path.
      r.volumeName = u"sub/other3.ybk";
    } else {
      r.answer = kVolumeAnswerCancel;
      r.reason = Common::Error();
    }
  });
  auto seen = callback->seen;
  Common::Error error;
  auto reader = Open("moved", "backup4.ybk", error, true, std::move(callback));
  ASSERT_NE(reader, nullptr) << std::hex << error.Code();
  // The whole stream is read with a single question, for volume 3, because the other volumes were
  // still found in the old place.
  EXPECT_EQ(ReadToEnd(*reader, 1 << 16), Expected("moved"));
  EXPECT_FALSE(reader->InError());
  // Every volume is now looked for in the new directory under names made
  // from the new last component.
  IoctlRequest release{IoctlCode::DMNT};
  // Releasing the volumes forces the next read to open volume 1 again, now by the new directory
  // and name.
  reader->IOCTL(&release);
  reader->Seek(0);
  char byte;
  uint64_t count = 0;
  reader->Read(&byte, 1, count);
  EXPECT_EQ(reader->error.Code(), kFileCanceled);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ(Narrow((*seen)[0].volumeName.c_str()), "backup3.ybk");
  // The last component "other3.ybk" has become the base name, so volume 1 is looked for with its
  // number added: "other3" and "1" give "other31.ybk".
  EXPECT_EQ(Narrow((*seen)[1].volumeName.c_str()), "other31.ybk");
  EXPECT_EQ((*seen)[1].volumeOrdinal, 1u);
}

TEST(ArchiveReader, ReadsAtOrBeyondTheEndOrBeforeTheStartGiveNothing) {
  Common::Error error;
  auto reader = Open("three", "backup.ybk", error);
  ASSERT_NE(reader, nullptr);
  char buffer[16];
  // Starting at 1 shows that Read itself sets the count to zero.
  uint64_t count = 1;
  EXPECT_EQ(reader->SeekEnd(0), 3500);
  reader->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  reader->Seek(5000);
  reader->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  // A negative position is accepted by Seek and gives an empty read, not an error.
  reader->Seek(-1);
  reader->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(reader->InError());
  EXPECT_EQ(reader->SeekEnd(-10), 3490);
  reader->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(std::string(buffer, 10), Expected("three").substr(3490));
}

// The cast to a reference throws if the file is some other type, such as the one returned for a
// speed limit, so a wrong type ends the test at once.
MultiFileArchiveReader& AsReader(ri_file& file) {
  return dynamic_cast<MultiFileArchiveReader&>(file);
}

TEST(ArchiveReader, VolumeQueries) {
  Common::Error error;
  auto file = Open("three", "backup.ybk", error);
  ASSERT_NE(file, nullptr);
  MultiFileArchiveReader& reader = AsReader(*file);
  VolumeCountRequest count{{IoctlCode::GVCN}};
  reader.IOCTL(&count);
  EXPECT_EQ(count.count, 3u);

  VolumeInfoRequest info{{IoctlCode::GVIN}};
  // The volumes hold 1000, 2000 and 500 bytes, so 1500 falls in the second, which covers 1000 up
  // to 3000 and has index 1.
  info.position = 1500;
  reader.IOCTL(&info);
  EXPECT_FALSE(reader.InError());
  EXPECT_EQ(info.index, 1u);
  EXPECT_EQ(info.start, 1000u);
  EXPECT_EQ(info.length, 2000u);
  reader.Seek(3200);
  info = VolumeInfoRequest{{IoctlCode::GVIN}};
  // With position -1 and index 0xFFFFFFFF the query uses the current read position: 3200 lies in
  // the third volume.
  info.position = -1;
  info.index = 0xFFFFFFFF;
  reader.IOCTL(&info);
  EXPECT_EQ(info.index, 2u);
  EXPECT_EQ(info.start, 3000u);
  EXPECT_EQ(info.length, 500u);
  // Position -1 with a real index asks for that volume, wherever the read position is.
  info.position = -1;
  info.index = 0;
  reader.IOCTL(&info);
  EXPECT_EQ(info.index, 0u);
  EXPECT_EQ(info.length, 1000u);
  info.index = 3;
  reader.IOCTL(&info);
  // TakeError also clears the reader, so the next query starts without an error.
  EXPECT_EQ(reader.TakeError().Code(), kFileEndOfFile);
  // 3500 is the size of the stream, one past the last valid position.
  info.position = 3500;
  reader.IOCTL(&info);
  EXPECT_EQ(reader.TakeError().Code(), kFileEndOfFile);

  // After a release, a read at 3100 opens volume 3 only.
  IoctlRequest release{IoctlCode::DMNT};
  reader.IOCTL(&release);
  reader.Seek(3100);
  char byte;
  uint64_t got = 0;
  reader.Read(&byte, 1, got);
  // GVBN gives the unbroken run of open volumes around the read position, here volume 3 alone.
  OpenVolumeRunRequest run{{IoctlCode::GVBN}};
  reader.IOCTL(&run);
  EXPECT_EQ(run.start, 3000u);
  EXPECT_EQ(run.length, 500u);
  PreloadRequest preload{{IoctlCode::PRLD}};
  preload.offset = 0;
  preload.length = 3500;
  // Preloading the whole range opens the other two volumes. The read position has not moved, yet
  // the run around it now reaches back to 0.
  reader.IOCTL(&preload);
  EXPECT_FALSE(reader.InError());
  reader.IOCTL(&run);
  EXPECT_EQ(run.start, 0u);
  EXPECT_EQ(run.length, 3500u);
  // One byte more than the stream holds is refused as a whole.
  preload.length = 3501;
  reader.IOCTL(&preload);
  EXPECT_EQ(reader.TakeError().Code(), kFileEndOfFile);
  reader.Seek(3500);
  reader.IOCTL(&run);
  EXPECT_EQ(reader.TakeError().Code(), kFileEndOfFile);

  ArchiveTimeRequest time{{IoctlCode::GFTM}};
  reader.IOCTL(&time);
  // A set in the current format reports no time; the legacy test below gets one from a file.
  EXPECT_EQ(time.time, 0u);
  // The OR touches only the upper half: 0x11223344 becomes 0x556A7FF4, while the low 0x55667788
  // stays as it is in the set id.
  EXPECT_EQ(time.id, 0x1122334455667788u | 0x44686EB400000000u);
  IoctlRequest unknown{IoctlCode::WPAD};
  reader.IOCTL(&unknown);
  EXPECT_EQ(reader.TakeError().Code(), kFileNotSupported);
}

TEST(ArchiveReader, LegacyArchiveTimeIsTheBaseVolumes) {
  Common::Error error;
  auto file = Open("legacy_last", "backup1.ybk", error);
  ASSERT_NE(file, nullptr);
  ArchiveTimeRequest time{{IoctlCode::GFTM}};
  file->IOCTL(&time);
  const auto stamp =
      std::filesystem::last_write_time(Fixtures() / "sets" / "legacy_last" / "backup.ybk");
  // The file clock may have its own epoch, so the stamp is converted to system time before it is
  // turned into milliseconds.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(stamp).time_since_epoch());
  // The tolerance is one second, in milliseconds.
  EXPECT_NEAR(static_cast<double>(time.time), static_cast<double>(ms.count()), 1000.0);
  EXPECT_EQ(time.id, 0xBEEFu | 0x44686EB400000000u);
  // After all volumes are released the base-name volume is found again.
  IoctlRequest release{IoctlCode::DMNT};
  file->IOCTL(&release);
  file->Seek(0);
  EXPECT_EQ(ReadToEnd(*file, 333), Expected("legacy_last"));
  EXPECT_FALSE(file->InError());
}

TEST(ArchiveReader, SpeedCodesWithoutLimitGiveTheReaderItself) {
  // Zero and the two negative codes mean no limit, so the factory must return the bare reader
  // without a wrapper.
  for (int64_t speed : {int64_t{0}, int64_t{-100}, int64_t{-1000}}) {
    Common::Error error;
    auto file = Open("three", "backup.ybk", error, true, nullptr, speed);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(dynamic_cast<MultiFileArchiveReader*>(file.get()), nullptr) << speed;
  }
  Common::Error error;
  // A positive speed gives an object of another type, which must still pass on the data and the
  // size unchanged.
  auto limited = Open("three", "backup.ybk", error, true, nullptr, 1 << 30);
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(dynamic_cast<MultiFileArchiveReader*>(limited.get()), nullptr);
  EXPECT_EQ(ReadToEnd(*limited, 1000), Expected("three"));
  EXPECT_EQ(limited->Size(), 3500);
}

}  // namespace
}  // namespace backupmedia
