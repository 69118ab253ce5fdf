// The identity of a medium: a path followed down through partitions, loop
// devices and mapped devices to the files and whole disks that hold its
// bytes, as the kernel's device tree (/sys/dev/block) and the loop and
// device-mapper drivers tell it.
#include "staged_output/medium.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/dm-ioctl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "staged_output/fuse_server.h"

namespace StagedOutput {
namespace {

// Deeper stacks than this are not followed (a loop of a loop of ...).
constexpr int kMaxDepth = 16;
constexpr uint64_t kSector = 512;  // the unit of sysfs sizes and dm tables

std::string DeviceName(dev_t d) {
  return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// The kernel's folder of the block device `d`, e.g.
// /sys/devices/virtual/block/loop0/loop0p1; "" when it has none.
std::string SysFolder(dev_t d) {
  char* real = realpath(("/sys/dev/block/" + DeviceName(d)).c_str(), nullptr);
  if (real == nullptr) return "";
  std::string path = real;
  free(real);
  return path;
}

// The first line of a sysfs attribute; false when it cannot be read.
bool ReadLine(const std::string& path, std::string* line) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, *line));
}

bool ReadNumber(const std::string& path, uint64_t* value) {
  std::string line;
  if (!ReadLine(path, &line) || line.empty()) return false;
  char* end = nullptr;
  *value = std::strtoull(line.c_str(), &end, 10);
  return *end == '\0' || *end == '\n';
}

// A "MAJ:MIN" text as the device number; false when it is none.
bool ParseDevice(const std::string& text, dev_t* d) {
  unsigned maj = 0, min = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u:%u%c", &maj, &min, &tail) != 2) return false;
  *d = makedev(maj, min);
  return true;
}

std::string Basename(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// A node of the block device `d` that this process may open: /dev/NAME as
// the kernel names it, else any node of it directly in /dev.
int OpenNode(dev_t d, const std::string& kernelName) {
  struct stat st {};
  const std::string named = "/dev/" + kernelName;
  if (stat(named.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == d)
    return open(named.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  DIR* dir = opendir("/dev");
  if (dir == nullptr) return -1;
  int fd = -1;
  while (dirent* e = readdir(dir)) {
    const std::string path = std::string("/dev/") + e->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == d) {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) break;
    }
  }
  closedir(dir);
  return fd;
}

// A text of /proc/self/mountinfo with its octal escapes (\040 for a space)
// and an overlay option's backslash escapes undone.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
    } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[++i];
    }
  }
  return out;
}

// A mounted file system as /proc/self/mountinfo gives it; `found` false
// where no line matched.
struct Mount : MountEntry {
  bool found = false;
};

// The first mount of /proc/self/mountinfo whose mount id (`byId`) or
// device number is `key`; memoised, as many files of a run share one.
const Mount& FindMount(bool byId, uint64_t key) {
  static std::map<std::pair<bool, uint64_t>, Mount> known;
  auto [it, added] = known.try_emplace({byId, key});
  if (!added) return it->second;
  for (const MountEntry& m : Mounts()) {
    if ((byId ? m.id : static_cast<uint64_t>(m.device)) != key) continue;
    static_cast<MountEntry&>(it->second) = m;
    it->second.found = true;
    break;
  }
  return it->second;
}

// The mount whose files carry the device number `d`.
const Mount& MountOf(dev_t d) {
  return FindMount(false, static_cast<uint64_t>(d));
}

// The mount that holds `path`, whose files carry the device number `d`.
// Most file systems give their files the number mountinfo names, but an
// overlay whose layers lie on several file systems gives the files of each
// lower layer a number of their own, which names no mount: then the mount
// is the one the kernel says `path` is reached through.
const Mount& MountHolding(dev_t d, const std::string& path) {
  const Mount& byDevice = MountOf(d);
  struct statx sx {};
  if (byDevice.found || path.empty() || statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 ||
      !(sx.stx_mask & STATX_MNT_ID))
    return byDevice;
  return FindMount(true, sx.stx_mnt_id);
}

