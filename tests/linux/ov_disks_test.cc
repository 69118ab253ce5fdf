// ov_disks over this machine: its disk list agrees with lsblk, a read
// through the volume I/O agrees with dd, and a watch sees a loop device
// attached and detached. Runs the program as a child, as a test script would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "linux_test_support.h"
#include "support/shell.h"
#include "support/source_paths.h"

namespace {

std::string OvDisks() {
  return TestSupport::BinaryDir() + "/ov_disks";
}

// The value of `key` in a key=value line, empty when absent.
std::string Value(const std::string& line, const std::string& key) {
  const std::string marker = key + "=";
  size_t at = line.rfind(marker, 0) == 0 ? 0 : line.find(" " + marker);
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  at += marker.size();
  return line.substr(at, line.find(' ', at) - at);
}

class OvDisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the disk support's start-up needs root here";
  }
  linux_test::TempDir dir{"ov_disks"};
};

TEST_F(OvDisksTest, ListNamesTheDisksLsblkShows) {
  int status = -1;
  const std::string out = TestSupport::Shell(OvDisks() + " list", &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> listed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(Value(line, "kind").empty()) << line;
    EXPECT_FALSE(Value(line, "size").empty()) << line;
    EXPECT_FALSE(Value(line, "sector_size").empty()) << line;
    if (Value(line, "kind") == "disk") listed.insert(Value(line, "device"));
  }
  // Every disk of lsblk with a surface is listed, and nothing else is.
  std::set<std::string> expected;
  std::istringstream lsblk(TestSupport::Shell("lsblk -dnpb -o NAME,TYPE,SIZE"));
  for (std::string name, type, size; lsblk >> name >> type >> size;)
    if (type == "disk" && size != "0") expected.insert(name);
  EXPECT_EQ(listed, expected) << out;
}

TEST_F(OvDisksTest, ReadAgreesWithDd) {
  device_test::LoopDevice loop(dir / "backing", 3 << 20);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  const struct {
    uint64_t offset, length;
  } cases[] = {{1000, 300000}, {(3 << 20) - 4096, 4096}, {12345, 2 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    int status = -1;
    const std::string out =
        TestSupport::Shell(OvDisks() + " read " + loop.Path() + " " + std::to_string(c.offset) +
                               " " + std::to_string(c.length),
                           &status);
    ASSERT_EQ(status, 0) << out;
    std::string dd =
        TestSupport::Shell("dd if=" + loop.Path() + " iflag=skip_bytes,count_bytes bs=65536 skip=" +
                           std::to_string(c.offset) + " count=" + std::to_string(c.length) +
                           " status=none | sha256sum");
    dd = dd.substr(0, dd.find(' '));
    EXPECT_EQ(Value(out.substr(0, out.find('\n')), "sha256"), dd) << out;
  }
  // A range past the end and a node that is no block device fail; a bad
  // number is a usage error.
  int status = -1;
  TestSupport::Shell(OvDisks() + " read " + loop.Path() + " 3145728 1 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  TestSupport::Shell(OvDisks() + " read /dev/null 0 1 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  TestSupport::Shell(OvDisks() + " read " + loop.Path() + " x 1 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
  TestSupport::Shell(OvDisks() + " 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
}

// A loop device attached and detached again, as a disk plugged in and pulled
// out: the kernel sends only changes for it (its node stays, its size goes to
// 0), and the watch sees it come into the lists and go from them.
TEST_F(OvDisksTest, WatchPrintsTheAddAndRemoveOfALoopDevice) {
  const std::string out_path = dir / "watch.out";
  FILE* watch = popen((OvDisks() + " watch 8 > " + out_path + " 2>&1").c_str(), "w");
  ASSERT_NE(watch, nullptr);
  for (int i = 0; i < 100 && linux_test::ReadFile(out_path).find("watching=") == std::string::npos;
       ++i)
    usleep(50000);
  usleep(300000);
  std::string minor;
  {
    device_test::LoopDevice loop(dir / "backing", 1 << 20, 512, false);
    if (!loop.Ok()) {
      pclose(watch);
      GTEST_SKIP() << loop.WhyNot();
    }
    minor = std::to_string(loop.Minor());
    usleep(2000000);
  }
  usleep(2000000);
  EXPECT_EQ(pclose(watch), 0);
  const std::string out = linux_test::ReadFile(out_path);
  // What happened to our device, in order (another run may take the same
  // loop device after us and add its own events at the end).
  std::vector<std::string> changes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (Value(line, "major") == "7" && Value(line, "minor") == minor)
      changes.push_back(Value(line, "change"));
  if (changes.empty() && out.find("event=") == std::string::npos)
    GTEST_SKIP() << "no kernel device events reach this container";
  const auto added = std::find(changes.begin(), changes.end(), "added");
  ASSERT_NE(added, changes.end()) << out;
  EXPECT_NE(std::find(added, changes.end(), "removed"), changes.end()) << out;
}

}  // namespace
