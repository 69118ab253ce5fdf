// An output never shares bytes with an input: every command of ov_fsproc
// and ov_mediaimg that writes a file, given as output another name or node
// of what it reads (the file itself, a hard or symbolic link, a path
// through "..", a bind mount, another device node, the file's loop device,
// the loop device's file, a second loop of one file, a loop over part of
// the file as a partition of a disk image is, a mapped device over a loop),
// is refused as a usage error before it writes: the input keeps its bytes
// and nothing is left beside it. One image set serves every row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "command_rows.h"
#include "fs_test_support.h"
#include "support/source_paths.h"

namespace {

const char kSharedSbin[] = "PATH=$PATH:/usr/sbin:/sbin; ";

// A command line with IN for the input and OUT for the output, and which
// of the input's names may be the very output (the same file or device):
// a copy onto its own volume is a move in place, and an image may follow
// itself as its previous session when it is a regular file.
struct Slot {
  const char* name;
  const char* program;  // "fsproc" or "mediaimg"
  const char* line;
  enum { kNone, kSameNode, kSameFile } mayBe;
  bool tree;  // the input is a file of the built tree, not a name on the line
};

const Slot kSlots[] = {
    {"Bitmap", "fsproc", "bitmap {IN} --out {OUT}", Slot::kNone, false},
    {"ListOut", "fsproc", "list {IN} --out {OUT}", Slot::kNone, false},
    {"ListFilterOut", "fsproc", "list {IN} --filter-out {OUT}", Slot::kNone, false},
    {"HashOut", "fsproc", "hash {IN} --out {OUT}", Slot::kNone, false},
    {"ListSelect", "fsproc", "list {W} --select {IN} --out {OUT}", Slot::kNone, false},
    {"HashPrevious", "fsproc", "hash {W} --previous {IN} --out {OUT}", Slot::kNone, false},
    {"CopyKeep", "fsproc", "copy {W} {OUT} --keep {IN}", Slot::kNone, false},
    {"FixupKeep", "fsproc", "fixup {OUT} --keep {IN}", Slot::kNone, false},
    {"Copy", "fsproc", "copy {IN} {OUT}", Slot::kSameNode, false},
    {"Fat", "mediaimg", "fat --out {OUT} {IN}", Slot::kNone, false},
    {"BuildDisk", "mediaimg", "build --out {OUT} {D}/t2 --disk {IN}", Slot::kNone, false},
    {"BuildBoot", "mediaimg", "build --out {OUT} {D}/t2 --boot {IN}", Slot::kNone, false},
    {"BuildFatFile", "mediaimg", "build --out {OUT} {D}/t2 --fat-file X.BIN={IN}", Slot::kNone,
     false},
    {"BuildSpecial", "mediaimg", "build --out {OUT} {D}/t2 --special x.bin={IN}", Slot::kNone,
     false},
    {"BuildTree", "mediaimg", "build --out {OUT} {D}/tree", Slot::kNone, true},
    {"BuildPrevious", "mediaimg", "build --out {OUT} {D}/t2 --previous {IN} --start 0",
     Slot::kSameFile, false},
};

// Two names of the volume's bytes: the input's and the output's.
struct Pair {
  const char* in;
  const char* out;
  const char* what;
  bool sameNode;  // one file or device reached twice
  bool regular;   // the output is a regular file
};

const Pair kPairs[] = {
    {"V", "V", "itself", true, true},
    {"V", "hard", "a hard link", true, true},
    {"V", "soft", "a symbolic link", true, true},
    {"V", "dotdot", "a path through ..", true, true},
    {"V", "bind", "a bind mount of the file", true, true},
    {"V", "L", "the file's loop device", false, false},
    {"L", "V", "the loop device's file", false, true},
    {"L", "node", "another device node of the loop device", true, false},
    {"L", "L2", "a second loop of one file", false, false},
    {"P", "V", "a loop over part of the file and the file", false, true},
    {"V", "P", "the file and a loop over part of it", false, false},
    {"P", "L", "a loop over part of the file and a loop over all of it", false, false},
};

// The image set: the volume V (an ext4 image inside the tree a build
// reads) and its names, another volume W, and a small tree t2.
class SharedBytesSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir;
    const std::string d = dir_->File("");
    names_ = new std::map<std::string, std::string>;
    auto& n = *names_;
    n["D"] = dir_->File("").substr(0, d.size() - 1);
    n["V"] = dir_->File("tree/vol.img");
    n["W"] = dir_->File("other.img");
    fstest::Run("mkdir -p '" + d + "tree' '" + d + "t2' '" + d + "files' && echo t > '" + d +
                "t2/t.txt' && head -c 20000 /dev/urandom > '" + d + "files/data'");
    ready_ = fstest::Run(std::string(kSharedSbin) + "mkfs.ext4 -q -F -O ^metadata_csum -d '" + d +
                         "files' '" + n["V"] + "' 4M && cp '" + n["V"] + "' '" + n["W"] + "'")
                 .exitCode == 0;
    n["hard"] = d + "hard.img";
    n["soft"] = d + "soft.img";
    n["dotdot"] = d + "tree/../tree/vol.img";
    fstest::Run("ln '" + n["V"] + "' '" + n["hard"] + "' && ln -s tree/vol.img '" + n["soft"] +
                "'");
    n["bind"] = d + "bind.img";
    fstest::Run("touch '" + n["bind"] + "'");
    bound_ = fstest::Run("mount --bind '" + n["V"] + "' '" + n["bind"] + "'").exitCode == 0;
    if (getuid() != 0) return;
    n["L"] = Attach("");
    n["L2"] = Attach("");
    // A partition of a disk image is a range of the file: loop devices get
    // no partition nodes in every container, and a loop over the range is
    // what the kernel makes of one.
    n["P"] = Attach("-o 1048576 --sizelimit 2097152");
    // A loop over a loop, and one over a range that overlaps P's.
    n["LL"] = n["L"].empty() ? "" : Attach("", n["L"]);
    n["C"] = Attach("-o 2097152 --sizelimit 2097152");
    struct stat st {};
    if (!n["L"].empty() && stat(n["L"].c_str(), &st) == 0) {
      n["node"] = d + "node";
      if (mknod(n["node"].c_str(), S_IFBLK | 0600, st.st_rdev) != 0) n["node"].clear();
    }
  }

  static void TearDownTestSuite() {
    for (auto loop = loops_.rbegin(); loop != loops_.rend(); ++loop)
      fstest::Run(std::string(kSharedSbin) + "losetup -d " + *loop);
    loops_.clear();
    if (bound_) fstest::Run("umount '" + (*names_)["bind"] + "'");
    delete dir_;
    delete names_;
  }

  static std::string Attach(const std::string& options, const std::string& over = "") {
    const fstest::RunResult r =
        fstest::Run(std::string(kSharedSbin) + "losetup -f --show " + options + " '" +
                    (over.empty() ? (*names_)["V"] : over) + "'");
    if (r.exitCode != 0) return "";
    loops_.push_back(r.out.substr(0, r.out.find('\n')));
    return loops_.back();
  }

  // The line of `slot` with the names of `pair`, quoted.
  static std::string Line(const Slot& slot, const Pair& pair) {
    const std::map<std::string, std::string> words = {{"{IN}", (*names_)[pair.in]},
                                                      {"{OUT}", (*names_)[pair.out]},
                                                      {"{W}", (*names_)["W"]},
                                                      {"{D}", (*names_)["D"]}};
    std::string line;
    for (const char* at = slot.line; *at != '\0';) {
      const char* end = *at == '{' ? std::strchr(at, '}') : nullptr;
      if (end == nullptr) {
        line += *at++;
        continue;
      }
      line += "'" + words.at(std::string(at, end + 1)) + "'";
      at = end + 1;
    }
    return line;
  }

  // The volumes' bytes and every name in the folder (a staged file left
  // behind too), read here rather than by a tool per row.
  static std::string State() {
    std::string state;
    for (const char* volume : {"V", "W"}) {
      std::ifstream in((*names_)[volume], std::ios::binary);
      std::string bytes(fstest::FileBytes((*names_)[volume]), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      state += bytes;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_->File("")))
      state += "\n" + entry.path().string();
    return state;
  }

  static fstest::ScratchDir* dir_;
  static std::map<std::string, std::string>* names_;
  static std::vector<std::string> loops_;
  static bool ready_, bound_;
};