// The layer folders an overlay's options `super` name (upperdir, lowerdir,
// and the new mount interface's lowerdir+ and datadir+); the upper one is
// also given in `upper` when asked.
std::vector<std::string> OverlayLayers(const std::string& super, std::string* upper = nullptr) {
  std::vector<std::string> layers;
  // Options are split at commas and layers at colons, either escaped by a
  // backslash inside a name.
  std::string option;
  auto take = [&] {
    for (const char* key : {"upperdir=", "lowerdir=", "lowerdir+=", "datadir+="}) {
      if (option.rfind(key, 0) != 0) continue;
      std::string layer;
      const std::string value = option.substr(std::strlen(key));
      for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '\\' && i + 1 < value.size()) {
          layer += value.substr(i, 2);
          ++i;
        } else if (i == value.size() || value[i] == ':') {
          if (!layer.empty()) layers.push_back(Unescaped(layer));
          if (!layer.empty() && upper != nullptr && std::strcmp(key, "upperdir=") == 0)
            *upper = layers.back();
          layer.clear();
        } else {
          layer += value[i];
        }
      }
    }
    option.clear();
  };
  for (size_t i = 0; i < super.size(); ++i) {
    if (super[i] == '\\' && i + 1 < super.size()) {
      option += super.substr(i, 2);
      ++i;
    } else if (super[i] == ',') {
      take();
    } else {
      option += super[i];
    }
  }
  take();
  return layers;
}

// The kind of file system that holds `path`, as statfs gives it; 0 when
// it cannot be told.
uint64_t Magic(const std::string& path) {
  struct statfs fs {};
  if (path.empty() || statfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_type);
}

// An overlay's private attribute `name` (e.g. "redirect") of the layer
// file `path`, as the kernel keeps it: trusted.overlay.NAME, or
// user.overlay.NAME on an overlay mounted with userxattr.
bool OverlayAttribute(const std::string& path, const char* name, std::string* value) {
  for (const char* prefix : {"trusted.overlay.", "user.overlay."}) {
    const std::string key = std::string(prefix) + name;
    char buffer[PATH_MAX];
    const ssize_t n = lgetxattr(path.c_str(), key.c_str(), buffer, sizeof buffer);
    if (n > 0) {
      value->assign(buffer, static_cast<size_t>(n));
      return true;
    }
  }
  return false;
}

// The places, from the lower layers' roots, that the overlay's path
// `inside` may be found at in them: its own, and every place a redirect
// leads to. A folder or file renamed through an overlay keeps its old place
// in a private attribute, in the upper layer (`upper`, "" for none) or in a
// lower one that an earlier overlay wrote: relative to its folder, or from
// the layers' root, where that path is walked in turn. Bounded, as a stack
// of renames is not followed without end.
std::vector<std::string> LowerPlaces(const std::string& inside, const std::string& upper,
                                     const std::vector<std::string>& lowers, int depth) {
  constexpr size_t kMaxPlaces = 64;
  constexpr int kMaxRedirects = 8;
  std::vector<std::string> places = {""};
  std::string here;
  std::istringstream parts(inside);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    std::vector<std::string> next;
    auto add = [&](const std::string& place) {
      if (next.size() < kMaxPlaces && std::find(next.begin(), next.end(), place) == next.end())
        next.push_back(place);
    };
    for (const std::string& place : places) add(place + "/" + part);
    auto follow = [&](const std::string& holder, const std::vector<std::string>& folders) {
      std::string redirect;
      if (!OverlayAttribute(holder, "redirect", &redirect) || redirect.empty()) return;
      if (redirect[0] == '/') {
        if (depth < kMaxRedirects)
          for (const std::string& place : LowerPlaces(redirect, "", lowers, depth + 1)) add(place);
      } else if (redirect.find('/') == std::string::npos) {
        for (const std::string& folder : folders) add(folder + "/" + redirect);
      }
    };
    // The upper layer holds the path at its own place; its redirect is
    // relative to its folder's places below. One found below is relative
    // to the place it was found at, which may lead on.
    if (!upper.empty()) follow(upper + here + "/" + part, places);
    for (size_t i = 0; i < next.size(); ++i) {
      const std::string folder = next[i].substr(0, next[i].rfind('/'));
      for (const std::string& lower : lowers) follow(lower + next[i], {folder});
    }
    places = std::move(next);
    here += "/" + part;
  }
  return places;
}

// The files of the overlay `mount`'s layers that the overlay's file `path`
// may read: the file at its place under the upper folder and at each of its
// places under the lower ones, as stat gives them, with their paths. Every
// file found is taken, not only the topmost: a copied-up file that holds
// only the metadata reads its bytes from the layer below.
std::vector<std::pair<struct stat, std::string>> LayerFiles(const Mount& mount,
                                                            const std::string& path) {
  std::vector<std::pair<struct stat, std::string>> files;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return files;
  const std::string full = real;
  free(real);
  const std::string& point = mount.point;
  const std::string& root = mount.root;
  std::string inside;
  if (point == "/")
    inside = full;
  else if (full.rfind(point + "/", 0) == 0)
    inside = full.substr(point.size());
  else
    return files;
  if (root != "/") inside = root + inside;
  std::string upper;
  std::vector<std::string> lowers;
  for (std::string& layer : OverlayLayers(mount.written, &upper))
    if (!layer.empty() && layer[0] == '/' && layer != upper) lowers.push_back(std::move(layer));
  if (upper.empty() || upper[0] != '/') upper.clear();
  const std::vector<std::string> places = LowerPlaces(inside, upper, lowers, 0);
  auto take = [&](const std::string& at) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    for (const auto& [seen, seenPath] : files)
      if (seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) return;
    files.push_back({st, at});
  };
  if (!upper.empty()) take(upper + inside);
  for (const std::string& lower : lowers)
    for (const std::string& place : places) take(lower + place);
  return files;
}

