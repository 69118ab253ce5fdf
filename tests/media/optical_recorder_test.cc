// The optical recorder's file space over the recorder stand-in: sessions on
// blank and written CDs and DVDs read back by xorriso, the exact command
// lines, the disc read back through readcd into the next session, and the
// failures: a burn that fails, a missing cdrecord, a table of contents that
// cannot be read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fake_drive.h"
#include "file/file_error.h"
#include "media/optical_recorder_space.h"
#include "media_test_support.h"

namespace {

using namespace backupmedia;
using MediaTest::FakeDrive;
using MediaTest::RandomBytes;
using MediaTest::Shell;

std::string Describe(const Common::Error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", e.Code());
  return code;
}

// The whole file, or "" when there is none.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<CDRArchiveWriter> Space() {
    return CreateCDRArchiveWriter(drive_.Device(), drive_.Setup());
  }
  // Writes `data` as the volume `name` through a session of its own.
  void Burn(CDRArchiveWriter& space, const char16_t* name, const std::string& data,
            int64_t minSize = 0) {
    space.OpenSession();
    ASSERT_FALSE(space.InError()) << Describe(space.error);
    std::unique_ptr<o_file> file = space.Create(name, minSize, kNoSizeLimit);
    ASSERT_NE(file, nullptr) << Describe(space.error);
    Write(*file, data.data(), data.size());
    file->Flush();
    ASSERT_FALSE(file->InError()) << Describe(file->error);
    space.CloseFile(std::move(file));
    EXPECT_EQ(space.State(), CDRSessionState::kOpen);
  }
  // The files of the session at `start`, extracted by xorriso.
  std::string Extract(uint32_t start, const std::string& file) {
    const std::string out = drive_.Path("x");
    Shell("rm -rf '" + out + "'");
    std::string log;
    EXPECT_EQ(Shell("xorriso -osirrox on -indev '" + drive_.Path("disc.img") + "' -load sbsector " +
                        std::to_string(start) + " -extract / '" + out + "'",
                    &log),
              0)
        << log;
    return ReadFile(out + "/" + file);
  }

  FakeDrive drive_;
};

TEST_F(RecorderTest, CdSessionsFollowEachOtherAndKeepEarlierFiles) {
  drive_.Insert("cd", 6000);
  auto space = Space();
  const std::string first = RandomBytes(300 * 1024 + 17, 1);
  Burn(*space, u"one.bin", first);
  // The volume was shorter than the room it was given: the closing session
  // records its real size.
  space->CloseSession();
  ASSERT_FALSE(space->InError()) << Describe(space->error);
  const std::vector<std::string> calls = drive_.Calls();
  const std::string cdrecord = drive_.Path("cdrecord") + " -dev=/dev/sg7";
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], cdrecord + " -atip");
  EXPECT_EQ(calls[1], cdrecord + " -toc");
  EXPECT_EQ(calls[2], cdrecord + " driveropts=burnfree -v -tao -multi -data -");
  EXPECT_EQ(calls.back(), cdrecord + " driveropts=burnfree -v -tao -multi -data -");

  // A new opening reads the last session back through readcd and adds the
  // next volume beside the first.
  space->Dismount();
  const std::string second = RandomBytes(100 * 1024, 2);
  Burn(*space, u"two.bin", second, 100 * 1024);
  EXPECT_NE(drive_.Calls().back().find("driveropts=burnfree"), std::string::npos);
  bool readBack = false;
  for (const std::string& c : drive_.Calls())
    readBack |= c.rfind(drive_.Path("readcd") + " -dev=/dev/sg7 -s sectors=", 0) == 0;
  EXPECT_TRUE(readBack);
  space->CloseSession();
  ASSERT_FALSE(space->InError()) << Describe(space->error);

  const std::string sessions = drive_.Sessions();
  const uint32_t last = static_cast<uint32_t>(std::stoul(sessions.substr(sessions.rfind(',') + 1)));
  EXPECT_TRUE(Extract(last, "one.bin") == first) << "extracted differs";
  EXPECT_TRUE(Extract(last, "two.bin") == second) << "extracted differs";
}

