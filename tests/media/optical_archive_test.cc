// Multi-volume archives written through the archive writer factory onto
// optical recorders (the recorder stand-in): the writer finds the recorder
// through the registered optical writers, asks for a new disc when one is
// full, and every disc's last session, read by xorriso, holds its volume;
// the volumes read back through the archive reader give the data written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "archive/archive_factory.h"
#include "archive/archive_reader.h"
#include "archive/fake_target.h"
#include "common/text_conversion.h"
#include "fake_drive.h"
#include "file/posix_dir.h"
#include "media/optical_device_list.h"
#include "media/optical_recorder_space.h"
#include "media_test_support.h"

namespace {

using namespace backupmedia;
using MediaTest::FakeDrive;
using MediaTest::RandomBytes;
using MediaTest::Shell;

// Answers every request with "go on" and puts a fresh disc into the drive
// when a volume is needed and the disc in it is written.
class DiscChanger : public VolumeRequestCallback {
 public:
  DiscChanger(FakeDrive& drive, std::string media, uint64_t capacity, int* discs)
      : drive_(drive), media_(std::move(media)), capacity_(capacity), discs_(discs) {}
  void Invoke() override {
    if (request.requestCode == kVolumeRequestNeeded && !drive_.Sessions().empty()) {
      drive_.Keep("disc" + std::to_string(++*discs_));
      drive_.Insert(media_, capacity_);
    }
    request.answer = kVolumeAnswerContinue;
  }

 private:
  FakeDrive& drive_;
  std::string media_;
  uint64_t capacity_;
  int* discs_;
};

class OpticalArchiveTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    disk_ = std::make_shared<archive_test::FakeDisk>();
    disk_->mediaKind = kMediaOpticalRecorder;
    target_ = std::make_unique<archive_test::FakeTargetDir>(
        std::make_unique<posix_dir>(targetDir_.path()), disk_);
    // The recorder's record names the directory the archive goes to.
    const char16_t* name = u"backup.ybk";
    std::unique_ptr<i_dir> dir(target_->OpenDirOfFile(name));
    ASSERT_NE(dir, nullptr);
    MediaDeviceInfo drive = drive_.Device();
    drive.kind = 133;  // cdrecord's "-prcap" makes it a recorder
    drive.displayName = dir->GetPath();
    writers_ = std::make_unique<OpticalMediaWriters>(
        [drive](std::vector<MediaDeviceInfo>& list) { list.push_back(drive); }, drive_.Setup());
    previous_ = GetRemovableMediaWriters();
    SetRemovableMediaWriters(writers_.get());
  }
  void TearDown() override { SetRemovableMediaWriters(previous_); }

  // The last session of the disc kept as `disc`: its start sector.
  uint32_t LastSession(const std::string& disc) {
    std::ifstream in(drive_.Path(disc + ".state"));
    std::string line, sessions;
    while (std::getline(in, line))
      if (line.rfind("sessions=", 0) == 0) sessions = line.substr(9);
    const size_t comma = sessions.rfind(',');
    return static_cast<uint32_t>(
        std::stoul(sessions.substr(comma == std::string::npos ? 0 : comma + 1)));
  }

  FakeDrive drive_;
  TestSupport::TempDir targetDir_{"ov_optical_target"};
  TestSupport::TempDir collected_{"ov_optical_volumes"};
  std::shared_ptr<archive_test::FakeDisk> disk_;
  std::unique_ptr<archive_test::FakeTargetDir> target_;
  std::unique_ptr<OpticalMediaWriters> writers_;
  RemovableMediaWriters* previous_ = nullptr;
};

