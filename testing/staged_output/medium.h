// What holds the bytes a path names, whatever node or name reaches them:
// the identity of a medium that the programs compare every output with
// every input and every other output by, before they write.
//
// A regular file is its file system's device and inode; a block device is
// the byte range it spans on what lies below it: a partition is a range of
// its disk, a loop device a range of its backing file (or device), a
// device-mapper or md device ranges of its members, each followed down to
// the files and whole disks at the bottom. A file that does not exist yet
// is the name it will take in its folder (through symbolic links), so that
// two outputs naming one new file are found too. Each path also carries the
// devices its file system lies on (the one its files' device number names,
// the devices of a btrfs volume, whose files carry an anonymous one, those
// under the layers of an overlay, or what the process serving a FUSE volume
// holds): writing them destroys the file, and writing the file changes
// them. A FUSE volume whose server cannot be examined lies on anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace StagedOutput {

// A run of bytes [start, end) on one holder at the bottom of the stack.
struct Extent {
  enum class Holder {
    kFile,     // a file: `device` and `inode` as stat gives them
    kDisk,     // a whole disk: its device number in `device`
    kNewName,  // a file to be made: `name` in the folder `device`, `inode`
    kUnseen,   // what a FUSE volume whose server cannot be examined is
               // served from, or an erofs volume mounted from a file that
               // cannot be found: it meets every file and disk
  };
  Holder holder = Holder::kFile;
  // The device is not known (a file reached through overlayfs, which
  // reports its real file's inode number under a device of its own): the
  // extent meets every holder of its kind, a file by its inode alone.
  bool anyDevice = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // kNewName: the new name; kUnseen: why its backing cannot be seen
  uint64_t start = 0, end = UINT64_MAX;
  std::string shown;  // how a message names the holder
  // Every file of the file system `device` (a folder a FUSE server reads
  // its files from): it meets each of them whatever its inode.
  bool anyInode = false;
};

struct Holding {
  bool known = false;  // false: the path could not be examined
  // The node itself: a block device's number, or a file's device and inode
  // (a new name's folder), which tell one file or device reached twice.
  bool blockDevice = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string newName;      // a new file's name in that folder
  std::vector<Extent> own;  // the bytes the path names
  // The bytes of the file system that holds the file (or a loop device's
  // backing file): only a device written or read raw is compared with them.
  std::vector<Extent> underneath;
};

// What holds the bytes of `path` now.
Holding Resolve(const std::string& path);

enum class Relation {
  kDistinct,  // no byte in common, or one of the paths cannot be examined
  kSame,      // one file, one block device or one new name, reached twice
  kShared,    // other nodes over bytes in common (a loop device and its file,
              // two loops of one file, a disk and its partition, ...)
  kUnseen,    // one lies on a FUSE volume whose server cannot be examined,
              // and the other is a file or a device it may be served from
};

// How two resolved paths relate; `shared`, when not null, gets how a
// message names what holds the bytes in common (for kUnseen, the FUSE
// volume), `unseenInA` whether that volume lies under `a`, and `why`
// (kUnseen) why its backing cannot be seen.
Relation Relate(const Holding& a, const Holding& b, std::string* shared = nullptr,
                bool* unseenInA = nullptr, std::string* why = nullptr);
Relation Relate(const std::string& a, const std::string& b);

// A file system mounted here, as /proc/self/mountinfo gives it (read
// afresh on each call), its escapes (\040 for a space) undone.
struct MountEntry {
  uint64_t id = 0;    // the mount's id, as statx's STATX_MNT_ID gives it
  dev_t device = 0;   // the number its files carry
  std::string root;   // the folder of its file system mounted (not "/" for a bind mount)
  std::string point;  // where it is mounted
  std::string type;
  std::string source;   // what the mount program named as mounted, as typed
  std::string options;  // the file system's own options
  // The same as written, where a comma inside an option's value is still
  // escaped and so tells the options apart.
  std::string written;
};
std::vector<MountEntry> Mounts();

// Who else has the regular file `path` open, as the kernel's write lease
// tells: it is granted only on a file no other descriptor has open, loop
// devices' and the kernel's own mounts' included. kUnknown where the lease
// cannot be asked (another user's file, a file system without leases).
enum class Openers { kNone, kOthers, kUnknown };
Openers OpenersOf(const std::string& path);

// Every block device of the machine: its number and the kernel's name.
std::vector<std::pair<dev_t, std::string>> BlockDevices();
// The bytes of the whole block device `device`, followed down.
std::vector<Extent> DeviceBytes(dev_t device);
// The bytes a mounted file system of the device number `fileSystem`,
// mounted at `point`, lies on: its device (or a btrfs volume's devices),
// or what its FUSE server holds (kUnseen when that cannot be seen).
std::vector<Extent> MountedBytes(dev_t fileSystem, const std::string& point);
// What the processes serving the FUSE connection `connection` (the device
// number its volume's files carry) hold, followed down; kUnseen when none
// can be examined.
std::vector<Extent> ServedBytes(dev_t connection);
// The first extent of `a` that meets one of `b`; null when none.
const Extent* Common(const std::vector<Extent>& a, const std::vector<Extent>& b);

}  // namespace StagedOutput