// The inode numbers an overlay's file `ino` may be its real file's: its
// own, and that number without the high bits in which an overlay with
// inode mapping (xino) keeps the number of the layer's file system.
std::vector<ino_t> RealInodes(ino_t ino) {
  std::vector<ino_t> inodes = {ino};
  constexpr int kMaxLayerBits = 8;
  for (int bits = 1; bits <= kMaxLayerBits; ++bits) {
    const ino_t low = ino & ((ino_t{1} << (64 - bits)) - 1);
    if (low != 0 && std::find(inodes.begin(), inodes.end(), low) == inodes.end())
      inodes.push_back(low);
  }
  return inodes;
}

// The extents of a file of an overlay whose layer file cannot be named:
// a file of any device whose inode number the overlay's may be.
void AnyDeviceOfInode(ino_t ino, uint64_t start, uint64_t end, const std::string& shown,
                      std::vector<Extent>* out) {
  for (const ino_t real : RealInodes(ino))
    out->push_back({Extent::Holder::kFile, true, 0, real, "", start, end, shown});
}

struct Resolver {
  std::vector<Extent>* out;

  void Whole(dev_t d, const std::string& sys, uint64_t start, uint64_t end, int depth);
  void Device(dev_t d, uint64_t start, uint64_t end, int depth);
  void File(const struct stat& st, const std::string& shown, uint64_t start, uint64_t end,
            int depth);
  bool Loop(dev_t d, const std::string& sys, uint64_t start, uint64_t end, int depth);
  bool Mapped(dev_t d, const std::string& sys, uint64_t start, uint64_t end, int depth);
  void Members(const std::string& sys, int depth);
};

// A range of a regular file (or a device reached through a backing path).
void Resolver::File(const struct stat& st, const std::string& shown, uint64_t start, uint64_t end,
                    int depth) {
  if (S_ISBLK(st.st_mode)) return Device(st.st_rdev, start, end, depth + 1);
  out->push_back({Extent::Holder::kFile, false, st.st_dev, st.st_ino, "", start, end, shown});
  const Mount& mount = MountHolding(st.st_dev, shown);
  if (!mount.found && Magic(shown) == OVERLAYFS_SUPER_MAGIC) {
    // An overlay mounted where this process cannot read its layers.
    AnyDeviceOfInode(st.st_ino, start, end, shown, out);
    return;
  }
  if (mount.type != "overlay" || depth >= kMaxDepth) return;
  // A file on overlayfs reads the bytes of a file in one of its layers:
  // the files at its place in the layer folders, followed down as any file
  // is (a layer may be an overlay or a FUSE volume itself). The overlay's
  // inode number is its real file's (where the layers share a file system,
  // or with the layer's number in its high bits under inode mapping): where
  // no layer file found so carries it (none found, layer folders named
  // relative to where the overlay was mounted, or a folder moved since and
  // another made at its name), the file is taken on any device by it.
  const auto layers = LayerFiles(mount, shown);
  const std::vector<ino_t> real = RealInodes(st.st_ino);
  bool carried = false;
  for (const auto& [layerSt, layerPath] : layers) {
    File(layerSt, layerPath, start, end, depth + 1);
    carried = carried || std::find(real.begin(), real.end(), layerSt.st_ino) != real.end();
  }
  if (!carried) AnyDeviceOfInode(st.st_ino, start, end, shown, out);
}

// The bytes [start, end) of the block device `d`, followed down.
void Resolver::Device(dev_t d, uint64_t start, uint64_t end, int depth) {
  const std::string sys = SysFolder(d);
  uint64_t sectors = 0;
  if (!sys.empty() && ReadNumber(sys + "/size", &sectors) && sectors <= UINT64_MAX / kSector)
    end = std::min(end, sectors * kSector);
  if (sys.empty() || depth >= kMaxDepth) {
    out->push_back({Extent::Holder::kDisk, false, d, 0, "", start, end,
                    sys.empty() ? "device " + DeviceName(d) : Basename(sys)});
    return;
  }
  uint64_t first = 0;
  if (ReadNumber(sys + "/start", &first) && access((sys + "/partition").c_str(), F_OK) == 0) {
    // A partition: a range of the disk whose folder holds its own.
    const std::string disk = sys.substr(0, sys.find_last_of('/'));
    std::string line;
    dev_t parent = 0;
    if (ReadLine(disk + "/dev", &line) && ParseDevice(line, &parent) &&
        first <= UINT64_MAX / kSector) {
      const uint64_t offset = first * kSector;
      return Device(parent, offset + start, end == UINT64_MAX ? end : offset + end, depth + 1);
    }
  }
  if (Loop(d, sys, start, end, depth) || Mapped(d, sys, start, end, depth)) return;
  Whole(d, sys, start, end, depth);
}

