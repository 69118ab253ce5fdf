// Helpers of the ext processor tests: small volumes made by mke2fs and
// changed with debugfs, and processors run over them in this process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../framework/fs_test_support.h"
#include "fs/ext/ext4fs_processor.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace exttest {

using fstest::Run;

// A directory tree with a small file, a file using indirect blocks, a
// symbolic link, a subdirectory and a hard link, for `mke2fs -d`.
inline void MakeTree(const std::string& dir) {
  const std::string d = "'" + dir + "'";
  Run("mkdir -p " + d + "/sub/deeper && echo hello > " + d + "/a.txt && head -c 300000 " +
      "/dev/zero | tr '\\0' x > " + d + "/sub/big.bin && ln -s a.txt " + d + "/link && ln " + d +
      "/a.txt " + d + "/sub/hard.txt && echo deep > " + d + "/sub/deeper/f");
}

// Makes an image with mke2fs; `options` names type and features.
inline bool MakeImage(const std::string& path, const std::string& options, const std::string& tree,
                      const std::string& size = "8M") {
  return Run("mke2fs -q -F " + options + (tree.empty() ? "" : " -d '" + tree + "'") + " '" + path +
             "' " + size + " && echo ok")
             .out.find("ok") != std::string::npos;
}

// An image shared by the tests of one build tree, made once: `make` is a
// shell line in which IMG stands for the file it makes. Empty when the
// line fails.
inline std::string SharedImage(const std::string& name, const std::string& make) {
  const std::string dir = TestSupport::BinaryPath("ext_fixtures");
  const std::string path = dir + "/" + name;
  if (Run("test -s '" + path + "' && echo ok").out == "ok\n") return path;
  Run("mkdir -p '" + dir + "'");
  // Made under a name of this process, then moved in place whole.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  std::string line = make;
  for (size_t at; (at = line.find("IMG")) != std::string::npos;)
    line.replace(at, 3, "'" + tmp + "'");
  if (Run("rm -f '" + tmp + "'; (" + line + ") >/dev/null 2>&1 && mv '" + tmp + "' '" + path +
          "' && echo ok")
          .out != "ok\n") {
    Run("rm -f '" + tmp + "'");
    return "";
  }
  return path;
}

inline std::string Debugfs(const std::string& path, const std::string& commands) {
  return Run("printf '" + commands + "' | debugfs -w '" + path + "' 2>&1").out;
}

// The free-block count group `g`'s descriptor holds, as dumpe2fs reads it.
inline uint64_t GroupFreeBlocks(const std::string& path, uint32_t g) {
  const std::string out = Run("dumpe2fs '" + path + "' | awk '/^Group " + std::to_string(g) +
                              ":/ {f = 1} f && / free blocks, / {print $1; exit}'")
                              .out;
  return out.empty() ? 0 : std::stoull(out);
}

inline bool E2fsckClean(const std::string& path) {
  return Run("e2fsck -fn '" + path + "' >/dev/null 2>&1; echo $?").out == "0\n";
}

// md5 of every regular file of the image, each line naming its path, read
// back with debugfs rdump into `scratch`/dump.
inline std::string Contents(const std::string& image, const std::string& scratch) {
  const std::string out = scratch + "/dump";
  Run("rm -rf '" + out + "' && mkdir -p '" + out + "'");
  return Run("debugfs -R 'rdump / " + out + "' '" + image + "' && cd '" + out +
             "' && find . -type f | sort | xargs -r md5sum")
      .out;
}

// A loop mount of an image at `at` (made when missing), unmounted on scope
// exit; `options` follow "loop" in mount's -o list.
class LoopMount {
 public:
  LoopMount(const std::string& image, const std::string& at, const std::string& options = "")
      : at_(at) {
    mkdir(at.c_str(), 0755);
    fstest::RunResult r = Run("mount -o loop" + (options.empty() ? "" : "," + options) + " '" +
                              image + "' '" + at + "' 2>&1; echo rc=$?");
    mounted_ = r.out.find("rc=0") != std::string::npos;
    if (!mounted_) reason_ = "loop mount refused: " + r.out;
  }
  ~LoopMount() { Unmount(); }
  void Unmount() {
    if (mounted_) Run("umount '" + at_ + "'");
    mounted_ = false;
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string reason_;
};

// md5 of every regular file as the kernel reads it through a read-only loop
// mount of `image` at `at`, in the form Contents gives; empty, with
// `reason` set, when the kernel refuses the mount.
inline std::string MountedContents(const std::string& image, const std::string& at,
                                   std::string* reason) {
  LoopMount m(image, at, "ro");
  *reason = m.reason();
  if (!m.mounted()) return "";
  return Run("cd '" + at + "' && find . -type f | sort | xargs -r md5sum").out;
}

// Copies the volume `src` into a new image `dst` of `bytes` bytes with
// ov_fsproc; the copy must pass e2fsck -fn and hold `contents`.
inline void ExpectCopyHolds(const std::string& src, const std::string& dst, uint64_t bytes,
                            const std::string& contents, const std::string& scratch) {
  SCOPED_TRACE(bytes);
  Run("rm -f '" + dst + "' && truncate -s " + std::to_string(bytes) + " '" + dst + "'");
  fstest::RunResult r =
      fstest::FsProc("copy '" + src + "' '" + dst + "' --size " + std::to_string(bytes));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(E2fsckClean(dst)) << Run("e2fsck -fn '" + dst + "' 2>&1").out;
  EXPECT_EQ(Contents(dst, scratch), contents);
}

// A processor of the detected type over an image, its superblock read.
struct Opened {
  std::unique_ptr<Fdisk::FileDisk> disk;
  std::unique_ptr<resizer::FSProcessor> processor;
  Common::Error error;
  resizer::Ext2fsProcessor* Ext() {
    return dynamic_cast<resizer::Ext2fsProcessor*>(processor.get());
  }
};

inline Opened Open(const std::string& path, bool writable = false) {
  Opened o;
  o.disk = Fdisk::FileDisk::Open(path, 512, writable, &o.error);
  if (!o.disk) return o;
  resizer::PartitionInformation info;
  info.disk = o.disk.get();
  info.sectorSize = 512;
  info.size = o.disk->GetSize();
  info.allowedTypes = resizer::kAllTypes;
  o.error = resizer::DetectFileSystem(info);
  if (o.error) return o;
  o.error = fstest::Catch([&] { o.processor = resizer::InitSourceFSProcessor(info, info.type); });
  return o;
}

// ReadSuperblock of `processor` placed over the whole image; its error.
inline Common::Error ReadSuperblockAs(const std::string& path, resizer::FSProcessor* processor) {
  Common::Error error;
  std::unique_ptr<Fdisk::FileDisk> disk = Fdisk::FileDisk::Open(path, 512, false, &error);
  if (!disk) return error;
  return fstest::Catch([&] {
    processor->SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
    processor->ReadSuperblock();
  });
}

// The full consistency check of an image; the error it ends with.
inline Common::Error FullCheck(const std::string& path) {
  Opened o = Open(path);
  if (o.error) return o.error;
  return fstest::Catch([&] { o.processor->ReadControlStructures(0, nullptr); });
}

}  // namespace exttest
