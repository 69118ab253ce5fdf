// Volumes the XFS tests share, made once per build tree and put in place by
// a hard link so that parallel tests see one whole volume: version 5
// volumes written through the kernel's XFS driver on a loop device (files
// made and deleted, a reflinked copy, and forks in every format the whole
// check walks: one-block, leaf and node directories, attributes in a leaf,
// a B-tree of attribute leaves and a remote value, symbolic links stored in
// blocks, a fragmented file whose fork is a bmap B-tree), of 4 KiB blocks
// and of 1 KiB blocks with 4 KiB directory blocks; and volumes made by
// mkfs.xfs from a prototype file with one-block, leaf and node directories
// in 8 KiB directory blocks (versions 4 and 5); and a version 5 volume whose
// inodes the kernel gave the flags it sets.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../framework/fs_test_support.h"
#include "support/guest.h"

namespace xfstest {

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

inline std::string FixtureDir() {
  const std::string dir = TestSupport::BinaryPath("xfs_fixtures");
  mkdir(dir.c_str(), 0700);
  return dir;
}

// Moves `tmp` to `path` unless a parallel test got there first.
inline void KeepFirst(const std::string& tmp, const std::string& path) {
  fstest::Run("ln '" + tmp + "' '" + path + "' ; rm -f '" + tmp + "'");
}

// The fill of the kernel-written volume, run in its mount point.
inline const char kKernelFill[] = R"(set -e
mkdir -p a/b && for i in $(seq 1 2000); do echo $i > a/f$i; done
for i in $(seq 1 100); do head -c $((i * 3000)) /dev/urandom > a/b/g$i; done
for i in $(seq 1 3 2000); do rm a/f$i; done
cp --reflink=always a/b/g100 a/b/clone
mkdir blockdir leafdir nodedir
for i in $(seq 1 20); do echo $i > blockdir/file_$i; done
(cd leafdir && touch $(seq -f 'entry_with_a_longer_name_%g' 1 300))
(cd nodedir && touch $(seq -f 'n_%g' 1 3000))
touch attrs manyattrs
v150=$(head -c 150 /dev/zero | tr '\0' v); q60=$(head -c 60 /dev/zero | tr '\0' q)
{ echo "# file: a/f2"; echo "user.note=\"$(head -c 2000 /dev/zero | tr '\0' x)\""; echo
  echo "# file: attrs"; for i in $(seq 1 12); do echo "user.a$i=\"$v150\""; done
  echo "user.remote=\"$(head -c 9000 /dev/zero | tr '\0' r)\""; echo
  echo "# file: manyattrs"
  for i in $(seq 1 200); do echo "user.attribute_$i=\"value_${i}_$q60\""; done; } > "$1"
setfattr --restore="$1"
ln -s $(head -c 600 /dev/zero | tr '\0' x) longlink
ln -s $(head -c 1020 /dev/zero | tr '\0' y) longerlink
for i in $(seq 0 2 600); do echo "pwrite -q $((i * 4096)) 4096"; done | xfs_io -f fragmented
)";

// A stable name for a recipe's text (FNV-1a, 64 bits), so that a changed
// recipe makes a new fixture instead of reusing the one made before.
inline std::string RecipeKey(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  return key;
}

