// The writer factory and target resolution: plain directories, paths with
// a directory part, missing directories, FTP locations (the appender),
// device directories without devices, the callback deleted exactly once on
// every road; and the device-path matcher as a table.
#include "archive/archive_factory.h"

#include <gtest/gtest.h>

#include "archive/archive_appender.h"
#include "archive/archive_reader.h"
#include "archive/archive_requests.h"
#include "archive_fixtures.h"
#include "fake_target.h"
#include "file/file_error.h"

namespace backupmedia {
namespace {

using archive_test::Wide;

// The destructor adds one to a counter owned by the test, so 1 proves that the callback was
// destroyed exactly once, where 0 would mean a leak and 2 a double delete. The counter is not
// owned and must outlive the callback.
class CountedCallback : public VolumeRequestCallback {
 public:
  explicit CountedCallback(int* deleted) : deleted_(deleted) {}
  ~CountedCallback() override { ++*deleted_; }
  void Invoke() override {}

 private:
  int* deleted_;
};

class FactoryTest : public archive_test::ScratchTest {
 public:
  // Each call wraps a new posix_dir on the same scratch root, but all the fakes share one disk. A
  // test can therefore change a disk field after making a target and see that target answer
  // differently.
  std::unique_ptr<rio_dir> Fake() {
    return std::make_unique<archive_test::FakeTargetDir>(std::make_unique<posix_dir>(root.string()),
                                                         disk);
  }
  std::shared_ptr<archive_test::FakeDisk> disk = std::make_shared<archive_test::FakeDisk>();
};

// The count is dropped because callers judge the result by InError and by the files. The Flush
// matters: a set destroyed before its Flush is deleted, as PathWithADirectoryPart shows.
void WriteAndFlush(rio_file& file, const std::string& data) {
  uint64_t count = 0;
  file.Write(data.data(), data.size(), count);
  file.Flush();
}

TEST_F(FactoryTest, PlainDirectoryGetsTheWriter) {
  // The counter stands outside the block so that it is still alive when the archive, and the
  // callback with it, is destroyed at the closing brace.
  int deleted = 0;
  {
    auto archive = CreateMultiFileArchive(dir.get(), u"plain.ybk",
                                          std::make_unique<CountedCallback>(&deleted), {});
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(dynamic_cast<MultiFileArchiveAppender*>(archive.get()), nullptr);
    WriteAndFlush(*archive, "some bytes");
    EXPECT_FALSE(archive->InError());
    EXPECT_FALSE(dir->InError());  // the "LGNI" question left nothing behind
  }
  EXPECT_EQ(deleted, 1);
  std::string joined, report;
  EXPECT_TRUE(archive_test::CheckWithPython(root, "plain.ybk", joined, report)) << report;
  EXPECT_EQ(joined, "some bytes");
}

TEST_F(FactoryTest, PathWithADirectoryPart) {
  std::filesystem::create_directory(root / "sub");
  ArchiveWriterOptions options;
  // 12000 bytes at 5000 per volume need at least three volumes, so later volumes must land in
  // "sub" as well as the first.
  options.maxVolumeSize = 5000;
  const std::string data(12000, 'z');
  {
    auto archive = CreateMultiFileArchive(dir.get(), u"sub/deep.ybk", nullptr, options);
    ASSERT_NE(archive, nullptr);
    WriteAndFlush(*archive, data);
    ASSERT_FALSE(archive->InError()) << std::hex << archive->error.Code();
  }
  std::string joined, report;
  EXPECT_TRUE(archive_test::CheckWithPython(root / "sub", "deep.ybk", joined, report)) << report;
  // Comparing inside EXPECT_TRUE keeps two 12000-byte strings out of the failure message.
  EXPECT_TRUE(joined == data);
  // A set abandoned before its Flush is deleted in its own directory.
  options.maxVolumeSize = 1 << 20;
  {
    auto archive = CreateMultiFileArchive(dir.get(), u"sub/gone.ybk", nullptr, options);
    ASSERT_NE(archive, nullptr);
    uint64_t count = 0;
    // 6 MiB against volumes of 1 MiB makes the writer start new volumes before any Flush, so there
    // are files on disk to be cleaned up.
    const std::string big(6 << 20, 'q');
    archive->Write(big.data(), big.size(), count);
    // The directory still holds the volumes of the deep set, so this count covers both sets.
    EXPECT_GT(std::distance(std::filesystem::directory_iterator(root / "sub"),
                            std::filesystem::directory_iterator()),
              3);
  }
  size_t left = 0;
  // rfind with position 0 is a prefix test, so numbered volumes such as gone1.ybk count as well as
  // gone.ybk; each match adds 1.
  for (const auto& entry : std::filesystem::directory_iterator(root / "sub"))
    left += entry.path().filename().string().rfind("gone", 0) == 0;
  EXPECT_EQ(left, 0u);
}

TEST_F(FactoryTest, MissingDirectoryGivesNull) {
  int deleted = 0;
  auto archive = CreateMultiFileArchive(dir.get(), u"nowhere/x.ybk",
                                        std::make_unique<CountedCallback>(&deleted), {});
  EXPECT_EQ(archive, nullptr);
  // No archive exists to own the callback here, so the factory itself must have destroyed it
  // before returning null.
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(CreateMultiFileArchive(nullptr, u"x.ybk", nullptr, {}), nullptr);
}

TEST_F(FactoryTest, SpaceThatCannotReachANewPathNamesIt) {
  auto space = CreateUniFileSpace(std::unique_ptr<i_dir>(new posix_dir(root.string())), {});
  const char16_t* path = u"missing/dir/v.ybk";
  const char16_t* before = path;
  space->OpenDirOfFile(path);
  // This compares addresses, not text: on failure the caller's pointer must not have been moved on
  // past the directory part.
  EXPECT_EQ(path, before);
  // TakeError hands the error over to e, which keeps the record alive for the checks below.
  Common::Error e = space->TakeError();
  EXPECT_EQ(e.Code(), kFileNotFound);
  ASSERT_NE(e.Record(), nullptr);
  // The record names the whole path that was asked for, not only the directory that is missing.
  EXPECT_EQ(std::u16string(e.Record()->WideParam("Filename")), u"missing/dir/v.ybk");
  EXPECT_STREQ(e.Record()->ParamNames(), "Filename,$module");
  EXPECT_TRUE(e.Cause());
}

TEST_F(FactoryTest, FtpLocationGetsTheAppender) {
  // The scheme is set on the shared disk, which is where the fake target gets its answer.
  disk->loginScheme = "ftp";
  auto target = Fake();
  EXPECT_TRUE(IsFtpTarget(target.get()));
  int deleted = 0;
  {
    auto archive = CreateMultiFileArchive(target.get(), u"remote.ybk",
                                          std::make_unique<CountedCallback>(&deleted), {});
    ASSERT_NE(archive, nullptr);
    EXPECT_NE(dynamic_cast<MultiFileArchiveAppender*>(archive.get()), nullptr);
    WriteAndFlush(*archive, "appended");
    EXPECT_FALSE(archive->InError());
  }
  EXPECT_EQ(deleted, 1);
  // The same target now has to answer differently, and since "sftp" contains "ftp", a mere
  // substring match would fail here.
  disk->loginScheme = "sftp";
  EXPECT_FALSE(IsFtpTarget(target.get()));
  EXPECT_FALSE(IsFtpTarget(dir.get()));
  EXPECT_FALSE(dir->InError());
}

TEST_F(FactoryTest, DeviceDirectoriesWithoutDevices) {
  int deleted = 0;
  disk->mediaKind = kMediaTapeDrive;
  auto tape = Fake();
  EXPECT_EQ(
      CreateMultiFileArchive(tape.get(), u"t.ybk", std::make_unique<CountedCallback>(&deleted), {}),
      nullptr);
  EXPECT_EQ(deleted, 1);
  disk->mediaKind = kMediaOpticalRecorder;
  auto optical = Fake();
  EXPECT_EQ(CreateMultiFileArchive(optical.get(), u"o.ybk",
                                   std::make_unique<CountedCallback>(&deleted), {}),
            nullptr);
  // The counter carries on from the tape case, so 2 means one deletion for each of the two failed
  // calls.
  EXPECT_EQ(deleted, 2);
  // The disk still reports the optical recorder, so this new fake takes the same road, now through
  // the space, where the error code can be seen.
  auto space = CreateUniFileSpace(Fake(), {});
  const char16_t* path = u"o.ybk";
  space->OpenDirOfFile(path);
  EXPECT_EQ(space->TakeError().Code(), kFileNotFound);
}

MediaDeviceInfo Record(uint32_t kind, const char* node, const char16_t* name, const char* vendor,
                       const char* product, const char* revision = "") {
  MediaDeviceInfo r;
  r.kind = kind;
  r.devicePath = node;
  r.displayName = name;
  r.vendor = vendor;
  r.product = product;
  r.revision = revision;
  return r;
}

TEST(DeviceRecords, DisplayNameAndMatching) {
  WString name;
  // The '|' in the product turns into '_' because '|' separates the fields of a device path. The
  // revision follows after a space, and the next case shows that an empty one leaves no trailing
  // space.
  BuildDeviceDisplayName(name, Record(134, "/dev/sr0", u"", "ACME", "Burn|er", "1.0"));
  EXPECT_EQ(name, u"ACME\\Burn_er 1.0");
  BuildDeviceDisplayName(name, Record(134, "/dev/sr0", u"", "ACME", "X"));
  EXPECT_EQ(name, u"ACME\\X");

  // The first record differs from the third only in kind, and the last two are equal, so the table
  // tests both the kind filter and the choice between equal scores.
  const std::vector<MediaDeviceInfo> records = {
      Record(135, "/dev/sr0", u"Drive", "ACME", "X"),
      Record(134, "/dev/sr1", u"Other", "ACME", "Y"),
      Record(134, "/dev/sr0", u"Drive", "ACME", "X"),
      Record(134, "/dev/sr0", u"Drive", "ACME", "X"),
  };
  // Node and vendor-product text match the first kind-134 record: score 7.
  const char16_t* path = u"\\cdrecorder\\/dev/sr0||ACME\\X|rest";
  const MediaDeviceInfo* found = FindDeviceRecord(path, records);
  // The result points into the vector, so the address tells the first of the two equal records
  // from the second.
  EXPECT_EQ(found, &records[2]);
  // A match moves the path past the third '|', leaving only the file part.
  EXPECT_EQ(std::u16string(path), u"rest");
  // The display name outweighs the node.
  path = u"\\cdrecorder\\/dev/sr0|Other|ACME\\X|";
  // The second record matches by name alone, yet wins over the third, which matches both node and
  // vendor-product text.
  EXPECT_EQ(FindDeviceRecord(path, records), &records[1]);
  path = u"\\taperecorder\\/dev/sr9|||";
  // No field matches, so the kind alone is enough to select the only record of kind 135.
  EXPECT_EQ(FindDeviceRecord(path, records), &records[0]);
  path = u"\\backupserver\\a|b|c|";
  EXPECT_EQ(FindDeviceRecord(path, records), nullptr);
  path = u"\\cdrecorder\\/dev/sr0|Drive|ACME";  // only two '|'
  EXPECT_EQ(FindDeviceRecord(path, records), nullptr);
  // Three separators do not help without a device prefix.
  path = u"/mnt/x|y|z|";
  EXPECT_EQ(FindDeviceRecord(path, records), nullptr);
}

}  // namespace
}  // namespace backupmedia
