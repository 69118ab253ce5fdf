// ov_disks over this machine: its disk list agrees with lsblk, a read
// through the volume I/O agrees with dd (also on a 4096-byte-sector loop
// device and its partitions, and on the 1 KiB container of an MBR extended
// partition), and a user without root is told why the support runs without its control node.
// Runs the program as a child, as a test script would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "device_test_support.h"
#include "linux_test_support.h"
#include "ov_disks_output.h"
#include "support/eventually.h"
#include "support/shell.h"
#include "support/source_paths.h"

namespace {

using device_test::LoopDevice;
using ov_disks_output::OvDisks;
using ov_disks_output::Value;

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// The sha256 of `length` bytes at `offset` of `device` as ov_disks reads
// them; empty, with `out` holding what it printed, when it failed.
std::string OvDisksSha(const std::string& device, uint64_t offset, uint64_t length,
                       std::string* out = nullptr) {
  int status = -1;
  const std::string printed =
      TestSupport::Shell(OvDisks() + " read " + Quoted(device) + " " + std::to_string(offset) +
                             " " + std::to_string(length) + " 2>&1",
                         &status);
  if (out != nullptr) *out = printed;
  return status == 0 ? Value(printed.substr(0, printed.find('\n')), "sha256") : std::string();
}

// The same read by dd.
std::string DdSha(const std::string& device, uint64_t offset, uint64_t length) {
  const std::string sum =
      TestSupport::Shell("dd if=" + Quoted(device) +
                         " iflag=skip_bytes,count_bytes bs=65536 skip=" + std::to_string(offset) +
                         " count=" + std::to_string(length) + " status=none | sha256sum");
  return sum.substr(0, sum.find(' '));
}

uint64_t KernelNumber(const std::string& option, const std::string& device) {
  return std::stoull("0" + TestSupport::Shell("blockdev " + option + " " + Quoted(device)));
}

// The list's lines by device path.
std::map<std::string, std::string> ListedByDevice(const std::string& list) {
  std::map<std::string, std::string> lines;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) lines[Value(line, "device")] = line;
  return lines;
}

// Partitions the kernel was told of with partx, taken away again before the
// loop device is detached (a detach leaves them behind).
class PartxPartitions {
 public:
  PartxPartitions(const std::string& loop, std::vector<std::string> names)
      : loop_(loop), nodes_(std::move(names)) {
    why_ = TestSupport::Shell("partx -a " + Quoted(loop) + " 2>&1", &status_);
    for (std::string& node : nodes_) node = loop + node;
    ready_ = status_ == 0 && TestSupport::Eventually([this] {
               for (const std::string& node : nodes_)
                 if (access(node.c_str(), F_OK) != 0) return false;
               return true;
             });
  }
  // A partition another process has open at that moment (a listing run by
  // another test opens every volume) is not deleted: tried again, so that
  // no partition stays hidden on the detached device for its next user.
  ~PartxPartitions() {
    for (int tries = 0; tries < 50; ++tries) {
      TestSupport::Shell("partx -d " + Quoted(loop_) + " 2>&1");
      if (std::none_of(nodes_.begin(), nodes_.end(),
                       [](const std::string& node) { return access(node.c_str(), F_OK) == 0; }))
        break;
      usleep(100000);
    }
  }
  PartxPartitions(const PartxPartitions&) = delete;
  PartxPartitions& operator=(const PartxPartitions&) = delete;

  bool Ok() const { return ready_; }
  const std::string& WhyNot() const { return why_; }
  const std::string& Node(size_t i) const { return nodes_[i]; }

