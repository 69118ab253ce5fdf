// File spaces: the defaults of the interface, and the plain-directory
// wrappers with their volume size, free-space and reserve limits, settings
// and volume positioning.
#include "archive/file_space.h"

#include <gtest/gtest.h>

#include "archive/archive_requests.h"
#include "archive/file_writer.h"
#include "archive_fixtures.h"
#include "fake_target.h"
#include "file/file_error.h"

namespace backupmedia {
namespace {

// A space that supplies only what the interface leaves open.
class BareSpace : public ExtendedFileSpace {
 public:
  // None of these overrides sets an error, so a code found in the slot during the test can come
  // only from the interface's own defaults.
  void Dismount() override {}
  std::unique_ptr<o_file> Create(const char16_t*, int64_t, int64_t) override { return nullptr; }
  bool CloseFile(std::unique_ptr<o_file>) override { return false; }
  void Remove(const char16_t*) override {}
  void Rename(const char16_t*, const char16_t*) override {}
  uint32_t GetBlockSize() override { return 512; }
};

TEST(FileSpaceDefaults, AnswersOfTheInterface) {
  BareSpace space;
  EXPECT_EQ(space.GetWriteGranularity(), 1u);
  EXPECT_FALSE(space.CanPad());
  EXPECT_EQ(space.GetPaddingSize(), 0u);
  EXPECT_EQ(space.GetTailPadding(100), 0u);
  EXPECT_FALSE(space.RenamesBeforeClose());
  EXPECT_FALSE(space.KeepsNumberedName());
  EXPECT_EQ(space.MaxFileSize(u"x", true), kNoSizeLimit);
  EXPECT_TRUE(space.IsWriteErrorFinal());
  EXPECT_TRUE(space.GetDirectoryPrefix().empty());
  space.FormatDisk();
  EXPECT_EQ(space.TakeError().Code(), kFileNotSupported);
  IoctlRequest credentials{IoctlCode::SPWD};
  space.SetCredentials(&credentials);
  EXPECT_EQ(space.TakeError().Code(), kFileNotSupported);
  space.SeekFile(nullptr, 0);
  EXPECT_EQ(space.TakeError().Code(), kFileNotSupported);
  // This error is left in the slot on purpose: without one pending, the check after Eject would
  // pass even if Eject did not touch the slot. The second TruncateFile below does the same for
  // OpenDirOfFile.
  space.TruncateFile(nullptr, 0);
  // Eject and OpenDirOfFile succeed, emptying the slot.
  space.Eject();
  EXPECT_FALSE(space.InError());
  space.TruncateFile(nullptr, 0);
  const char16_t* path = u"a/b";
  space.OpenDirOfFile(path);
  EXPECT_FALSE(space.InError());
  // The default takes the path by reference but leaves the pointer alone, unlike the wrapper,
  // which moves it past the directory part.
  EXPECT_EQ(std::u16string(path), u"a/b");
}

class WrapperTest : public archive_test::ScratchTest {
 public:
  // Each call builds a new target over the scratch directory, but they share one disk object. A
  // test can therefore change the free space or read the counters after the space has taken the
  // target.
  std::unique_ptr<rio_dir> Fake() {
    return std::make_unique<archive_test::FakeTargetDir>(std::make_unique<posix_dir>(root.string()),
                                                         disk);
  }
  // Writes until the file takes no more; returns the bytes taken.
  static uint64_t Fill(o_file& file, uint64_t limit) {
    const std::string block(1000, 'v');
    uint64_t total = 0;
    while (total < limit) {
      uint64_t count = 0;
      file.Write(block.data(), block.size(), count);
      total += count;
      // A short count ends the file even without an error. With a volume size of 4500, four blocks
      // go in whole, the fifth takes 500 and the total is 4500. If nothing cuts a block short, the
      // loop stops at the first multiple of 1000 that reaches the limit.
      if (count < block.size() || file.InError()) break;
    }
    return total;
  }
  std::shared_ptr<archive_test::FakeDisk> disk = std::make_shared<archive_test::FakeDisk>();
};

TEST_F(WrapperTest, DirectoryPrefixFollowsThePath) {
  std::filesystem::create_directory(root / "sub");
  auto space = CreateRoFileSpaceWrapper(Fake(), {});
  const char16_t* path = u"a.ybk";
  space->OpenDirOfFile(path);
  EXPECT_TRUE(space->GetDirectoryPrefix().empty());
  EXPECT_EQ(std::u16string(path), u"a.ybk");
  path = u"sub/b.ybk";
  // The pointer moves within the same literal, from "sub/b.ybk" to "b.ybk", and the part skipped
  // becomes the prefix.
  space->OpenDirOfFile(path);
  EXPECT_FALSE(space->InError());
  EXPECT_EQ(space->GetDirectoryPrefix(), u"sub/");
  EXPECT_EQ(std::u16string(path), u"b.ybk");
  // The name carries no directory. The file still lands in sub, because the space stays in the
  // directory opened by the call above.
  auto file = space->Create(u"b.ybk", 0, kNoSizeLimit);
  ASSERT_NE(file, nullptr);
  space->CloseFile(std::move(file));
  EXPECT_TRUE(std::filesystem::exists(root / "sub" / "b.ybk"));
}

TEST_F(WrapperTest, VolumeSizeLimit) {
  ArchiveWriterOptions options;
  options.maxVolumeSize = 4500;
  auto space = CreateRoFileSpaceWrapper(Fake(), options);
  auto file = space->Create(u"v1", 100, kNoSizeLimit);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Fill(*file, 100000), 4500u);
  // Reaching the volume size is a normal end: the writer sees only a short count, and the file's
  // error slot stays empty.
  EXPECT_FALSE(file->InError());
  // True from CloseFile says that the volume size ended this file. The unlimited space below
  // returns false for a file that was simply closed.
  EXPECT_TRUE(space->CloseFile(std::move(file)));
  // A minimum above the limit wins.
  file = space->Create(u"v2", 6000, kNoSizeLimit);
  EXPECT_EQ(Fill(*file, 100000), 6000u);
  EXPECT_TRUE(space->CloseFile(std::move(file)));
  // Without a limit the volume is not ended by the space.
  auto unlimited = CreateRoFileSpaceWrapper(Fake(), {});
  file = unlimited->Create(u"v3", 100, kNoSizeLimit);
  // Here Fill stops by itself after twenty whole blocks, so the file was never cut short.
  EXPECT_EQ(Fill(*file, 20000), 20000u);
  EXPECT_FALSE(unlimited->CloseFile(std::move(file)));
}

TEST_F(WrapperTest, MinimumAboveMaximumTouchesNothing) {
  auto space = CreateRoFileSpaceWrapper(Fake(), {});
  EXPECT_EQ(space->Create(u"v", 5000, 4000), nullptr);
  EXPECT_EQ(space->TakeError().Code(), kFileCreateError);
  // The counter and the empty directory show that the sizes are compared before the target is
  // asked to create anything.
  EXPECT_EQ(disk->creates, 0);
  EXPECT_TRUE(Names().empty());
}

TEST_F(WrapperTest, ReserveIsCheckedAtCreationAndOnEveryWrite) {
  disk->free = 10000;
  ArchiveWriterOptions options;
  options.freeSpaceReserve = 4000;
  auto space = CreateRoFileSpaceWrapper(Fake(), options);
  auto file = space->Create(u"r", 0, kNoSizeLimit);
  ASSERT_NE(file, nullptr);
  uint64_t count = 0;
  const std::string data(7000, 'r');
  // With 10000 bytes free and 4000 reserved, 6000 may be used. A write of 7000 is refused whole,
  // with a count of 0, and is not cut down to the 6000 that would fit.
  file->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->TakeError().Code(), kFileQuotaViolated);
  // These 5000 bytes stay within the 6000 allowed. The refusal before them has not ended the file.
  file->Write(data.data(), 5000, count);
  EXPECT_EQ(count, 5000u);
  // "FREE" on the volume changes its checker only.
  FreeSpaceReserveRequest free{{IoctlCode::FREE}, 0};
  // With the reserve at 0, a write of the size refused above goes through.
  file->IOCTL(&free);
  file->Write(data.data(), 7000, count);
  EXPECT_EQ(count, 7000u);
  space->CloseFile(std::move(file));
  // A drive size that cannot be read is no reason to refuse.
  disk->failDriveSize = true;
  file = space->Create(u"r2", 0, kNoSizeLimit);
  ASSERT_NE(file, nullptr);
  // The options of the space still ask for a reserve of 4000, since the request above reached only
  // the first file. The write passes because the free space cannot be measured.
  file->Write(data.data(), 7000, count);
  EXPECT_EQ(count, 7000u);
}

