// Tape enumeration over a table of device nodes: one record per drive
// however many names lead to it, only no-rewind nodes of mode 0 of the two
// tape drivers, device numbers above 8 bits kept apart, and the INQUIRY
// texts trimmed.
#include "media/tape_enumeration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "media/tape_device_list.h"
#include "support/temp_dir.h"

namespace backupmedia {
namespace {

struct Node {
  unsigned major;
  unsigned minor;
  bool character = true;
};

// INQUIRY data with the given fields and additional length.
std::string Inquiry(const char* vendor, const char* product, const char* revision,
                    unsigned char additional = 31) {
  std::string data(36, '\0');
  data[4] = static_cast<char>(additional);
  std::memcpy(&data[8], vendor, std::min<size_t>(8, strlen(vendor)));
  std::memcpy(&data[16], product, std::min<size_t>(16, strlen(product)));
  std::memcpy(&data[32], revision, std::min<size_t>(4, strlen(revision)));
  return data;
}

class TapeEnumerationTest : public ::testing::Test {
 protected:
  // `name` below the test root; entries under /dev/tapes get a directory.
  void AddNode(const std::string& name, Node node, std::string inquiry = "") {
    const std::string path = root.path() + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    nodes[path] = node;
    if (!inquiry.empty()) answers[path] = inquiry;
  }
  std::vector<MediaDeviceInfo> Enumerate() {
    TapeEnumerationSetup setup;
    setup.root = root.path();
    setup.stat = [this](const std::string& path, struct stat& out) {
      looked.push_back(path.substr(root.path().size()));
      auto it = nodes.find(path);
      if (it == nodes.end()) return false;
      out = {};
      out.st_mode = it->second.character ? S_IFCHR : S_IFBLK;
      out.st_rdev = makedev(it->second.major, it->second.minor);
      return true;
    };
    setup.inquiry = [this](const std::string& path, unsigned char* data) {
      auto it = answers.find(path);
      if (it == answers.end()) return false;
      std::memcpy(data, it->second.data(), 36);
      return true;
    };
    std::vector<MediaDeviceInfo> list(1);  // the caller's record stays first
    EnumerateTapeDrives(list, setup);
    list.erase(list.begin());
    for (MediaDeviceInfo& r : list) r.devicePath = r.devicePath.substr(root.path().size());
    return list;
  }

  TestSupport::TempDir root{"ov_tapes"};
  std::map<std::string, Node> nodes;
  std::map<std::string, std::string> answers;
  std::vector<std::string> looked;
};

TEST_F(TapeEnumerationTest, EachDriveOnceUnderItsFirstName) {
  const std::string drive = Inquiry("HP      ", "Ultrium 6-SCSI  ", "35GD");
  AddNode("/dev/tapes/tape0/mtn", {9, 0x80}, drive);
  AddNode("/dev/nst0", {9, 0x80}, drive);
  AddNode("/dev/nst1", {9, 0x81}, Inquiry("IBM", "ULT3580", "G9N1"));
  AddNode("/dev/tapes/tape9/mtn", {206, 0x80}, Inquiry("OnStream", "ADR50", "1.0 "));
  auto list = Enumerate();
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, MediaDeviceInfo> byNode;
  for (const MediaDeviceInfo& r : list) byNode[r.devicePath] = r;
  ASSERT_EQ(byNode.count("/dev/tapes/tape0/mtn"), 1u);
  ASSERT_EQ(byNode.count("/dev/tapes/tape9/mtn"), 1u);
  ASSERT_EQ(byNode.count("/dev/nst1"), 1u);
  const MediaDeviceInfo& hp = byNode["/dev/tapes/tape0/mtn"];
  EXPECT_EQ(hp.kind, 135u);
  EXPECT_EQ(hp.vendor, "HP");
  EXPECT_EQ(hp.product, "Ultrium 6-SCSI");
  EXPECT_EQ(hp.revision, "35GD");
  EXPECT_TRUE(hp.displayName.empty());
  EXPECT_EQ(byNode["/dev/tapes/tape9/mtn"].revision, "1.0");
  // The walk of /dev/tapes comes first, then the nine /dev/nst names.
  EXPECT_EQ(list.back().devicePath, "/dev/nst1");
  EXPECT_EQ(std::count(looked.begin(), looked.end(), "/devfs/tapes"), 0);
}

TEST_F(TapeEnumerationTest, NodesThatAreNotTakenAndShortInquiries) {
  struct Case {
    const char* name;
    Node node;
  } skipped[] = {
      {"/dev/tapes/rewinding/mtn", {9, 0x00}},     // the rewinding node
      {"/dev/tapes/mode1/mtn", {9, 0xA0}},         // a mode node
      {"/dev/tapes/disk/mtn", {8, 0x80}},          // another driver
      {"/dev/tapes/block/mtn", {9, 0x82, false}},  // not a character device
      {"/dev/tapes/tape32/mtn", {9, 0x180}},       // tape 32, not tape 0
  };
  for (const Case& c : skipped) AddNode(c.name, c.node, Inquiry("X", "Y", "Z"));
  AddNode("/dev/tapes/" + std::string(250, 'n') + "/mtn", {9, 0x83}, Inquiry("X", "Y", "Z"));
  AddNode("/dev/nst0", {9, 0x80}, Inquiry("HP\x01     ", "DAT", "ABCD", 27));
  auto list = Enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].devicePath, "/dev/nst0");
  EXPECT_EQ(list[0].vendor, "HP");  // the control byte is trailing: dropped
  EXPECT_EQ(list[0].revision, "");  // behind the additional length
}

TEST_F(TapeEnumerationTest, DirectoriesTriedInTurn) {
  // Neither directory: only /dev/nst0 to /dev/nst8.
  auto list = Enumerate();
  EXPECT_TRUE(list.empty());
  std::vector<std::string> expected;
  for (char d = '0'; d <= '8'; ++d) expected.push_back(std::string("/dev/nst") + d);
  EXPECT_EQ(looked, expected);
  // Only /devfs/tapes: walked. A drive that does not answer is skipped
  // under every name.
  looked.clear();
  AddNode("/devfs/tapes/tape0/mtn", {9, 0x80}, Inquiry("A", "B", "C"));
  AddNode("/devfs/tapes/tape1/mtn", {9, 0x81});
  AddNode("/dev/nst1", {9, 0x81}, Inquiry("A", "B", "C"));
  list = Enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].devicePath, "/devfs/tapes/tape0/mtn");
  EXPECT_EQ(list[0].product, "B");
}

TEST(TapeDeviceList, EnumeratedOnceAndCopiedOut) {
  int runs = 0;
  std::vector<MediaDeviceInfo> found;
  TapeDeviceList list([&](std::vector<MediaDeviceInfo>& out) {
    ++runs;
    out = found;
  });
  std::vector<MediaDeviceInfo> out(1);
  list.Append(out);  // finds nothing, and is not asked again
  found.resize(2);
  found[1].devicePath = "/dev/nst1";
  list.Append(out);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(out.size(), 1u);

  TapeDeviceList two([&](std::vector<MediaDeviceInfo>& o) { o = found; });
  out.clear();
  two.Append(out);
  two.Append(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].devicePath, "/dev/nst1");
}

}  // namespace
}  // namespace backupmedia