 private:
  std::string loop_;
  std::vector<std::string> nodes_;
  std::string why_;
  int status_ = -1;
  bool ready_ = false;
};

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
  LoopDevice loop(dir / "backing", 3 << 20);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  const struct {
    uint64_t offset, length;
  } cases[] = {{1000, 300000}, {(3 << 20) - 4096, 4096}, {12345, 2 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string out;
    const std::string sha = OvDisksSha(loop.Path(), c.offset, c.length, &out);
    ASSERT_FALSE(sha.empty()) << out;
    EXPECT_EQ(sha, DdSha(loop.Path(), c.offset, c.length)) << out;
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

// Numbers are decimal, as the usage says: a hexadecimal or signed OFFSET,
// LENGTH or SECONDS is refused, not read at another place. A usage error
// says what was wrong and points to --help, without the usage.
TEST(OvDisksUsage, NumbersAreDecimalAsTheUsageSays) {
  int status = -1;
  const std::string help = TestSupport::Shell(OvDisks() + " --help", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(help.find("sha256 of LENGTH bytes at byte OFFSET (decimal numbers)"), std::string::npos)
      << help;
  const struct {
    const char* args;
    const char* why;
  } cases[] = {
      {"read /dev/null 0x10 5", "OFFSET is a decimal byte count, not '0x10'"},
      {"read /dev/null 10h 5", "OFFSET is a decimal byte count, not '10h'"},
      {"read /dev/null 16 +5", "LENGTH is a decimal byte count, not '+5'"},
      {"read /dev/null 16 0X5", "LENGTH is a decimal byte count, not '0X5'"},
      {"watch 0x5", "SECONDS is a decimal count up to 86400, not '0x5'"},
      {"watch 86401", "SECONDS is a decimal count up to 86400, not '86401'"},
      {"read /dev/null 16", "read takes DEVICE OFFSET LENGTH"},
      {"", "a command is needed"},
      {"lists", "unknown command lists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string said =
        TestSupport::Shell(OvDisks() + " " + c.args + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, std::string("ov_disks: ") + c.why + "\nTry 'ov_disks --help' for the usage.\n");
  }
}

// A reader that goes stops ov_disks as SIGTERM would (it makes no file, so
// nothing is left to remove or say): the exit status is SIGPIPE's, also
// where it was started with SIGPIPE ignored and blocked, where it went on
// to the end of a watch writing to nobody.
TEST(OvDisksEnds, ReaderThatGoesStopsTheRun) {
  const std::string blocking =
      "python3 -c 'import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, "
      "[signal.SIGPIPE]); os.execvp(sys.argv[1], sys.argv[1:])' ";
  for (const char* args : {"list", "watch 30"}) {
    for (bool ignoring : {false, true}) {
      SCOPED_TRACE(std::string(args) + (ignoring ? ", started ignoring and blocking SIGPIPE" : ""));
      // The reader is gone before the program starts.
      const int64_t start = Common::MonotonicMs();
      const std::string status =
          TestSupport::Shell(std::string("{ ( ") + (ignoring ? "trap '' PIPE; " : "") +
                             "sleep 0.3; " + (ignoring ? blocking : "") + OvDisks() + " " + args +
                             " 2>/dev/null; echo $? >&3 ) | true; } 3>&1");
      EXPECT_EQ(status, "141\n");
      EXPECT_LT(Common::MonotonicMs() - start, 20000) << "the watch went on";
    }
  }
}

// A device of 4096-byte logical sectors (a 4Kn disk, here a loop device
// with a GPT of three partitions): the device and each partition are listed
// with the kernel's sector size and length, and reads of any byte range,
// the last byte included, equal dd's.
TEST_F(OvDisksTest, FourKSectorDeviceAndItsPartitionsReadAsDd) {
  const uint64_t bytes = 24 << 20;
  LoopDevice loop(dir / "4k", bytes, 4096);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  int status = -1;
  const std::string made = TestSupport::Shell(
      "sgdisk -o -n 1:256:+4M -n 2:0:+8M -n 3:0:0 " + Quoted(loop.Path()) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << made;
  PartxPartitions partitions(loop.Path(), {"p1", "p2", "p3"});
  if (!partitions.Ok()) GTEST_SKIP() << "partx cannot add the partitions: " << partitions.WhyNot();

  const std::string list = TestSupport::Shell(OvDisks() + " list 2>&1", &status);
  ASSERT_EQ(status, 0) << list;
  const std::map<std::string, std::string> listed = ListedByDevice(list);
  for (const std::string& device :
       {loop.Path(), partitions.Node(0), partitions.Node(1), partitions.Node(2)}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(listed.count(device), 1u) << list;
    EXPECT_EQ(Value(listed.at(device), "sector_size"), "4096");
    EXPECT_EQ(Value(listed.at(device), "size"),
              std::to_string(KernelNumber("--getsize64", device)));
  }
  const uint64_t first = KernelNumber("--getsize64", partitions.Node(0));
  const struct {
    std::string device;
    uint64_t offset, length;
  } cases[] = {
      {loop.Path(), 0, 512},         {loop.Path(), bytes - 1, 1},
      {loop.Path(), 4095, 4098},     {partitions.Node(0), first - 1, 1},
      {partitions.Node(1), 4095, 2}, {partitions.Node(2), 12345, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string out;
    const std::string sha = OvDisksSha(c.device, c.offset, c.length, &out);
    ASSERT_FALSE(sha.empty()) << out;
    EXPECT_EQ(sha, DdSha(c.device, c.offset, c.length));
  }
}

// The kernel's device directory: partitions that come and go while the
// disks are listed leave no node behind (a node made by the listing would
// stay after its partition went and name whatever device later got its
// number), and once they are back they are listed with the kernel's
// numbers, as a partition that stayed throughout is in every list.
TEST_F(OvDisksTest, PartitionsComingAndGoingDuringListsLeaveNoNodeBehind) {
  const std::string table =
      "printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=4096, "
      "type=83\\n' | sfdisk --no-reread -q ";
  LoopDevice steady(dir / "steady", 8 << 20, 512, false);
  LoopDevice churned(dir / "churned", 8 << 20, 512, false);
  if (!steady.Ok() || !churned.Ok()) GTEST_SKIP() << steady.WhyNot() << churned.WhyNot();
  int status = -1;
  for (const LoopDevice* loop : {&steady, &churned}) {
    const std::string made = TestSupport::Shell(table + Quoted(loop->Path()) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
  }
  PartxPartitions kept(steady.Path(), {"p1", "p2"});
  if (!kept.Ok()) GTEST_SKIP() << "partx cannot add the partitions: " << kept.WhyNot();

  const std::string churn = Quoted(churned.Path());
  std::thread changes([&churn] {
    TestSupport::Shell("end=$(($(date +%s) + 4)); while [ $(date +%s) -lt $end ]; do partx -a " +
                       churn + " 2>/dev/null; partx -d " + churn + " 2>/dev/null; done");
  });
  int lists = 0;
  for (const int64_t end = Common::MonotonicMs() + 4000; Common::MonotonicMs() < end; ++lists) {
    const std::string list = TestSupport::Shell(OvDisks() + " list 2>&1", &status);
    // (No ASSERT while the changes run: their thread must be joined.)
    EXPECT_EQ(status, 0) << list;
    if (status != 0) break;
    const std::map<std::string, std::string> listed = ListedByDevice(list);
    EXPECT_EQ(listed.count(kept.Node(0)) + listed.count(kept.Node(1)), 2u) << list;
  }
  changes.join();
  // The partitions deleted for the kernel (a listing of another test may
  // hold one open at the first try); a node of them left is ours to blame.
  const std::string kernelHas =
      "grep -c ' " + churned.Path().substr(churned.Path().rfind('/') + 1) + "p' /proc/partitions";
  for (int tries = 0; tries < 50 && TestSupport::Shell(kernelHas) != "0\n"; ++tries) {
    TestSupport::Shell("partx -d " + churn + " 2>&1");
    usleep(100000);
  }
  for (const char* name : {"p1", "p2"})
    EXPECT_NE(access((churned.Path() + name).c_str(), F_OK), 0)
        << churned.Path() << name << " outlived its partition (" << lists << " lists)";

  PartxPartitions back(churned.Path(), {"p1", "p2"});
  ASSERT_TRUE(back.Ok()) << back.WhyNot();
  const std::string list = TestSupport::Shell(OvDisks() + " list 2>&1", &status);
  ASSERT_EQ(status, 0) << list;
  const std::map<std::string, std::string> listed = ListedByDevice(list);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(back.Node(i));
    ASSERT_EQ(listed.count(back.Node(i)), 1u) << list;
    const std::string name = back.Node(i).substr(back.Node(i).rfind('/') + 1);
    EXPECT_EQ(
        Value(listed.at(back.Node(i)), "major") + ":" + Value(listed.at(back.Node(i)), "minor") +
            "\n",
        TestSupport::Shell("awk '$4 == \"" + name + "\" { print $1 \":\" $2 }' /proc/partitions"));
  }
}

// The container of an MBR extended partition is 1 KiB to the kernel: listed
// so, and its second sector reads as dd reads it.
TEST_F(OvDisksTest, ExtendedPartitionContainerHasTheKernelsSize) {
  LoopDevice loop(dir / "mbr", 16 << 20);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  int status = -1;
  const std::string made = TestSupport::Shell(
      "printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=20000, "
      "type=5\\nstart=10240, size=4096, type=83\\n' | sfdisk --no-reread -q " +
          Quoted(loop.Path()) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  PartxPartitions partitions(loop.Path(), {"p1", "p2", "p5"});
  if (!partitions.Ok()) GTEST_SKIP() << "partx cannot add the partitions: " << partitions.WhyNot();
  const std::string container = partitions.Node(1);
  const uint64_t kernel_size = KernelNumber("--getsize64", container);
  ASSERT_EQ(kernel_size, 1024u);

  const std::string list = TestSupport::Shell(OvDisks() + " list 2>&1", &status);
  ASSERT_EQ(status, 0) << list;
  const std::map<std::string, std::string> listed = ListedByDevice(list);
  ASSERT_EQ(listed.count(container), 1u) << list;
  EXPECT_EQ(Value(listed.at(container), "size"), "1024");
  for (const uint64_t offset : {0, 512}) {
    std::string out;
    const std::string sha = OvDisksSha(container, offset, 512, &out);
    ASSERT_FALSE(sha.empty()) << out;
    EXPECT_EQ(sha, DdSha(container, offset, 512));
  }
  std::string out;
  EXPECT_TRUE(OvDisksSha(container, 1024, 1, &out).empty()) << out;  // past its end
}

// A user without root: the control node cannot be opened, which the list
// says with its path and the system's reason, and the disks and volumes are
// still listed (a 4096-byte-sector loop device with its sector size and
// length, from sysfs); a read of a device it may not open names the device
// and the reason.
TEST_F(OvDisksTest, UserWithoutRootIsToldWhy) {
  if (TestSupport::Shell("command -v setpriv").empty()) GTEST_SKIP() << "setpriv is missing";
  LoopDevice loop(dir / "nobody", 1 << 20, 4096, false);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  int status = -1;
  const std::string list = TestSupport::Shell(as_nobody + OvDisks() + " list 2>&1", &status);
  ASSERT_EQ(status, 0) << list;
  EXPECT_NE(list.find("runs without the snapshot module's control node: cannot "),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(" /dev/hookctl: "), std::string::npos) << list;
  const std::map<std::string, std::string> listed = ListedByDevice(list);
  ASSERT_EQ(listed.count(loop.Path()), 1u) << list;
  EXPECT_EQ(Value(listed.at(loop.Path()), "sector_size"), "4096");
  EXPECT_EQ(Value(listed.at(loop.Path()), "size"), std::to_string(1 << 20));
  // The read is refused by the node's permissions: a node another program
  // on the machine opened to every user leaves nothing to refuse.
  struct stat node {};
  if (stat(loop.Path().c_str(), &node) != 0 || (node.st_mode & S_IROTH) != 0)
    GTEST_SKIP() << loop.Path() << " may be read by every user here";
  const std::string read =
      TestSupport::Shell(as_nobody + OvDisks() + " read " + loop.Path() + " 0 1 2>&1", &status);
  EXPECT_EQ(status, 1) << read;
  EXPECT_NE(read.find("cannot open " + loop.Path() + ": Permission denied"), std::string::npos)
      << read;
}

}  // namespace
