// The recording-program runner with small scripts as programs: what the
// transcript and the debug log receive, exit statuses and signals, the
// child's descriptors, refused runs and a missing program.
#include "media/recording_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file/file_error.h"
#include "support/temp_dir.h"

namespace {

using namespace backupmedia;

// A log that keeps what it is given in a string the test reads.
class StringLog : public o_file {
 public:
  explicit StringLog(std::string* text) : text_(text) {}
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    text_->append(static_cast<const char*>(data), size);
    count = size;
  }

 private:
  std::string* text_;
};

class Runner : public CDRecord {
 public:
  explicit Runner(std::string* log = nullptr)
      : CDRecord(log ? std::make_unique<StringLog>(log) : nullptr) {}
  bool Run(std::initializer_list<const char*> argv, bool& exitOk, uint32_t flags = 0) {
    std::vector<const char*> v(argv);
    v.push_back(nullptr);
    return Execute(v.data(), exitOk, flags);
  }
  std::string Output() const { return transcript.substr(cursor); }
};

class RunnerTest : public ::testing::Test {
 protected:
  // A script `name` with `body` after "#!/bin/sh".
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0700);
    return path;
  }
  TestSupport::TempDir dir_{"ov_runner"};
};

TEST_F(RunnerTest, TranscriptOfSynchronousRuns) {
  std::string log;
  Runner r(&log);
  const std::string quiet = Script("quiet", "exit 0");
  const std::string failing = Script("failing", "echo out; echo err >&2; exit 1");
  bool exitOk = false;
  ASSERT_TRUE(r.Run({quiet.c_str(), "a", "b"}, exitOk));
  EXPECT_TRUE(exitOk);
  EXPECT_EQ(r.Output(), "\n");  // only the end marker
  EXPECT_EQ(r.Transcript(), "$ " + quiet + " a b\n\n");

  ASSERT_TRUE(r.Run({failing.c_str()}, exitOk));
  EXPECT_FALSE(exitOk);
  EXPECT_EQ(r.Output(), "out\nerr\n\nProcess terminated with status 0x100\n");
  EXPECT_EQ(log, r.Transcript());

  // Raw output: exactly the bytes, no end marker, nothing logged.
  const std::string raw = Script("raw", "printf 'abc'; echo hidden >&2");
  const size_t logged = log.size();
  ASSERT_TRUE(r.Run({raw.c_str()}, exitOk, kRunRawOutput));
  EXPECT_TRUE(exitOk);
  EXPECT_EQ(r.Output(), "abc");
  EXPECT_EQ(log.size(), logged);
}

TEST_F(RunnerTest, ChildGetsOnlyItsStandardDescriptors) {
  const int leaked = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 0);
  Runner r;
  bool exitOk = false;
  ASSERT_TRUE(r.Run({"/bin/ls", "-1", "/proc/self/fd"}, exitOk));
  close(leaked);
  EXPECT_TRUE(exitOk);
  EXPECT_EQ(r.Output(), "0\n1\n2\n3\n\n");  // 3 is ls's own listing of the folder
  ASSERT_TRUE(r.Run({"/bin/readlink", "/proc/self/fd/0"}, exitOk));
  EXPECT_EQ(r.Output(), "/dev/null\n\n");
}

TEST_F(RunnerTest, MissingProgramIsNamed) {
  Runner r;
  bool exitOk = true;
  const std::string missing = dir_ / "cdrecord";
  EXPECT_FALSE(r.Run({missing.c_str(), "-atip"}, exitOk));
  EXPECT_FALSE(exitOk);
  EXPECT_EQ(r.ProgramError().Code(), kFileNotFound);
  EXPECT_NE(r.Transcript().find(missing + ": cannot execute (No such file or directory)"),
            std::string::npos);
  EXPECT_FALSE(r.Run({"relative/path"}, exitOk));
  EXPECT_EQ(r.ProgramError().Code(), kFileNotFound);
}

TEST_F(RunnerTest, AsynchronousRunFeedsInputAndRefusesOverlaps) {
  Runner r;
  EXPECT_FALSE(r.Finish());
  const char* cat[] = {"/bin/cat", nullptr};
  ASSERT_TRUE(r.Start(cat));
  ASSERT_GE(r.InputDescriptor(), 0);
  ASSERT_EQ(write(r.InputDescriptor(), "fed\n", 4), 4);
  bool exitOk = true;
  EXPECT_FALSE(r.Run({"/bin/true"}, exitOk));  // one child at a time
  EXPECT_FALSE(exitOk);
  EXPECT_FALSE(r.Start(cat));
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(r.InputDescriptor(), -1);
  EXPECT_NE(r.Transcript().find("$ /bin/cat\nfed\n\n"), std::string::npos);
  EXPECT_FALSE(r.Finish());

  // A child that dies by a signal.
  const std::string killer = Script("killer", "kill -9 $$");
  const char* argv[] = {killer.c_str(), nullptr};
  ASSERT_TRUE(r.Start(argv));
  EXPECT_FALSE(r.Finish());
  EXPECT_NE(r.Transcript().find("Process terminated with status 0x9\n"), std::string::npos);

  // A child that ends before its input is written: the write fails, the
  // process lives on.
  const std::string early = Script("early", "exit 0");
  const char* early_argv[] = {early.c_str(), nullptr};
  ASSERT_TRUE(r.Start(early_argv));
  usleep(100000);
  std::string big(1 << 21, 'x');
  EXPECT_LT(write(r.InputDescriptor(), big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_TRUE(r.Finish());
}

}  // namespace