fstest::ScratchDir* SharedBytesSet::dir_ = nullptr;
std::map<std::string, std::string>* SharedBytesSet::names_ = nullptr;
std::vector<std::string> SharedBytesSet::loops_;
bool SharedBytesSet::ready_ = false;
bool SharedBytesSet::bound_ = false;

class SharedBytes : public SharedBytesSet, public ::testing::WithParamInterface<Slot> {};

TEST_P(SharedBytes, OutputOverAnInputIsRefused) {
  ASSERT_TRUE(ready_) << "the volume could not be made";
  const Slot& slot = GetParam();
  const std::string program = std::string(slot.program) == "fsproc"
                                  ? std::string(OV_FSPROC)
                                  : TestSupport::BinaryPath("ov_mediaimg");
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  const std::string d = dir_->File("");
  const std::string before = State();
  std::string skipped;
  for (const Pair& pair : kPairs) {
    if ((slot.tree && std::string(pair.in) != "V") ||
        (pair.sameNode && slot.mayBe == Slot::kSameNode) ||
        (pair.sameNode && pair.regular && slot.mayBe == Slot::kSameFile))
      continue;
    if ((*names_)[pair.in].empty() || (*names_)[pair.out].empty() ||
        (std::string(pair.out) == "bind" && !bound_)) {
      skipped += std::string(" ") + pair.what + ";";
      continue;
    }
    const std::string line = Line(slot, pair);
    SCOPED_TRACE(std::string(pair.what) + ": " + line);
    // A refusal ends before the program allocates much: the leak check at
    // its exit, which costs more than the run, is left to the other tests.
    const fstest::RunResult r =
        fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + program + " " + line + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("): refused, as writing it would destroy what the command reads"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(State() == before) << "a volume changed, or a file was left in the folder";
  }
  if (!skipped.empty())
    std::cout << "not here (root, losetup or mount --bind refused):" << skipped << "\n";
}

std::string SlotName(const ::testing::TestParamInfo<Slot>& info) {
  return std::string(info.param.program) + info.param.name;
}

// Names an adversary of the check would try, on the commands that write a
// file beside a volume, a volume, and an image: a loop over the file's
// loop device, loops over ranges that overlap, a symbolic link to the
// device node, a /proc/self/fd name of the open file, standard input.
TEST_F(SharedBytesSet, EveryOtherNameOfTheBytesIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  ASSERT_TRUE(ready_) << "the volume could not be made";
  auto& n = *names_;
  ASSERT_FALSE(n["LL"].empty() || n["C"].empty()) << "losetup refused a loop device";
  const std::string d = dir_->File("");
  fstest::Run("ln -sf '" + n["L"] + "' '" + d + "devlink'");
  const std::string fsproc = OV_FSPROC, mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  const std::string rows[] = {
      fsproc + " bitmap '" + n["V"] + "' --out " + n["LL"],
      fsproc + " bitmap " + n["LL"] + " --out '" + n["V"] + "'",
      fsproc + " copy " + n["LL"] + " " + n["L"],
      fsproc + " bitmap " + n["P"] + " --out " + n["C"],
      fsproc + " copy " + n["C"] + " " + n["P"],
      fsproc + " bitmap '" + n["V"] + "' --out '" + d + "devlink'",
      fsproc + " copy '" + d + "devlink' '" + n["V"] + "'",
      fsproc + " bitmap " + n["L"] + " --out /proc/self/fd/5 5<'" + n["V"] + "'",
      fsproc + " copy /proc/self/fd/5 " + n["L"] + " 5<'" + n["V"] + "'",
      fsproc + " bitmap /dev/stdin --out '" + n["V"] + "' <'" + n["V"] + "'",
      mediaimg + " fat --out " + n["LL"] + " '" + n["V"] + "'",
      mediaimg + " fat --out /proc/self/fd/5 '" + n["V"] + "' 5<'" + n["V"] + "'",
  };
  const std::string before = State();
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + row + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("): refused, as writing it would destroy what the command reads"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(State() == before) << "a volume changed, or a file was left in the folder";
  }
}

// A device-mapper linear device over the file's loop device, where this
// kernel has device-mapper: the mapped range is followed to the file.
TEST_F(SharedBytesSet, MappedDeviceOverTheLoopIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "loop and mapped devices need root";
  ASSERT_TRUE(ready_) << "the volume could not be made";
  auto& n = *names_;
  if (n["L"].empty()) GTEST_SKIP() << "losetup refused a loop device";
  const std::string name = "ov_shared_bytes_" + std::to_string(getpid());
  // The second MiB of the volume, past its superblock.
  const fstest::RunResult made = fstest::Run(std::string(kSharedSbin) + "dmsetup create " + name +
                                             " --table '0 2048 linear " + n["L"] + " 2048'");
  if (made.exitCode != 0) GTEST_SKIP() << "dmsetup cannot map a device here (no device-mapper)";
  struct Remove {
    std::string name;
    ~Remove() { fstest::Run(std::string(kSharedSbin) + "dmsetup remove " + name); }
  } remove{name};
  const std::string mapped = "/dev/mapper/" + name;
  const std::string before = State();
  for (const std::string& row :
       {std::string(OV_FSPROC) + " bitmap '" + n["V"] + "' --out " + mapped,
        std::string(OV_FSPROC) + " copy " + mapped + " '" + n["V"] + "'",
        std::string(OV_FSPROC) + " bitmap " + n["P"] + " --out " + mapped,
        TestSupport::BinaryPath("ov_mediaimg") + " fat --out " + mapped + " '" + n["V"] + "'"}) {
    SCOPED_TRACE(row);
    const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + row + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_TRUE(State() == before) << "a volume changed, or a file was left in the folder";
  }
}

// Two fixed seeds of the sweep of random loop devices over one file, of
// images served through FUSE and of volumes mounted over random ranges,
// judged by the bytes and the ranges the sweep computes itself (the script
// runs more seeds by hand).
TEST(SharedBytesSweep, RandomLoopsOverOneFile) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  const fstest::RunResult r =
      fstest::Run(std::string("{ ") + kSharedSbin + "python3 '" +
                  TestSupport::SourcePath("testing/staged_output/alias_sweep.py") + "' " +
                  OV_FSPROC + " 1 2 2>&1; }");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("2 passed, 0 failed"), std::string::npos) << r.out;
}