TEST_F(RecorderTest, DvdSessionsThroughGrowisofs) {
  drive_.Insert("dvd", 20000);
  auto space = Space();
  EXPECT_EQ(space->MaxFileSize(u"a.bin", false), kNoSizeLimit);  // Closed
  space->OpenSession();
  ASSERT_FALSE(space->InError());
  EXPECT_EQ(space->MaxFileSize(u"a.bin", false), kNoSizeLimit);
  const int64_t exact = space->MaxFileSize(u"a.bin", true);
  EXPECT_GT(exact, 0);
  EXPECT_LT(exact, 20000 * 2048);
  space->Dismount();
  const std::string data = RandomBytes(1 << 20, 3);
  Burn(*space, u"a.bin", data);
  const std::string burn = drive_.Calls().back();
  const std::string prefix =
      drive_.Path("growisofs") +
      " -use-the-force-luke=4gms,appendable,noread,notray,spare,tty,tracksize=";
  EXPECT_EQ(burn.substr(0, prefix.size()), prefix) << burn;
  EXPECT_EQ(burn.substr(burn.size() - 14), " -Z /dev/sr7=-") << burn;
  // A second volume on the same disc goes after the first session.
  const std::string more = RandomBytes(200 * 1024, 4);
  std::unique_ptr<o_file> file = space->Create(u"b.bin", 0, kNoSizeLimit);
  ASSERT_NE(file, nullptr) << Describe(space->error);
  Write(*file, more.data(), more.size());
  file->Flush();
  ASSERT_FALSE(file->InError()) << Describe(file->error);
  space->CloseFile(std::move(file));
  const std::string sessions = drive_.Sessions();
  const std::string start = sessions.substr(
      sessions.find(',') + 1, sessions.find('+', sessions.find(',')) - sessions.find(',') - 1);
  EXPECT_NE(drive_.Calls().back().find(" -C 16," + start + " -M /dev/sr7=-"), std::string::npos);
  const uint32_t second = static_cast<uint32_t>(std::stoul(start));
  // A DVD session carries its volume in UDF only; the next session lists it
  // in its Joliet tree as well, where xorriso reads it.
  EXPECT_TRUE(Extract(0, "a.bin").empty());
  EXPECT_TRUE(Extract(second, "a.bin") == data) << "extracted differs";
  EXPECT_TRUE(Extract(second, "b.bin").empty());
}

TEST_F(RecorderTest, DvdReportingLessRoomThanItsSessionsKeepsTheRoomLeftSound) {
  drive_.Insert("dvd", 20000);
  auto space = Space();
  Burn(*space, u"a.bin", RandomBytes(600 * 1024, 11));
  std::unique_ptr<o_file> file = space->Create(u"b.bin", 0, kNoSizeLimit);
  ASSERT_NE(file, nullptr) << Describe(space->error);
  file->Flush();
  space->CloseFile(std::move(file));
  const uint32_t start = space->SessionStart();
  ASSERT_GT(start, 100u);
  // The drive now claims a disc that ends before the session just written.
  std::map<std::string, std::string> state = drive_.State();
  state["capacity"] = std::to_string(start - 100);
  drive_.SetState(state);
  EXPECT_EQ(space->Create(u"c.bin", 0, kNoSizeLimit), nullptr);
  EXPECT_EQ(space->TakeError().Code(), kFileDiskFull);
  EXPECT_GE(space->Capacity(), space->SessionStart());
  const int64_t room = space->MaxFileSize(u"c.bin", true);
  EXPECT_LE(room, int64_t{20000} * 2048);
}

