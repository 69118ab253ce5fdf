// File entry sets that fsck.exfat reports as corrupted, made on a volume
// written by the exFAT driver (FUSE) and damaged by a byte at the named
// offset or by the entry-set builder (tests/fs/exfat/exfat_entry_sets.py,
// written apart from the reader): a name character changed, the set
// checksum, the stream's lengths, its name hash (the kernel lists such a
// file but cannot open it), too few secondary entries, a name entry no
// longer in use, a set zeroed before others in use (which the kernel no
// longer lists), a unit 0 inside the name or none right after it (fsck.exfat
// reads a name up to its first 0), a file marked a folder, whose size is no
// whole number of clusters, first clusters that disagree with
// the size or name another file's cluster, the up-case table's checksum or
// length. The whole check refuses each, and so do a copy into
// another image and a copy onto itself at the same size, neither writing a
// byte. The volume as written, and one whose File entry was deleted with
// its secondaries left behind, and one whose last name entry holds other
// units past the 0 that ends the name (fsck.exfat accepts all three), are
// checked clean and copied.
#include <gtest/gtest.h>

#include "exfat_support.h"
#include "fs/framework/damaged_volume.h"
#include "support/shared_image.h"

namespace {

using exfattest::FsckClean;
using exfattest::kTools;

constexpr uint64_t kVolumeBytes = 16 << 20;

std::string Script() {
  return "python3 " + TestSupport::SourcePath("tests/fs/exfat/exfat_entry_sets.py") + " ";
}

// The volume written once per build tree, copied to `to`: files with names
// of one and of two name entries in the root, a folder with a nested one,
// and names whose upper case the volume's up-case table gives (their hashes
// go through it). False, with the reason in `*skip`, where the driver
// cannot mount.
bool CopyWrittenVolume(const std::string& to, std::string* skip) {
  return TestSupport::CopySharedImage("exfat-entry-sets-2", to, [&](const std::string& path) {
    if (fstest::Run(std::string(kTools) + "truncate -s " + std::to_string(kVolumeBytes) + " '" +
                    path + "' && mkfs.exfat '" + path + "' >/dev/null")
            .exitCode != 0)
      return false;
    fstest::ScratchDir scratch;
    bool ok = false;
    *skip = exfattest::WithDriverMount(
        scratch, path,
        "cd \"$M\" && mkdir -p sub/deeper 'Ελληνικά' && for i in 1 2 3 4 5 6; do "
        "head -c $((i * 5000)) /dev/urandom > \"file number $i with a long name.bin\"; "
        "head -c $((i * 300)) /dev/urandom > \"sub/inner $i.txt\"; done && echo deep > "
        "sub/deeper/a && echo short > short.txt && echo u > 'Ünïcödé Жёлтый ß.txt' && "
        "echo w > 'Ελληνικά/ωμέγα Ω.txt' && : > empty",
        &ok);
    return skip->empty() && ok;
  });
}

const char kRootFile[] = "/file number 3 with a long name.bin";

struct Kind {
  const char* name;
  const char* path;       // the set damaged
  const char* damage;     // a damage of the builder; "dd": the name byte '1'; "": none
  bool refused;           // else the volume is sound: checked clean and copied
  bool fsckNames = true;  // fsck.exfat names the damage of a refused volume
  const char* message = "Directory is corrupted.";  // of a refusal
};

const char kCorruptFAT[] = "FAT is corrupted.";

const Kind kKinds[] = {
    {"AsWritten", "", "", false},
    {"NameCharacterInTheRoot", kRootFile, "dd", true},
    {"NameCharacterInAFolder", "/sub/inner 4.txt", "dd", true},
    {"NameCharacterOfAFolder", "/sub/deeper", "dd", true},
    {"DataLength", "/file number 5 with a long name.bin", "data-length", true},
    {"SetChecksum", "/short.txt", "checksum", true},
    {"NameHash", "/Ελληνικά/ωμέγα Ω.txt", "name-hash", true},
    {"NameLengthBeyondTheNameEntries", kRootFile, "name-length", true},
    {"NoNameEntry", "/sub/inner 2.txt", "secondary-count", true},
    {"ValidLengthBeyondTheLength", "/file number 6 with a long name.bin", "valid-length", true},
    {"NameEntryNotInUse", "/sub/inner 5.txt", "name-unused", true},
    {"FileEntryDeleted", "/sub/inner 5.txt", "file-deleted", false},
    // The kernel stops reading the root at the zeroed set and no longer
    // lists the files after it, while fsck.exfat stops there too and says
    // nothing: the kernel's listing of it is judged by the guest test
    // (kernel_volumes_guest_test.cc).
    {"SetZeroedBeforeSetsInUse", kRootFile, "zeroed", true, false},
    // Entries past the end of a directory that are no file: the kernel and
    // fsck.exfat ignore them, as the check does.
    {"EntryOfAnUnknownTypePastTheEnd", "", "past-end 87", false},
    {"BitmapEntryPastTheEnd", "", "past-end 81", false},
    // What fsck.exfat names in a set whose checksum and hash still match: a
    // unit 0 inside the name's length, a first cluster on an empty file or
    // none on a file with data, an empty file said to have no FAT chain,
    // and a cluster two files name.
    {"NameUnitZeroInsideItsLength", "/short.txt", "name-nul", true},
    {"NameNotEndedRightAfterItsLength", "/short.txt", "name-past", true},
    {"UnitsPastTheEndOfTheName", "/short.txt", "name-tail", false},
    {"FileMarkedAFolder", "/short.txt", "folder-attribute", true},
    {"FirstClusterOfAnEmptyFile", "/empty", "first-cluster", true},
    {"NoFirstClusterOfAFileWithData", "/sub/inner 3.txt", "no-first-cluster", true},
    {"EmptyFileWithoutAFatChain", "/empty", "no-fat-chain", true},
    {"ClusterOfTwoFiles", "/sub/inner 1.txt", "shared-cluster", true, true, kCorruptFAT},
    {"UpcaseTableChecksum", "", "upcase checksum", true},
    {"UpcaseTableLength", "", "upcase length", true},
};

class ExFatEntrySets : public testing::TestWithParam<Kind> {};

TEST_P(ExFatEntrySets, CheckAndCopiesRefuseADamagedSetAndAcceptASoundOne) {
  const Kind& kind = GetParam();
  if (!fstest::HaveTool("mkfs.exfat")) GTEST_FAIL() << "exfatprogs is not installed";
  fstest::ScratchDir dir;
  const std::string image = dir.File("volume.img");
  std::string skip;
  const bool copied = CopyWrittenVolume(image, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(copied);
  const std::string damage = kind.damage;
  if (damage == "dd") {
    const std::string offset = std::to_string(
        std::stoull(fstest::Run(Script() + "'" + image + "' offset '" + kind.path + "'").out));
    ASSERT_EQ(fstest::Run("printf '\\061' | dd of='" + image + "' bs=1 seek=" + offset +
                          " conv=notrunc status=none")
                  .exitCode,
              0);
  } else if (damage.rfind("upcase ", 0) == 0 || damage.rfind("past-end ", 0) == 0) {
    ASSERT_EQ(fstest::Run(Script() + "'" + image + "' " + damage).exitCode, 0);
  } else if (!damage.empty()) {
    ASSERT_EQ(
        fstest::Run(Script() + "'" + image + "' damage '" + kind.path + "' " + damage).exitCode, 0);
  }
  if (kind.refused) {
    EXPECT_EQ(FsckClean(image), !kind.fsckNames);
    fstest::ExpectCheckAndEveryCopyRefuse(image, dir, kind.message);
  } else {
    EXPECT_TRUE(FsckClean(image));
    exfattest::ExpectAccepted(image, dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExFatEntrySets, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
