// The tape archive writer over the in-memory tape: the exact layout of an
// archive end, an archive that outgrows its tape (also inside the trailer),
// the operator requests in order, which inserted tapes are taken and which
// are kept, a write retried after an I/O error, the factory's failures and
// the file interface. Every tape written is checked by the independent
// reader testing/tape/tape_image.py.
#include "media/tape_writer.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "archive/archive_factory.h"
#include "archive/archive_requests.h"
#include "archive/volume_header.h"
#include "common/byte_order.h"
#include "file/dir_delegate.h"
#include "file/file_error.h"
#include "file/posix_dir.h"
#include "media/optical_device_list.h"
#include "media/tape_media_writers.h"
#include "media_test_support.h"
#include "memory_tape.h"
#include "support/shell.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace backupmedia {
namespace {

using MediaTest::RandomBytes;
using TapeTesting::MemoryTapeDrives;
using TapeTesting::Tape;

constexpr char kNode[] = "/dev/nst0";

// One request as the operator saw it.
struct Seen {
  uint32_t type;
  uint32_t flag;
  uint64_t number;
  uint32_t volumeId;
  uint64_t setId;
  Common::ErrorCode error;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{type " << s.type << " flag " << s.flag << " number " << s.number << " id "
             << s.volumeId << " set " << s.setId << " error " << std::hex << s.error << std::dec
             << "}";
}

// An operator: logs every request, clears its error and answers 0; a
// request for a tape with the flag set takes the next tape of the queue
// into the drive. `answers` overrides the answer per request index.
class Operator : public VolumeRequestCallback {
 public:
  Operator(MemoryTapeDrives& drives, std::vector<Seen>& log) : drives_(drives), log_(log) {}
  void Invoke() override {
    const VolumeRequest& r = request;
    log_.push_back(
        {r.requestCode, r.newMedia, r.volumeOrdinal, r.volumeId, r.archiveSetId, r.reason.Code()});
    const size_t index = log_.size() - 1;
    request.reason = Common::Error();
    request.answer = answers.count(index) ? answers[index] : kVolumeAnswerContinue;
    if (r.requestCode == kTapeRequestNeedTape && r.newMedia && !tapes.empty() &&
        !keep.count(index)) {
      drives_.Insert(kNode, tapes.front());
      tapes.pop_front();
    }
  }
  std::map<size_t, uint32_t> answers;
  std::set<size_t> keep;  // requests at which the operator leaves the tape in
  std::deque<std::shared_ptr<Tape>> tapes;

 private:
  MemoryTapeDrives& drives_;
  std::vector<Seen>& log_;
};

std::shared_ptr<Tape> Blank(uint64_t capacity) {
  auto t = std::make_shared<Tape>();
  t->capacity = capacity;
  return t;
}

class TapeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives.AddDrive(kNode);
    first = Blank(1 << 24);
    drives.Insert(kNode, first);
  }
  MediaDeviceInfo Record() {
    MediaDeviceInfo r;
    r.kind = 135;
    r.devicePath = kNode;
    return r;
  }
  // A writer with an operator (unless `withOperator` is false).
  std::unique_ptr<rio_file> Make(const TapeWriterLimits* limits, bool withOperator = true) {
    std::unique_ptr<VolumeRequestCallback> callback;
    if (withOperator) {
      auto op = std::make_unique<Operator>(drives, log);
      person = op.get();
      callback = std::move(op);
    }
    Common::Error failure;
    auto writer =
        CreateTapeArchiveWriter(Record(), std::move(callback), true, limits, &failure, drives);
    EXPECT_FALSE(failure) << failure.Code();
    return writer;
  }
  static void Put(rio_file& writer, const std::string& data) {
    uint64_t count = 0;
    writer.Write(data.data(), data.size(), count);
    EXPECT_EQ(count, writer.InError() ? count : data.size());
  }
  // The reader's verdict over the given tapes, as key=value pairs.
  std::map<std::string, std::string> Read(const std::vector<std::shared_ptr<Tape>>& tapes) {
    std::string command = "python3 " + TestSupport::SourcePath("testing/tape/tape_image.py");
    for (size_t i = 0; i < tapes.size(); ++i) {
      const std::string path = dir / ("tape" + std::to_string(i));
      FILE* f = fopen(path.c_str(), "wb");
      const std::string dump = tapes[i]->Dump();
      fwrite(dump.data(), 1, dump.size(), f);
      fclose(f);
      command += " " + path;
    }
    int status = -1;
    std::map<std::string, std::string> out;
    for (const std::string& line : TestSupport::Lines(TestSupport::Shell(command, &status))) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    out["status"] = std::to_string(status);
    return out;
  }
  // md5sum's digest of `data`.
  std::string Md5(const std::string& data) {
    const std::string path = dir / "data";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return TestSupport::Shell("md5sum " + path + " | cut -c1-32 | tr -d '\\n'");
  }

