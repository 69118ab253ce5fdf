// A copy is written whole from a checked source, so it is a cleanly
// unmounted volume: VolumeDirty (VolumeFlags bit 1, at byte 106 of a boot
// sector) is cleared, as the FAT copies clear their dirty bit. The source
// is a volume imaged while the FUSE exFAT driver had it mounted (the driver
// sets the flag in the main boot sector while mounted), or a mkfs.exfat
// volume whose flag is set in one or both boot sectors; fsck.exfat -n calls
// each clean, flag or not. Every kind of copy (into a new image, onto
// itself, a move up the same image) leaves the flag clear in both boot
// sectors, changes no other byte of the boot regions, and passes fsck.
#include <gtest/gtest.h>

#include "exfat_support.h"

namespace {

using exfattest::FsckClean;
using exfattest::ReadBytes;
using exfattest::WriteBytes;

constexpr uint64_t kBytes = 32 << 20;
constexpr uint64_t kMove = 3 << 20;
constexpr uint64_t kMain = 106;
constexpr uint64_t kBackup = 12 * 512 + 106;
constexpr uint64_t kRegions = 24 * 512;

// The boot regions as read from `offset`, the VolumeFlags of both boot
// sectors left out.
std::vector<uint8_t> RegionsWithoutFlags(const std::string& image, uint64_t offset) {
  std::vector<uint8_t> bytes = ReadBytes(image, offset, kRegions);
  if (bytes.size() != kRegions) return {};
  for (uint64_t at : {kMain, kBackup}) bytes[at] = bytes[at + 1] = 0;
  return bytes;
}

uint16_t Flags(const std::string& image, uint64_t at) {
  const std::vector<uint8_t> b = ReadBytes(image, at, 2);
  return b.size() == 2 ? static_cast<uint16_t>(b[0] | b[1] << 8) : 0xFFFF;
}

TEST(ExFatDirtyFlag, EveryCopyOfADirtyVolumeIsClean) {
  if (!fstest::HaveTool("mkfs.exfat") || !fstest::HaveTool("fsck.exfat"))
    GTEST_FAIL() << "exfatprogs is not installed (scripts/test installs it)";
  fstest::ScratchDir dir;
  const std::string pristine = exfattest::MakeImage(dir, "pristine.img", kBytes);
  ASSERT_FALSE(pristine.empty());

  // Imaged while the driver had it mounted, after a write.
  const std::string mounted = dir.File("mounted.img");
  bool ok = false;
  ASSERT_TRUE(fstest::Run("cp --sparse=always '" + pristine + "' '" + mounted + "'").exitCode == 0);
  const std::string skip = exfattest::WithDriverMount(
      dir, mounted,
      "mkdir \"$M/d\" && head -c 300000 /dev/urandom > \"$M/d/f\" && sync && "
      "cp --sparse=always '" +
          mounted + "' '" + dir.File("while-mounted.img") + "'",
      &ok);

  const struct {
    const char* what;
    bool mainDirty;
    bool backupDirty;
  } kCases[] = {
      {"imaged while mounted", true, false},
      {"main boot sector dirty", true, false},
      {"both boot sectors dirty, media failure kept", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string src = dir.File("src.img");
    if (std::string(c.what) == "imaged while mounted") {
      if (!skip.empty() || !ok) {
        std::cout << "no mounted image: " << skip << "\n";
        continue;
      }
      ASSERT_EQ(
          fstest::Run("cp --sparse=always '" + dir.File("while-mounted.img") + "' '" + src + "'")
              .exitCode,
          0);
    } else {
      ASSERT_EQ(fstest::Run("cp --sparse=always '" + pristine + "' '" + src + "'").exitCode, 0);
      WriteBytes(src, kMain, {0x02, 0x00});
      // MediaFailure (bit 2) is a state of the medium the copy does not judge.
      if (c.backupDirty) WriteBytes(src, kBackup, {0x06, 0x00});
    }
    ASSERT_EQ(Flags(src, kMain) & 2, c.mainDirty ? 2 : 0);
    ASSERT_EQ(Flags(src, kBackup) & 2, c.backupDirty ? 2 : 0);
    EXPECT_TRUE(FsckClean(src));
    const std::vector<uint8_t> regions = RegionsWithoutFlags(src, 0);
    const uint16_t backupOthers = Flags(src, kBackup) & ~2;

    const std::string copy = dir.File("copy.img");
    fstest::Run("rm -f '" + copy + "'");
    const std::string itself = dir.File("itself.img");
    const std::string moved = dir.File("moved.img");
    ASSERT_EQ(fstest::Run("cp --sparse=always '" + src + "' '" + itself +
                          "' && cp --sparse=always '" + src + "' '" + moved + "' && truncate -s " +
                          std::to_string(kBytes + kMove) + " '" + moved + "'")
                  .exitCode,
              0);
    const struct {
      const char* kind;
      std::string command;
      std::string result;
      uint64_t offset;
    } kCopies[] = {
        {"new image", "copy " + src + " " + copy, copy, 0},
        {"onto itself", "copy " + itself + " " + itself, itself, 0},
        {"move up", "copy " + moved + " " + moved + " --dst-offset " + std::to_string(kMove), moved,
         kMove},
    };
    for (const auto& k : kCopies) {
      SCOPED_TRACE(k.kind);
      fstest::RunResult r = fstest::FsProc(k.command);
      ASSERT_EQ(r.keys["result"], "0x0") << r.keys["message"];
      EXPECT_EQ(Flags(k.result, k.offset + kMain), 0);
      EXPECT_EQ(Flags(k.result, k.offset + kBackup), backupOthers);
      EXPECT_EQ(RegionsWithoutFlags(k.result, k.offset), regions);
      std::string judged = k.result;
      if (k.offset != 0) {
        judged = dir.File("back.img");
        ASSERT_EQ(fstest::Run("dd if='" + k.result + "' of='" + judged +
                              "' bs=1M skip=" + std::to_string(k.offset >> 20) + " status=none")
                      .exitCode,
                  0);
      }
      EXPECT_TRUE(FsckClean(judged));
    }
  }
  // The files the driver wrote read back equal from the copy.
  if (skip.empty() && ok) {
    ASSERT_EQ(fstest::Run("cp --sparse=always '" + dir.File("while-mounted.img") + "' '" +
                          dir.File("src.img") + "'")
                  .exitCode,
              0);
    const std::string copy = dir.File("listed.img");
    ASSERT_EQ(fstest::FsProc("copy " + dir.File("src.img") + " " + copy).keys["result"], "0x0");
    const std::string listing = exfattest::DriverListing(dir, copy);
    EXPECT_NE(listing.find("./d/f"), std::string::npos);
    EXPECT_EQ(listing, exfattest::DriverListing(dir, mounted));
  }
}

}  // namespace
