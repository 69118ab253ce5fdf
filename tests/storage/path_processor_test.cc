// Path processors of the three storage layouts, the entry records they make,
// the name conversions and the joining of storage paths.
#include "storage/path_processor.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "storage/dir_essence.h"

namespace {

using namespace QStorage;
using namespace QStorage::File;

ClientInfo Consumer() {
  return ClientInfo{};
}
ClientInfo Enterprise() {
  ClientInfo info;
  info.brand = u"42";
  return info;
}
ClientInfo Admin() {
  ClientInfo info;
  info.admin = true;
  return info;
}

Common::ErrorCode ThrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

std::string U8(const WString& w) {
  return Common::ToUtf8(w);
}

TEST(PathProcessor, SplittingDropsEmptyAndDotComponents) {
  struct Case {
    WString path;
    std::vector<WString> components;
  } cases[] = {
      {u"", {}},
      {u"/", {}},
      {u"a//b/./c/../d", {u"a", u"b", u"d"}},
      {u"a/./b/../c", {u"a", u"c"}},
      {u"/../../x/", {u"x"}},
      {u"..", {}},
      {u"/a/b/..", {u"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitStoragePath(c.path), c.components) << U8(c.path);
}

// Which paths mean something, and the name and suffix they map to.
TEST(PathProcessor, NamesAndSuffixesOfTheThreeLayouts) {
  struct Case {
    const char* layout;
    WString path;
    bool valid;
    const char* name;
    const char* suffix;
  } cases[] = {
      {"consumer", u"/box/file", true, "file", "box"},
      {"consumer", u"/box", true, "", "box"},
      {"consumer", u"/", true, "", ""},
      {"consumer", u"/a/b/c", false, "", ""},
      {"consumer", u"/box/a::b", false, "", ""},
      {"consumer", u"/:box/f", false, "", ""},
      {"consumer", u"/box:/f", false, "", ""},
      {"consumer", u"/b\u00e4x/f", true, "f", "b\xc3\xa4x"},
      {"enterprise", u"/box/file", true, "file", "box"},
      {"enterprise", u"/box/a:", false, "", ""},
      {"enterprise", u"box/./x/../f", true, "f", "box"},
      {"admin", u"/x/y", true, "xy", ""},
      {"admin", u"/B#A::X::/f", true, "B#A::X::f", ""},
      {"admin", u"/a/b/c/d", true, "abcd", ""},
      {"admin", u"/", true, "", ""},
  };
  for (const Case& c : cases) {
    const std::string layout = c.layout;
    const ClientInfo info = layout == "consumer" ? Consumer()
                            : layout == "admin"  ? Admin()
                                                 : Enterprise();
    std::string name = "stale", suffix = "stale";
    EXPECT_EQ(PathToStorageName(info, c.path, name, suffix), c.valid) << layout << U8(c.path);
    EXPECT_EQ(name, c.name) << layout << U8(c.path);
    EXPECT_EQ(suffix, c.suffix) << layout << U8(c.path);
  }
}

TEST(PathProcessor, QuestionsOnInvalidPathsAreInvalidUsage) {
  for (const ClientInfo& info : {Consumer(), Enterprise()}) {
    for (const WString path : {u"/a/b/c", u"/a::b"}) {
      auto p = Make(info, path);
      EXPECT_FALSE(p->IsValidPath());
      std::string a, b;
      EXPECT_EQ(ThrownCode([&] { p->GetNameAndSuffix(a, b); }), kFileInvalidUsage);
      EXPECT_EQ(ThrownCode([&] { p->GetFileListPrefix(a); }), kFileInvalidUsage);
      WString n;
      DirEntry e;
      EXPECT_EQ(ThrownCode([&] { p->ExtractDirEntry({"k::box", {}}, n, e); }), kFileInvalidUsage);
    }
    // A file path is valid but no directory: it cannot extract entries.
    auto file = Make(info, u"/box/f");
    WString n;
    DirEntry e;
    EXPECT_EQ(ThrownCode([&] { file->ExtractDirEntry({"k::box", {}}, n, e); }), kFileInvalidUsage);
  }
}

TEST(PathProcessor, ListingPrefixes) {
  struct Case {
    ClientInfo info;
    WString path;
    bool directory;
    const char* prefix;
  } cases[] = {
      {Consumer(), u"/", true, ""},
      {Consumer(), u"/box", true, ""},
      {Consumer(), u"/box/f", false, ""},
      {Enterprise(), u"/", true, ""},
      {Enterprise(), u"/boxA", true, "boxA::"},
      {Enterprise(), u"/boxA/f", false, ""},
      {Admin(), u"/B#A::X::", true, "B#A::X::"},
      {Admin(), u"/x/y", true, "xy"},
  };
  for (const Case& c : cases) {
    std::string prefix = "stale";
    EXPECT_EQ(Make(c.info, c.path)->GetFileListPrefix(prefix), c.directory) << U8(c.path);
    EXPECT_EQ(prefix, c.prefix) << U8(c.path);
  }
}

// What one listed key gives in a directory of each layout.
TEST(PathProcessor, EntriesExtractedFromListedKeys) {
  const FileInfoData info{1700000000123ull, 5000, 8192};
  const DirEntry file{kEntryTypeFile, 5000, 8192, 1700000000123};
  const DirEntry directory{kEntryTypeDirectory, 0, 0, 0};
  struct Case {
    ClientInfo layout;
    WString path;
    const char* key;
    bool accepted;
    WString name;
    DirEntry entry;
  } cases[] = {
      {Consumer(), u"/", "f1::boxA", true, u"boxA", directory},
      {Consumer(), u"/", "plain", false, u"", BlankDirEntry()},
      {Consumer(), u"/", "f1::", false, u"", BlankDirEntry()},
      {Consumer(), u"/boxA", "f1::boxA", true, u"f1", file},
      {Consumer(), u"/boxA", "f1::boxB", false, u"", BlankDirEntry()},
      {Consumer(), u"/boxA", "x::boxA::boxA", true, u"x::boxA", file},
      {Consumer(), u"/boxA", "::boxA", false, u"", BlankDirEntry()},
      // The box must end the key: another box whose name begins with it
      // keeps its files.
      {Consumer(), u"/boxA", "f1::boxAB", false, u"", BlankDirEntry()},
      {Consumer(), u"/boxA", "f1::boxA.old", false, u"", BlankDirEntry()},
      {Enterprise(), u"/", "boxA::f1", true, u"boxA", directory},
      {Enterprise(), u"/", "boxA", true, u"boxA", directory},
      {Enterprise(), u"/boxA", "f1::tail", true, u"f1", file},
      {Enterprise(), u"/boxA", "f1", true, u"f1", file},
      {Enterprise(), u"/boxA", "::x", false, u"", BlankDirEntry()},
      {Admin(), u"/B#A::X::", "f1", true, u"f1", file},
      {Admin(), u"/B#A::X::", "", false, u"", BlankDirEntry()},
  };
  for (const Case& c : cases) {
    WString name = u"stale";
    DirEntry entry{1, 2, 3, 4};
    EXPECT_EQ(Make(c.layout, c.path)->ExtractDirEntry({c.key, info}, name, entry), c.accepted)
        << U8(c.path) << " " << c.key;
    EXPECT_EQ(name, c.name) << U8(c.path) << " " << c.key;
    EXPECT_EQ(entry, c.entry) << U8(c.path) << " " << c.key;
  }
}

TEST(PathProcessor, SizesAboveTheSignedRangeAreCapped) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    uint64_t size;
    int64_t reported;
  } cases[] = {
      {0, 0},
      {(1ull << 63) - 1, max},
      {1ull << 63, max},
      {~0ull, max},
  };
  for (const Case& c : cases) {
    const DirEntry e = FileDirEntry({7, c.size, c.size});
    EXPECT_EQ(e.size, c.reported);
    EXPECT_EQ(e.allocatedSize, c.reported);
    EXPECT_EQ(e.modificationTime, 7);
  }
  EXPECT_EQ(MakeDirEntry(0, {9, ~0ull, 3}), (DirEntry{0, max, 3, 9}));
  EXPECT_EQ(MakeDirEntry(128, {9, 5, 3}), (DirEntry{128, 0, 0, 0}));
  EXPECT_EQ(BlankDirEntry(), (DirEntry{137, -1, -1, 0}));
  EXPECT_EQ(TopDirEntry(), (DirEntry{128, 0, 0, 0}));
}

TEST(PathProcessor, BrandsOutsideOneTo9999AreNotSupported) {
  for (const WString brand : {u"1", u"9999", u"0x10"}) {
    ClientInfo info;
    info.brand = brand;
    EXPECT_NO_THROW(Make(info, u"/")) << U8(brand);
  }
  for (const WString brand : {u"0", u"10000", u"abc", u"-1"}) {
    ClientInfo info;
    info.brand = brand;
    EXPECT_EQ(ThrownCode([&] { Make(info, u"/"); }), kFileNotSupported) << U8(brand);
  }
  // The administrator layout does not look at the brand.
  ClientInfo admin = Admin();
  admin.brand = u"abc";
  EXPECT_NO_THROW(Make(admin, u"/"));
}

TEST(PathProcessor, ConversionsRefuseTextTheyCannotCarry) {
  EXPECT_EQ(ConvertToQstorage(u"b\u00e4x"), "b\xc3\xa4x");
  EXPECT_EQ(ConvertFromQstorage("b\xc3\xa4x"), u"b\u00e4x");
  EXPECT_EQ(ThrownCode([] { ConvertFromQstorage("bad\xff"); }), kFileCorrupted);
  EXPECT_EQ(ThrownCode([] { ConvertFromQstorage(std::string("a\0b", 3)); }), kFileCorrupted);
  // A listed key that is not UTF-8 makes the listing fail, not a wrong name.
  WString n;
  DirEntry e;
  EXPECT_EQ(ThrownCode([&] {
              Make(Consumer(), u"/")->ExtractDirEntry({"f::\xc3", {}}, n, e);
            }),
            kFileCorrupted);
}

TEST(JoinStoragePath, JoinsLikeTheStorageDirectories) {
  struct Case {
    WString path, name, joined;
  } cases[] = {
      {u"/", u"a", u"/a"},         {u"/a", u"b", u"/a/b"},  {u"/a/", u"b", u"/a//b"},
      {u"/a/b", u"../c", u"/a/c"}, {u"/a", u"../..", u"/"}, {u"/a", u"/x/./y/", u"/x/y"},
      {u"/a", u".", u"/a"},        {u"/a", u"", u"/a"},     {u"/a", u"b//c", u"/a/b/c"},
      {u"/sub", u"/", u"/"},       {u"/", u"..", u"/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JoinStoragePath(c.path, c.name), c.joined) << U8(c.path) << " + " << U8(c.name);
}

}  // namespace
