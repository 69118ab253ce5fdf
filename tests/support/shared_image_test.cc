// Shared test images under the conditions ctest runs them in: the cases of
// a program in processes of their own, side by side, each writing to the
// image it starts from.
#include "support/shared_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/shell.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the makers below write: 1 MiB that differs from block to block.
std::string Content() {
  std::string bytes;
  for (int i = 0; bytes.size() < (1 << 20); ++i) bytes += std::to_string(i * 7919) + " ";
  bytes.resize(1 << 20);
  return bytes;
}

// A maker that notes each run in `log` and writes the content in two
// halves with a pause between, so that a process that took a half-made
// image would see it short.
std::function<bool(const std::string&)> SlowMaker(const std::string& log) {
  return [log](const std::string& path) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "made\n", 5) != 5) return false;
    close(fd);
    const std::string bytes = Content();
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size() / 2)).flush();
    usleep(300000);
    out.write(bytes.data() + bytes.size() / 2, std::streamsize(bytes.size() - bytes.size() / 2));
    return bool(out.flush());
  };
}

// Each test uses images of its own, removed with their locks at its end.
class SharedImage : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(TestSupport::BinaryPath("shared_images"), ec))
      if (e.path().filename().string().rfind(prefix_, 0) == 0) fs::remove(e.path(), ec);
  }
  std::string Name(const std::string& what) const { return prefix_ + what; }

  TestSupport::TempDir dir_;

 private:
  const std::string prefix_ = "support-test-" + std::to_string(getpid()) + "-";
};

TEST_F(SharedImage, ProcessesAtOnceMakeItOnceAndEachCopiesItWhole) {
  const std::string name = Name("race");
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const bool ok = TestSupport::CopySharedImage(name, dir_ / ("copy" + std::to_string(i)),
                                                   SlowMaker(dir_ / "makes"));
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ReadAll(dir_ / "makes"), "made\n");
  const std::string expected = Content();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(ReadAll(dir_ / ("copy" + std::to_string(i))) == expected);
}

TEST_F(SharedImage, FailedMakerLeavesNoImageAndTheNextCallMakesIt) {
  const std::string name = Name("retry");
  std::string error;
  EXPECT_FALSE(TestSupport::CopySharedImage(
      name, dir_ / "first",
      [](const std::string& path) {
        std::ofstream(path, std::ios::binary) << Content().substr(0, 4096);
        return false;
      },
      &error));
  EXPECT_NE(error.find(name), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir_ / "first"));

  ASSERT_TRUE(TestSupport::CopySharedImage(name, dir_ / "second", SlowMaker(dir_ / "makes")));
  EXPECT_TRUE(ReadAll(dir_ / "second") == Content());
  // Made now: a later call copies it without making it again.
  ASSERT_TRUE(TestSupport::CopySharedImage(name, dir_ / "third", [](const std::string&) {
    ADD_FAILURE() << "made again";
    return false;
  }));
  EXPECT_TRUE(ReadAll(dir_ / "third") == Content());
  EXPECT_EQ(ReadAll(dir_ / "makes"), "made\n");
}

// A test writes to its copy; the next one still starts from the image as
// made. The copy keeps the image's holes (the volumes are sparse).
TEST_F(SharedImage, CopyIsTheCallersOwnAndKeepsTheHoles) {
  const std::string name = Name("sparse");
  const auto make = [](const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ftruncate(fd, 64 << 20) == 0 && pwrite(fd, "head", 4, 0) == 4 &&
                    pwrite(fd, "tail", 4, (64 << 20) - 4) == 4;
    if (fd >= 0) close(fd);
    return ok;
  };
  ASSERT_TRUE(TestSupport::CopySharedImage(name, dir_ / "a", make));
  std::fstream(dir_ / "a", std::ios::in | std::ios::out | std::ios::binary).write("HEAD", 4);
  ASSERT_TRUE(TestSupport::CopySharedImage(name, dir_ / "b", make));
  const auto bytes = [&](off_t at) {
    std::string four(4, '\0');
    const int fd = open((dir_ / "b").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, four.data(), 4, at) != 4) four.clear();
    if (fd >= 0) close(fd);
    return four;
  };
  EXPECT_EQ(bytes(0), "head");
  EXPECT_EQ(bytes((64 << 20) - 4), "tail");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 << 20);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy filled the image's holes";
}

}  // namespace