  TestSupport::TempDir dir{"ov_tape"};
  MemoryTapeDrives drives;
  std::shared_ptr<Tape> first;
  std::vector<Seen> log;
  Operator* person = nullptr;
};

constexpr uint32_t kAll = 0xFFFFFFFF;

TEST_F(TapeWriterTest, ArchiveEndInOneBlock) {
  auto writer = Make(nullptr);
  ASSERT_NE(writer, nullptr);
  const std::string data = RandomBytes(100, 1);
  Put(*writer, data);
  EXPECT_TRUE(log.empty());  // nothing reached the tape yet
  EXPECT_TRUE(first->records.empty());
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();

  // Header, 100 data bytes, 65,360 zeros, one entry, the reversed header,
  // and a file mark.
  ASSERT_EQ(first->records.size(), 2u);
  EXPECT_TRUE(first->records[1].fileMark);
  const std::vector<uint8_t>& block = first->records[0].data;
  ASSERT_EQ(block.size(), 0x10000u);
  TapeBackupVolumeHeader header;
  ASSERT_TRUE(VolumeHeaderFromDisk(Common::ByteSpan(block.data(), 32), header));
  EXPECT_EQ(header.volumeNumber, 1u);
  EXPECT_EQ(std::string(block.begin() + 32, block.begin() + 132), data);
  EXPECT_TRUE(std::all_of(block.begin() + 132, block.begin() + 132 + 65360,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Common::LoadLe32(block.data() + 65492), header.volumeId);
  EXPECT_EQ(Common::LoadLe64(block.data() + 65496), 100u);
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 32, block.rbegin()));

  auto verdict = Read({first});
  EXPECT_EQ(verdict["status"], "0") << verdict["error"];
  EXPECT_EQ(verdict["volume1"], "block:65536 blocks:1 data:100 tail:0 padding:65360 mark:1");
  EXPECT_EQ(verdict["data_md5"], Md5(data));
  // The reader is no rubber stamp: a stray byte in the padding fails it.
  auto damaged = std::make_shared<Tape>(*first);
  damaged->records[0].data[1000] = 1;
  EXPECT_EQ(Read({damaged})["status"], "1");

  const std::vector<Seen> expected = {
      {kTapeRequestNeedTape, 0, 1, header.volumeId, header.setId, 0},
      {kTapeRequestAccepted, 0, 0, 0, 0, 0},
      {kTapeRequestInteraction, 1, kAll, 0, 0, 0},
  };
  EXPECT_EQ(log, expected);

  PaddingRequest pad;
  pad.code = IoctlCode::WPAD;
  uint64_t count = 0;
  writer->Write("x", 1, count);  // refused until the trailer's bytes are collected
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  writer->IOCTL(&pad);
  EXPECT_EQ(pad.written, 65360u + 12 + 32 + 65536);
  EXPECT_EQ(pad.unit, 1u);
  uint32_t values[2] = {};
  TapePositionRequest position;
  position.code = IoctlCode::GMIO;
  position.values = values;
  writer->IOCTL(&position);
  EXPECT_EQ(values[0], 2u);  // behind the file mark
  EXPECT_EQ(values[1], 0x10000u);
}