// A disk at the bottom, or a stacked device whose mapping is not known:
// then its members are taken whole, which refuses more.
void Resolver::Whole(dev_t d, const std::string& sys, uint64_t start, uint64_t end, int depth) {
  out->push_back({Extent::Holder::kDisk, false, d, 0, "", start, end, Basename(sys)});
  Members(sys, depth);
}

void Resolver::Members(const std::string& sys, int depth) {
  DIR* dir = opendir((sys + "/slaves").c_str());
  if (dir == nullptr) return;
  std::vector<dev_t> members;
  while (dirent* e = readdir(dir)) {
    std::string line;
    dev_t member = 0;
    if (e->d_name[0] != '.' && ReadLine(sys + "/slaves/" + e->d_name + "/dev", &line) &&
        ParseDevice(line, &member))
      members.push_back(member);
  }
  closedir(dir);
  for (dev_t member : members) Device(member, 0, UINT64_MAX, depth + 1);
}

// A loop device: the range of its backing file from its offset, as the
// driver tells it (the backing file's device and inode), or, where this
// process may not ask the driver, as sysfs names the file.
bool Resolver::Loop(dev_t d, const std::string& sys, uint64_t start, uint64_t end, int depth) {
  if (access((sys + "/loop").c_str(), F_OK) != 0) return false;
  uint64_t offset = 0;
  struct stat backing {};
  std::string shown;
  bool known = false;
  const int fd = OpenNode(d, Basename(sys));
  loop_info64 info{};
  if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
    offset = info.lo_offset;
    // The driver's numbers are the kernel's encoding of dev_t, which
    // makedev reads for every number a device can have here.
    const dev_t rdev = makedev(
        static_cast<unsigned>((info.lo_rdevice >> 8) & 0xfff),
        static_cast<unsigned>((info.lo_rdevice & 0xff) | ((info.lo_rdevice >> 12) & 0xfff00)));
    const dev_t dev = makedev(
        static_cast<unsigned>((info.lo_device >> 8) & 0xfff),
        static_cast<unsigned>((info.lo_device & 0xff) | ((info.lo_device >> 12) & 0xfff00)));
    backing.st_dev = dev;
    backing.st_ino = static_cast<ino_t>(info.lo_inode);
    backing.st_mode = rdev != 0 ? S_IFBLK : S_IFREG;
    backing.st_rdev = rdev;
    known = true;
  }
  if (fd >= 0) close(fd);
  ReadLine(sys + "/loop/backing_file", &shown);
  if (!known) {
    // The path sysfs gives may since name another file, or none (a
    // deleted backing file): then only the device itself is known.
    if (!ReadNumber(sys + "/loop/offset", &offset)) return false;
    if (shown.empty() || stat(shown.c_str(), &backing) != 0) {
      out->push_back({Extent::Holder::kDisk, false, d, 0, "", start, end, Basename(sys)});
      return true;
    }
  }
  if (offset > UINT64_MAX - start) return true;
  const uint64_t last = end == UINT64_MAX || offset > UINT64_MAX - end ? UINT64_MAX : offset + end;
  File(backing, shown.empty() ? Basename(sys) : shown, offset + start, last, depth);
  // The loop device's own number too: a node of it is the same device.
  out->push_back({Extent::Holder::kDisk, false, d, 0, "", start, end, Basename(sys)});
  return true;
}

