// Volume names: the generator's insertion, removal and recognition of
// numbers, and the probe that turns any volume file's name into its
// archive's base name, on sets built by the fixture script.
#include "archive/archive_name.h"

#include <gtest/gtest.h>

#include "archive/archive_name_generator.h"
#include "archive_fixtures.h"
#include "file/file_error.h"

namespace backupmedia {
namespace {

using archive_test::Fixtures;
using archive_test::Narrow;
using archive_test::Wide;

struct MakeCase {
  const char* base;
  uint32_t number;
  const char* expected;
};

// Each case runs one generator from its base name to a numbered name and back.
class MakeNameTable : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakeNameTable, InsertsTheNumber) {
  ArchiveNameGenerator names(Wide(GetParam().base).c_str());
  EXPECT_EQ(Narrow(names.MakeName(GetParam().number)), GetParam().expected);
  // The base name comes back after any number.
  EXPECT_EQ(Narrow(names.MakeName(0)), GetParam().base);
}

// The number goes before the last dot of the last path component, so "a.b.c" with 7 gives
// "a.b7.c", while the dot in "dir.d" is ignored with either slash. The three highest values are
// special: 0xFFFFFFFF gives "$1", 4294967294 gives "$2" and 0xFFFFFFFD drops the extension.
// 4294967292, one below them, is again an ordinary number.
INSTANTIATE_TEST_SUITE_P(Table, MakeNameTable,
                         ::testing::Values(MakeCase{"backup.ybk", 0, "backup.ybk"},
                                           MakeCase{"backup.ybk", 1, "backup1.ybk"},
                                           MakeCase{"backup.ybk", 12, "backup12.ybk"},
                                           MakeCase{"backup.ybk", 4294967294u, "backup$2.ybk"},
                                           MakeCase{"backup.ybk", 0xFFFFFFFF, "backup$1.ybk"},
                                           MakeCase{"backup.ybk", 0xFFFFFFFD, "backup"},
                                           MakeCase{"backup.ybk", 4294967292u,
                                                    "backup4294967292.ybk"},
                                           MakeCase{"backup", 3, "backup3"},
                                           MakeCase{"dir.d/backup", 3, "dir.d/backup3"},
                                           MakeCase{"dir.d\\backup", 3, "dir.d\\backup3"},
                                           MakeCase{"a.b.c", 7, "a.b7.c"},
                                           MakeCase{".ybk", 2, "2.ybk"}, MakeCase{"", 5, "5"}));

TEST(ArchiveNameGenerator, LongerNumberAfterShorterAndBack) {
  ArchiveNameGenerator names(u"backup.ybk");
  EXPECT_EQ(Narrow(names.MakeName(123)), "backup123.ybk");
  // Going from three digits to ten moves the extension right, and the next call moves it back
  // left, so any leftover characters would show. The value is also above the signed 32-bit range.
  EXPECT_EQ(Narrow(names.MakeName(4000000000u)), "backup4000000000.ybk");
  EXPECT_EQ(Narrow(names.MakeName(7)), "backup7.ybk");
  EXPECT_EQ(Narrow(names.MakeName(0)), "backup.ybk");
}

struct StripCase {
  const char* name;
  uint32_t number;
  bool stripped;
  const char* base;  // MakeName(0) afterwards
};

// Each case checks the answer and the base name that remains, which must be the whole name when
// nothing was stripped.
class StripTable : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTable, RecognisesTheNumber) {
  const StripCase& c = GetParam();
  posix_dir separators("/tmp");
  ArchiveNameGenerator names(Wide(c.name).c_str());
  EXPECT_EQ(names.StripNumber(c.number, &separators), c.stripped);
  EXPECT_EQ(Narrow(names.MakeName(0)), c.base);
  // Only a recognised number has to round-trip: putting it back into the shortened base must give
  // the original name.
  if (c.stripped) {
    EXPECT_EQ(Narrow(names.MakeName(c.number)), c.name);
  }
}

// Only the digits of the given number are removed, so 2 taken from "backup12" leaves "backup1".
// Nothing is stripped when no character would remain before the number in the last component, as
// in "12.ybk" and "dir/1.ybk". Number 0 is refused although the digit is there, and 0xFFFFFFFF is
// recognised in its "$1" form.
INSTANTIATE_TEST_SUITE_P(Table, StripTable,
                         ::testing::Values(StripCase{"backup12.ybk", 12, true, "backup.ybk"},
                                           StripCase{"backup12.ybk", 2, true, "backup1.ybk"},
                                           StripCase{"backup12.ybk", 3, false, "backup12.ybk"},
                                           StripCase{"12.ybk", 12, false, "12.ybk"},
                                           StripCase{"dir/1.ybk", 1, false, "dir/1.ybk"},
                                           StripCase{"dir/x1.ybk", 1, true, "dir/x.ybk"},
                                           StripCase{"backup7", 7, true, "backup"},
                                           StripCase{"backup$1.ybk", 0xFFFFFFFF, true,
                                                     "backup.ybk"},
                                           StripCase{"backup0.ybk", 0, false, "backup0.ybk"}));