TEST_F(WrapperTest, SettingsAndErrors) {
  auto space = CreateRoFileSpaceWrapper(Fake(), {});
  // This creation fails on purpose, to leave an error in the slot for the two requests below to
  // keep or to clear.
  EXPECT_EQ(space->Create(u"x", 10, 5), nullptr);
  FreeSpaceReserveRequest free{{IoctlCode::FREE}, 123};
  space->IOCTL(&free);
  // The slot is read directly and not with TakeError, so the code is still there for "SPLT" to
  // clear.
  EXPECT_EQ(space->error.Code(), kFileCreateError);  // "FREE" leaves the slot alone
  SplitRequest split;
  split.code = IoctlCode::SPLT;
  split.maxVolumeSize = 3000;
  space->IOCTL(&split);
  EXPECT_FALSE(space->InError());  // "SPLT" empties it
  auto file = space->Create(u"s", 0, kNoSizeLimit);
  // The size set by the request applies to a volume created after it: three whole blocks fit, and
  // the fourth takes nothing.
  EXPECT_EQ(Fill(*file, 10000), 3000u);
  space->CloseFile(std::move(file));
}

TEST_F(WrapperTest, SeekAndTruncateTheLastVolume) {
  auto space = CreateRoFileSpaceWrapper(Fake(), {});
  auto first = space->Create(u"a", 0, kNoSizeLimit);
  auto last = space->Create(u"b", 0, kNoSizeLimit);
  // The first file is still open, but a newer one has been created since, so the space refuses to
  // position it.
  space->SeekFile(first.get(), 10);
  EXPECT_EQ(space->TakeError().Code(), kFileNotSupported);
  space->SeekFile(last.get(), -1);
  EXPECT_EQ(space->TakeError().Code(), kFileNotSupported);
  space->SeekFile(last.get(), 1000);
  space->SeekFile(last.get(), 2000);
  EXPECT_FALSE(space->InError());
  // Two seeks on the same volume ask the target for a sparse file only once.
  EXPECT_EQ(disk->sparseRequests, 1);
  uint64_t count = 0;
  // The text goes to offset 2000, where the second seek left the file, so the data ends at 2003
  // and the truncation below extends it to 5000.
  last->Write("end", 3, count);
  space->TruncateFile(last.get(), 5000);
  EXPECT_FALSE(space->InError());
  space->TruncateFile(first.get(), 5000);
  EXPECT_EQ(space->TakeError().Code(), kFileNotSupported);
  space->CloseFile(std::move(last));
  space->CloseFile(std::move(first));
  EXPECT_EQ(std::filesystem::file_size(root / "b"), 5000u);
  EXPECT_EQ(archive_test::ReadBytes(root / "b").substr(2000, 3), "end");
}