// A device-mapper device: its linear targets as ranges of their members,
// from the table the driver gives; any other target, or a table this
// process may not read, takes every member whole.
bool Resolver::Mapped(dev_t d, const std::string& sys, uint64_t start, uint64_t end, int depth) {
  if (access((sys + "/dm").c_str(), F_OK) != 0) return false;
  out->push_back({Extent::Holder::kDisk, false, d, 0, "", start, end, Basename(sys)});
  const int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  std::vector<char> buffer(16384);
  auto* io = reinterpret_cast<dm_ioctl*>(buffer.data());
  io->version[0] = DM_VERSION_MAJOR;
  io->version[1] = 0;
  io->version[2] = 0;
  io->data_size = static_cast<uint32_t>(buffer.size());
  io->data_start = sizeof(dm_ioctl);
  io->dev = d;
  io->flags = DM_STATUS_TABLE_FLAG;
  const bool read = control >= 0 && ioctl(control, DM_TABLE_STATUS, io) == 0 &&
                    !(io->flags & DM_BUFFER_FULL_FLAG) && io->data_start <= buffer.size();
  if (control >= 0) close(control);
  if (!read) {
    Members(sys, depth);
    return true;
  }
  // Targets follow one another at `next` bytes from the last; each is
  // followed by its parameters as text ("MAJ:MIN OFFSET" for linear).
  size_t at = io->data_start;
  for (uint32_t i = 0; i < io->target_count; ++i) {
    if (at > buffer.size() || buffer.size() - at < sizeof(dm_target_spec)) break;
    dm_target_spec spec{};
    std::memcpy(&spec, buffer.data() + at, sizeof spec);
    const size_t textAt = at + sizeof spec;
    const std::string params(buffer.data() + textAt,
                             strnlen(buffer.data() + textAt, buffer.size() - textAt));
    const std::string type(spec.target_type, strnlen(spec.target_type, DM_MAX_TYPE_NAME));
    char member[64] = {};
    unsigned long long memberStart = 0;
    dev_t memberDevice = 0;
    const bool linear = type == "linear" &&
                        std::sscanf(params.c_str(), "%63s %llu", member, &memberStart) == 2 &&
                        ParseDevice(member, &memberDevice);
    if (!linear || spec.sector_start > UINT64_MAX / kSector || spec.length > UINT64_MAX / kSector ||
        memberStart > UINT64_MAX / kSector) {
      Members(sys, depth);
      return true;
    }
    const uint64_t from = spec.sector_start * kSector, to = from + spec.length * kSector;
    const uint64_t lo = std::max(start, from), hi = std::min(end, to);
    if (lo < hi)
      Device(memberDevice, memberStart * kSector + (lo - from), memberStart * kSector + (hi - from),
             depth + 1);
    if (spec.next == 0) break;
    at += spec.next;
  }
  return true;
}

// The devices of the btrfs volume that holds `path`, as /sys/fs/btrfs
// lists them under the volume's id: its files carry an anonymous device
// number, not one of its devices'.
std::vector<dev_t> BtrfsDevices(const std::string& path) {
  std::vector<dev_t> devices;
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC) return devices;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  btrfs_ioctl_fs_info_args info{};
  const bool known = fd >= 0 && ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
  if (fd >= 0) close(fd);
  if (!known) return devices;
  char id[40] = {};
  const uint8_t* f = info.fsid;
  std::snprintf(id, sizeof id,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", f[0], f[1],
                f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14],
                f[15]);
  const std::string folder = std::string("/sys/fs/btrfs/") + id + "/devices";
  DIR* dir = opendir(folder.c_str());
  while (dir != nullptr) {
    const dirent* e = readdir(dir);
    if (e == nullptr) break;
    std::string line;
    dev_t member = 0;
    if (e->d_name[0] != '.' && ReadLine(folder + "/" + e->d_name + "/dev", &line) &&
        ParseDevice(line, &member))
      devices.push_back(member);
  }
  if (dir != nullptr) closedir(dir);
  return devices;
}

// The devices the file system of `path` (whose files carry the device
// number `fileSystem`) lies on, followed down; memoised, as many files of
// a run share one.
const std::vector<Extent>& Underneath(dev_t fileSystem, const std::string& path) {
  static std::map<dev_t, std::vector<Extent>> known;
  auto [it, added] = known.try_emplace(fileSystem);
  if (!added) return it->second;
  Resolver resolver{&it->second};
  if (!SysFolder(fileSystem).empty())
    resolver.Device(fileSystem, 0, UINT64_MAX, 0);
  else
    for (dev_t device : BtrfsDevices(path)) resolver.Device(device, 0, UINT64_MAX, 0);
  return it->second;
}

void Below(dev_t fileSystem, const std::string& path, std::vector<Extent>* out, int depth = 0);

// What a volume of `kind` whose backing cannot be seen lies on: anything;
// named by its mount point, or by `path` where it is mounted out of sight,
// with `why` its backing cannot be seen.
Extent UnseenVolume(const Mount& mount, const std::string& kind, const std::string& path,
                    std::string why) {
  Extent unseen{Extent::Holder::kUnseen,
                true,
                0,
                0,
                "",
                0,
                UINT64_MAX,
                mount.found ? "the " + kind + " volume at " + mount.point
                            : "the " + kind + " volume of " + path +
                                  " (mounted where this process cannot see it)"};
  unseen.name = std::move(why);
  return unseen;
}