TEST(ArchiveNameGenerator, CopyTakesTheBaseNameOnly) {
  ArchiveNameGenerator names(u"backup12.ybk");
  ASSERT_TRUE(names.StripNumber(12, nullptr));
  // The source holds "backup5.ybk" when it is copied, so a copy of the current text instead of the
  // base would show up as a wrong name below.
  names.MakeName(5);
  ArchiveNameGenerator copy(names);
  EXPECT_EQ(Narrow(copy.MakeName(0)), "backup.ybk");
  EXPECT_EQ(Narrow(copy.MakeName(3)), "backup3.ybk");
  ArchiveNameGenerator other(u"x.y");
  // Assignment must replace both the old stem and the old extension of "x.y".
  other = names;
  EXPECT_EQ(Narrow(other.MakeName(9)), "backup9.ybk");
}

// The path is relative to the sets directory, and the volume is the number the probe must report
// for that file.
struct ProbeCase {
  const char* set;
  const char* path;
  const char* expected;
  uint32_t volume;
};

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTable, GivesTheBaseName) {
  const ProbeCase& c = GetParam();
  ASSERT_FALSE(Fixtures().empty());
  posix_dir dir((Fixtures() / "sets").string());
  // The probe writes the base name over the path in place, so it needs a writable buffer. c_str()
  // below reads up to the new terminator, since the string's own length does not change.
  std::u16string path = Wide(c.path);
  uint32_t volume = 0;
  Common::Error e = GetMultiFileArchiveName(&dir, path.data(), volume);
  ASSERT_FALSE(e) << c.path << ": " << std::hex << e.Code();
  EXPECT_EQ(Narrow(path.c_str()), c.expected);
  EXPECT_EQ(volume, c.volume);
}

// A name ending in the volume's number is not always shortened: "three/backup1.ybk" becomes
// "backup.ybk", but "probe12/backup1.ybk" stays, and "backup12.ybk" there is volume 2 of
// "backup1.ybk". In base_holds_2 the unnumbered file is itself volume 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeTable,
    ::testing::Values(
        ProbeCase{"three", "three/backup1.ybk", "three/backup.ybk", 1},
        ProbeCase{"three", "three/backup3.ybk", "three/backup.ybk", 3},
        ProbeCase{"single", "single/backup.ybk", "single/backup.ybk", 1},
        ProbeCase{"probe12", "probe12/backup1.ybk", "probe12/backup1.ybk", 1},
        ProbeCase{"probe12", "probe12/backup12.ybk", "probe12/backup1.ybk", 2},
        ProbeCase{"base_holds_2", "base_holds_2/backup.ybk", "base_holds_2/backup.ybk", 2},
        ProbeCase{"legacy_last", "legacy_last/backup1.ybk", "legacy_last/backup.ybk", 1},
        ProbeCase{"legacy_last", "legacy_last/backup.ybk", "legacy_last/backup.ybk", 3},
        ProbeCase{"legacy_probe", "legacy_probe/arch3.ybk", "legacy_probe/arch3.ybk", 3},
        ProbeCase{"legacy_probe", "legacy_probe/arch31.ybk", "legacy_probe/arch3.ybk", 1}));

TEST(ArchiveNameProbe, FailuresLeaveThePathAlone) {
  posix_dir dir((Fixtures() / "sets").string());
  // 77 is a marker that the probe must not overwrite; it is checked after three failing calls.
  uint32_t volume = 77;
  std::u16string missing = u"three/none.ybk";
  EXPECT_EQ(GetMultiFileArchiveName(&dir, missing.data(), volume).Code(), kFileNotFound);
  EXPECT_EQ(Narrow(missing.c_str()), "three/none.ybk");
  std::u16string nodir = u"nowhere/backup1.ybk";
  EXPECT_TRUE(GetMultiFileArchiveName(&dir, nodir.data(), volume));
  EXPECT_EQ(Narrow(nodir.c_str()), "nowhere/backup1.ybk");
  posix_dir headers((Fixtures() / "headers").string());
  std::u16string corrupt = u"checksum.vol";
  EXPECT_EQ(GetMultiFileArchiveName(&headers, corrupt.data(), volume).Code(), kFileCorrupted);
  EXPECT_EQ(volume, 77u);
  // The probe accepts a header with flags bit 0.
  std::u16string flagged = u"flag0.vol";
  // Success here overwrites the marker, which shows that the unchanged 77 came from the failures.
  EXPECT_FALSE(GetMultiFileArchiveName(&headers, flagged.data(), volume));
  EXPECT_EQ(volume, 1u);
}

}  // namespace
}  // namespace backupmedia