TEST_F(TapeWriterTest, OverflowOntoASecondTape) {
  TapeWriterLimits limits{4096, 512};
  first->capacity = 8 * 512;
  auto second = Blank(1 << 20);
  auto writer = Make(&limits);
  ASSERT_NE(writer, nullptr);
  person->tapes.push_back(second);
  uint8_t head[32];
  TapeHeaderRequest get;
  get.code = IoctlCode::GMHD;
  get.buffer = head;
  get.length = 64;
  writer->IOCTL(&get);
  EXPECT_EQ(get.length, 32u);
  TapeBackupVolumeHeader one;
  VolumeHeaderFromDisk(Common::ByteSpan(head, 32), one);

  const std::string data = RandomBytes(6000, 2);
  Put(*writer, data);
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();

  // Volume 1 holds the 4,064 data bytes of the first tape's 8 blocks.
  auto verdict = Read({first, second});
  EXPECT_EQ(verdict["status"], "0") << verdict["error"];
  EXPECT_EQ(verdict["volume1"], "block:512 blocks:8 data:4064 tail:0 padding:- mark:0");
  EXPECT_EQ(verdict["volume2"], "block:512 blocks:4 data:1936 tail:0 padding:24 mark:1");
  EXPECT_EQ(verdict["data_md5"], Md5(data));

  TapeBackupVolumeHeader two;
  VolumeHeaderFromDisk(Common::ByteSpan(second->records[0].data.data(), 32), two);
  EXPECT_EQ(two.setId, one.setId);
  EXPECT_NE(two.volumeId, one.volumeId);
  const uint64_t set = one.setId;
  const std::vector<Seen> expected = {
      {kTapeRequestNeedTape, 0, 1, one.volumeId, set, 0},
      {kTapeRequestAccepted, 0, 0, 0, 0, 0},
      {kTapeRequestInteraction, 1, kAll, 0, 0, 0},
      {kTapeRequestFinished, 0, 1, one.volumeId, set, 0},
      {kTapeRequestNeedTape, 1, 2, two.volumeId, set, 0},
      {kTapeRequestAccepted, 0, 0, 0, 0, 0},
      {kTapeRequestInteraction, 1, kAll, 0, 0, 0},
  };
  EXPECT_EQ(log, expected);
}

TEST_F(TapeWriterTest, TapeEndsInsideTheTrailer) {
  TapeWriterLimits limits{4096, 512};
  first->capacity = 2 * 512;
  auto second = Blank(1 << 20);
  auto writer = Make(&limits);
  person->tapes.push_back(second);
  const std::string data = RandomBytes(980, 3);
  Put(*writer, data);
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();
  // The first tape carries the data and 12 bytes of padding; its entry
  // counts the data only. The second carries no data and the whole trailer.
  auto verdict = Read({first, second});
  EXPECT_EQ(verdict["status"], "0") << verdict["error"];
  EXPECT_EQ(verdict["volume1"], "block:512 blocks:2 data:980 tail:12 padding:- mark:0");
  EXPECT_EQ(verdict["volume2"], "block:512 blocks:1 data:0 tail:0 padding:424 mark:1");
  EXPECT_EQ(verdict["data_md5"], Md5(data));
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[3].type, kTapeRequestFinished);
  EXPECT_EQ(log[4].type, kTapeRequestNeedTape);
  EXPECT_EQ(log[4].number, 2u);
}

TEST_F(TapeWriterTest, OwnFinishedTapeIsRefused) {
  TapeWriterLimits limits{4096, 512};
  first->capacity = 8 * 512;
  auto second = Blank(1 << 20);
  auto writer = Make(&limits);
  person->tapes.push_back(second);
  person->keep.insert(4);  // the operator leaves the full tape in once
  Put(*writer, RandomBytes(6000, 4));
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[4].type, kTapeRequestNeedTape);
  EXPECT_EQ(log[4].error, 0u);
  EXPECT_EQ(log[5].type, kTapeRequestNeedTape);
  EXPECT_EQ(log[5].error, kFileDiskFull);
  EXPECT_EQ(log[6].type, kTapeRequestAccepted);
  EXPECT_EQ(Read({first, second})["status"], "0");

  // With the check off the same tape is any written tape: the operator
  // decides on it.
  log.clear();
  auto third = Blank(8 * 512);
  drives.Insert(kNode, third);
  auto unchecked = Make(&limits);
  person->keep.insert(4);
  person->answers[5] = kVolumeAnswerCancel;
  IoctlRequest off;
  off.code = IoctlCode::SMHD;
  unchecked->IOCTL(&off);
  Put(*unchecked, RandomBytes(6000, 4));
  unchecked->Flush();
  EXPECT_EQ(unchecked->TakeError().Code(), kFileCanceled);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[5].type, kTapeRequestNeedTape);
  EXPECT_EQ(log[5].error, kFileAlreadyExists);
}

