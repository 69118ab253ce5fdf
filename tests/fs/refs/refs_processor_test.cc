// The ReFS processor against volumes built by testing/refs/refs_fixture.py
// (an independent generator written from the published layout): detection
// with 512- and 4096-byte sectors, the label and free count, the used-cluster
// bitmap, a second superblock copy standing in for a damaged first one, the
// copy with its boot-sector backup, and damaged tables.
#include "fs/refs/refs_processor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../framework/damaged_volume.h"
#include "../framework/fs_test_support.h"
#include "common/text_conversion.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"

namespace {

using fstest::FsProc;

constexpr uint64_t kClusters = 8192;

struct Fixture {
  std::string path;
  std::vector<uint8_t> used;  // bitmap of the clusters the generator marked
  uint64_t freeClusters = 0;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

std::string ReadAt(const std::string& path, uint64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string s(length, '\0');
  in.read(s.data(), static_cast<std::streamsize>(length));
  return s;
}

void Patch(const std::string& path, uint64_t offset, uint8_t x) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t b = 0;
  ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
  b ^= x;
  ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
  close(fd);
}

class ReFSVolumes : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<fstest::ScratchDir>(); }

  Fixture Make(const std::string& variant) {
    Fixture f;
    f.path = dir_->File(variant);
    const fstest::RunResult r =
        fstest::Run("python3 '" + TestSupport::SourcePath("testing/refs/refs_fixture.py") + "' '" +
                    f.path + "' " + variant);
    EXPECT_EQ(r.exitCode, 0);
    f.used.assign(kClusters / 8, 0);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("free: ", 0) == 0) f.freeClusters = std::stoull(line.substr(6));
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        const uint64_t c = std::stoull(line);
        f.used[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
      }
    }
    return f;
  }

  // Reads the control structures in process: the label and free count.
  static Common::Error ReadStructures(const std::string& path, int32_t ss,
                                      resizer::ReFSProcessor* refs) {
    Common::Error error;
    auto disk = Fdisk::FileDisk::Open(path, ss, false, &error);
    if (!disk) return error;
    return fstest::Catch([&] {
      refs->SetPlacement(disk.get(), ss, 0, disk->GetSize(), nullptr, 0);
      refs->ReadSuperblock();
      refs->ReadControlStructures(0, nullptr);
    });
  }

  std::unique_ptr<fstest::ScratchDir> dir_;
};

TEST_F(ReFSVolumes, ReadsLabelFreeCountAndBitmapOfTheFixture) {
  const struct {
    const char* variant;
    int32_t sectorSize;
  } kCases[] = {{"good", 512}, {"sector4096", 4096}, {"bad-first-superblock", 512}};
  for (const auto& c : kCases) {
    const Fixture f = Make(c.variant);
    const std::string ss = " --sector-size " + std::to_string(c.sectorSize);
    fstest::RunResult r = FsProc("detect " + f.path + ss);
    EXPECT_EQ(r.keys["type"], "refs") << c.variant;
    EXPECT_EQ(r.keys["block_size"], "65536") << c.variant;
    EXPECT_EQ(r.keys["blocks"], std::to_string(kClusters)) << c.variant;
    EXPECT_EQ(FsProc("check " + f.path + ss).keys["verdict"], "clean") << c.variant;
    const std::string out = dir_->File("bitmap");
    r = FsProc("bitmap " + f.path + ss + " --out " + out);
    ASSERT_EQ(r.exitCode, 0) << c.variant << r.out;
    EXPECT_TRUE(ReadFile(out) == f.used) << c.variant;

    resizer::ReFSProcessor refs;
    const Common::Error error = ReadStructures(f.path, c.sectorSize, &refs);
    ASSERT_FALSE(error) << fstest::Text(error);
    std::string label;
    Common::WideToUtf8(label, refs.label);
    EXPECT_EQ(label, "Fixture ReFS volume") << c.variant;
    EXPECT_EQ(refs.freeBlocks, f.freeClusters) << c.variant;
  }
}

