// FAT12, FAT16, FAT32 and ReiserFS volumes made by Debian's mkfs tools and
// written by the Linux drivers in the test guest (folders, long names, files
// of varied sizes, a file of some MiB, holes left by deleted files; links
// and a sparse file on ReiserFS), then copied, grown and shrunk by ov_fsproc
// into new images and in place. Every result is judged by the native
// checker and by the whole tree read back through the kernel's driver, all
// results in one guest boot.
#include <gtest/gtest.h>

#include "fs/framework/guest_volumes.h"
#include "fs_test_support.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
const char* kSbin = "PATH=$PATH:/usr/sbin:/sbin; ";

// The fixture: one disk with a partition per volume, each made in a file of
// its own by mkfs and placed at its partition's start.
struct Volume {
  const char* name;
  const char* kernelType;
  uint64_t startMiB, sizeMiB;
  const char* mkfs;  // the shell line that formats $V
  int files;         // files per folder
  int bigKiB;        // the size of the large file
};
const Volume kVolumes[] = {
    {"fat12", "vfat", 1, 8, "mkfs.vfat -F 12 \"$V\" >/dev/null", 50, 1024},
    {"fat16", "vfat", 9, 48, "mkfs.vfat -F 16 \"$V\" >/dev/null", 80, 4096},
    {"fat32", "vfat", 57, 80, "mkfs.vfat -F 32 \"$V\" >/dev/null", 80, 4096},
    {"reiserfs", "reiserfs", 137, 64, "mkreiserfs -q -f \"$V\" >/dev/null 2>&1", 80, 4096},
};

std::string Format() {
  std::string line = kSbin;
  std::string table;
  for (const Volume& v : kVolumes)
    table += "start=" + std::to_string(v.startMiB * 2048) +
             ", size=" + std::to_string(v.sizeMiB * 2048) + ", type=83\n";
  line += "printf '" + table + "' | sfdisk -q \"$IMG\" && V=\"$IMG.part\"";
  for (const Volume& v : kVolumes)
    line += " && rm -f \"$V\" && truncate -s " + std::to_string(v.sizeMiB) + "M \"$V\" && " +
            v.mkfs + " && dd if=\"$V\" of=\"$IMG\" bs=1M seek=" + std::to_string(v.startMiB) +
            " conv=notrunc,sparse status=none";
  return line + " && rm -f \"$V\"";
}

std::string Fill() {
  std::string script = std::string(TestSupport::kGuestManifest) + fstest::kGuestFillTree;
  for (size_t i = 0; i < std::size(kVolumes); ++i) {
    const Volume& v = kVolumes[i];
    const std::string n = std::to_string(i + 1);
    const std::string options = fstest::GuestMountOptions(v.kernelType);
    script += "mkdir -p /mnt/" + n + "\nmount -t " + v.kernelType +
              (options.empty() ? "" : " -o " + options) + " /dev/vda" + n + " /mnt/" + n +
              "\nfill /mnt/" + n + " " + std::to_string(v.files) + " " +
              std::to_string(v.bigKiB * 1024) + "\n";
    if (std::string(v.kernelType) == "reiserfs")
      script += "cd /mnt/" + n +
                " && ln -s media/big.bin big-link && ln media/left Docs/left-again && truncate -s "
                "3000000 sparse && echo tail >> sparse && cd /\n";
  }
  for (size_t i = 0; i < std::size(kVolumes); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string options = fstest::GuestMountOptions(kVolumes[i].kernelType);
    script += "umount /mnt/" + n + "\nmount -t " + kVolumes[i].kernelType + " -o ro" +
              (options.empty() ? "" : "," + options) + " /dev/vda" + n + " /mnt/" + n +
              "\necho '@@ " + std::to_string(i) + "'\nmanifest /mnt/" + n + "\numount /mnt/" + n +
              "\n";
  }
  return script;
}

struct Case {
  const char* what;
  size_t volume;  // index into kVolumes
  bool inPlace;
  uint64_t sizeMiB;  // the requested size; 0 for the volume's own
};
// The size a case asks for the least that a refused shrink says the volume
// needs.
constexpr uint64_t kLeast = ~uint64_t{0};
const Case kCases[] = {
    {"FAT12 copied", 0, false, 0},
    {"FAT12 grown into a new image", 0, false, 16},
    {"FAT12 shrunk in place", 0, true, 5},
    {"FAT12 shrunk to its least size", 0, false, kLeast},
    {"FAT16 grown in place", 1, true, 96},
    {"FAT16 shrunk into a new image", 1, false, 24},
    {"FAT16 shrunk in place to its least size", 1, true, kLeast},
    {"FAT32 grown into a new image", 2, false, 128},
    {"FAT32 shrunk in place", 2, true, 48},
    {"FAT32 shrunk to its least size", 2, false, kLeast},
    {"ReiserFS copied", 3, false, 0},
    {"ReiserFS grown in place", 3, true, 96},
    {"ReiserFS shrunk into a new image", 3, false, 48},
    {"ReiserFS shrunk in place", 3, true, 44},
    {"ReiserFS shrunk in place to its least size", 3, true, kLeast},
};

