// Names from outside the process are used as local names only when they are
// one path component.
#include "file/outside_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "local_fs_fixture.h"

namespace {

// Checks the rule for outside names at two levels. The table puts names to IsSingleComponentName,
// which gives a plain yes or no, while the directory test uses CheckOutsideName, which also
// records a refusal, with the name, in the directory's error slot. Dots are refused only when the
// whole name is one or two of them, so "a..b" and "..." pass.
TEST(OutsideName, OnlySinglePathComponentsPass) {
  const struct {
    std::u16string name;
    bool accepted;
  } cases[] = {
      {u"", false},
      {u".", false},
      {u"..", false},
      {u"a/b", false},
      {u"../x", false},
      {u"/etc", false},
      {u"x/", false},
      {u"a\\b", false},
      {std::u16string(u"a\0b", 3), false},
      {std::u16string{u'x', 0xD800}, false},  // no local form
      {u"plain.ybk", true},
      {u".hidden", true},
      {u"...", true},
      {u"a..b", true},
      {u"caf\u00e9 \u4e2d", true},
      {std::u16string{u'f', 0xF8E9, u'e'}, true},  // an undecodable byte carried along
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSingleComponentName(c.name), c.accepted)
        << std::string(c.name.begin(), c.name.end());
  }
}

using OutsideNameDirTest = LocalFsTest;

TEST_F(OutsideNameDirTest, RefusedNameLeavesTheErrorAndTouchesNothing) {
  const std::u16string names[] = {u"../escaped", u"sub/../../escaped", u".."};
  for (const std::u16string& name : names) {
    ASSERT_FALSE(CheckOutsideName(*dir, name));
    EXPECT_EQ(dir->error.Code(), kFileOpenError);
    const char16_t* param = dir->error.Record()->WideParam("name");
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(std::u16string(param), name);
  }
  // The first name would have landed beside the temporary directory, outside what TearDown
  // removes.
  EXPECT_NE(access((root + "/../escaped").c_str(), F_OK), 0);

  // The slot still holds the refusal of the last name, and a good name passes regardless.
  ASSERT_TRUE(CheckOutsideName(*dir, u"inside"));
  std::unique_ptr<posix_file> f(dir->Create(u"inside", true, nullptr));
  EXPECT_TRUE(f);
}

}  // namespace
