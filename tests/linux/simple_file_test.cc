// The read-only file over a descriptor and the mount table reader.
#include "linux/simple_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "linux_test_support.h"

namespace {

using linux_test::WriteFile;

TEST(SimpleFileTest, ReadSeekAndErrors) {
  linux_test::TempDir dir;
  WriteFile(dir / "f", "0123456789");
  LinuxEx::i_simple_file file(dir / "f");
  ASSERT_FALSE(file.InError());
  char buffer[16] = {};
  uint64_t count = 99;
  file.Read(buffer, 4, count);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(file.Size(), 10);
  EXPECT_EQ(file.SeekRel(0), 4);
  EXPECT_EQ(file.SeekEnd(-2), 8);
  file.Read(buffer, 16, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(file.Seek(-5), 0);
  EXPECT_EQ(file.error.Code(), 0x40005u);
  // In error: nothing more happens.
  file.Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file.Seek(1), 0);

  LinuxEx::i_simple_file missing(dir / "missing");
  EXPECT_EQ(missing.error.Code(), 0x40007u);
  // A directory opens but cannot be read.
  LinuxEx::i_simple_file directory(dir.path());
  ASSERT_FALSE(directory.InError());
  directory.Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(directory.error.Code(), 0x40001u);
}

TEST(SimpleFileTest, MountTableLines) {
  linux_test::TempDir dir;
  std::string table =
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "\n"
      "junk\n"
      "two fields\n"
      "/dev/sdb1  /data xfs rw 0 0\n"
      "proc /proc proc rw 0 0\n";
  // Long enough to take several 1024-byte reads.
  for (int i = 0; i < 100; ++i) table += "tmpfs /run/t" + std::to_string(i) + " tmpfs rw 0 0\n";
  table += "/dev/sdc1 /mnt/with\\040blank vfat rw 0 0";  // no line feed at the end
  std::filesystem::create_directories(dir / "proc");
  WriteFile(dir / "proc/mounts", table);
  std::vector<LinuxEx::MountEntry> list;
  ASSERT_TRUE(LinuxEx::ReadMountTable(dir.path(), list));
  ASSERT_EQ(list.size(), 104u);
  EXPECT_EQ(list[0].type, "ext4");
  EXPECT_EQ(list[0].device, "/dev/sda1");
  EXPECT_EQ(list[0].mount_point, "/");
  // Two blanks give an empty field.
  EXPECT_EQ(list[1].device, "/dev/sdb1");
  EXPECT_EQ(list[1].mount_point, "");
  EXPECT_EQ(list[1].type, "/data");
  EXPECT_EQ(list[2].type, "proc");
  EXPECT_EQ(list[103].mount_point, "/mnt/with\\040blank");
  EXPECT_EQ(list[103].type, "vfat");

  std::vector<LinuxEx::MountEntry> none;
  EXPECT_FALSE(LinuxEx::ReadMountTable(dir / "nowhere", none));
  EXPECT_TRUE(none.empty());
  // Exactly 1024 bytes: the second read finds the end.
  std::string exact = "a b c";
  exact += std::string(1024 - exact.size(), 'x');
  WriteFile(dir / "exact", exact);
  EXPECT_TRUE(LinuxEx::ReadMountTableFile(dir / "exact", none));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].type.size(), 1020u);
}

}  // namespace
