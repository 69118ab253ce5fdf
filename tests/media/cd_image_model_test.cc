// The session tree: naming rules, path walks, and the operations that fill
// and change it.
#include <gtest/gtest.h>

#include "file/file_error.h"
#include "media/cd_image_builder.h"
#include "media/cd_image_names.h"
#include "media_test_support.h"

namespace {

using MediaTest::MemorySource;
using MediaTest::ZeroSource;

// Fills small session trees through CDImageBuilderISO and checks what ends up in them or which
// error code is left behind. Lookup resolves a path with WalkPath without adding folders, then
// asks the folder it reached for the leaf, so a missing folder and a missing leaf both give null.
// An error left in a builder stops later additions until TakeError() clears it; tests that go on
// after a refusal therefore take the error, and the others start a new builder.
CDImageFile* Lookup(CDImageBuilderISO& b, const WString& path) {
  CDImageDir* dir = nullptr;
  WString name;
  if (!WalkPath(b.Root(), path, false, b.Root().timestamp, &dir, &name)) return nullptr;
  return dir->Find(name);
}

// An empty result stands for a name with no ISO form. 26 letters and 5 digits make 31 units and
// pass, while a 32nd unit drops the whole name instead of cutting it.
TEST(CDImageNames, IsoNamesFollowTheCharacterAndLengthRules) {
  struct Case {
    const char16_t* name;
    const char* iso;
  } cases[] = {
      {u"readme.txt", "README.TXT"},
      {u"A_1", "A_1"},
      {u"a.b.c", ""},          // a second dot
      {u"my-file", ""},        // hyphen
      {u"\u00e9t\u00e9", ""},  // non-ASCII
      {u"abcdefghijklmnopqrstuvwxyz01234", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
      {u"abcdefghijklmnopqrstuvwxyz012345", ""},  // 32 units
  };
  for (const auto& c : cases) EXPECT_EQ(IsoNameOf(c.name), c.iso) << std::string(c.iso);
}

// Depth counts the folder itself, with a top-level folder at 1. A dot costs a folder its ISO name
// though a file may have one, and the loss stays with that folder: inner.txt still gets its own.
TEST(CDImageNames, DirectoriesLoseIsoNamesWithDotsAndBelowDepthSix) {
  CDImageBuilderISO b(false, false);
  b.AddFile(MemorySource("x"), u"a/b/c/d/e/f/g/file.txt", kAddTreeFile);
  b.AddFile(MemorySource("x"), u"dir.ext/inner.txt", kAddTreeFile);
  ASSERT_FALSE(b.InError());
  EXPECT_EQ(Lookup(b, u"a/b/c/d/e/f")->isoName, "F");   // depth 6
  EXPECT_EQ(Lookup(b, u"a/b/c/d/e/f/g")->isoName, "");  // depth 7
  EXPECT_EQ(Lookup(b, u"dir.ext")->isoName, "");
  EXPECT_EQ(Lookup(b, u"dir.ext/inner.txt")->isoName, "INNER.TXT");
}

TEST(CDImageNames, FilesAboveOneExtentLoseTheirIsoName) {
  CDImageBuilderISO b(false, false);
  // 0x7FFFF800 is 1,048,575 sectors of 2048 bytes and keeps its ISO name. One byte more empties
  // isoName but raises no error, so the file stays in the tree.
  b.AddFile(std::make_unique<ZeroSource>(0x7FFFF800), u"fits.bin", kAddTreeFile);
  b.AddFile(std::make_unique<ZeroSource>(0x7FFFF801), u"over.bin", kAddTreeFile);
  ASSERT_FALSE(b.InError());
  EXPECT_EQ(Lookup(b, u"fits.bin")->isoName, "FITS.BIN");
  EXPECT_EQ(Lookup(b, u"over.bin")->isoName, "");
}

// Unescaped, the second path is \\a\name. . and its leading separators are skipped, leaving folder
// a and a leaf to trim. A trailing separator is refused because it leaves no leaf.
TEST(CDImagePaths, WalkAcceptsAndRefusesComponents) {
  struct Case {
    WString path;
    bool ok;
    WString leaf;
  } cases[] = {
      {u"a/b/c.txt", true, u"c.txt"},
      {u"\\\\a\\name. . ", true, u"name"},  // trailing dots and spaces cut
      {WString(110, u'x'), true, WString(110, u'x')},
      {WString(111, u'x'), false, u""},
      {u"dir/", false, u""},
      {u"", false, u""},
      {u"a/b:c", false, u""},
      {u"a/b;2", false, u""},
      {u"a/..../x", false, u""},  // a component that trims to nothing
      {WString(u"a/b") + char16_t{7}, false, u""},
  };
  for (const auto& c : cases) {
    // Walking with true adds missing folders, so each case gets an empty tree of its own.
    CDImageBuilderISO b(false, false);
    CDImageDir* dir = nullptr;
    WString leaf;
    EXPECT_EQ(WalkPath(b.Root(), c.path, true, b.Root().timestamp, &dir, &leaf), c.ok);
    if (c.ok) {
      EXPECT_EQ(leaf, c.leaf);
    }
  }
}

TEST(CDImageBuilder, AddFileRefusesNamesTakenWithoutRegardToCase) {
  CDImageBuilderISO b(false, false);
  b.AddFile(MemorySource("1"), u"a/b/c.txt", kAddTreeFile);
  ASSERT_FALSE(b.InError());
  // The folder is found under another case, so the next AddFile meets the existing c.txt instead
  // of starting a second branch.
  ASSERT_NE(Lookup(b, u"A/B"), nullptr);
  b.AddFile(MemorySource("2"), u"A/B/C.TXT", kAddTreeFile);
  EXPECT_EQ(b.error.Code(), kFileCreateError);
  // Once in error, nothing more happens.
  b.AddFile(MemorySource("3"), u"other", kAddTreeFile);
  EXPECT_EQ(Lookup(b, u"other"), nullptr);
}

TEST(CDImageBuilder, AddFileFailures) {
  struct Case {
    const char* what;
    uint32_t flags;
    std::string bytes;
  } cases[] = {
      {"unknown flags", 5, "x"},
      {"boot image not a multiple of 2048", kAddBootImage, std::string(1000, 'b')},
      {"empty boot image", kAddBootImage, ""},
      {"disk image not a multiple of 512", kAddDiskImage, std::string(700, 'd')},
  };
  // A refusal would mask the next case, so each gets a new builder. Zero bytes is a multiple of
  // 2048 and is still refused.
  for (const auto& c : cases) {
    CDImageBuilderISO b(false, false);
    b.AddFile(MemorySource(c.bytes), u"f", c.flags);
    EXPECT_EQ(b.error.Code(), kFileCreateError) << c.what;
  }
  CDImageBuilderISO b(false, false);
  b.AddFile(nullptr, u"f", kAddTreeFile);
  EXPECT_EQ(b.error.Code(), kFileCreateError);

  CDImageBuilderISO twice(false, false);
  twice.AddFile(MemorySource(std::string(2048, 'b')), u"", kAddBootImage);
  ASSERT_FALSE(twice.InError());
  // The first image passed with the same bytes and empty path, so only its presence can cause this
  // refusal.
  twice.AddFile(MemorySource(std::string(2048, 'b')), u"", kAddBootImage);
  EXPECT_EQ(twice.error.Code(), kFileCreateError);

  CDImageBuilderISO fatThenDisk(false, false);
  fatThenDisk.AddFile(MemorySource("x"), u"boot/a.txt", kAddFatOnly);
  ASSERT_FALSE(fatThenDisk.InError());
  // 512 bytes is a valid disk image size; the FAT-only file added before rules it out.
  fatThenDisk.AddFile(MemorySource(std::string(512, 'd')), u"", kAddDiskImage);
  EXPECT_EQ(fatThenDisk.error.Code(), kFileCreateError);
}

TEST(CDImageBuilder, BootFlagsCollectFromBootCasesOnly) {
  CDImageBuilderISO b(false, true);
  b.AddFile(MemorySource("x"), u"a.txt", kAddTreeFile | kBootEfi);
  EXPECT_EQ(b.bootFlags, 0u);
  b.AddFile(MemorySource(std::string(512, 'd')), u"", kAddDiskImage | kBootEfi);
  EXPECT_EQ(b.bootFlags, uint32_t{kBootEfi});
  // Load sectors count 512 bytes each: 4096 / 512 = 8.
  b.AddFile(MemorySource(std::string(4096, 'b')), u"", kAddBootImage);
  EXPECT_EQ(b.bootLoadSectors, 8u);
}

TEST(CDImageBuilder, SpecialFileLimitsAndRenames) {
  CDImageBuilderISO withUdf(true, false);
  withUdf.AddSpecialFile(u"vol/archive.ybk", 0, int64_t{1} << 40);
  ASSERT_FALSE(withUdf.InError());
  // With true as the builder's first argument the requested 2^40 bytes is lowered to this limit;
  // the builder made with false below keeps 2^40.
  EXPECT_EQ(withUdf.specialFile->maxSize, 0x3A7FF8B000);
  EXPECT_EQ(withUdf.specialFile->GetKind(), kCDImageSpecialUdf);
  EXPECT_EQ(withUdf.specialFile->isoName, "");
  withUdf.Rename(u"vol/archive.ybk", u"vol/renamed.ybk");
  EXPECT_FALSE(withUdf.InError());
  EXPECT_EQ(withUdf.specialFile->name, u"renamed.ybk");
  // A special file can be renamed within its folder, but a move to another folder is refused.
  withUdf.Rename(u"vol/renamed.ybk", u"other/renamed.ybk");
  EXPECT_EQ(withUdf.error.Code(), kFileRenameError);

  CDImageBuilderISO noUdf(false, false);
  noUdf.AddSpecialFile(u"a", 10, int64_t{1} << 40);
  EXPECT_EQ(noUdf.specialFile->maxSize, int64_t{1} << 40);
  noUdf.AddSpecialFile(u"b", 0, 1);
  EXPECT_EQ(noUdf.error.Code(), kFileCreateError);

  CDImageBuilderISO inverted(false, false);
  inverted.AddSpecialFile(u"a", 10, 5);
  EXPECT_EQ(inverted.error.Code(), kFileCreateError);

  CDImageBuilderISO none(false, false);
  none.RemoveSpecialFile();
  EXPECT_EQ(none.error.Code(), kFileNotFound);
}

TEST(CDImageBuilder, RemoveAndRenameTouchOnlyOldFiles) {
  CDImageBuilderISO b(false, false);
  b.AddFile(MemorySource("new"), u"new.txt", kAddTreeFile);
  auto old = std::make_unique<CDImageOldFile>(u"old.txt", b.Root().timestamp);
  old->extent = 100;
  old->size = 5;
  old->isoName = "OLD.TXT";
  b.Root().children.push_back(std::move(old));

  b.Remove(u"new.txt");
  // TakeError() also clears the error, so the next call is carried out instead of skipped.
  EXPECT_EQ(b.TakeError().Code(), kFileDeleteError);
  b.Remove(u"missing.txt");
  EXPECT_EQ(b.TakeError().Code(), kFileNotFound);
  b.Rename(u"new.txt", u"x.txt");
  EXPECT_EQ(b.TakeError().Code(), kFileRenameError);

  // The move creates sub on the way, keeps the extent because the data stays where it is, and
  // derives the ISO name again from the new leaf.
  b.Rename(u"old.txt", u"sub/moved.txt");
  ASSERT_FALSE(b.InError());
  CDImageFile* moved = Lookup(b, u"sub/moved.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->extent, 100u);
  EXPECT_EQ(moved->isoName, "MOVED.TXT");
  EXPECT_EQ(Lookup(b, u"old.txt"), nullptr);

  // A new file over an old one replaces it.
  b.AddFile(MemorySource("fresh"), u"sub/moved.txt", kAddTreeFile);
  ASSERT_FALSE(b.InError());
  EXPECT_EQ(Lookup(b, u"sub/moved.txt")->GetKind(), kCDImageNormal);
}

}  // namespace
