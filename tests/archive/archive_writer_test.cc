// The archive writer over the plain-directory file space: what it writes is
// checked by the independent reader of the fixture script and read back by
// the archive reader; multi-volume round trips under volume size limits as
// a table; full disks, failed and abandoned sets, holes, callbacks, and the
// set whose volume name is taken by another archive.
#include "archive/archive_writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "archive/archive_reader.h"
#include "archive/archive_requests.h"
#include "archive/file_writer.h"
#include "archive_fixtures.h"
#include "fake_target.h"
#include "file/file_error.h"

namespace backupmedia {
namespace {

using archive_test::CheckWithPython;
using archive_test::Data;
using archive_test::FakeDisk;
using archive_test::FakeTargetDir;
using archive_test::ReadBytes;
using archive_test::Wide;

class WriterCallback : public VolumeRequestCallback {
 public:
  // A null answer is a valid argument, because Invoke tests the function before it calls it.
  explicit WriterCallback(std::function<void(VolumeRequest&)> answer = nullptr)
      : answer_(std::move(answer)) {}
  void Invoke() override {
    // The copy is taken before the answer runs, so the log holds what the writer asked and not
    // what the test replied.
    seen->push_back(request);
    if (answer_) answer_(request);
  }
  // Shared because the callback itself is moved into the writer and dies with it. A test copies
  // this pointer first and can then still read the log, including requests made while the writer
  // was being destroyed.
  std::shared_ptr<std::vector<VolumeRequest>> seen = std::make_shared<std::vector<VolumeRequest>>();

 private:
  std::function<void(VolumeRequest&)> answer_;
};

// Fixture that builds writers over the scratch directory, either directly or through a FakeDisk
// that limits what the files can take.
class WriterTest : public archive_test::ScratchTest {
 public:
  // Reads disk at the moment of the call, so a test must set it before MakeWriter. Fields of the
  // same FakeDisk can still be changed later, because the target directory shares the object.
  std::unique_ptr<rio_dir> Target() {
    if (disk == nullptr) return std::unique_ptr<rio_dir>(new posix_dir(root.string()));
    return std::make_unique<FakeTargetDir>(std::make_unique<posix_dir>(root.string()), disk);
  }
  // The default chunk of 64 KiB matters to the tests: a smaller amount of data can wait in the
  // cache until Flush, while a larger amount reaches the volumes during Write. The directory
  // passed as the last argument is a plain one, so what goes through it is not subject to the
  // FakeDisk.
  std::unique_ptr<MultiFileArchiveWriter> MakeWriter(
      const char16_t* name, ArchiveWriterOptions options = {}, int64_t chunk = 64 * 1024,
      std::unique_ptr<VolumeRequestCallback> callback = nullptr) {
    auto space = CreateRoFileSpaceWrapper(Target(), options);
    return std::make_unique<MultiFileArchiveWriter>(std::move(space), name, std::move(callback),
                                                    options.firstVolumeInPlace != 0, chunk,
                                                    std::make_unique<posix_dir>(root.string()));
  }
  // Writes data in pieces, the last one shorter if need be, and requires every call to take its
  // whole piece. The piece must not be zero, or the loop would not advance. A failed ASSERT leaves
  // only this helper, so callers still check the writer after their Flush.
  void WriteAll(o_file& file, const std::string& data, uint64_t piece) {
    for (uint64_t at = 0; at < data.size(); at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, data.size() - at);
      uint64_t count = 0;
      file.Write(data.data() + at, n, count);
      ASSERT_FALSE(file.InError()) << std::hex << file.error.Code();
      ASSERT_EQ(count, n);
    }
  }