// A volume of `megabytes` MiB (sparse) made by mkfs.xfs with `options` and
// filled by the shell script `fill` run in its mount point (its first
// argument is a scratch file's path), kept in the fixture directory under
// `name` and its recipe's key; empty with `why` set when it cannot be made
// here (no loop device or no mount).
inline std::string MountedVolume(const std::string& name, const std::string& options,
                                 const char* fill, std::string* why, int megabytes = 400) {
  const std::string path = FixtureDir() + "/" + name + "-" +
                           RecipeKey(options + "\n" + fill + std::to_string(megabytes)) + ".img";
  if (Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string mnt = tmp + ".mnt", script = tmp + ".fill", dump = tmp + ".attrs";
  std::ofstream(script) << fill;
  const fstest::RunResult made =
      fstest::Run("rm -f '" + tmp + "'; truncate -s " + std::to_string(megabytes) + "M '" + tmp +
                  "' && mkfs.xfs -q -f " + options + " '" + tmp + "' || exit 92; mkdir -p '" + mnt +
                  "' && L=$(losetup -f --show '" + tmp + "') || exit 90; mount -t xfs $L '" + mnt +
                  "' || { losetup -d $L; exit 91; }; ( cd '" + mnt + "' && bash '" + script +
                  "' '" + dump + "' ); rc=$?; umount '" + mnt + "'; losetup -d $L; exit $rc");
  fstest::Run("rmdir '" + mnt + "'; rm -f '" + script + "' '" + dump + "'");
  if (made.exitCode != 0) {
    fstest::Run("rm -f '" + tmp + "'");
    *why = made.exitCode == 90 || made.exitCode == 91
               ? "the volume cannot be mounted here (loop device or mount refused)"
               : "the kernel-written volume could not be made (exit " +
                     std::to_string(made.exitCode) + ")";
    return "";
  }
  KeepFirst(tmp, path);
  return path;
}

// The kernel-written volume of `blockBytes` (4096, or 1024 with 4 KiB
// directory blocks), 400 MiB, sparse; empty with `why` set when it cannot
// be made here (no loop device or no mount).
inline std::string KernelVolume(std::string* why, int blockBytes = 4096) {
  const std::string geometry = blockBytes == 4096 ? "" : " -b size=1024 -n size=4096";
  return MountedVolume("kernel-forks-" + std::to_string(blockBytes),
                       "-m crc=1,bigtime=0,rmapbt=1" + geometry, kKernelFill, why);
}

// The fill of the kernel-written volume whose inodes carry the flags the
// kernel sets: extent size hints on a file and (inherited) on a directory,
// a copy-on-write hint, files sharing their data by reflink, project
// inheritance and direct access on a directory, append-only and
// synchronous files; with directories kept in their inodes (the root and
// d/sub), a symbolic link, a device and a pipe.
inline const char kKernelFlagsFill[] = R"(set -e
mkdir d hinted d/sub
echo a > d/f
xfs_io -c "extsize 64k" hinted
echo b > hinted/g
xfs_io -f -c "extsize 128k" -c "pwrite 0 1m" big > /dev/null
xfs_io -c "cowextsize 256k" big
cp --reflink=always big big2
xfs_io -c "chattr +P" d
xfs_io -c "chattr +x" d
touch d/sub/x1 d/sub/x2
ln -s d/f sl
mknod cd c 1 3
mkfifo ff
xfs_io -c "chattr +S" hinted/g
xfs_io -c "chattr +a" d/f
)";

// The kernel-written volume with those flags (version 5 with reflink),
// 300 MiB, sparse; empty with `why` set when it cannot be made here.
inline std::string KernelFlagsVolume(std::string* why) {
  return MountedVolume("kernel-flags", "-m crc=1,bigtime=0,reflink=1", kKernelFlagsFill, why, 300);
}

// The prototype-made volume of `version` (4 or 5), 300 MiB, sparse; empty
// when mkfs.xfs fails.
inline std::string ProtoForksVolume(int version) {
  const std::string dir = FixtureDir();
  const std::string path = dir + "/proto-forks-v" + std::to_string(version) + ".img";
  if (Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string proto = tmp + ".proto", empty = tmp + ".empty";
  {
    std::ofstream p(proto);
    p << "/dev/null\n0 0\nd--755 0 0\n";
    const auto Directory = [&](const char* name, int entries, const char* prefix) {
      p << name << " d--755 0 0\n";
      for (int i = 0; i < entries; ++i) p << prefix << i << " ---644 0 0 " << empty << "\n";
      p << "$\n";
    };
    Directory("blockdir", 60, "block_entry_");
    Directory("leafdir", 400, "entry_with_a_longer_name_");
    Directory("nodedir", 3000, "n");
    p << "$\n";
  }
  const std::string features = version == 4 ? "-m crc=0" : "-m crc=1,bigtime=0";
  const fstest::RunResult made = fstest::Run(
      ": > '" + empty + "'; rm -f '" + tmp + "'; truncate -s 300M '" + tmp +
      "' && mkfs.xfs -q -f " + features + " -n size=8192 -p '" + proto + "' '" + tmp + "'");
  fstest::Run("rm -f '" + proto + "' '" + empty + "'");
  if (made.exitCode != 0) {
    fstest::Run("rm -f '" + tmp + "'");
    return "";
  }
  KeepFirst(tmp, path);
  return path;
}

// The fill of the kernel-written volume whose files have several names:
// a file with three (two of them in a subdirectory), directories nested
// two deep, and symbolic links, one with a 600-byte target in a block and
// /links/lN with a target of N bytes for every N from 1 to 1023, the
// longest the kernel makes (kept in the inode up to the data fork's room,
// beyond in one block, or two of 1 KiB).
inline const char kKernelLinksFill[] = R"(set -e
mkdir -p d/e/x d/y links
echo a > f
ln f g && ln f d/h
ln -s f s
ln -s $(head -c 600 /dev/zero | tr '\0' x) longlink
echo b > d/e/one
t=
for i in $(seq 1 1023); do t=$t$((i % 10)); ln -s "$t" links/l$i; done
echo c > attrs
setfattr -n user.one -v a_value_of_26_bytes_______ attrs
setfattr -n trusted.two -v 2 attrs
setfattr -n user.dir -v x d/y
)";