TEST_F(RecorderTest, RewritableDvdGrowsOneVolume) {
  drive_.Insert("dvdrw", 20000);
  auto space = Space();
  const std::string first = RandomBytes(300 * 1024 + 5, 8);
  Burn(*space, u"a.bin", first);
  space->CloseSession();  // the volume's real size
  ASSERT_FALSE(space->InError()) << Describe(space->error);
  std::vector<std::string> calls = drive_.Calls();
  // The tree goes first as a session of its own; later sessions are written
  // at their place with "seek".
  size_t burns = 0, seeks = 0;
  for (const std::string& c : calls) {
    if (c.find(" -Z /dev/sr7=-") == std::string::npos || c.find("-dry-run") != std::string::npos)
      continue;
    ++burns;
    seeks += c.find(",seek=") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(burns, 3u);
  EXPECT_EQ(seeks, 2u);

  // Reopened, the disc's size comes from its first descriptors; the next
  // volume joins the first in the one growing volume.
  space->Dismount();
  const std::string second = RandomBytes(200 * 1024, 9);
  Burn(*space, u"b.bin", second);
  space->CloseSession();
  ASSERT_FALSE(space->InError()) << Describe(space->error);
  EXPECT_TRUE(Extract(0, "a.bin") == first) << "extracted differs";
  EXPECT_TRUE(Extract(0, "b.bin") == second) << "extracted differs";
}

class CountingSleeper : public Common::Sleeper {
 public:
  void Sleep(uint32_t milliseconds) override { pauses.push_back(milliseconds); }
  std::vector<uint32_t> pauses;
};

TEST_F(RecorderTest, PseudoOverwriteDvdWaitsForSlowDrives) {
  // A drive of the vendor that needs it pauses 60 s before it is asked
  // where a session ended; other drives do not.
  for (const char* vendor : {"HL-DT-ST", "HL-DT-S"}) {
    drive_.Insert("dvdplus", 20000);
    CountingSleeper sleeper;
    RecorderSetup setup = drive_.Setup();
    setup.sleeper = &sleeper;
    MediaDeviceInfo device = drive_.Device();
    device.vendor = vendor;
    auto space = CreateCDRArchiveWriter(device, setup);
    const std::string data = RandomBytes(100 * 1024 + 3, 10);
    Burn(*space, u"v.bin", data);
    space->CloseSession();
    ASSERT_FALSE(space->InError()) << Describe(space->error);
    EXPECT_EQ(sleeper.pauses, std::string(vendor) == "HL-DT-ST" ? std::vector<uint32_t>{60000}
                                                                : std::vector<uint32_t>{});
    const std::string sessions = drive_.Sessions();
    const uint32_t last =
        static_cast<uint32_t>(std::stoul(sessions.substr(sessions.rfind(',') + 1)));
    EXPECT_TRUE(Extract(last, "v.bin") == data) << "extracted differs";
  }
}

// Reading the disc back through readcd.
class SectorReader : public CDRWriter {
 public:
  using CDRWriter::CDRWriter;
  void At(uint64_t position) { readPosition = position; }
};

TEST_F(RecorderTest, ReadBackTakesWholeSectorsFromAlignedPositions) {
  drive_.Insert("cd", 100);
  std::string disc(60 * 2048, '\0');
  for (size_t i = 0; i < disc.size(); ++i) disc[i] = static_cast<char>(i / 2048 + i);
  std::ofstream(drive_.Path("disc.img"), std::ios::binary) << disc;
  SectorReader reader(drive_.Device(), drive_.Setup());
  std::string buffer(32 * 2048, '\0');
  uint64_t count = 0;
  reader.At(16 * 2048);
  reader.ReadMedium(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, buffer.size());
  EXPECT_TRUE(buffer == disc.substr(16 * 2048, buffer.size()));
  EXPECT_EQ(drive_.Calls().back(), drive_.Path("readcd") + " -dev=/dev/sg7 -s sectors=16-48 f=-");
  reader.At(2048);
  reader.ReadMedium(buffer.data(), 2047, count);  // the part of a sector asked for
  EXPECT_EQ(count, 2047u);
  EXPECT_TRUE(buffer.substr(0, 2047) == disc.substr(2048, 2047));
  EXPECT_EQ(reader.Transcript().find("\n\n"), std::string::npos);  // the data is not kept
  reader.At(100);
  reader.ReadMedium(buffer.data(), 2048, count);
  EXPECT_EQ(reader.TakeError().Code(), kFileNotSupported);
  reader.At(90 * 2048);
  reader.ReadMedium(buffer.data(), 20 * 2048, count);  // beyond the disc
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reader.TakeError().Code(), kFileReadError);
}