  // Null means the real directory without limits; otherwise the simulated disk behind every target
  // made afterwards.
  std::shared_ptr<FakeDisk> disk;
};

// A set that ends with one volume carries the plain name without a number. The 176 bytes are the
// 100 data bytes plus 76 of framing. The volume limit table counts 32 bytes of each volume as
// overhead (10000 - 9968), which leaves 44 after the data.
TEST_F(WriterTest, HundredBytesMakeOneBareVolumeOf176Bytes) {
  // An older file under the final name must be replaced as a whole; the exact size and the list of
  // names below would show any remains of it.
  archive_test::WriteBytes(root / "backup.ybk", "stale");
  const std::string data = Data(100);
  {
    auto writer = MakeWriter(u"backup.ybk");
    WriteAll(*writer, data, 100);
    // Flush is what completes the set. Without it the destructor at the end of this block would
    // delete the volumes, as AbandonedSetIsDeleted shows.
    writer->Flush();
    ASSERT_FALSE(writer->InError()) << std::hex << writer->error.Code();
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"backup.ybk"});
  EXPECT_EQ(std::filesystem::file_size(root / "backup.ybk"), 176u);
  std::string joined, report;
  EXPECT_TRUE(CheckWithPython(root, "backup.ybk", joined, report)) << report;
  EXPECT_EQ(joined, data);
  EXPECT_EQ(ReadBack("backup.ybk"), data);
}

struct RoundTrip {
  uint64_t size;        // bytes written
  int64_t volumeLimit;  // maximum volume size
  int64_t chunk;        // the writer's cache chunk
  uint64_t piece;       // bytes per Write call
  size_t volumes;       // expected volume files
};

// One row is one complete write, check and read back, so a new boundary case needs only a new row
// with its volume count worked out.
class RoundTripTable : public WriterTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTable, WritesAndReadsBack) {
  const RoundTrip& c = GetParam();
  const std::string data = Data(c.size, c.size);
  ArchiveWriterOptions options;
  options.maxVolumeSize = c.volumeLimit;
  {
    auto writer = MakeWriter(u"set.ybk", options, c.chunk);
    WriteAll(*writer, data, c.piece);
    // For the row of size 0 WriteAll makes no call at all, so this Flush alone has to produce the
    // single volume of the empty stream.
    writer->Flush();
    ASSERT_FALSE(writer->InError()) << std::hex << writer->error.Code();
  }
  const auto names = Names();
  // Must stop the test on failure, because the loop below builds file names from the expected
  // count.
  ASSERT_EQ(names.size(), c.volumes);
  if (c.volumes > 1) {
    // Every volume but the last ends at the limit.
    for (size_t k = 1; k < c.volumes; ++k)
      EXPECT_EQ(std::filesystem::file_size(root / ("set" + std::to_string(k) + ".ybk")),
                static_cast<uint64_t>(c.volumeLimit));
    // The last volume holds only what is left, so it is bounded by the limit but need not reach
    // it.
    EXPECT_LE(std::filesystem::file_size(root / ("set" + std::to_string(c.volumes) + ".ybk")),
              static_cast<uint64_t>(c.volumeLimit));
  }
  std::string joined, report;
  EXPECT_TRUE(CheckWithPython(root, "set.ybk", joined, report)) << report;
  // Compared inside EXPECT_TRUE so that a failure does not print up to a megabyte of binary data,
  // as EXPECT_EQ would.
  EXPECT_TRUE(joined == data);
  EXPECT_TRUE(ReadBack("set.ybk") == data);
}