// The kernel-written volume with hard links (version 5), symbolic links of
// every length and attributes kept in their inodes (/attrs, /d/y) of
// `blockBytes` blocks (4096 or 1024), 300 MiB, sparse; empty with `why`
// set when it cannot be made here.
inline std::string KernelLinksVolume(std::string* why, int blockBytes = 4096) {
  return MountedVolume(
      "kernel-links-" + std::to_string(blockBytes),
      "-m crc=1,bigtime=0" + std::string(blockBytes == 4096 ? "" : " -b size=1024"),
      kKernelLinksFill, why, 300);
}

// The prototype-made volume the damage table starts from: "v4" (no file
// types in entries), "v4ftype", "v5" (without large timestamps) or
// "v5default" (mkfs.xfs's defaults: large timestamps, sparse inode chunks,
// counted inode trees, reflink); 300 MiB, sparse, in 4 KiB directory
// blocks: /file (one block), /link (a symbolic link kept in its inode),
// /longlink (version 4: one whose 600-byte target takes a block),
// /sub holding /sub/in (kept in its inode), /blockdir with 41 names (one
// block), /leafdir with 200 (a single leaf) and /big with 600 (node form,
// with leaf blocks of the node form and free-index blocks; 6000 on
// "v5default", in 21 leaves). Empty when mkfs.xfs fails.
inline std::string DamageBaseVolume(const std::string& kind) {
  const std::string dir = FixtureDir();
  const std::string path = dir + "/damage-base-" + kind + ".img";
  if (Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string proto = tmp + ".proto", content = tmp + ".content";
  {
    std::ofstream p(proto);
    p << "/dev/null\n0 0\nd--755 0 0\n";
    p << "file ---644 0 0 " << content << "\nlink l--777 0 0 file\n";
    // mkfs.xfs writes a version 5 link's block without its header's CRC.
    if (kind.rfind("v5", 0) != 0) p << "longlink l--777 0 0 " << std::string(600, 'x') << "\n";
    p << "sub d--755 0 0\nin ---644 0 0 " << content << "\n$\n";
    const auto Directory = [&](const char* name, int entries, const char* extra = nullptr) {
      p << name << " d--755 0 0\n";
      for (int i = 0; i < entries; ++i) p << "name_" << i << " ---644 0 0 " << content << "\n";
      if (extra != nullptr) p << extra << " ---644 0 0 " << content << "\n";
      p << "$\n";
    };
    // A name with a byte above ASCII, legal, that two changed bytes turn
    // into one with "/" of the same hash.
    Directory("blockdir", 40,
              "ab\xAF"
              "d");
    Directory("leafdir", 200);
    Directory("big", kind == "v5default" ? 6000 : 600);
    p << "$\n";
  }
  const std::string features = kind == "v4"          ? "-m crc=0"
                               : kind == "v4ftype"   ? "-m crc=0 -n ftype=1"
                               : kind == "v5default" ? ""
                                                     : "-m crc=1,bigtime=0";
  const fstest::RunResult made =
      fstest::Run("printf 'content' > '" + content + "'; rm -f '" + tmp + "'; truncate -s 300M '" +
                  tmp + "' && mkfs.xfs -q -f " + features + " -p '" + proto + "' '" + tmp + "'");
  fstest::Run("rm -f '" + proto + "' '" + content + "'");
  if (made.exitCode != 0) {
    fstest::Run("rm -f '" + tmp + "'");
    return "";
  }
  KeepFirst(tmp, path);
  return path;
}

// The fill of the quota volumes, run in the test guest (this machine's
// kernel has no XFS quotas nor version 4): a version 5 volume of mkfs.xfs's
// defaults at the image's start, mounted with user, group and project
// quotas, and a version 4 one 300 MiB in, with user and group quotas; each
// gets files of several owners and groups, some with data, directories
// kept in their inodes, a symbolic link and a pipe.
inline const char kGuestQuotaFill[] = R"sh(fill() {
  cd /mnt
  mkdir -p u g/sub
  i=1
  while [ $i -le 40 ]; do
    dd if=/dev/zero of=u/f$i bs=4096 count=$((i % 7 + 1)) 2>/dev/null
    chown $((1000 + i % 5)):$((2000 + i % 3)) u/f$i
    i=$((i + 1))
  done
  chown 1003:2001 g g/sub
  echo x > g/sub/x && chown 1004:2002 g/sub/x
  ln -s /some/where u/link && chown -h 1001:2000 u/link
  mkfifo u/fifo && chown 1002:2001 u/fifo
  cd /
  umount /mnt
}
mount -t xfs -o uquota,gquota,pquota /dev/vda /mnt || exit 3
fill
losetup -o 314572800 /dev/loop0 /dev/vda
mount -t xfs -o uquota,gquota /dev/loop0 /mnt || exit 4
fill
losetup -d /dev/loop0
)sh";