TEST_F(RecorderTest, FailedBurnIsReportedAtFlush) {
  drive_.Insert("cd", 6000, {{"fail", "burn"}});
  auto space = Space();
  space->OpenSession();
  ASSERT_FALSE(space->InError());
  std::unique_ptr<o_file> file = space->Create(u"v.bin", 0, kNoSizeLimit);
  ASSERT_NE(file, nullptr);
  const std::string data = RandomBytes(64 * 1024, 5);
  Write(*file, data.data(), data.size());
  EXPECT_FALSE(file->InError());
  file->Flush();
  const Common::Error e = file->TakeError();
  EXPECT_EQ(e.Code(), kFileWriteError);
  EXPECT_STREQ(e.Record()->Place().function, "Flush");
  EXPECT_FALSE(space->CloseFile(std::move(file)));
  EXPECT_EQ(drive_.Sessions(), "");
  EXPECT_NE(space->Transcript().find("fixating: Input/output error"), std::string::npos);
}

TEST_F(RecorderTest, OpeningFailures) {
  // A missing cdrecord is named, not taken for a full disc.
  drive_.Insert("cd", 6000);
  RecorderSetup setup = drive_.Setup();
  setup.programs.cdrecord = drive_.Path("missing/cdrecord");
  auto missing = CreateCDRArchiveWriter(drive_.Device(), setup);
  missing->OpenSession();
  Common::Error e = missing->TakeError();
  EXPECT_EQ(e.Code(), kFileNotFound);
  EXPECT_EQ(std::string(e.Record()->NarrowParam("program")), setup.programs.cdrecord);
  EXPECT_EQ(missing->State(), CDRSessionState::kClosed);

  struct Case {
    const char* what;
    std::map<std::string, std::string> state;
  };
  const Case cases[] = {
      {"no disc", {{"media", "none"}}},
      {"unreadable table of contents on a written disc",
       {{"media", "cd"}, {"capacity", "6000"}, {"sessions", "0+700"}, {"fail", "toc"}}},
      {"failed ATIP", {{"media", "cd"}, {"capacity", "6000"}, {"fail", "atip"}}},
      {"full CD", {{"media", "cd"}, {"capacity", "6000"}, {"sessions", "0+5500"}}},
      {"too small CD", {{"media", "cd"}, {"capacity", "600"}}},
      {"failed DVD probe", {{"media", "dvd"}, {"capacity", "9000"}, {"fail", "probe"}}},
  };
  for (const Case& c : cases) {
    drive_.SetState(c.state);
    auto space = Space();
    space->OpenSession();
    EXPECT_EQ(space->TakeError().Code(), kFileDiskFull) << c.what;
    EXPECT_EQ(space->State(), CDRSessionState::kClosed) << c.what;
    EXPECT_EQ(space->Create(u"x", 0, 1), nullptr);
    EXPECT_EQ(space->TakeError().Code(), kFileNotSupported);
  }
}

TEST_F(RecorderTest, LowFifoAsksForPaddingOnce) {
  drive_.Insert("cd", 9000, {{"burnfree", "off"}});
  auto space = Space();
  Burn(*space, u"v.bin", RandomBytes(5 << 20, 6));
  EXPECT_EQ(space->GetPaddingSize(), 0x100000u);
  EXPECT_EQ(space->GetPaddingSize(), 0u);
}

TEST_F(RecorderTest, DeviceRecordAndRefusedOperations) {
  drive_.Insert("cd", 6000);
  auto space = Space();
  DeviceRecordRequest request;
  request.code = IoctlCode::GTRI;
  space->SetFileError(kFileReadError, OV_PLACE("test"));
  space->IOCTL(&request);
  ASSERT_NE(request.device, nullptr);
  EXPECT_EQ(request.device->devicePath, "-dev=/dev/sg7");
  space->TakeError();
  space->CloseSession();
  EXPECT_EQ(space->TakeError().Code(), kFileNotSupported);
  space->Remove(u"x");
  EXPECT_EQ(space->TakeError().Code(), kFileNotSupported);
  EXPECT_TRUE(drive_.Calls().empty());
  space->OpenSession();
  space->Create(u"big", 7000LL * 2048, kNoSizeLimit);
  EXPECT_EQ(space->TakeError().Code(), kFileCreateError);
}

}  // namespace