// The copy holds the used clusters at their places and the boot sector again
// in its last sector.
TEST_F(ReFSVolumes, CopyKeepsUsedClustersAndBacksUpTheBootSector) {
  const Fixture f = Make("good");
  const std::string copy = dir_->File("copy");
  fstest::RunResult r = FsProc("copy " + f.path + " " + copy);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const uint64_t bytes = kClusters * 65536;
  for (uint64_t c = 0; c < kClusters; ++c) {
    if ((f.used[c / 8] >> (c % 8)) & 1) {
      // The last cluster's last sector is the boot sector's backup.
      const uint64_t length = c + 1 == kClusters ? 65536 - 512 : 65536;
      EXPECT_EQ(ReadAt(f.path, c * 65536, length), ReadAt(copy, c * 65536, length)) << c;
    }
  }
  EXPECT_EQ(ReadAt(f.path, 0, 512), ReadAt(copy, bytes - 512, 512));
  EXPECT_EQ(FsProc("check " + copy).keys["verdict"], "clean");

  // The boot sector names its bytes per sector: a copy onto 4096-byte
  // sectors is refused before anything is written.
  const std::string size = std::to_string(bytes);
  for (const char* name : {"copy4k", "untouched"}) {
    fstest::Run("truncate -s " + size + " '" + dir_->File(name) + "' && printf KEEP | dd of='" +
                dir_->File(name) + "' conv=notrunc status=none");
  }
  r = FsProc("copy " + f.path + " " + dir_->File("copy4k") + " --dst-sector-size 4096");
  EXPECT_EQ(r.keys["message"], "Sector size mismatch.") << r.out;
  EXPECT_EQ(
      fstest::Run("cmp '" + dir_->File("copy4k") + "' '" + dir_->File("untouched") + "'").exitCode,
      0);
}

// Damaged volumes: overlapping allocator ranges, a table page changed after
// its checksum was taken, both superblock copies damaged, and a volume
// longer than its placement.
TEST_F(ReFSVolumes, DamagedVolumesEndWithAClearError) {
  const Fixture overlap = Make("overlap");
  fstest::RunResult r = FsProc("check " + overlap.path);
  EXPECT_EQ(r.keys["type"], "refs");
  EXPECT_EQ(r.keys["result"], "0x7001D");
  EXPECT_EQ(r.keys["message"], "Node is corrupted.");
  EXPECT_EQ(FsProc("bitmap " + overlap.path).keys["result"], "0x7001D");

  const uint64_t page = 16384, pages = 4 * kClusters;
  const struct {
    const char* name;
    std::vector<uint64_t> offsets;
  } kCases[] = {
      {"allocator leaf changed after its checksum", {52 * page + 2000}},
      {"object table changed after its checksum", {40 * page + 100}},
      {"both superblock copies damaged", {(pages - 3) * page + 300, (pages - 2) * page + 300}},
  };
  const Fixture f = Make("good");
  const std::string damaged = dir_->File("damaged");
  for (const auto& c : kCases) {
    fstest::Run("cp --sparse=always '" + f.path + "' '" + damaged + "'");
    for (uint64_t offset : c.offsets) Patch(damaged, offset, 0x5A);
    r = FsProc("check " + damaged);
    EXPECT_EQ(r.keys["result"], "0x7001D") << c.name;
    SCOPED_TRACE(c.name);
    fstest::ExpectEveryWriteToItRefuses(damaged, r.keys["message"]);
  }

  r = FsProc("detect " + f.path + " --length " + std::to_string(256u << 20));
  EXPECT_EQ(r.keys["result"], "0x70006");
  Patch(f.path, 30, 0x01);  // inside the checksummed area
  EXPECT_NE(FsProc("detect " + f.path).keys["type"], "refs");
}

}  // namespace