// The quota volumes of the test guest: `version` 5 or 4, 300 MiB each,
// sparse, made once per build tree in one guest run; empty with `why` set
// when the guest cannot run here.
inline std::string GuestQuotaVolume(int version, std::string* why) {
  const TestSupport::GuestVolume both = TestSupport::MakeGuestVolume(
      "xfs-quotas", uint64_t{600} << 20,
      "truncate -s 300M \"$IMG.v4\" && mkfs.xfs -q -f -m crc=0 \"$IMG.v4\" && "
      "mkfs.xfs -q -f -d size=300m \"$IMG\" && "
      "dd if=\"$IMG.v4\" of=\"$IMG\" bs=1M seek=300 conv=sparse,notrunc status=none && "
      "rm -f \"$IMG.v4\"",
      kGuestQuotaFill);
  if (!both.error.empty()) {
    *why = both.error;
    return "";
  }
  const std::string path = FixtureDir() + "/guest-quotas-v" + std::to_string(version) + "-" +
                           RecipeKey(both.image) + ".img";
  if (Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const fstest::RunResult cut =
      fstest::Run("dd if='" + both.image + "' of='" + tmp + "' bs=1M count=300 conv=sparse " +
                  (version == 4 ? "skip=300 " : "") + "status=none");
  if (cut.exitCode != 0) {
    fstest::Run("rm -f '" + tmp + "'");
    *why = "the quota volume could not be cut out of the guest's image";
    return "";
  }
  KeepFirst(tmp, path);
  return path;
}

// The fill of the kernel-written volume of sparse inode chunks: every
// block taken by one file, then 4 blocks out of every 8 punched out of it,
// at group-relative blocks that are multiples of 8, so that the free space
// is runs of 4 blocks, half an inode chunk each, and the files made last
// take their inodes in sparse chunks. The reserve of blocks the kernel
// keeps from files is given up first.
inline const char kKernelSparseFill[] = R"(set -e
xfs_io -x -c "resblks 0" . > /dev/null
touch fill
for s in 64M 16M 4M 1M 256K 64K 16K 4K; do
  while fallocate -o $(stat -c %s fill) -l $s fill 2>/dev/null; do :; done
done
xfs_io -c "bmap -v" fill | awk 'NR > 2 && $3 != "hole" {
  split($2, f, /[][.:]/); split($5, a, /[().]/);
  fs = f[2] / 8; ag = a[2] / 8; n = $6 / 8;
  for (b = 0; b < n; b++) if ((ag + b) % 8 == 0 && b + 4 <= n) printf "fpunch %d 16384\n", (fs + b) * 4096 }' |
  xfs_io fill > /dev/null
mkdir sparse
for i in $(seq 1 300); do : > sparse/f$i; done
)";

// The kernel-written volume of sparse inode chunks (version 5 without the
// trees whose blocks the kernel reserves in each group), 300 MiB, sparse;
// empty with `why` set when it cannot be made here.
inline std::string KernelSparseVolume(std::string* why) {
  return MountedVolume("kernel-sparse", "-m finobt=0,inobtcount=0,reflink=0 -i sparse=1",
                       kKernelSparseFill, why, 300);
}

// The byte offset of the block xfs_db's `commands` select, from its stack
// ("byte offset N"); all ones when it names none.
inline uint64_t DbByteOffset(const std::string& image, const std::string& commands) {
  const std::string out = fstest::Run("xfs_db -r " + commands + " -c stack '" + image + "'").out;
  const size_t at = out.find("byte offset ");
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(out.substr(at + 12));
}

}  // namespace xfstest