// A file on a mounted volume lies on the volume's device: writing the
// device would destroy the file, and writing a file there changes the
// device. Also where the files carry no number of the device (btrfs gives
// its volumes anonymous ones) and through FUSE (ntfs-3g).
TEST(SharedBytesMounted, FileOnAVolumeAndTheVolumesDeviceShareBytes) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  fstest::ScratchDir dir;
  const std::string inner = dir.File("inner.img");
  ASSERT_EQ(
      fstest::Run(std::string(kSharedSbin) + "mkfs.ext4 -q -F -O ^metadata_csum '" + inner + "' 2M")
          .exitCode,
      0);
  const struct {
    const char* type;
    const char* make;  // DEV for the loop device
    const char* mount;
    uint64_t bytes;
  } volumes[] = {
      {"ext4", "mkfs.ext4 -q -F DEV", "mount DEV MNT", 16 << 20},
      {"btrfs", "mkfs.btrfs -q -f DEV", "mount DEV MNT", 128 << 20},
      {"ntfs", "mkntfs -q -F -f DEV", "ntfs-3g DEV MNT", 16 << 20},
  };
  const std::string fsproc = OV_FSPROC;
  std::string skipped;
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.type);
    const std::string image = dir.File(std::string(v.type) + ".img");
    const std::string mnt = dir.File(v.type);
    fstest::Run("truncate -s " + std::to_string(v.bytes) + " '" + image + "' && mkdir '" + mnt +
                "'");
    const fstest::RunResult loop =
        fstest::Run(std::string(kSharedSbin) + "losetup -f --show '" + image + "'");
    if (loop.exitCode != 0) {
      skipped += std::string(" ") + v.type + " (losetup refused);";
      continue;
    }
    const std::string dev = loop.out.substr(0, loop.out.find('\n'));
    auto fill = [&](std::string line) {
      for (const auto& [word, path] : {std::pair{"DEV", dev}, std::pair{"MNT", mnt}})
        if (const size_t at = line.find(word); at != std::string::npos)
          line.replace(at, std::strlen(word), "'" + path + "'");
      return std::string(kSharedSbin) + line;
    };
    const bool mounted =
        fstest::Run(fill(v.make)).exitCode == 0 && fstest::Run(fill(v.mount)).exitCode == 0 &&
        fstest::Run("cp '" + inner + "' '" + mnt + "/inner.img' && sync").exitCode == 0;
    if (!mounted) {
      skipped += std::string(" ") + v.type + " (not made or mounted here);";
    } else {
      const std::string rows[] = {
          fsproc + " bitmap '" + mnt + "/inner.img' --out " + dev,
          fsproc + " copy '" + mnt + "/inner.img' " + dev,
          fsproc + " list '" + inner + "' --out " + dev + " --filter-out '" + mnt + "/o.bin'",
          fsproc + " list " + dev + " --out '" + mnt + "/o.bin'",
      };
      const std::string before = fstest::Sha256(mnt + "/inner.img", 0, 2 << 20);
      const std::string names = fstest::Run("ls -A '" + mnt + "'").out;
      for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        const fstest::RunResult r =
            fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + row + " 2>&1; }");
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.out.find("): refused, as "), std::string::npos) << r.out;
      }
      EXPECT_EQ(fstest::Sha256(mnt + "/inner.img", 0, 2 << 20), before);
      EXPECT_EQ(fstest::Run("ls -A '" + mnt + "'").out, names);
    }
    fstest::Run("umount '" + mnt + "'; " + kSharedSbin + "losetup -d " + dev);
  }
  if (!skipped.empty()) std::cout << "not here:" << skipped << "\n";
}