TEST_F(TapeWriterTest, WithoutOperatorAnOverflowEndsWithAFullDisk) {
  TapeWriterLimits limits{4096, 512};
  first->capacity = 8 * 512;
  auto writer = Make(&limits, false);
  Put(*writer, RandomBytes(6000, 5));
  writer->Flush();
  EXPECT_EQ(writer->TakeError().Code(), kFileDiskFull);
  EXPECT_EQ(first->records.size(), 8u);  // volume 1 stays as written
}

TEST_F(TapeWriterTest, NoRoomForTheFileMarkEndsTheVolume) {
  TapeWriterLimits limits{4096, 512};
  first->capacity = 2 * 512;  // 948 data bytes fill it with the trailer
  auto second = Blank(1 << 20);
  auto writer = Make(&limits);
  person->tapes.push_back(second);
  const std::string data = RandomBytes(948, 9);
  Put(*writer, data);
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();
  EXPECT_EQ(first->records.size(), 2u);  // the trailer, no file mark
  EXPECT_EQ(log.back().type, kTapeRequestFinished);
  PaddingRequest pad;
  pad.code = IoctlCode::WPAD;
  writer->IOCTL(&pad);
  EXPECT_EQ(pad.written, 0u);
  // More data goes to volume 2 on the next tape, from its first block: the
  // position behind the old tape's archive end is not used there.
  const std::string more = RandomBytes(5000, 10);
  Put(*writer, more);
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();
  auto verdict = Read({first, second});
  EXPECT_EQ(verdict["status"], "0") << verdict["error"];
  EXPECT_EQ(verdict["volume1"], "block:512 blocks:2 data:948 tail:44 padding:- mark:0");
  EXPECT_EQ(verdict["data_md5"], Md5(data + more));
}

// A tape holding an archive of another writer.
std::shared_ptr<Tape> ForeignTape(MemoryTapeDrives& drives, std::shared_ptr<Tape> keep) {
  auto foreign = Blank(1 << 24);
  drives.Insert(kNode, foreign);
  Common::Error failure;
  MediaDeviceInfo record;
  record.devicePath = kNode;
  auto other = CreateTapeArchiveWriter(record, nullptr, true, nullptr, &failure, drives);
  uint64_t count = 0;
  other->Write("foreign", 7, count);
  other->Flush();
  EXPECT_FALSE(other->InError());
  drives.Insert(kNode, keep);
  return foreign;
}