// To work out a volume count, take 32 bytes off the limit and divide. For 50000 bytes at 4096, 12
// volumes of 4064 hold 48768 and the other 1232 go into a 13th. The trailer needs room too: 99528
// bytes leave 152 free in ten volumes of 9968 and it fits, while 99650 leave 30 and an eleventh
// volume is needed.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundTripTable,
    ::testing::Values(
        RoundTrip{0, kNoSizeLimit, 64 * 1024, 1, 1},           // an empty stream
        RoundTrip{1000000, kNoSizeLimit, 64 * 1024, 7777, 1},  // many chunks, one volume
        RoundTrip{100000, 10000, 64 * 1024, 4096, 11},         // 9968 data bytes a volume
        RoundTrip{99680, 10000, 64 * 1024, 99680, 11},         // data ends a volume exactly
        RoundTrip{99650, 10000, 64 * 1024, 1000, 11},          // the trailer splits
        RoundTrip{99528, 10000, 64 * 1024, 1000, 10},          // the trailer just fits
        RoundTrip{99400, 10000, 64 * 1024, 1000, 10},          // the trailer fits
        RoundTrip{300000, 100000, 16 * 1024, 5000, 4},         // volumes larger than the chunk
        RoundTrip{50000, 4096, 8 * 1024, 333, 13},             // the smallest volumes
        // Writes of several chunks, which go to the volume without the cache
        RoundTrip{1000000, kNoSizeLimit, 64 * 1024, 300001, 1},  // one volume
        RoundTrip{300000, 100000, 16 * 1024, 70000, 4}),  // volumes ending inside such a chunk
    [](const ::testing::TestParamInfo<RoundTrip>& info) {
      const RoundTrip& c = info.param;
      // Test names must be unique and made of letters, digits and underscores, for example
      // "300000_in_100000_volumes_by_5000". The chunk is not part of the name, so two rows that
      // differ only in the chunk would clash.
      return std::to_string(c.size) + "_in_" +
             (c.volumeLimit == kNoSizeLimit ? std::string("unlimited")
                                            : std::to_string(c.volumeLimit)) +
             "_volumes_by_" + std::to_string(c.piece);
    });

TEST_F(WriterTest, AbandonedSetIsDeleted) {
  ArchiveWriterOptions options;
  options.maxVolumeSize = 5000;
  {
    auto writer = MakeWriter(u"gone.ybk", options);
    WriteAll(*writer, Data(200000), 1000);
    // Shows that volumes really were on disk before the writer went away; otherwise the empty
    // directory below would prove nothing. 200000 bytes are more than three chunks, so data has
    // left the cache without a Flush.
    EXPECT_GE(Names().size(), 2u);
  }
  EXPECT_TRUE(Names().empty());
}

TEST_F(WriterTest, FullDiskWithoutCallbackFailsAndDeletesTheSet) {
  disk = std::make_shared<FakeDisk>();
  // Less than the data, so the disk fills in the middle of a volume. BudgetFile then reports a
  // short count without an error, and the writer has to recognise the full disk from that.
  disk->budget = 70000;
  const std::string data = Data(200000);
  {
    auto writer = MakeWriter(u"full.ybk");
    uint64_t count = 0;
    // Called directly and not through WriteAll, which would treat the expected error as a failure
    // of the test.
    writer->Write(data.data(), data.size(), count);
    EXPECT_EQ(writer->error.Code(), kFileDiskFull);
    // The first volume was closed where the disk stopped taking bytes; the
    // second took nothing and is gone again.
    EXPECT_EQ(Names(), std::vector<std::string>{"full1.ybk"});
    // The file size equals the whole budget, header included, so the writer used the disk to its
    // last byte before it closed the volume.
    EXPECT_EQ(std::filesystem::file_size(root / "full1.ybk"), 70000u);
  }
  // The writer has been destroyed by now, and its destructor removed the completed first volume of
  // the unfinished set.
  EXPECT_TRUE(Names().empty());
}

