// Frames of a packed online stream stored as a multi-volume archive, read
// through the archive reader as the upload reads a local backup archive:
// frames that span volumes, and volume queries that pass through the
// journal frame to the archive reader in content positions.
#include <gtest/gtest.h>

#include "archive/archive_reader.h"
#include "archive/archive_requests.h"
#include "file/posix_dir.h"
#include "online_test_util.h"
#include "tool/online/framed_ri_file.h"

namespace {

using namespace online_test;

class ArchiveFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1000 image, 300 journal, 70 metadata, trailer and tail in three
    // volumes cut inside the image and inside the journal.
    const fs::path stream = FixtureDir() / "with_meta.bin";
    ASSERT_EQ(RunCommand(PackedStreamScript() + " volumes " + stream.string() + " " +
                         dir_.path().string() + " backup.ybk 600 500"),
              0);
  }

  std::unique_ptr<ri_file> OpenArchive() {
    posix_dir dir(dir_.path().string());
    Common::Error error;
    std::unique_ptr<ri_file> reader =
        backupmedia::OpenMultiFileArchive(&dir, u"backup.ybk", nullptr, error, true, 0);
    EXPECT_TRUE(error.Empty()) << std::hex << error.Code();
    return reader;
  }

  TempDir dir_;
};

TEST_F(ArchiveFrames, EachFrameReadsItsPartAcrossVolumes) {
  struct {
    const char* part;
    std::unique_ptr<ri_file> (*open)(std::unique_ptr<ri_file>&);
  } frames[] = {{"image", Backup::Online::OpenImageFrame},
                {"journal", Backup::Online::OpenJournalFrame},
                {"meta", Backup::Online::OpenOnlineMetaFrame}};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.part);
    std::unique_ptr<ri_file> content = OpenArchive();
    ASSERT_NE(content, nullptr);
    std::unique_ptr<ri_file> frame = f.open(content);
    Common::Error error;
    EXPECT_EQ(ReadAll(*frame, &error, 333), Fixture(std::string("with_meta.") + f.part));
    EXPECT_TRUE(error.Empty());
  }
}

TEST_F(ArchiveFrames, VolumeQueriesOfTheJournalReachTheArchiveReader) {
  std::unique_ptr<ri_file> content = OpenArchive();
  ASSERT_NE(content, nullptr);
  std::unique_ptr<ri_file> journal = Backup::Online::OpenJournalFrame(content);
  backupmedia::VolumeInfoRequest info{{IoctlCode::GVIN}};
  info.position = 1050;  // content position: in the second volume
  journal->IOCTL(&info);
  EXPECT_FALSE(journal->InError());
  EXPECT_EQ(info.index, 1u);
  EXPECT_EQ(info.start, 600u);
  EXPECT_EQ(info.length, 500u);

  // The image answers as one volume of its own.
  content = OpenArchive();
  std::unique_ptr<ri_file> image = Backup::Online::OpenImageFrame(content);
  info = backupmedia::VolumeInfoRequest{{IoctlCode::GVIN}};
  info.position = 700;
  image->IOCTL(&info);
  EXPECT_FALSE(image->InError());
  EXPECT_EQ(info.index, 1u);
  EXPECT_EQ(info.start, 0u);
  EXPECT_EQ(info.length, 1000u);
}

}  // namespace