// A file reached through an overlay is the file of its layer: overlayfs
// reports the real file's inode number under a device of its own, and its
// layers' file systems lie on their devices. The volume's file in the lower
// layer, its loop device and the device under the layers, against the
// overlay's name of the file and a new file written through the overlay;
// the layers named absolutely, and relatively (as a mount run elsewhere
// names them), where only the inode number and any device are known.
TEST(SharedBytesOverlay, FileThroughAnOverlayIsItsLayersFile) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  fstest::ScratchDir dir;
  const std::string d = dir.File(""), m = d + "m", real = m + "/lower/x.img";
  ASSERT_EQ(fstest::Run(std::string(kSharedSbin) + "truncate -s 16M '" + d +
                        "disk.img' && mkfs.ext4 -q -F '" + d + "disk.img' && mkdir '" + m + "' '" +
                        d + "merged' '" + d + "rel'")
                .exitCode,
            0);
  const fstest::RunResult loop =
      fstest::Run(std::string(kSharedSbin) + "losetup -f --show '" + d + "disk.img'");
  if (loop.exitCode != 0) GTEST_SKIP() << "losetup refused a loop device";
  const std::string disk = loop.out.substr(0, loop.out.find('\n'));
  std::string volume;
  struct Undo {
    std::string d, disk, *volume;
    // The loop of the layer's file holds its volume busy: it goes first.
    ~Undo() {
      if (!volume->empty()) fstest::Run(std::string(kSharedSbin) + "losetup -d " + *volume);
      for (const char* at : {"rel", "merged", "m"})
        fstest::Run("umount '" + d + at + "' 2>/dev/null");
      fstest::Run(std::string(kSharedSbin) + "losetup -d " + disk);
    }
  } undo{d, disk, &volume};
  ASSERT_EQ(fstest::Run("mount " + disk + " '" + m + "' && mkdir '" + m + "/lower' '" + m +
                        "/upper' '" + m + "/work' '" + m + "/u2' '" + m + "/w2' && " + kSharedSbin +
                        "mkfs.ext4 -q -F -O ^metadata_csum '" + real + "' 2M")
                .exitCode,
            0);
  if (!fstest::MountOverlay(m + "/lower", m + "/upper", m + "/work", d + "merged"))
    GTEST_SKIP() << "overlayfs cannot be mounted here";
  const bool relative = fstest::Run("cd '" + m + "' && mount -t overlay overlay -o " +
                                    "lowerdir=lower,upperdir=u2,workdir=w2 '" + d + "rel'")
                            .exitCode == 0;
  const fstest::RunResult v =
      fstest::Run(std::string(kSharedSbin) + "losetup -f --show '" + real + "'");
  ASSERT_EQ(v.exitCode, 0);
  volume = v.out.substr(0, v.out.find('\n'));
  const std::string fsproc = OV_FSPROC, mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  const std::string over = "'" + d + "merged/x.img'", rel = "'" + d + "rel/x.img'";
  std::vector<std::string> rows = {
      fsproc + " bitmap " + over + " --out " + volume,
      fsproc + " copy " + over + " " + volume,
      fsproc + " bitmap " + volume + " --out " + over,
      fsproc + " bitmap " + over + " --out '" + real + "'",
      fsproc + " copy " + over + " " + disk,
      fsproc + " list " + disk + " --out '" + d + "merged/o.bin'",
      mediaimg + " fat --out " + volume + " " + over,
  };
  if (relative) {
    rows.push_back(fsproc + " bitmap " + rel + " --out " + volume);
    rows.push_back(fsproc + " list " + disk + " --out '" + d + "rel/o.bin'");
  }
  const std::string before = fstest::Sha256(real, 0, 2 << 20);
  const std::string names = fstest::Run("ls -AR '" + m + "'").out;
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + row + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("): refused, as "), std::string::npos) << r.out;
  }
  EXPECT_EQ(fstest::Sha256(real, 0, 2 << 20), before);
  EXPECT_EQ(fstest::Run("ls -AR '" + m + "'").out, names);
  if (!relative) std::cout << "not here: an overlay mounted with relative layer names\n";
}

