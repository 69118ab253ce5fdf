// ov_fsproc label IMAGE prints the label the volume holds, for every file
// system that keeps one, as the native tool reads it: made with a label
// (by ov_fsproc or, where it formats none, by the native mkfs) and after
// a label set where the type's processor sets one. FAT, exFAT and NTFS
// keep their labels beyond the superblock, which a bare detection does
// not read.
#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace {

struct LabelledVolume {
  const char* type;
  const char* make;    // IMG is the image; "OV" stands for ov_fsproc
  const char* reader;  // prints the label alone, as the native tool reads it
  bool settable;       // the processor sets a label
};

const LabelledVolume kVolumes[] = {
    {"ext2", "OV format IMG --type ext2 --size 67108864 --label Plain1", "e2label IMG", true},
    {"ext4", "OV format IMG --type ext4 --size 67108864 --label Plain1", "e2label IMG", true},
    {"fat16", "OV format IMG --type fat16 --size 67108864 --label PLAIN1", "fatlabel IMG", true},
    {"fat32", "OV format IMG --type fat32 --size 268435456 --label PLAIN1", "fatlabel IMG", true},
    {"exfat", "OV format IMG --type exfat --size 67108864 --label Plain1",
     "exfatlabel IMG | sed -n 's/^label: //p'", false},
    {"ntfs", "OV format IMG --type ntfs --size 67108864 --label Plain1", "ntfslabel IMG", true},
    {"hfsplus", "OV format IMG --type hfsplus --size 67108864 --label Plain1",
     "blkid -p -s LABEL -o value IMG", false},
    {"xfs", "truncate -s 300M IMG && mkfs.xfs -q -f -L Plain1 IMG",
     "blkid -p -s LABEL -o value IMG", true},
    {"jfs", "OV format IMG --type jfs --size 67108864 --label Plain1",
     "blkid -p -s LABEL -o value IMG", true},
    {"reiserfs", "OV format IMG --type reiserfs --size 67108864 --label Plain1",
     "blkid -p -s LABEL -o value IMG", true},
    {"reiser4", "truncate -s 64M IMG && mkfs.reiser4 -y -f -L Plain1 IMG",
     "blkid -p -s LABEL -o value IMG", true},
    {"swap", "OV format IMG --type swap --size 67108864 --label Plain1",
     "swaplabel IMG | sed -n 's/^LABEL: //p'", true},
};

TEST(FsprocLabel, PrintedLabelIsTheOneTheNativeToolReads) {
  const std::string sbin = "PATH=$PATH:/usr/sbin:/sbin; ";
  fstest::ScratchDir dir;
  for (const LabelledVolume& v : kVolumes) {
    SCOPED_TRACE(v.type);
    const std::string image = dir.File(std::string(v.type) + ".img");
    std::string make = v.make;
    if (make.rfind("OV ", 0) == 0) make = std::string(OV_FSPROC) + make.substr(2);
    ASSERT_EQ(fstest::Run(sbin + fstest::OnImage(make, image) + " >/dev/null").exitCode, 0);
    const auto native = [&] { return fstest::Run(sbin + fstest::OnImage(v.reader, image)).out; };
    const std::string made = native();
    ASSERT_FALSE(made.empty() || made == "\n") << "the native tool reads no label";
    fstest::RunResult r = fstest::FsProc("label '" + image + "'");
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(r.keys["label"] + "\n", made);
    // A set label is printed as it is read back, and so is the volume's
    // label by a later print; a type that sets none keeps its label.
    const std::string other = std::string(v.type).rfind("fat", 0) == 0 ? "OTHER2" : "Other2";
    r = fstest::FsProc("label '" + image + "' " + other);
    if (v.settable) {
      EXPECT_EQ(r.keys["result"], "0x0") << r.out;
      EXPECT_EQ(native(), other + "\n");
    } else {
      EXPECT_NE(r.keys["result"], "0x0") << r.out;
      EXPECT_EQ(native(), made);
    }
    r = fstest::FsProc("label '" + image + "'");
    EXPECT_EQ(r.keys["label"] + "\n", native());
  }
}

}  // namespace