TEST_F(TapeWriterTest, ForeignVolumeOverwrittenOnlyWhenTheOperatorAgrees) {
  auto foreign = ForeignTape(drives, first);
  TapeBackupVolumeHeader theirs;
  VolumeHeaderFromDisk(Common::ByteSpan(foreign->records[0].data.data(), 32), theirs);
  drives.Insert(kNode, foreign);
  auto writer = Make(nullptr);
  person->answers[1] = kVolumeAnswerFormat;  // overwrite it
  Put(*writer, "ours");
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].type, kTapeRequestNeedTape);
  EXPECT_EQ(log[1].flag, 1u);
  EXPECT_EQ(log[1].error, kFileAlreadyExists);
  // Taken after it was read again unchanged, with what it held.
  EXPECT_EQ(log[2], (Seen{kTapeRequestAccepted, 0, 1, theirs.volumeId, theirs.setId, 0}));
  auto verdict = Read({foreign});
  EXPECT_EQ(verdict["data_md5"], Md5("ours"));

  // The operator changes the tape instead (answer 0): the new one is checked.
  log.clear();
  auto again = ForeignTape(drives, first);
  drives.Insert(kNode, again);
  auto second = Make(nullptr);
  person->tapes.push_back(first);
  person->keep.insert(0);
  Put(*second, "more");
  second->Flush();
  ASSERT_FALSE(second->InError());
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1].error, kFileAlreadyExists);
  EXPECT_EQ(log[2], (Seen{kTapeRequestAccepted, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Read({first})["data_md5"], Md5("more"));
}

TEST_F(TapeWriterTest, TapesKeptWithoutAnOperator) {
  struct Case {
    const char* what;
    std::function<void(Tape&, MemoryTapeDrives&)> prepare;
    Common::ErrorCode error;
  };
  const std::vector<Case> cases = {
      {"foreign volume", [](Tape&, MemoryTapeDrives&) {}, kFileAlreadyExists},
      {"unknown data",
       [](Tape& t, MemoryTapeDrives&) {
         t.records = {{false, std::vector<uint8_t>(1000, 7)}};
       },
       kFileCorrupted},
      {"unreadable", [](Tape&, MemoryTapeDrives& d) { d.faults.everyReadEio = true; },
       kFileReadError},
      {"partition refused", [](Tape&, MemoryTapeDrives& d) { d.faults.setPartitionErrno = EIO; },
       kFileSeekError},
  };
  for (const Case& c : cases) {
    drives.faults = {};
    auto tape = ForeignTape(drives, first);
    c.prepare(*tape, drives);
    const std::string before = tape->Dump();
    drives.Insert(kNode, tape);
    auto writer = Make(nullptr, false);
    ASSERT_NE(writer, nullptr) << c.what;
    Put(*writer, RandomBytes(100, 6));
    writer->Flush();
    EXPECT_EQ(writer->TakeError().Code(), c.error) << c.what;
    EXPECT_EQ(tape->Dump(), before) << c.what;
  }
}

TEST_F(TapeWriterTest, IoErrorRetriedAtTheRightBlock) {
  TapeWriterLimits limits{4096, 512};
  auto writer = Make(&limits);
  drives.faults.writeEio = 3;  // the second write of whole blocks
  const std::string data = RandomBytes(20000, 7);
  Put(*writer, data);
  writer->Flush();
  ASSERT_FALSE(writer->InError()) << writer->error.Code();
  auto verdict = Read({first});
  EXPECT_EQ(verdict["status"], "0") << verdict["error"];
  EXPECT_EQ(verdict["data_md5"], Md5(data));
  const auto retry = std::find_if(log.begin(), log.end(), [](const Seen& s) {
    return s.type == kTapeRequestInteraction && s.error == kFileWriteError;
  });
  ASSERT_NE(retry, log.end());
  EXPECT_EQ(retry->flag, 1u);
  EXPECT_EQ(retry->number, 1u);
}

TEST_F(TapeWriterTest, FactoryPassesItsFailureOut) {
  drives.Insert(kNode, nullptr);
  Common::Error failure;
  EXPECT_EQ(CreateTapeArchiveWriter(Record(), nullptr, true, nullptr, &failure, drives), nullptr);
  EXPECT_EQ(failure.Code(), kFileDriveNotReady);
  drives.Insert(kNode, first);
  for (TapeWriterLimits bad : {TapeWriterLimits{3000, 512}, TapeWriterLimits{0x200000, 512},
                               TapeWriterLimits{4096, 16}, TapeWriterLimits{512, 4096}}) {
    failure = Common::Error();
    EXPECT_EQ(CreateTapeArchiveWriter(Record(), nullptr, true, &bad, &failure, drives), nullptr);
    EXPECT_EQ(failure.Code(), kFileCorrupted) << bad.cacheSize << " " << bad.blockSize;
  }
}

TEST_F(TapeWriterTest, FileInterfaceOfATape) {
  auto writer = Make(nullptr);
  EXPECT_EQ(writer->Seek(0), 0);
  EXPECT_FALSE(writer->InError());
  writer->Seek(1);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  uint64_t count = 5;
  char byte;
  writer->Read(&byte, 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  writer->Truncate(0);
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  // Unknown codes reach the drive, which knows its record.
  TapeDeviceRecordRequest record;
  record.code = IoctlCode::GTRI;
  writer->IOCTL(&record);
  ASSERT_NE(record.record, nullptr);
  EXPECT_EQ(record.record->devicePath, kNode);
}

// A directory that stands for a tape drive, as every directory opened
// through it does.
class TapeDirectory : public rio_dir_delegate {
 public:
  explicit TapeDirectory(std::unique_ptr<rio_dir> dir) : rio_dir_delegate(std::move(dir)) {}
  rio_dir* OpenDir(const char16_t* name) override { return Wrap(rio_dir_delegate::OpenDir(name)); }
  rio_dir* OpenDirOfFile(const char16_t*& path) override {
    return Wrap(rio_dir_delegate::OpenDirOfFile(path));
  }
  MediaKind GetMediaKind() override { return kMediaTapeDrive; }

 private:
  static rio_dir* Wrap(rio_dir* dir) {
    return dir == nullptr ? nullptr : new TapeDirectory(std::unique_ptr<rio_dir>(dir));
  }
};

TEST_F(TapeWriterTest, ArchiveWriterFactoryReachesTheTape) {
  TapeDirectory target(std::make_unique<posix_dir>(dir.path()));
  std::unique_ptr<rio_dir> self(target.OpenDir(u"."));
  ASSERT_NE(self, nullptr);
  const WString name = self->GetPath();
  TapeDeviceList list([&](std::vector<MediaDeviceInfo>& out) {
    MediaDeviceInfo r = Record();
    r.displayName = name;
    out.push_back(r);
  });
  // The optical half the tape writers are stacked on answers kind 134.
  struct Optical : RemovableMediaWriters {
    void GetDeviceList(uint32_t kind, std::vector<MediaDeviceInfo>& out) override {
      out.emplace_back().kind = kind;
    }
    std::unique_ptr<ExtendedFileSpace> CreateCDRArchiveWriter(const MediaDeviceInfo&) override {
      ++recorders;
      return nullptr;
    }
    std::unique_ptr<rio_file> CreateTapeArchiveWriter(const MediaDeviceInfo&,
                                                      std::unique_ptr<VolumeRequestCallback>,
                                                      bool) override {
      ADD_FAILURE() << "tape request reached the optical half";
      return nullptr;
    }
    int recorders = 0;
  } optical;
  TapeMediaWriters writers(&optical, list, drives);
  SetRemovableMediaWriters(&writers);
  std::vector<MediaDeviceInfo> found;
  writers.GetDeviceList(134, found);
  writers.GetDeviceList(135, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, 134u);
  EXPECT_EQ(found[1].devicePath, kNode);
  writers.CreateCDRArchiveWriter(found[0]);
  EXPECT_EQ(optical.recorders, 1);

  const std::string data = RandomBytes(3000, 8);
  auto archive = CreateMultiFileArchive(&target, u"a.ybk", nullptr, {});
  ASSERT_NE(archive, nullptr);
  Put(*archive, data);
  archive->Flush();
  EXPECT_FALSE(archive->InError());
  EXPECT_EQ(Read({first})["data_md5"], Md5(data));

  // No tape in the drive: the reason reaches the target's error slot.
  drives.Insert(kNode, nullptr);
  target.TakeError();
  EXPECT_EQ(CreateMultiFileArchive(&target, u"b.ybk", nullptr, {}), nullptr);
  EXPECT_EQ(target.TakeError().Code(), kFileDriveNotReady);

  // With the optical writers in front, the tape request and its reason pass
  // through them.
  OpticalMediaWriters front([](std::vector<MediaDeviceInfo>&) {}, RecorderSetup{}, &writers);
  SetRemovableMediaWriters(&front);
  target.TakeError();
  EXPECT_EQ(CreateMultiFileArchive(&target, u"c.ybk", nullptr, {}), nullptr);
  EXPECT_EQ(target.TakeError().Code(), kFileDriveNotReady);
  SetRemovableMediaWriters(nullptr);
}

}  // namespace
}  // namespace backupmedia