// Where the layer file that a path of the layer options leads to is not
// the overlay's (its folder moved after the mount and another made at its
// name), or no path leads to it (folders named relative to where the overlay
// was mounted, on a file system of their own, so that inode mapping puts
// the layer's number in the high bits of the overlay's inode numbers), the
// file is known by its inode number: writing the real lower file while
// reading through the overlay is refused.
TEST(SharedBytesOverlay, LayerFileNoOptionLeadsToIsKnownByItsInode) {
  if (getuid() != 0) GTEST_SKIP() << "mounts need root";
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  struct Undo {
    std::string d;
    ~Undo() {
      for (const char* at : {"moved/m", "mapped/m", "mapped/t"})
        fstest::Run("umount '" + d + at + "' 2>/dev/null");
    }
  } undo{d};
  const std::string mkfs = std::string(kSharedSbin) + "mkfs.ext4 -q -F -O ^metadata_csum ";
  const struct {
    const char* what;
    std::string make;  // run in the row's folder, which ends with the overlay at m
    std::string real;  // the lower file that holds the bytes
  } rows[] = {
      {"a lower folder moved after the mount, another at its name",
       "mkdir lower upper work m && " + mkfs +
           "lower/x.img 2M && mount -t overlay o -o "
           "lowerdir=$PWD/lower,upperdir=$PWD/upper,workdir=$PWD/work m && mv lower lower2 && "
           "mkdir lower && " +
           mkfs + "lower/x.img 2M",
       d + "moved/lower2/x.img"},
      {"relative layer names, the lower one on a file system of its own, inode mapping on",
       "mkdir t upper work m && mount -t tmpfs t t && mkdir t/L && " + mkfs +
           "t/L/x.img 2M && "
           "(cd t && mount -t overlay o -o lowerdir=L,upperdir=$OLDPWD/upper,workdir=$OLDPWD/work,"
           "xino=on $OLDPWD/m)",
       d + "mapped/t/L/x.img"},
  };
  const std::string fsproc = OV_FSPROC, mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = row.real.substr(0, row.real.find('/', d.size()));
    if (fstest::Run("mkdir -p '" + folder + "' && cd '" + folder + "' && " + row.make).exitCode !=
        0) {
      std::cout << "not here: " << row.what << "\n";
      continue;
    }
    const std::string in = "'" + folder + "/m/x.img'", real = "'" + row.real + "'";
    const std::string before = fstest::Sha256(row.real, 0, 2 << 20);
    for (const std::string& command :
         {fsproc + " copy " + in + " " + real, fsproc + " bitmap " + in + " --out " + real,
          mediaimg + " fat --out " + real + " " + in}) {
      SCOPED_TRACE(command);
      const fstest::RunResult r =
          fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + command + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find("): refused, as "), std::string::npos) << r.out;
    }
    EXPECT_EQ(fstest::Sha256(row.real, 0, 2 << 20), before);
  }
}