bool NativeCheckClean(const Volume& v, const std::string& image, std::string* out) {
  const fstest::RunResult r =
      std::string(v.kernelType) == "vfat"
          ? fstest::Run(std::string(kSbin) + "fsck.vfat -n '" + image + "' 2>&1; echo rc=$?")
          : fstest::Run(std::string(kSbin) + "echo Yes | reiserfsck --check '" + image +
                        "' 2>&1; echo rc=$?");
  *out = r.out;
  return r.keys.count("rc") != 0 && r.keys.at("rc") == "0" &&
         (std::string(v.kernelType) == "vfat" ||
          r.out.find("No corruptions found") != std::string::npos);
}

TEST(KernelVolumeResize, CopiesGrowsAndShrinksReadBackThroughTheDrivers) {
  if (!fstest::HaveTool("mkfs.vfat") || !fstest::HaveTool("mkreiserfs") ||
      !fstest::HaveTool("sfdisk"))
    GTEST_FAIL() << "dosfstools, reiserfsprogs or fdisk is missing (scripts/test installs them)";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const uint64_t diskMiB =
      kVolumes[std::size(kVolumes) - 1].startMiB + kVolumes[std::size(kVolumes) - 1].sizeMiB + 1;
  const TestSupport::GuestVolume fixture =
      TestSupport::MakeGuestVolume("fat-reiserfs-written", diskMiB * kMiB, Format(), Fill());
  ASSERT_EQ(fixture.error, "");
  const std::vector<fstest::GuestReadBack> written =
      fstest::SplitGuestOutput(fixture.manifest, std::size(kVolumes));

  fstest::ScratchDir dir;
  std::vector<std::string> sources;
  for (size_t i = 0; i < std::size(kVolumes); ++i) {
    const Volume& v = kVolumes[i];
    SCOPED_TRACE(v.name);
    ASSERT_NE(written[i].manifest.find("./media/big.bin"), std::string::npos) << fixture.manifest;
    const std::string src = dir.File(std::string(v.name) + ".img");
    ASSERT_EQ(fstest::Run("dd if='" + fixture.image + "' of='" + src +
                          "' bs=1M skip=" + std::to_string(v.startMiB) +
                          " count=" + std::to_string(v.sizeMiB) + " conv=sparse status=none")
                  .exitCode,
              0);
    std::string out;
    EXPECT_TRUE(NativeCheckClean(v, src, &out)) << out;
    EXPECT_EQ(fstest::FsProc("check " + src + " --full").keys["verdict"], "clean");
    sources.push_back(src);
  }

  std::vector<fstest::GuestDisk> results;
  std::vector<const Case*> judged;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Volume& v = kVolumes[c.volume];
    const std::string result = dir.File("result" + std::to_string(results.size()) + ".img");
    uint64_t bytes = (c.sizeMiB != 0 && c.sizeMiB != kLeast ? c.sizeMiB : v.sizeMiB) * kMiB;
    if (c.sizeMiB == kLeast) {
      const std::string message =
          fstest::FsProc("copy " + sources[c.volume] + " " + result + " --size 1048576")
              .keys["message"];
      const size_t at = message.find("at least ");
      ASSERT_NE(at, std::string::npos) << message;
      bytes = std::stoull(message.substr(at + 9));
      fstest::Run("rm -f '" + result + "'");
    }
    const std::string size = c.sizeMiB != 0 ? " --size " + std::to_string(bytes) : "";
    fstest::RunResult r;
    if (c.inPlace) {
      ASSERT_TRUE(TestSupport::CopyImage(sources[c.volume], result));
      if (bytes > v.sizeMiB * kMiB)
        fstest::Run("truncate -s " + std::to_string(bytes) + " '" + result + "'");
      r = fstest::FsProc("copy " + result + " " + result + size);
      // The shrunk volume ends where the image now ends.
      fstest::Run("truncate -s " + std::to_string(bytes) + " '" + result + "'");
    } else {
      r = fstest::FsProc("copy " + sources[c.volume] + " " + result + size);
    }
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(r.keys["fs_size"], std::to_string(bytes)) << r.out;
    std::string out;
    EXPECT_TRUE(NativeCheckClean(v, result, &out)) << out;
    EXPECT_EQ(fstest::FsProc("check " + result + " --full").keys["verdict"], "clean");
    results.push_back({result, v.kernelType});
    judged.push_back(&c);
  }

  std::string skip;
  const std::vector<fstest::GuestReadBack> read = fstest::ReadBackInGuest(results, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(read.size(), judged.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(judged[i]->what);
    EXPECT_EQ(read[i].mount, "rw");
    EXPECT_EQ(read[i].manifest, written[judged[i]->volume].manifest);
  }
}

}  // namespace