TEST_F(WriterTest, FullDiskAsksTheCallbackForTheNextVolume) {
  disk = std::make_shared<FakeDisk>();
  disk->budget = 50000;
  // A copy of the pointer for the lambda to capture; the callback then changes the very disk the
  // volumes are written to.
  std::shared_ptr<FakeDisk> target = disk;
  auto callback = std::make_unique<WriterCallback>([target](VolumeRequest& r) {
    // Acts as a change of media: each further volume finds 50000 fresh bytes. The first one is
    // left out because it already has its budget. 120000 bytes thus need three volumes, two with
    // 49968 data bytes and a third with the last 20064.
    if (r.requestCode == kVolumeRequestNeeded && r.volumeOrdinal > 1) target->budget = 50000;
  });
  auto seen = callback->seen;
  const std::string data = Data(120000);
  {
    auto writer = MakeWriter(u"media.ybk", {}, 64 * 1024, std::move(callback));
    WriteAll(*writer, data, 10000);
    writer->Flush();
    ASSERT_FALSE(writer->InError()) << std::hex << writer->error.Code();
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"media1.ybk", "media2.ybk", "media3.ybk"}));
  std::string joined, report;
  EXPECT_TRUE(CheckWithPython(root, "media.ybk", joined, report)) << report;
  EXPECT_EQ(joined, data);
  // Needed and completed, volume by volume.
  std::vector<std::pair<uint32_t, uint64_t>> codes;
  for (const auto& r : *seen) codes.emplace_back(r.requestCode, r.volumeOrdinal);
  // A volume is reported complete before the next one is requested, so the odd entries of the log
  // are completions and the even ones are requests.
  EXPECT_EQ(codes, (std::vector<std::pair<uint32_t, uint64_t>>{
                       {2, 1}, {3, 1}, {2, 2}, {3, 2}, {2, 3}, {3, 3}}));
  EXPECT_EQ((*seen)[1].volumeBytes, 50000u);
  EXPECT_EQ(archive_test::Narrow((*seen)[1].currentName.c_str()), "media1.ybk");
  // On completion currentName is the volume just closed, and volumeName is already the one that
  // comes next.
  EXPECT_EQ(archive_test::Narrow((*seen)[1].volumeName.c_str()), "media2.ybk");
  EXPECT_EQ((*seen)[2].newMedia, 1);  // the first volume did not end at a size limit
  EXPECT_EQ((*seen)[2].direction, kVolumeRequestWriting);
}

// Bytes per Write call: less than the writer's chunk, and several chunks at
// once, which go to the volume without the cache.
class PieceTable : public WriterTest, public ::testing::WithParamInterface<uint64_t> {};

// A write error differs from a full disk: the writer must not go on with another volume. LossyFile
// accepts the write that crosses the mark and fails the one after it, so the error comes later
// than the loss.
TEST_P(PieceTable, AFailedVolumeWriteEndsTheSet) {
  disk = std::make_shared<FakeDisk>();
  // Applies to the next file created only; FakeTargetDir resets it, so a second volume would have
  // worked and would be seen in the names below.
  disk->lossyKeep = 100000;  // the volume breaks off after 100000 bytes
  {
    auto writer = MakeWriter(u"broken.ybk");
    const std::string data = Data(400000);
    uint64_t count = 0;
    // Stops at the first error, since the call that meets it depends on the piece size.
    for (uint64_t at = 0; at < data.size() && !writer->InError(); at += GetParam())
      writer->Write(data.data() + at, std::min<uint64_t>(GetParam(), data.size() - at), count);
    EXPECT_EQ(writer->error.Code(), kFileWriteError);
    EXPECT_EQ(Names(), std::vector<std::string>{"broken1.ybk"});
  }
  EXPECT_TRUE(Names().empty());
}

INSTANTIATE_TEST_SUITE_P(Pieces, PieceTable, ::testing::Values(10000, 200000),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "by_" + std::to_string(info.param);
                         });

// The budget is never refilled, so the first volume ends at 20000 bytes and the request for the
// second is the one refused.
TEST_F(WriterTest, CancelOnANewVolumeFailsTheWrite) {
  disk = std::make_shared<FakeDisk>();
  disk->budget = 20000;
  auto callback = std::make_unique<WriterCallback>([](VolumeRequest& r) {
    if (r.requestCode == kVolumeRequestNeeded && r.volumeOrdinal == 2) {
      r.answer = kVolumeAnswerCancel;
      // Replaces the reason given with the request by a default one, so the code expected below
      // comes from the cancel answer itself.
      r.reason = Common::Error();
    }
  });
  auto seen = callback->seen;
  {
    auto writer = MakeWriter(u"c.ybk", {}, 16 * 1024, std::move(callback));
    const std::string data = Data(100000);
    uint64_t count = 0;
    // A single call is enough: the data exceeds both the chunk and the budget, so the second
    // volume is requested inside this Write.
    writer->Write(data.data(), data.size(), count);
    EXPECT_EQ(writer->error.Code(), kFileCanceled);
  }
  // The completed volume was deleted and reported as such.
  EXPECT_TRUE(Names().empty());
  ASSERT_FALSE(seen->empty());
  // The deletion is reported while the writer is destroyed, after the block; only the shared log
  // makes it visible here.
  EXPECT_EQ(seen->back().requestCode, kVolumeRequestDeleted);
  EXPECT_EQ(archive_test::Narrow(seen->back().currentName.c_str()), "c1.ybk");
}