TEST_F(WrapperTest, WrapperWithReserveMeasuresTheDisk) {
  disk->free = 0x80000;
  auto space = CreateFileSpaceWrapperWithReserve(Fake(), kNoSizeLimit);
  // This wrapper holds back 0x80000 bytes. Exactly that much free gives 0 without an error, while
  // one byte less gives 0 with kFileDiskFull, so a caller must look at the slot to tell the two
  // apart.
  EXPECT_EQ(space->MaxFileSize(u"x", true), 0);
  EXPECT_FALSE(space->InError());
  // With false as the second argument the free space is not counted, and the same disk gives no
  // limit.
  EXPECT_EQ(space->MaxFileSize(u"x", false), kNoSizeLimit);
  disk->free = 0x80000 - 1;
  EXPECT_EQ(space->MaxFileSize(u"x", true), 0);
  EXPECT_EQ(space->TakeError().Code(), kFileDiskFull);
  disk->free = 0x80000 + 10000;
  EXPECT_EQ(space->MaxFileSize(u"x", true), 10000);
  // Only 10000 bytes are available above the reserve, so a minimum of 20000 fails as a full disk
  // and not as kFileCreateError, the code for contradictory sizes.
  EXPECT_EQ(space->Create(u"big", 20000, kNoSizeLimit), nullptr);
  EXPECT_EQ(space->TakeError().Code(), kFileDiskFull);
  auto file = space->Create(u"fits", 100, kNoSizeLimit);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Fill(*file, 100000), 10000u);
  EXPECT_FALSE(space->CloseFile(std::move(file)));  // ended by the disk, not a volume size
  // The double negative asserts that IsWriteErrorFinal returns true, as the interface's default
  // does.
  EXPECT_FALSE(space->IsWriteErrorFinal() == false);
}

}  // namespace
}  // namespace backupmedia