// What the files of a FUSE volume (whose files carry the device number
// `fileSystem`) lie on: whatever the processes serving it hold, followed
// down as any file or device is, a folder as every file of its file
// system; `path`, a file or folder of the volume, is held open meanwhile,
// as a server may open a file's backing only while the file is open. A
// volume whose server cannot be examined lies on anything (kUnseen); one
// whose server has ended, on nothing.
void ServedFrom(dev_t fileSystem, const std::string& path, std::vector<Extent>* out, int depth) {
  const int fd =
      path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  const FuseServer server = ServerOf(fileSystem);
  if (fd >= 0) close(fd);
  if (server.dead) return;
  if (!server.seen || !server.backed || depth >= kMaxDepth) {
    out->push_back(UnseenVolume(MountOf(fileSystem), "FUSE", path,
                                !server.seen ? "no process serving it can be examined here"
                                             : "its server " + server.shown +
                                                   " holds nothing it could serve it from between "
                                                   "requests"));
    return;
  }
  std::map<std::pair<dev_t, ino_t>, bool> taken;
  for (const Held& h : server.held) {
    // The volume's own files, reached through it, lie on the rest.
    if (h.st.st_dev == fileSystem && !S_ISBLK(h.st.st_mode)) continue;
    if (!taken.try_emplace({S_ISBLK(h.st.st_mode) ? h.st.st_rdev : h.st.st_dev, h.st.st_ino}, true)
             .second)
      continue;
    if (S_ISBLK(h.st.st_mode)) {
      Resolver{out}.Device(h.st.st_rdev, 0, UINT64_MAX, depth + 1);
      continue;
    }
    if (S_ISDIR(h.st.st_mode)) {
      Extent every{Extent::Holder::kFile,       false, h.st.st_dev, 0, "", 0, UINT64_MAX,
                   "the files under " + h.shown};
      every.anyInode = true;
      out->push_back(every);
    } else {
      Resolver{out}.File(h.st, h.shown, 0, UINT64_MAX, depth + 1);
    }
    Below(h.st.st_dev, h.shown, out, depth + 1);
  }
}

// A file system the kernel mounted straight from a regular file, with no
// block device between (erofs can be): it lies on that file, which the
// mount table names as its source, as typed. Appended to `out`; false when
// the mount has no such source, or when the file that name leads to now is
// open nowhere, so cannot be the one the kernel reads (moved since, and
// another put at its name).
bool FileBacked(const Mount& mount, std::vector<Extent>* out, int depth) {
  const std::string& source = mount.source;
  struct stat st {};
  if (depth >= kMaxDepth || IsFuseType(mount.type) || mount.type == "overlay" ||
      mount.type == "btrfs" || source.empty() || source[0] != '/' ||
      stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || OpenersOf(source) == Openers::kNone)
    return false;
  Resolver{out}.File(st, source, 0, UINT64_MAX, depth + 1);
  Below(st.st_dev, source, out, depth + 1);
  return true;
}

// An erofs volume with no block device under it, whose backing file the
// mount table's source does not lead to (a name relative to where it was
// mounted, a file moved since, or a mount out of this process's sight):
// it may lie on any file or disk.
void UnseenFileBacking(const Mount& mount, const std::string& path, std::vector<Extent>* out) {
  out->push_back(UnseenVolume(mount, "erofs", path,
                              mount.found
                                  ? "it is mounted from the file '" + mount.source +
                                        "', named relative to where it was mounted or "
                                        "moved since"
                                  : "the file it is mounted from cannot be found from here"));
}

// Whether the file system of `mount` (or, out of sight, of kind `magic`)
// is read by the kernel from a regular file with no block device between.
bool ReadFromFile(const Mount& mount, uint64_t magic, bool underDevice) {
  return !underDevice && (mount.found ? mount.type == "erofs" : magic == EROFS_SUPER_MAGIC_V1);
}

