// Debug logs: the environment switch, the files and folders they make, and
// appending with a banner per opening.
#include "file/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace {

// Every test gets its own temporary directory in the role of the system state directory, and the
// switch variable is cleared before and after, so no test sees the log or the setting of another.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare exact modes, so the mask must not depend on who runs them. 022 takes
    // nothing away from 0755, 0750 or 0640.
    umask(022);
    root_ = TestSupport::MakeTempDir("ov_debuglog");
    ASSERT_FALSE(root_.empty());
    system_state_ = std::make_unique<posix_dir>(root_);
    unsetenv("CDRECORD_LOG");
  }
  void TearDown() override {
    unsetenv("CDRECORD_LOG");
    system_state_.reset();
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string Logs() const { return root_ + "/Quandor/DebugLogs"; }
  std::string Read(const std::string& name) const {
    std::ifstream in(Logs() + "/" + name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Zero stands for a path that cannot be examined, which is how a test shows that nothing was
  // made.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static void Put(o_file& log, const std::string& text) { Write(log, text.data(), text.size()); }

  std::string root_;
  std::unique_ptr<posix_dir> system_state_;
};

// "New log entry started on YYYY-MM-DD hh:mm:ss" and a line feed at `at`.
bool BannerAt(const std::string& text, size_t at) {
  // These 25 characters and the 20 of the stamp make a banner of 45, the offset the tests below
  // count with. `at` must not lie beyond the end of `text`, or compare throws.
  const std::string words = "New log entry started on ";
  if (text.compare(at, words.size(), words) != 0) return false;
  std::string stamp = text.substr(at + words.size(), 20);
  const char* shape = "dddd-dd-dd dd:dd:dd\n";
  // substr returns less near the end of the text; the length has to be checked before the loop
  // indexes 20 characters.
  if (stamp.size() != 20) return false;
  for (size_t i = 0; i < 20; ++i)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i])
      return false;
  return true;
}

TEST_F(DebugLogTest, OffWithoutTheVariable) {
  EXPECT_EQ(Common::OpenDebugLogIn(*system_state_, "cdrecord"), nullptr);
  EXPECT_EQ(Common::OpenDebugLog("cdrecord"), nullptr);
  EXPECT_EQ(Mode(root_ + "/Quandor"), 0u);  // nothing made
}

TEST_F(DebugLogTest, FirstRunCreatesLaterRunsAppend) {
  setenv("CDRECORD_LOG", "", 1);  // an empty value switches it on
  auto log = Common::OpenDebugLogIn(*system_state_, "cdrecord");
  ASSERT_NE(log, nullptr);
  Put(*log, "line one\n");
  EXPECT_FALSE(log->InError());
  // The log is closed before its mode and content are read.
  log.reset();
  EXPECT_EQ(Mode(root_ + "/Quandor"), 0755u);
  EXPECT_EQ(Mode(Logs()), 0750u);
  EXPECT_EQ(Mode(Logs() + "/cdrecord.log"), 0640u);
  std::string first = Read("cdrecord.log");
  ASSERT_TRUE(BannerAt(first, 0)) << first;
  EXPECT_EQ(first.substr(45), "line one\n");

  log = Common::OpenDebugLogIn(*system_state_, "cdrecord");
  ASSERT_NE(log, nullptr);
  Put(*log, "line two\n");
  log.reset();
  std::string second = Read("cdrecord.log");
  ASSERT_EQ(second.compare(0, first.size(), first), 0);
  // A later opening first writes a line feed, which leaves an empty line between runs. The banner
  // then starts one character on, and the text after it at 1 + 45 = 46.
  EXPECT_EQ(second[first.size()], '\n');
  EXPECT_TRUE(BannerAt(second, first.size() + 1)) << second;
  EXPECT_EQ(second.substr(first.size() + 46), "line two\n");
}

TEST_F(DebugLogTest, WritesGoToTheEndOfTheFile) {
  setenv("CDRECORD_LOG", "1", 1);
  // Both logs are open before either writes. If each kept its own offset, "a again" would land on
  // top of "from b".
  auto a = Common::OpenDebugLogIn(*system_state_, "cdrecord");
  auto b = Common::OpenDebugLogIn(*system_state_, "cdrecord");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Put(*a, "from a\n");
  Put(*b, "from b\n");
  Put(*a, "a again\n");
  a.reset();
  b.reset();
  std::string text = Read("cdrecord.log");
  EXPECT_NE(text.find("from a\nfrom b\na again\n"), std::string::npos) << text;
}

TEST_F(DebugLogTest, OnlyLettersChangeCaseInTheSwitch) {
  setenv("CD-REC0RDER.X_LOG", "", 1);
  auto log = Common::OpenDebugLogIn(*system_state_, "cd-rec0rder.x");
  // Cleared before the assertion can leave the test, because TearDown clears only CDRECORD_LOG.
  unsetenv("CD-REC0RDER.X_LOG");
  ASSERT_NE(log, nullptr);
  log.reset();
  EXPECT_EQ(Mode(Logs() + "/cd-rec0rder.x.log"), 0640u);
}

TEST_F(DebugLogTest, UnopenableLogGivesNoneAndMakesNothing) {
  setenv("CDRECORD_LOG", "", 1);
  ASSERT_EQ(mkdir((root_ + "/Quandor").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Logs().c_str(), 0750), 0);
  // A directory in the place of the log makes the open fail even for root, whom permission bits
  // would not stop.
  ASSERT_EQ(mkdir((Logs() + "/cdrecord.log").c_str(), 0750), 0);  // not a file
  EXPECT_EQ(Common::OpenDebugLogIn(*system_state_, "cdrecord"), nullptr);
  struct stat st;
  ASSERT_EQ(stat((Logs() + "/cdrecord.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
