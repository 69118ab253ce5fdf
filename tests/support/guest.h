// A QEMU guest running Debian's own kernel (testing/guest/ov_guest), for
// tests whose judge is a Linux driver this machine's kernel lacks: volumes
// are written through the real JFS, ReiserFS, VFAT, exFAT or HFS+ driver,
// and copies are mounted and read back by it. Tests skip with the reason
// when the guest cannot run here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// Empty when the guest can run here; otherwise why not, for GTEST_SKIP.
// The kernel is fetched and unpacked once per build tree.
const std::string& GuestUnavailable();

// What a guest script printed and how it ended (77: the guest cannot run
// here; 124: past its time; 125: the guest stopped before the script ended).
struct GuestRun {
  int status = -1;
  std::string out;
};

// Runs `script` with busybox sh -e in the guest; `disks` are raw images that
// appear as /dev/vda, /dev/vdb, ... in order, with sectors of `sector_size`
// bytes (0: QEMU's 512).
GuestRun RunInGuest(const std::string& script, const std::vector<std::string>& disks,
                    int timeout_seconds = 900, int sector_size = 0);

// Shell text for guest scripts: `manifest DIR` prints one line per file
// under DIR, sorted by path: "<sha256>  <path>" for a regular file,
// "link <path> -> <target>" for a symbolic link, "dir <path>" for a folder,
// so that two manifests are equal when the trees' names and contents are.
// It runs in the guest and on the host alike; names may hold no tab or line
// break, and only folders, regular files and symbolic links are listed.
extern const char kGuestManifest[];

// A volume made once per build tree: `format` (a host shell line; $IMG is
// the image, already `size` bytes, sparse) makes the file system, then
// `fill` runs in the guest with the volume as /dev/vda and writes it; what
// `fill` prints is kept as the fixture's manifest. The recipe's text names
// the stored files, so a changed recipe makes a new fixture. Tests copy the
// image before changing it (CopyImage).
struct GuestVolume {
  std::string image;
  std::string manifest;
  std::string error;  // empty when made; else what went wrong
};
GuestVolume MakeGuestVolume(const std::string& name, uint64_t size, const std::string& format,
                            const std::string& fill);

// Several such volumes, those not yet made filled in one boot of the guest
// (a boot without KVM costs most of a minute): each fill runs alone with
// `sh -e`, in order, its own volume's device in $DEV (/dev/vda, /dev/vdb,
// ...; a volume made alone has /dev/vda), and what it prints is that
// volume's manifest. The same recipe made alone or in a group is one
// fixture.
struct GuestVolumeRecipe {
  std::string name;
  uint64_t size = 0;
  std::string format, fill;
};
std::vector<GuestVolume> MakeGuestVolumes(const std::vector<GuestVolumeRecipe>& recipes);

// Copies `from` to `to` keeping holes; false when the copy failed.
bool CopyImage(const std::string& from, const std::string& to);

}  // namespace TestSupport