// After a failed Flush the set cannot be continued: later writes are refused, and a further Flush
// does nothing and reports no error.
TEST_F(WriterTest, FailedFlushSealsTheSet) {
  disk = std::make_shared<FakeDisk>();
  auto writer = MakeWriter(u"s.ybk");
  WriteAll(*writer, Data(1000), 1000);
  // Lowered only now, because the 1000 bytes are still in the cache and the first volume is not
  // made until Flush.
  disk->budget = 100;  // the disk fills before the first volume's header and data
  writer->Flush();
  // TakeError also clears the error, so the next check sees only what the next call reports.
  EXPECT_EQ(writer->TakeError().Code(), kFileDiskFull);
  uint64_t count = 0;
  writer->Write("x", 1, count);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  writer->Flush();
  EXPECT_FALSE(writer->InError());
  // The cleanup happens in the destructor, so the writer has to go before the directory is
  // examined.
  writer.reset();
  EXPECT_TRUE(Names().empty());
}

// The writer is a forward-only stream. Going back, seeking beyond the end with SeekEnd, reading
// and truncating to a negative size are refused, and a refused SeekRel leaves the position at 0.
// Each error is taken before the next call so that it cannot hide a missing one.
TEST_F(WriterTest, PositioningRules) {
  auto writer = MakeWriter(u"p.ybk");
  EXPECT_EQ(writer->SeekEnd(0), 0);
  EXPECT_FALSE(writer->InError());
  EXPECT_EQ(writer->SeekRel(-1), 0);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  writer->SeekEnd(5);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  char byte;
  uint64_t count = 0;
  writer->Read(&byte, 1, count);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  writer->Truncate(-1);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
}

// The gap of 100000 is larger than a chunk, so it cannot be filled within one cache block.
// Positions run 3000, 103000, 105000 and 110000.
TEST_F(WriterTest, ForwardSkipLeavesAHoleOfZeros) {
  const std::string a = Data(3000, 1), b = Data(2000, 2);
  {
    auto writer = MakeWriter(u"hole.ybk");
    WriteAll(*writer, a, 3000);
    EXPECT_EQ(writer->SeekRel(100000), 103000);
    WriteAll(*writer, b, 2000);
    // No write follows this skip, so Flush itself has to turn the last 5000 bytes into zeros.
    EXPECT_EQ(writer->Seek(110000), 110000);
    writer->Flush();
    ASSERT_FALSE(writer->InError()) << std::hex << writer->error.Code();
  }
  const std::string expected = a + std::string(100000, '\0') + b + std::string(5000, '\0');
  std::string joined, report;
  EXPECT_TRUE(CheckWithPython(root, "hole.ybk", joined, report)) << report;
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(ReadBack("hole.ybk"), expected);
}