// The devices below the file system of `path` (whose files carry the
// device number `fileSystem`), appended to `out`. On overlayfs they are
// the devices of its layer folders' file systems, or any device at all
// when a folder cannot be found (mount options that name it relative to
// where it was mounted from). A FUSE volume lies on what its server holds.
void Below(dev_t fileSystem, const std::string& path, std::vector<Extent>* out, int depth) {
  const std::vector<Extent>& under = Underneath(fileSystem, path);
  out->insert(out->end(), under.begin(), under.end());
  const Mount& mount = MountHolding(fileSystem, path);
  // A file system mounted in another namespace (reached through
  // /proc/PID/root, or a descriptor passed on) is in no mount table this
  // process reads: its kind is then what the kernel says of the path.
  const uint64_t magic = mount.found ? 0 : Magic(path);
  if (IsFuseType(mount.type) || magic == FUSE_SUPER_MAGIC)
    return ServedFrom(fileSystem, path, out, depth);
  if (magic == OVERLAYFS_SUPER_MAGIC) {
    out->push_back({Extent::Holder::kDisk, true, 0, 0, "", 0, UINT64_MAX,
                    "the devices under the overlay of " + path});
    return;
  }
  if (ReadFromFile(mount, magic, !under.empty())) {
    if (!FileBacked(mount, out, depth)) UnseenFileBacking(mount, path, out);
    return;
  }
  if (mount.found && under.empty() && FileBacked(mount, out, depth)) return;
  if (mount.type != "overlay") return;
  const std::vector<std::string> layers = OverlayLayers(mount.written);
  bool found = !layers.empty() && depth < kMaxDepth;
  for (const std::string& layer : layers) {
    struct stat st {};
    if (depth >= kMaxDepth || layer[0] != '/' || stat(layer.c_str(), &st) != 0 ||
        st.st_dev == fileSystem) {
      found = false;
      continue;
    }
    // A layer lies on its own file system's devices, or on what a FUSE
    // server or the layers of another overlay hold.
    Below(st.st_dev, layer, out, depth + 1);
  }
  if (!found)
    out->push_back({Extent::Holder::kDisk, true, 0, 0, "", 0, UINT64_MAX,
                    "the devices under the overlay of " + path});
}

// A path that names no file yet: the name it will take in its folder,
// after the symbolic links that lead there.
bool NewName(std::string path, Holding* h) {
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) return false;
      std::vector<char> target(PATH_MAX);
      const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
      if (n < 0) return false;
      const std::string to(target.data(), static_cast<size_t>(n));
      const size_t slash = path.find_last_of('/');
      path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
      continue;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == ".." || stat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      return false;
    h->device = st.st_dev;
    h->inode = st.st_ino;
    h->newName = name;
    h->own.push_back(
        {Extent::Holder::kNewName, false, st.st_dev, st.st_ino, name, 0, UINT64_MAX, path});
    Below(st.st_dev, folder, &h->underneath);
    return true;
  }
  return false;
}

bool Meet(const Extent& a, const Extent& b) {
  if (a.holder == Extent::Holder::kUnseen || b.holder == Extent::Holder::kUnseen) {
    const Extent& other = a.holder == Extent::Holder::kUnseen ? b : a;
    return other.holder == Extent::Holder::kFile || other.holder == Extent::Holder::kDisk;
  }
  if (a.holder != b.holder) return false;
  if (!a.anyDevice && !b.anyDevice && a.device != b.device) return false;
  if (a.holder != Extent::Holder::kDisk && !a.anyInode && !b.anyInode && a.inode != b.inode)
    return false;
  if (a.holder == Extent::Holder::kNewName && a.name != b.name) return false;
  return a.start < b.end && b.start < a.end;
}

// The first pair of extents of `a` and `b` that meet, those of an unseen
// FUSE volume only when `unseen`; nulls when none.
std::pair<const Extent*, const Extent*> Meeting(const std::vector<Extent>& a,
                                                const std::vector<Extent>& b, bool unseen) {
  for (const Extent& x : a)
    for (const Extent& y : b) {
      const bool blind = x.holder == Extent::Holder::kUnseen || y.holder == Extent::Holder::kUnseen;
      if (blind == unseen && Meet(x, y)) return {&x, &y};
    }
  return {nullptr, nullptr};
}

}  // namespace

Holding Resolve(const std::string& path) {
  Holding h;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    h.known = (errno == ENOENT || errno == ENOTDIR) && NewName(path, &h);
    return h;
  }
  h.known = true;
  if (S_ISBLK(st.st_mode)) {
    h.blockDevice = true;
    h.device = st.st_rdev;
    Resolver{&h.own}.Device(st.st_rdev, 0, UINT64_MAX, 0);
    // A loop device's backing file lies on a file system too.
    for (const Extent& e : std::vector<Extent>(h.own))
      if (e.holder == Extent::Holder::kFile) Below(e.device, e.shown, &h.underneath);
    return h;
  }
  h.device = st.st_dev;
  h.inode = st.st_ino;
  Resolver{&h.own}.File(st, path, 0, UINT64_MAX, 0);
  Below(st.st_dev, path, &h.underneath);
  return h;
}

