// Whether a file or device may be written where it stands: not while the
// kernel has it mounted, or anything whose bytes meet it (a loop device
// over the file, a partition of the disk, a mapped device over either, a
// FUSE volume served from it), nor while the kernel holds such a device
// for itself (a mount in another namespace, a mapped or md device over
// it). The mounted file system would write its own blocks over what was
// written, at the latest when it is unmounted. Reading stays allowed.
#pragma once

#include <string>

namespace StagedOutput {

// Why writing `path` is refused, naming the mount and the device it goes
// through ("tgt.img is mounted at /mnt/x through /dev/loop5"); "" when
// nothing holds it. Only a regular file or a block device can be held;
// anything else gives "". `inPlace`: the path is written where it stands
// (not replaced whole), so a FUSE volume whose server cannot be examined
// may be served from it too: a block device is then refused, and a file
// where any other process has it open (or that cannot be told). Where it
// is not refused and `inPlace`, every block device over its bytes is held
// exclusively until the process ends, so that none can be mounted while
// it is written.
// `swapSpace`, when not null, tells whether it is refused as swap space.
std::string InUse(const std::string& path, bool inPlace, bool* swapSpace = nullptr);

// Where `path` itself is a mount point (a file bound over the name with
// `mount --bind`), that mount, named: "b.img is mounted at /x/b.img (/a.img
// of /dev/vda1, bound there)"; "" when it is none. Such a name cannot be
// replaced whole (the kernel refuses to rename over it), and what is
// written in place through it reaches the file bound there.
std::string MountedOver(const std::string& path);

}  // namespace StagedOutput