TEST_F(WriterTest, AnotherArchivesNameIsNotOverwritten) {
  // "x1.ybk" is a single-volume archive of its own; writing "x.ybk" would
  // make its first volume under that very name.
  const std::string first = Data(500, 7);
  {
    auto writer = MakeWriter(u"x1.ybk");
    WriteAll(*writer, first, 500);
    writer->Flush();
    ASSERT_FALSE(writer->InError());
  }
  const std::string before = ReadBytes(root / "x1.ybk");
  {
    auto writer = MakeWriter(u"x.ybk");
    const std::string second = Data(700, 8);
    uint64_t count = 0;
    writer->Write(second.data(), second.size(), count);
    // 700 bytes fit in the cache, so the name clash may not show before the volume is made here;
    // the error is therefore checked after both calls.
    writer->Flush();
    EXPECT_EQ(writer->error.Code(), kFileAlreadyExists);
  }
  // Also guards the cleanup: when the failed writer is destroyed it must not delete a file that it
  // did not create.
  EXPECT_EQ(ReadBytes(root / "x1.ybk"), before);
  EXPECT_EQ(ReadBack("x1.ybk"), first);
  EXPECT_EQ(Names(), std::vector<std::string>{"x1.ybk"});
}

// The reverse of the case above. The first archive is finished under the plain name "x.ybk" before
// the second writer starts, so "x1.ybk" is free for it.
TEST_F(WriterTest, ArchivesWrittenInTheOtherOrderBothSurvive) {
  const std::string first = Data(500, 7), second = Data(700, 8);
  for (const auto& [name, data] : {std::pair<const char16_t*, std::string>{u"x.ybk", first},
                                   std::pair<const char16_t*, std::string>{u"x1.ybk", second}}) {
    auto writer = MakeWriter(name);
    WriteAll(*writer, data, data.size());
    writer->Flush();
    ASSERT_FALSE(writer->InError());
  }
  EXPECT_EQ(ReadBack("x.ybk"), first);
  EXPECT_EQ(ReadBack("x1.ybk"), second);
}

// Only the reported free space is small; the files could take any amount. The refusal therefore
// comes from comparing 10000 free bytes with the reserve of 20000, and it leaves no file even
// while the writer is still alive.
TEST_F(WriterTest, ReserveLargerThanTheFreeSpaceRefusesTheVolume) {
  disk = std::make_shared<FakeDisk>();
  disk->free = 10000;
  ArchiveWriterOptions options;
  options.freeSpaceReserve = 20000;
  auto writer = MakeWriter(u"r.ybk", options);
  WriteAll(*writer, Data(100), 100);
  writer->Flush();
  EXPECT_EQ(writer->error.Code(), kFileQuotaViolated);
  EXPECT_TRUE(Names().empty());
}

TEST_F(WriterTest, QuotaLiftedByTheCallback) {
  disk = std::make_shared<FakeDisk>();
  disk->free = 10000;
  ArchiveWriterOptions options;
  options.freeSpaceReserve = 20000;
  auto callback = std::make_unique<WriterCallback>([](VolumeRequest& r) {
    // Chosen by the reason and not by the request code, so other requests pass unanswered. The
    // free space stays below the reserve, and only this answer lets the volume be made.
    if (r.reason.HasCode(kFileQuotaViolated)) r.answer = kVolumeAnswerLiftQuota;
  });
  auto seen = callback->seen;
  const std::string data = Data(3000);
  {
    auto writer = MakeWriter(u"q.ybk", options, 64 * 1024, std::move(callback));
    WriteAll(*writer, data, 3000);
    writer->Flush();
    ASSERT_FALSE(writer->InError()) << std::hex << writer->error.Code();
  }
  EXPECT_EQ(ReadBack("q.ybk"), data);
}

TEST_F(WriterTest, GranularityAndPaddingQueries) {
  auto writer = MakeWriter(u"w.ybk");
  PaddingRequest pad;
  pad.code = IoctlCode::WPAD;
  writer->IOCTL(&pad);
  // The plain-directory space offers no padding, unlike PaddingSpace further down.
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  // "EJCT" and "SPLT" act on a writer that holds an error too.
  writer->SeekRel(-1);
  SplitRequest split;
  split.code = IoctlCode::SPLT;
  // With 4968 data bytes a volume, four volumes hold 19872 of the 20000 bytes written below and
  // the fifth takes the other 128.
  split.maxVolumeSize = 5000;
  split.speed = 0;
  writer->IOCTL(&split);
  IoctlRequest eject{IoctlCode::EJCT};
  writer->IOCTL(&eject);
  // The error of the backward seek must still be there: the two requests neither clear it nor
  // replace it. Taking it lets the writes below go ahead.
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  // The new volume size applies to the volumes created afterwards.
  const std::string data = Data(20000);
  WriteAll(*writer, data, 1000);
  writer->Flush();
  ASSERT_FALSE(writer->InError());
  writer.reset();
  EXPECT_EQ(Names().size(), 5u);
  EXPECT_EQ(ReadBack("w.ybk"), data);
}