Relation Relate(const Holding& a, const Holding& b, std::string* shared, bool* unseenInA,
                std::string* why) {
  if (!a.known || !b.known) return Relation::kDistinct;
  if (a.blockDevice == b.blockDevice && a.device == b.device && a.inode == b.inode &&
      a.newName == b.newName)
    return Relation::kSame;
  // The bytes themselves, then a device against the file system below the
  // other's file (two files of one file system share no byte by that);
  // bytes known to be shared before what an unseen FUSE server may hold.
  for (const bool unseen : {false, true}) {
    for (const auto& [x, y] : {std::pair{&a.own, &b.own}, std::pair{&a.own, &b.underneath},
                               std::pair{&a.underneath, &b.own}}) {
      const auto [inA, inB] = Meeting(*x, *y, unseen);
      if (inA == nullptr) continue;
      const bool blindA = inA->holder == Extent::Holder::kUnseen;
      if (shared != nullptr) *shared = unseen ? (blindA ? inA : inB)->shown : inA->shown;
      if (unseenInA != nullptr) *unseenInA = blindA;
      if (why != nullptr && unseen) *why = (blindA ? inA : inB)->name;
      return unseen ? Relation::kUnseen : Relation::kShared;
    }
  }
  return Relation::kDistinct;
}

const Extent* Common(const std::vector<Extent>& a, const std::vector<Extent>& b) {
  for (const bool unseen : {false, true})
    if (const Extent* x = Meeting(a, b, unseen).first) return x;
  return nullptr;
}

std::vector<std::pair<dev_t, std::string>> BlockDevices() {
  std::vector<std::pair<dev_t, std::string>> devices;
  DIR* dir = opendir("/sys/class/block");
  if (dir == nullptr) return devices;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/sys/class/block/") + e->d_name + "/dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (in >> maj >> colon >> min && colon == ':')
      devices.push_back({makedev(maj, min), e->d_name});
  }
  closedir(dir);
  return devices;
}

std::vector<Extent> DeviceBytes(dev_t device) {
  std::vector<Extent> out;
  Resolver{&out}.Device(device, 0, UINT64_MAX, 0);
  return out;
}

std::vector<Extent> MountedBytes(dev_t fileSystem, const std::string& point) {
  std::vector<Extent> out;
  const Mount& mount = MountOf(fileSystem);
  if (!SysFolder(fileSystem).empty())
    Resolver{&out}.Device(fileSystem, 0, UINT64_MAX, 0);
  else if (mount.type == "btrfs")
    for (dev_t device : BtrfsDevices(point)) Resolver{&out}.Device(device, 0, UINT64_MAX, 0);
  else if (!FileBacked(mount, &out, 0) && ReadFromFile(mount, 0, false))
    UnseenFileBacking(mount, point, &out);
  // A loop device's backing file lies on a file system too, which may be a
  // FUSE volume: the mount writes through to what its server holds.
  for (const Extent& e : std::vector<Extent>(out))
    if (e.holder == Extent::Holder::kFile && !e.anyDevice) Below(e.device, e.shown, &out);
  // The mount point itself is not opened: an open waits on the server, and
  // a server that stopped (or hangs) would hold every writing run of the
  // machine in that wait, whatever it writes.
  if (IsFuseType(mount.type)) ServedFrom(fileSystem, "", &out, 0);
  return out;
}

std::vector<Extent> ServedBytes(dev_t connection) {
  std::vector<Extent> out;
  ServedFrom(connection, "", &out, 0);
  return out;
}

// The one reader of /proc/self/mountinfo, whose lines read
// ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER.
std::vector<MountEntry> Mounts() {
  std::vector<MountEntry> mounts;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, number, root, point;
    fields >> id >> parent >> number >> root >> point;
    const size_t dash = line.find(" - ");
    MountEntry m;
    char* end = nullptr;
    m.id = std::strtoull(id.c_str(), &end, 10);
    if (dash == std::string::npos || id.empty() || *end != '\0' || !ParseDevice(number, &m.device))
      continue;
    std::string source;
    std::istringstream(line.substr(dash + 3)) >> m.type >> source >> m.written;
    m.root = Unescaped(root);
    m.point = Unescaped(point);
    m.source = Unescaped(source);
    m.options = Unescaped(m.written);
    mounts.push_back(m);
  }
  return mounts;
}

Openers OpenersOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Openers::kUnknown;
  const bool alone = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  const int reason = errno;
  if (alone) fcntl(fd, F_SETLEASE, F_UNLCK);
  close(fd);
  if (alone) return Openers::kNone;
  return reason == EAGAIN || reason == EBUSY ? Openers::kOthers : Openers::kUnknown;
}

Relation Relate(const std::string& a, const std::string& b) {
  return Relate(Resolve(a), Resolve(b));
}

}  // namespace StagedOutput