// A file whose place in the overlay is not its place in the lower layer:
// a folder renamed or moved through the overlay, a file renamed with only
// its metadata copied up (its bytes stay in the lower file), and a folder
// renamed in a lower layer that an earlier overlay wrote. The overlay keeps
// the old place in a private attribute; the lower file holding the bytes is
// found through it (a place that leads through another renamed folder
// followed in turn). Each row writes the lower file while reading the file
// through the overlay, which refused nothing and overwrote its own input.
TEST(SharedBytesOverlay, RenamedThroughTheOverlayStillLiesOnTheLowerFile) {
  if (getuid() != 0) GTEST_SKIP() << "mounts and the overlay's private attributes need root";
  fstest::ScratchDir dir;
  const std::string d = dir.File(""), m = d + "m";
  ASSERT_EQ(fstest::Run(std::string(kSharedSbin) + "truncate -s 24M '" + d + "disk.img' && " +
                        kSharedSbin + "mkfs.ext4 -q -F '" + d + "disk.img' && mkdir '" + m + "' '" +
                        d + "merged' '" + d + "first'")
                .exitCode,
            0);
  struct Undo {
    std::string d;
    ~Undo() {
      for (const char* at : {"merged", "first", "m"})
        fstest::Run("umount '" + d + at + "' 2>/dev/null");
    }
  } undo{d};
  ASSERT_EQ(fstest::Run("mount -o loop '" + d + "disk.img' '" + m + "'").exitCode, 0);
  // Lower layers on the loop volume, upper ones beside them: the volumes
  // to be read are made in the bottom layer.
  std::string setup = "set -e; cd '" + m + "'; mkdir low mid up w1 w2 low/dir low/deep low/old; ";
  for (const char* image : {"dir/a.img", "b.img", "deep/c.img", "old/e.img", "old/g.img"})
    setup += std::string(kSharedSbin) + "mkfs.ext4 -q -F -O ^metadata_csum low/" + image + " 2M; ";
  ASSERT_EQ(fstest::Run(setup).exitCode, 0);
  const std::string options = ",redirect_dir=on,metacopy=on,index=on";
  // An earlier overlay renames a folder of the bottom layer into its upper
  // layer, which then serves as a lower layer.
  if (fstest::Run("mount -t overlay overlay -o 'lowerdir=" + m + "/low,upperdir=" + m +
                  "/mid,workdir=" + m + "/w1" + options + "' '" + d + "first'")
          .exitCode != 0)
    GTEST_SKIP() << "overlayfs with redirects and metadata copy-up cannot be mounted here";
  ASSERT_EQ(
      fstest::Run("mv '" + d + "first/old' '" + d + "first/renamed' && umount '" + d + "first'")
          .exitCode,
      0);
  ASSERT_EQ(fstest::Run("mount -t overlay overlay -o 'lowerdir=" + m + "/mid:" + m +
                        "/low,upperdir=" + m + "/up,workdir=" + m + "/w2" + options + "' '" + d +
                        "merged'")
                .exitCode,
            0);
  const std::string o = d + "merged";
  ASSERT_EQ(
      fstest::Run("set -e; cd '" + o + "'; mv dir dir2; chmod 600 dir2/a.img; " +
                  "mv b.img b2.img; mkdir new; mv deep new/deep2; mv renamed/g.img new/g2.img")
          .exitCode,
      0);
  // Each renamed place is kept as the overlay keeps it (else the rows say
  // nothing of redirects).
  ASSERT_NE(fstest::Run("getfattr -n trusted.overlay.redirect '" + m + "/up/new/deep2'")
                .out.find("/deep"),
            std::string::npos);
  const std::string fsproc = OV_FSPROC, mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  const struct {
    std::string input, lower;
  } files[] = {
      {o + "/dir2/a.img", m + "/low/dir/a.img"},        // folder renamed, file's metadata copied up
      {o + "/b2.img", m + "/low/b.img"},                // file renamed, its bytes below
      {o + "/new/deep2/c.img", m + "/low/deep/c.img"},  // folder moved into another
      {o + "/renamed/e.img", m + "/low/old/e.img"},     // renamed in a lower layer
      {o + "/new/g2.img", m + "/low/old/g.img"},        // moved out of that folder
  };
  for (const auto& f : files) {
    const std::string before = fstest::Sha256(f.lower, 0, 2 << 20);
    for (const std::string& row : {fsproc + " bitmap '" + f.input + "' --out '" + f.lower + "'",
                                   fsproc + " copy '" + f.input + "' '" + f.lower + "'",
                                   mediaimg + " fat --out '" + f.lower + "' '" + f.input + "'"}) {
      SCOPED_TRACE(row);
      const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + row + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find("): refused, as "), std::string::npos) << r.out;
    }
    EXPECT_EQ(fstest::Sha256(f.lower, 0, 2 << 20), before) << f.lower;
  }
  // An output beside them is still made.
  EXPECT_EQ(fstest::Run("ASAN_OPTIONS=detect_leaks=0 " + fsproc + " bitmap '" + o +
                        "/b2.img' --out '" + d + "bits' >/dev/null 2>&1")
                .exitCode,
            0);
}