// A plain-directory space on a medium that asks for 1000 bytes of padding.
class PaddingSpace : public ExtendedFileSpace {
 public:
  explicit PaddingSpace(std::unique_ptr<ExtendedFileSpace> inner) : inner_(std::move(inner)) {}
  // Like the other forwarded operations, runs through Move, so that a failure of the inner space
  // appears on this object, where its user looks for it.
  void Dismount() override {
    Move([&] { inner_->Dismount(); });
  }
  std::unique_ptr<o_file> Create(const char16_t* name, int64_t minimum, int64_t maximum) override {
    std::unique_ptr<o_file> file;
    Move([&] { file = inner_->Create(name, minimum, maximum); });
    return file;
  }
  bool CloseFile(std::unique_ptr<o_file> file) override {
    return inner_->CloseFile(std::move(file));
  }
  void Remove(const char16_t* name) override {
    Move([&] { inner_->Remove(name); });
  }
  void Rename(const char16_t* from, const char16_t* to) override {
    Move([&] { inner_->Rename(from, to); });
  }
  void SeekFile(o_file* file, int64_t position) override {
    Move([&] { inner_->SeekFile(file, position); });
  }
  uint32_t GetBlockSize() override { return inner_->GetBlockSize(); }
  // Together with GetPaddingSize this is the only change of behaviour; everything else is left to
  // the inner space.
  bool CanPad() override { return true; }
  uint32_t GetPaddingSize() override { return 1000; }

 private:
  template <class Call>
  void Move(Call call) {
    // The call must come first. The error is then moved out of the inner space, and a success
    // overwrites an earlier error here, so the state always belongs to the latest call.
    call();
    error = inner_->TakeError();
  }
  std::unique_ptr<ExtendedFileSpace> inner_;
};

TEST_F(WriterTest, PaddingGoesIntoTheVolume) {
  const std::string a = Data(3000, 1), b = Data(500, 2);
  {
    auto space = std::make_unique<PaddingSpace>(CreateRoFileSpaceWrapper(Target(), {}));
    // Built by hand because MakeWriter always uses the unpadded space.
    MultiFileArchiveWriter writer(std::move(space), u"pad.ybk", nullptr, false, 64 * 1024,
                                  std::make_unique<posix_dir>(root.string()));
    PaddingRequest pad;
    pad.code = IoctlCode::WPAD;
    // Padding must not create a volume by itself, so the request succeeds with a count of zero.
    writer.IOCTL(&pad);  // no volume yet: nothing written
    EXPECT_FALSE(writer.InError());
    EXPECT_EQ(pad.written, 0u);
    EXPECT_EQ(pad.unit, 1u);
    WriteAll(writer, a, 3000);
    writer.SeekRel(0);  // the volume is made and the bytes written
    writer.IOCTL(&pad);
    EXPECT_FALSE(writer.InError());
    EXPECT_EQ(pad.written, 1000u);
    WriteAll(writer, b, 500);
    writer.Flush();
    ASSERT_FALSE(writer.InError()) << std::hex << writer.error.Code();
  }
  // The padding counts as part of the data stream: a reader gets 1000 zeros between the two
  // pieces, 4500 bytes in all, so whoever asks for padding must expect to read it back.
  const std::string expected = a + std::string(1000, '\0') + b;
  std::string joined, report;
  EXPECT_TRUE(CheckWithPython(root, "pad.ybk", joined, report)) << report;
  EXPECT_TRUE(joined == expected);
}

}  // namespace
}  // namespace backupmedia