TEST_P(OpticalArchiveTest, ThreeVolumesOnThreeDiscs) {
  const std::string media = GetParam();
  const uint64_t capacity = 3000;
  drive_.Insert(media, capacity);
  int discs = 0;
  const std::string data = RandomBytes(13 << 20, 7);
  {
    std::unique_ptr<rio_file> archive = CreateMultiFileArchive(
        target_.get(), u"backup.ybk",
        std::make_unique<DiscChanger>(drive_, media, capacity, &discs), ArchiveWriterOptions());
    ASSERT_NE(archive, nullptr);
    Write(*archive, data.data(), data.size());
    archive->Flush();
    ASSERT_FALSE(archive->InError()) << std::hex << archive->error.Code();
  }
  drive_.Keep("disc" + std::to_string(++discs));
  ASSERT_EQ(discs, 3);

  for (int n = 1; n <= discs; ++n) {
    const std::string disc = "disc" + std::to_string(n);
    const std::string volume = "backup" + std::to_string(n) + ".ybk";
    {
      // The volume filled its disc; the disc, given the room of one more
      // session, opens again (its last session, far longer than 256
      // sectors, is read back whole) and takes a session that renames the
      // volume in place. A DVD session keeps its volume in UDF only; that
      // session lists it in the Joliet tree as well.
      drive_.Reinsert(disc);
      std::map<std::string, std::string> state = drive_.State();
      state["capacity"] = std::to_string(capacity + 1000);
      drive_.SetState(state);
      auto space = CreateCDRArchiveWriter(drive_.Device(), drive_.Setup());
      space->OpenSession();
      ASSERT_FALSE(space->InError())
          << space->Transcript() << Common::ToUtf8(space->error.Text()) << " / "
          << Common::ToUtf8(space->error.Cause().Text()) << " "
          << (space->error.Cause().Record() && space->error.Cause().Record()->NarrowParam("check")
                  ? space->error.Cause().Record()->NarrowParam("check")
                  : "");
      const WString wide(volume.begin(), volume.end());
      space->Rename(wide.c_str(), wide.c_str());
      space->CloseSession();
      ASSERT_FALSE(space->InError()) << std::hex << space->error.Code();
      space.reset();
      drive_.Keep(disc);
    }
    std::string log;
    ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + drive_.Path(disc + ".img") +
                        "' -load sbsector " + std::to_string(LastSession(disc)) + " -extract '/" +
                        volume + "' '" + (collected_ / volume) + "'",
                    &log),
              0)
        << log;
  }

  posix_dir dir(collected_.path());
  Common::Error error;
  std::unique_ptr<ri_file> reader =
      OpenMultiFileArchive(&dir, u"backup.ybk", nullptr, error, true, 0);
  ASSERT_NE(reader, nullptr) << std::hex << error.Code();
  std::string back(data.size() + 1, '\0');
  uint64_t count = 0;
  reader->Read(back.data(), back.size(), count);
  EXPECT_EQ(count, data.size());
  back.resize(count);
  EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(Media, OpticalArchiveTest, ::testing::Values("cd", "dvd"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST(OpticalDeviceList, RecordersConfirmedByCdrecord) {
  FakeDrive writer, reader;
  writer.Insert("cd", 1000,
                {{"vendor", "HL-DT-ST"}, {"product", "DVDRAM GH24NSD1"}, {"revision", "1.0"}});
  reader.Insert("cd", 1000, {{"writes", "0"}});
  MediaDeviceInfo a = writer.Device(), b = reader.Device(), c = reader.Device();
  a.kind = b.kind = 133;
  a.devicePath = "-dev=" + writer.Path("sg");
  b.devicePath = "-dev=" + reader.Path("sg");
  c.kind = 134;  // known as a recorder already: no question asked
  c.devicePath = "-dev=/dev/sg9";
  // One cdrecord for all drives: a script that plays the drive its device
  // argument names.
  TestSupport::TempDir bin("ov_optical_bin");
  const std::string script = bin / "cdrecord";
  std::ofstream(script) << "#!/bin/sh\nd=${1#-dev=}\nexec \"${d%/sg}/cdrecord\" \"$@\"\n";
  chmod(script.c_str(), 0700);
  RecorderSetup setup = writer.Setup();
  setup.programs.cdrecord = script;
  int enumerations = 0;
  OpticalMediaWriters writers(
      [&](std::vector<MediaDeviceInfo>& list) {
        ++enumerations;
        list.insert(list.end(), {a, b, c});
      },
      setup);
  std::vector<MediaDeviceInfo> list(1);  // kept: the list is appended to
  writers.GetDeviceList(134, list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].devicePath, a.devicePath);
  EXPECT_EQ(list[1].kind, 134u);
  EXPECT_EQ(list[1].vendor, "HL-DT-ST");
  EXPECT_EQ(list[1].product, "DVDRAM GH24NSD1");
  EXPECT_EQ(list[1].revision, "1.0");
  EXPECT_EQ(list[2].devicePath, "-dev=/dev/sg9");
  writers.GetDeviceList(134, list);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(enumerations, 1);
  writers.GetDeviceList(133, list);
  writers.GetDeviceList(135, list);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(writer.Calls().size(), 1u);
  EXPECT_EQ(reader.Calls().size(), 1u);

  // Without cdrecord only the drives already known as recorders stay.
  setup.programs.cdrecord = bin / "missing";
  OpticalMediaWriters without(
      [&](std::vector<MediaDeviceInfo>& l) {
        l.insert(l.end(), {a, b, c});
      },
      setup);
  std::vector<MediaDeviceInfo> none;
  without.GetDeviceList(134, none);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].devicePath, "-dev=/dev/sg9");
}

}  // namespace
