// The output side of the upload's staging directory: the truncate-emulating
// directory and file, and the seek-forward emulator above each file.
#include <gtest/gtest.h>

#include <map>

#include "file/file_delegate.h"
#include "online_test_util.h"
#include "tool/seek_forward_emulator.h"
#include "tool/truncate_emulating_dir.h"

namespace {

using namespace online_test;

// An output directory over StringFiles, whose files stay reachable here.
class StringDir : public ro_dir {
 public:
  ro_file* OpenO(const char16_t* name, bool) override {
    auto it = files.find(name);
    if (it == files.end()) {
      SetFileError(kFileNotFound, OV_PLACE("OpenO"));
      return nullptr;
    }
    return new Handle(it->second);
  }
  ro_file* Create(const char16_t* name, bool, const AccessRights*) override {
    auto file = std::make_shared<StringFile>();
    files[name] = file;
    error = Common::NoError();
    return new Handle(file);
  }
  void Remove(const char16_t* name) override {
    if (files.erase(name) == 0)
      SetFileError(kFileNotFound, OV_PLACE("Remove"));
    else
      error = Common::NoError();
  }
  void Rename(const char16_t*, const char16_t*) override { error = Common::NoError(); }
  void CreateDir(const char16_t*, const AccessRights*) override { error = Common::NoError(); }
  void RemoveDir(const char16_t*) override { error = Common::NoError(); }
  ro_dir* OpenDirO(const char16_t*) override { return subdir = new StringDir; }
  ro_dir* OpenDirOfFileO(const char16_t*&) override { return subdir = new StringDir; }

  // A file handle that keeps the shared StringFile.
  using Handle = ro_file_delegate_holder<std::shared_ptr<ro_file>>;

  std::map<std::u16string, std::shared_ptr<StringFile>> files;
  ro_dir* subdir = nullptr;
};

TEST(SeekForwardEmulator, ForwardSeeksWriteZeros) {
  auto owned = std::make_unique<StringFile>();
  StringFile* out = owned.get();
  std::unique_ptr<ro_file> f = Tool::CreateSeekForwardEmulator(std::move(owned));
  Write(*f, "0123456789", 10);
  EXPECT_EQ(f->SeekRel(5), 15);
  EXPECT_EQ(out->content, std::string("0123456789") + std::string(5, '\0'));
  EXPECT_EQ(out->writes.back(), 5u);  // the zeros in one write
  EXPECT_EQ(f->SeekRel(0), 15);
  EXPECT_EQ(out->writes.size(), 2u);
  EXPECT_EQ(f->SeekRel(-1), 0);
  EXPECT_EQ(f->TakeError().Code(), kFileNotSupported);
  EXPECT_EQ(out->content.size(), 15u);
  // Absolute seeks go to the file and leave the count of written bytes.
  EXPECT_EQ(f->Seek(2), 2);
  EXPECT_EQ(f->SeekEnd(0), 15);
  f->Rewind();
  EXPECT_EQ(out->position, 0);
  EXPECT_EQ(f->SeekRel(0), 15);
}

TEST(SeekForwardEmulator, AShortZeroWriteIsAFullDisk) {
  auto owned = std::make_unique<StringFile>();
  owned->writeLimit = 3;
  std::unique_ptr<ro_file> f = Tool::CreateSeekForwardEmulator(std::move(owned));
  EXPECT_EQ(f->SeekRel(8), 3);
  EXPECT_EQ(f->TakeError().Code(), kFileDiskFull);
}

TEST(TruncateEmulatingDir, FilesTruncateOnlyToTheirOwnEnd) {
  auto owned = std::make_unique<StringDir>();
  StringDir* inner = owned.get();
  std::unique_ptr<ro_dir> dir = Tool::CreateTruncateEmulatingDir(std::move(owned));
  std::unique_ptr<ro_file> f(dir->Create(u"file", false, nullptr));
  ASSERT_NE(f, nullptr);
  StringFile& stored = *inner->files[u"file"];
  Write(*f, "0123456789", 10);
  f->Truncate(10);
  EXPECT_FALSE(f->InError());
  EXPECT_EQ(stored.truncates, 0);
  f->Truncate(5);
  EXPECT_EQ(f->TakeError().Code(), kFileNotSupported);
  // A forward seek writes zeros, so the truncation to the new end holds.
  f->SeekRel(4096);
  f->Truncate(4106);
  EXPECT_FALSE(f->InError());
  EXPECT_EQ(stored.content.size(), 4106u);
  EXPECT_EQ(stored.truncates, 0);
  f->Flush();
  EXPECT_EQ(stored.flushes, 1);
}

TEST(TruncateEmulatingDir, OperationsLeaveTheInnerOutcome) {
  auto owned = std::make_unique<StringDir>();
  StringDir* inner = owned.get();
  std::unique_ptr<ro_dir> dir = Tool::CreateTruncateEmulatingDir(std::move(owned));
  EXPECT_EQ(dir->OpenO(u"absent", false), nullptr);
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  // A following successful call clears it.
  std::unique_ptr<ro_file> f(dir->Create(u"absent", false, nullptr));
  EXPECT_NE(f, nullptr);
  EXPECT_FALSE(dir->InError());
  std::unique_ptr<ro_file> again(dir->OpenO(u"absent", false));
  EXPECT_NE(again, nullptr);
  dir->Remove(u"none");
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  dir->Rename(u"a", u"b");
  EXPECT_FALSE(dir->InError());
  dir->CreateHardLink(u"a", u"b");
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
  dir->CreateDir(u"d", nullptr);
  EXPECT_FALSE(dir->InError());
  // Subdirectories come back as the inner directory made them.
  std::unique_ptr<ro_dir> sub(dir->OpenDirO(u"d"));
  EXPECT_EQ(sub.get(), inner->subdir);
  IoctlRequest request;
  request.code = IoctlCode::GVIN;
  dir->IOCTL(&request);
  EXPECT_EQ(dir->error.Code(), kFileNotSupported);
}

}  // namespace
