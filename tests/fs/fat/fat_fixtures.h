// Images of the FAT tests: made by mkfs.fat and filled by mcopy once per
// build tree, loaded into memory disks, and processors placed on them.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_test_support.h"

namespace fattest {

struct ImageSpec {
  const char* name;  // file name under the build tree's fixture folder
  int fatBits;       // 12, 16, 32
  int sectorSize;
  const char* size;   // truncate size
  const char* extra;  // further mkfs.fat options
};

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The folder of the shared images, made on first use.
inline std::string FixtureDir() {
  const std::string dir = TestSupport::BinaryPath("fat_fixtures");
  mkdir(dir.c_str(), 0700);
  return dir;
}

// The files every filled image holds: long names, nested directories and
// empty files, with content of known sizes.
inline std::string SourceTree() {
  const std::string dir = FixtureDir() + "/tree";
  if (Exists(dir + "/done")) return dir;
  const std::string tmp = FixtureDir() + "/tree.XXXXXX";
  std::string t = tmp;
  if (mkdtemp(t.data()) == nullptr) return dir;
  fstest::Run(
      "cd '" + t +
      "' && mkdir -p 'Sub Directory/deeper' empty_dir && printf hello > a.txt && : > "
      "empty.txt && yes abcdefgh | head -c 100000 > 'Sub Directory/A long file name.bin' && "
      "yes 0123 | head -c 5000 > 'Sub Directory/deeper/z.txt' && : > 'Sub "
      "Directory/deeper/nothing' && yes q | head -c 70000 > BIG.DAT && touch done");
  fstest::Run("mv -T '" + t + "' '" + dir + "' || rm -rf '" + t + "'");
  return dir;
}

// The image of `spec`, filled with the source tree; made once.
inline std::string FilledImage(const ImageSpec& spec) {
  const std::string path = FixtureDir() + "/" + spec.name;
  if (Exists(path)) return path;
  const std::string tree = SourceTree();
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  fstest::Run("rm -f '" + tmp + "' && truncate -s " + spec.size + " '" + tmp + "' && mkfs.fat -F " +
              std::to_string(spec.fatBits) + " -S " + std::to_string(spec.sectorSize) +
              " -n MYLABEL " + spec.extra + " '" + tmp + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -i '" +
              tmp + "' '" + tree + "'/a.txt '" + tree + "'/empty.txt '" + tree + "'/BIG.DAT '" +
              tree + "'/empty_dir '" + tree + "/Sub Directory' ::/ && mv '" + tmp + "' '" + path +
              "'");
  return path;
}

// A private copy of an image that a test may change.
inline std::string CopyOf(const std::string& image, const fstest::ScratchDir& dir) {
  const std::string out = dir.File("copy.img");
  fstest::Run("cp --sparse=always '" + image + "' '" + out + "'");
  return out;
}

// An image file loaded into a memory disk.
inline std::unique_ptr<fstest::MemoryDisk> LoadImage(const std::string& path, int sectorSize) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const uint64_t bytes = static_cast<uint64_t>(in.tellg());
  auto disk = std::make_unique<fstest::MemoryDisk>(sectorSize, bytes / sectorSize);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(disk->bytes.data()),
          static_cast<std::streamsize>(disk->bytes.size()));
  return disk;
}

// An image file opened as a disk.
inline std::unique_ptr<Fdisk::FileDisk> OpenImage(const std::string& path, int sectorSize,
                                                  bool writable = false) {
  Common::Error error;
  return Fdisk::FileDisk::Open(path, sectorSize, writable, &error);
}

// A new processor of the variant for `fatBits`.
inline std::unique_ptr<resizer::FATProcessor> New(int fatBits) {
  if (fatBits == 32) return std::make_unique<resizer::FAT32Processor>();
  return std::make_unique<resizer::FAT16Processor>();
}

// A processor of the image's variant placed on the whole disk.
inline std::unique_ptr<resizer::FATProcessor> Place(Fdisk::SimpleDisk* disk, int fatBits) {
  std::unique_ptr<resizer::FATProcessor> p = New(fatBits);
  p->SetPlacement(disk, disk->GetSectorSize(), 0, disk->GetSize(), nullptr, 0);
  return p;
}

// The output of a shell line (fixed text of the test).
inline std::string Output(const std::string& line) {
  return fstest::Run(line).out;
}

}  // namespace fattest
