// Volumes judged by the test guest's kernel drivers: fill scripts that end
// with the manifest of what the driver reads back after a fresh mount, and
// one boot that mounts several result images and reads each back, so that a
// test's copies, moves and resizes cost a single guest run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/guest.h"

namespace fstest {

// The options the guest's driver of `type` is mounted with: the guest's
// kernel defaults FAT names to the "ascii" character set, which it does not
// load, so names go through UTF-8.
inline std::string GuestMountOptions(const std::string& type) {
  return type == "vfat" ? "iocharset=utf8" : "";
}

// The end of a fill script: the volume on /dev/`device` is unmounted from
// /mnt, mounted again read-only and its manifest printed, so that the stored
// manifest is what the driver reads from the disk, not from its caches.
inline std::string GuestManifestAfterRemount(const std::string& type,
                                             const std::string& device = "vda") {
  const std::string options = GuestMountOptions(type);
  return "cd /\numount /mnt\nmount -t " + type + " -o ro" + (options.empty() ? "" : "," + options) +
         " /dev/" + device + " /mnt\nmanifest /mnt\numount /mnt\n";
}

// Shell text for fill scripts: `fill DIR FILES BIG` writes, through the
// mounted driver, nested folders with spaces in their names, FILES files of
// varied sizes in each of two folders, two files grown in turns (so that
// their extents interleave), a file of BIG bytes, and deletes every third
// file of the first folder, leaving holes between what stays.
inline const char kGuestFillTree[] = R"sh(fill() {
  cd $1
  mkdir -p "Docs/Old Files/deeper" media empty
  for i in $(seq 1 $2); do head -c $(( (i * i * 131) % 20000 + i )) /dev/urandom > "Docs/File number $i.txt"; done
  for i in $(seq 1 $2); do head -c $(( i * 150 )) /dev/urandom > "Docs/Old Files/g$i"; done
  for i in $(seq 1 15); do
    head -c 20000 /dev/urandom >> media/left
    head -c 15000 /dev/urandom >> "Docs/Old Files/deeper/right"
  done
  head -c $3 /dev/urandom > media/big.bin
  for i in $(seq 3 3 $2); do rm "Docs/File number $i.txt"; done
  for i in $(seq 1 20); do head -c $(( i * 400 )) /dev/urandom > "Docs/Old Files/deeper/late$i"; done
  cd /
}
)sh";

// One image attached to the judging boot: the device the driver mounts is
// /dev/vdX, or /dev/vdX1 with `partition` set.
struct GuestDisk {
  std::string image;
  std::string type;  // the kernel's file-system name: exfat, vfat, hfsplus, reiserfs
  bool partition = false;
  // Mount options besides the type's own: "force" for a journaled HFS+
  // volume, which the driver otherwise mounts read-only.
  std::string options = "";
};

// What the driver made of one disk: how it mounted it ("rw", "ro", or
// "refused: <the mount's message>") and the manifest read back.
struct GuestReadBack {
  std::string mount;
  std::string manifest;
};

// Splits what a guest script printed into `count` parts, each opened by a
// line "@@ <index> <note>": the note, then the lines up to the next mark.
inline std::vector<GuestReadBack> SplitGuestOutput(const std::string& out, size_t count) {
  std::vector<GuestReadBack> read(count);
  std::istringstream lines(out);
  std::string line;
  GuestReadBack* current = nullptr;
  while (std::getline(lines, line)) {
    if (line.rfind("@@ ", 0) == 0) {
      const size_t space = line.find(' ', 3);
      const size_t index = std::strtoul(line.c_str() + 3, nullptr, 10);
      current = index < read.size() ? &read[index] : nullptr;
      if (current != nullptr && space != std::string::npos) current->mount = line.substr(space + 1);
    } else if (current != nullptr) {
      current->manifest += line + "\n";
    }
  }
  return read;
}

// Mounts every disk read-write in one guest boot (a driver that finds a
// volume not cleanly unmounted mounts it read-only or refuses it), prints
// each manifest and unmounts. Empty with a test failure when the guest did
// not finish; `*skip` names why when the guest cannot run here.
inline std::vector<GuestReadBack> ReadBackInGuest(const std::vector<GuestDisk>& disks,
                                                  std::string* skip) {
  skip->clear();
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) {
    *skip = why;
    return {};
  }
  std::string script = std::string(TestSupport::kGuestManifest) + R"sh(judge() {
  mkdir -p /mnt/$1
  if mount -t $3 -o rw$4 /dev/$2 /mnt/$1 2>/tmp/err; then
    echo "@@ $1 $(grep " /mnt/$1 " /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
    manifest /mnt/$1
    umount /mnt/$1
  else
    echo "@@ $1 refused: $(cat /tmp/err)"
  fi
}
)sh";
  std::vector<std::string> images;
  for (size_t i = 0; i < disks.size(); ++i) {
    const std::string device =
        std::string("vd") + static_cast<char>('a' + i) + (disks[i].partition ? "1" : "");
    std::string options = GuestMountOptions(disks[i].type);
    if (!disks[i].options.empty()) options += (options.empty() ? "" : ",") + disks[i].options;
    script += "judge " + std::to_string(i) + " " + device + " " + disks[i].type +
              (options.empty() ? "" : " ," + options) + "\n";
    images.push_back(disks[i].image);
  }
  const TestSupport::GuestRun run = TestSupport::RunInGuest(script, images);
  if (run.status == 77) {
    *skip = run.out;
    return {};
  }
  EXPECT_EQ(run.status, 0) << run.out;
  return SplitGuestOutput(run.out, disks.size());
}

// Expects every disk of a judging boot, named by `names`, to have mounted
// read-write with the tree `manifest` describes.
inline void ExpectReadBackEqual(const std::vector<GuestReadBack>& read,
                                const std::vector<std::string>& names,
                                const std::string& manifest) {
  ASSERT_EQ(read.size(), names.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(read[i].mount, "rw");
    EXPECT_EQ(read[i].manifest, manifest);
  }
}

}  // namespace fstest
