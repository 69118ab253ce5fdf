// Volumes judged by the test guest's kernel drivers: fill scripts that end
// with the manifest of what the driver reads back after a fresh mount, and
// one boot that mounts several result images and reads each back, so that a
// test's copies, moves and resizes cost a single guest run.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/guest.h"

namespace fstest {

// The end of a fill script: the volume on /dev/`device` is unmounted from
// /mnt, mounted again read-only and its manifest printed, so that the stored
// manifest is what the driver reads from the disk, not from its caches.
inline std::string GuestManifestAfterRemount(const std::string& type,
                                             const std::string& device = "vda") {
  return "cd /\numount /mnt\nmount -t " + type + " -o ro /dev/" + device +
         " /mnt\nmanifest /mnt\numount /mnt\n";
}

// One image attached to the judging boot: the device the driver mounts is
// /dev/vdX, or /dev/vdX1 with `partition` set.
struct GuestDisk {
  std::string image;
  std::string type;  // the kernel's file-system name: exfat, vfat, hfsplus, reiserfs
  bool partition = false;
};

// What the driver made of one disk: how it mounted it ("rw", "ro", or
// "refused: <the mount's message>") and the manifest read back.
struct GuestReadBack {
  std::string mount;
  std::string manifest;
};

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
  if mount -t $3 /dev/$2 /mnt/$1 2>/tmp/err; then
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
    script += "judge " + std::to_string(i) + " " + device + " " + disks[i].type + "\n";
    images.push_back(disks[i].image);
  }
  const TestSupport::GuestRun run = TestSupport::RunInGuest(script, images);
  if (run.status == 77) {
    *skip = run.out;
    return {};
  }
  EXPECT_EQ(run.status, 0) << run.out;
  std::vector<GuestReadBack> read(disks.size());
  std::istringstream lines(run.out);
  std::string line;
  GuestReadBack* current = nullptr;
  while (std::getline(lines, line)) {
    if (line.rfind("@@ ", 0) == 0) {
      const size_t space = line.find(' ', 3);
      const size_t index = std::stoul(line.substr(3, space - 3));
      current = index < read.size() ? &read[index] : nullptr;
      if (current != nullptr) current->mount = line.substr(space + 1);
    } else if (current != nullptr) {
      current->manifest += line + "\n";
    }
  }
  return read;
}

}  // namespace fstest