// A FUSE volume served from an image file (ntfs-3g given the file, not a
// device): its files carry an anonymous device number, and lie on the
// image file the mount names as its source, and on that file's loop device.
TEST(SharedBytesMounted, FileOnAFuseVolumeOfAnImageFile) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and FUSE mounts need root";
  fstest::ScratchDir dir;
  const std::string image = dir.File("ntfs.img"), mnt = dir.File("mnt"), inner = mnt + "/inner.img";
  ASSERT_EQ(fstest::Run(std::string(kSharedSbin) + "truncate -s 16M '" + image +
                        "' && mkntfs -q -F -f '" + image + "' && mkdir '" + mnt + "'")
                .exitCode,
            0);
  if (fstest::Run("ntfs-3g '" + image + "' '" + mnt + "'").exitCode != 0)
    GTEST_SKIP() << "ntfs-3g cannot mount here";
  const fstest::RunResult loop =
      fstest::Run(std::string(kSharedSbin) + "losetup -f --show '" + image + "'");
  const std::string dev = loop.exitCode == 0 ? loop.out.substr(0, loop.out.find('\n')) : "";
  struct Undo {
    std::string dev, mnt;
    ~Undo() {
      if (!dev.empty()) fstest::Run(std::string(kSharedSbin) + "losetup -d " + dev);
      fstest::Run("umount '" + mnt + "'");
    }
  } undo{dev, mnt};
  ASSERT_FALSE(dev.empty()) << "losetup refused a loop device";
  ASSERT_EQ(fstest::Run(std::string(kSharedSbin) + "mkfs.ext4 -q -F -O ^metadata_csum '" + inner +
                        "' 2M && sync")
                .exitCode,
            0);
  const std::string fsproc = OV_FSPROC;
  const std::string rows[] = {
      fsproc + " bitmap '" + inner + "' --out " + dev,
      fsproc + " bitmap '" + inner + "' --out '" + image + "'",
      fsproc + " copy '" + inner + "' " + dev,
      fsproc + " list " + dev + " --out '" + mnt + "/o.bin'",
      fsproc + " bitmap '" + image + "' --out '" + mnt + "/o.bin'",
      TestSupport::BinaryPath("ov_mediaimg") + " fat --out " + dev + " '" + inner + "'",
  };
  const std::string before = fstest::Sha256(inner, 0, 2 << 20);
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + row + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("): refused, as "), std::string::npos) << r.out;
  }
  EXPECT_EQ(fstest::Sha256(inner, 0, 2 << 20), before);
  EXPECT_EQ(fstest::Run("ls -A '" + mnt + "'").out, "inner.img\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, SharedBytes, ::testing::ValuesIn(kSlots), SlotName);

}  // namespace
