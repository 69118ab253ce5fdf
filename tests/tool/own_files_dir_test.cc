// The download's own-files directory when it replaces a file its run
// finished: the new file is made beside the finished one and takes its name
// by a rename once it is whole, so a failure to make the new file, to
// finish it or to rename it leaves the finished file as it was.
#include "tool/own_files_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "common/wstring.h"
#include "file/file_error.h"
#include "file/posix_dir.h"
#include "online_test_util.h"
#include "support/temp_dir.h"
#include "tool/console.h"

namespace {

using online_test::Slurp;
namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Sets or clears the immutable attribute of `path`: even root can then
// neither replace, rename nor remove the entry, nor (for a directory) make
// an entry in it. False where the file system has no such attribute.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// While it lives, no further descriptor can be opened by this process: the
// limit is the lowest free descriptor number.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = dup(0);
    close(lowest);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

 private:
  rlimit saved_{};
};

class OwnFilesDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::unique_ptr<posix_dir> current;
    ASSERT_EQ(OpenCurrentDir(current).Code(), 0u);
    std::unique_ptr<rio_dir> local(current->OpenDir(Tool::Widen(tmp_.path()).c_str()));
    ASSERT_NE(local, nullptr);
    made_ = std::make_shared<Tool::CreatedFiles>();
    dir_ = Tool::CreateOwnFilesDir(std::move(local), made_);
  }

  // Creates `name` through the directory and writes `text` into it; false
  // (with the directory's error left in `error`) when the create fails.
  bool Write(const char16_t* name, const std::string& text, Common::Error* error = nullptr) {
    std::unique_ptr<rio_file> file(dir_->Create(name, false, nullptr));
    const Common::Error e = dir_->TakeError();
    if (error != nullptr) *error = e;
    if (file == nullptr) return false;
    uint64_t count = 0;
    file->Write(text.data(), text.size(), count);
    EXPECT_EQ(count, text.size());
    file->Flush();
    EXPECT_EQ(file->TakeError().Code(), 0u);
    return true;
  }

  TestSupport::TempDir tmp_;
  std::shared_ptr<Tool::CreatedFiles> made_;
  std::unique_ptr<rio_dir> dir_;
};

TEST_F(OwnFilesDirTest, FailedReplacementKeepsTheFinishedFile) {
  ASSERT_TRUE(Write(u"a.ybk", "finished"));
  made_->MarkWhole();
  const std::string finished = tmp_ / "a.ybk";
  if (!SetImmutable(finished, false)) GTEST_SKIP() << "no immutable attribute here";
  // A file the run did not make is refused and left alone. This refusal
  // also takes the failed create through its calls once while descriptors
  // are free: the sanitizer's check of a call's dynamic type needs a pipe
  // the first time it meets a type, and would misreport it below.
  { std::ofstream(tmp_ / "foreign") << "user's"; }
  Common::Error refused;
  EXPECT_FALSE(Write(u"foreign", "new", &refused));
  EXPECT_EQ(refused.Code(), kFileAlreadyExists);
  EXPECT_EQ(Slurp(tmp_ / "foreign"), "user's");
  fs::remove(tmp_ / "foreign");
  const struct {
    const char* what;
    // Tries the replacement under the failure; false, with the error in
    // `error`, when it failed.
    std::function<bool(Common::Error*)> replace;
  } cases[] = {
      // The new file cannot be made: the finished one must not have gone
      // before.
      {"no descriptor left",
       [&](Common::Error* error) {
         NoFreeDescriptor limit;
         return Write(u"a.ybk", "new", error);
       }},
      // The new file is made and written, but its copy fails later (the
      // download ends before it is whole): its removal must not take the
      // finished file with it.
      {"new copy fails after it was made",
       [&](Common::Error* error) {
         EXPECT_TRUE(Write(u"a.ybk", "new"));
         made_->RemoveUnfinished();
         *error = MakeFileError(kFileWriteError, OV_PLACE("T"));
         return false;
       }},
      // The new file is whole, but cannot take the finished file's name.
      {"finished file cannot be replaced",
       [&](Common::Error* error) {
         EXPECT_TRUE(Write(u"a.ybk", "new"));
         EXPECT_TRUE(SetImmutable(finished, true));
         bool replaced = true;
         try {
           made_->MarkWhole();
         } catch (const Common::Error& e) {
           *error = e;
           replaced = false;
         }
         SetImmutable(finished, false);
         return replaced;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Common::Error error;
    EXPECT_FALSE(c.replace(&error));
    EXPECT_NE(error.Code(), 0u);
    EXPECT_EQ(Slurp(finished), "finished");
    EXPECT_EQ(Names(tmp_.path()), std::set<std::string>{"a.ybk"});
  }
  // Without a failure the new file takes the name once it is whole, and is
  // the run's own again: a second replacement works too.
  ASSERT_TRUE(Write(u"a.ybk", "new"));
  EXPECT_EQ(Slurp(finished), "finished");
  made_->MarkWhole();
  EXPECT_EQ(Slurp(finished), "new");
  ASSERT_TRUE(Write(u"a.ybk", "newer"));
  made_->MarkWhole();
  EXPECT_EQ(Slurp(finished), "newer");
  EXPECT_EQ(Names(tmp_.path()), std::set<std::string>{"a.ybk"});
}

// A rename onto a file the run finished replaces it in one step: when the
// rename fails, both files stay as they were.
TEST_F(OwnFilesDirTest, FailedRenameOntoAFinishedFileKeepsBoth) {
  ASSERT_TRUE(Write(u"a.ybk", "finished"));
  ASSERT_TRUE(Write(u"b.part", "new"));
  made_->MarkWhole();
  const std::string finished = tmp_ / "a.ybk";
  if (!SetImmutable(finished, true)) GTEST_SKIP() << "no immutable attribute here";
  dir_->Rename(u"b.part", u"a.ybk");
  const Common::Error error = dir_->TakeError();
  SetImmutable(finished, false);
  EXPECT_NE(error.Code(), 0u);
  EXPECT_EQ(Slurp(finished), "finished");
  EXPECT_EQ(Slurp(tmp_ / "b.part"), "new");
  dir_->Rename(u"b.part", u"a.ybk");
  EXPECT_EQ(dir_->TakeError().Code(), 0u);
  EXPECT_EQ(Slurp(finished), "new");
  EXPECT_EQ(Names(tmp_.path()), std::set<std::string>{"a.ybk"});
}

}  // namespace
