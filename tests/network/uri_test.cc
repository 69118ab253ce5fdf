// URIs: how texts split into scheme, authority, path, query and fragment,
// which texts are plain paths, and the refusal of a scheme without "//".
#include "network/tls/uri.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace {

struct UriCase {
  const char16_t* text;
  const char16_t* scheme;
  const char16_t* authority;
  const char16_t* path;
  const char16_t* query;
  const char16_t* fragment;
};

TEST(UriTest, SplitsTextsIntoTheirParts) {
  const UriCase cases[] = {
      // Plain paths: no colon, or the colon of a drive letter; '?' and '#' stay.
      {u"certs/a.pem#AB?x", u"file", u"", u"certs/a.pem#AB?x", u"", u""},
      {u"C:\\certs\\a.pem#AB", u"file", u"", u"C:\\certs\\a.pem#AB", u"", u""},
      {u"", u"file", u"", u"", u"", u""},
      // The file scheme with an empty authority.
      {u"file:///dir/a.pem#ABCD", u"file", u"", u"dir/a.pem", u"", u"ABCD"},
      {u"file:///etc/x.pem", u"file", u"", u"etc/x.pem", u"", u""},
      {u"file:////etc/x.pem", u"file", u"", u"/etc/x.pem", u"", u""},
      // Scheme and authority without a later slash.
      {u"https://host:443", u"https", u"host:443", u"", u"", u""},
      {u"https://host/p?q=1#f", u"https", u"host", u"p", u"q=1", u"f"},
      // A '?' after the path starts the query even behind a '#'.
      {u"https://host/p#f?x#y", u"https", u"host", u"p#f", u"x", u"y"},
      {u"https://host/p#f#g", u"https", u"host", u"p", u"", u"f#g"},
      {u"https://host/p?q#", u"https", u"host", u"p", u"q", u""},
  };
  for (const UriCase& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    std::unique_ptr<Network::Uri> uri = Network::CreateUri(c.text);
    EXPECT_EQ(uri->GetScheme(), c.scheme);
    EXPECT_EQ(uri->GetAuthority(), c.authority);
    EXPECT_EQ(uri->GetPath(), c.path);
    EXPECT_EQ(uri->GetQuery(), c.query);
    EXPECT_EQ(uri->GetFragment(), c.fragment);
    EXPECT_EQ(uri->ToString(), c.text);
    std::unique_ptr<Network::Uri> copy = uri->Clone();
    EXPECT_EQ(copy->GetPath(), c.path);
    EXPECT_EQ(copy->GetFragment(), c.fragment);
    EXPECT_EQ(copy->ToString(), c.text);
  }
}

TEST(UriTest, SchemeWithoutDoubleSlashIsRefusedWithTheText) {
  for (const char16_t* text : {u"mailto:someone@example.com", u"file:/x", u"ab:", u"ab:/"}) {
    try {
      Network::CreateUri(text);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x30406u);
      EXPECT_EQ(e.Text(), text);
    }
  }
}

TEST(UriTest, RemoveFragmentCutsTheWholeText) {
  std::unique_ptr<Network::Uri> uri = Network::CreateUri(u"file:///a/b.pem#0123#45");
  uri->RemoveFragment();
  EXPECT_EQ(uri->GetFragment(), u"");
  EXPECT_EQ(uri->ToString(), u"file:///a/b.pem");
  EXPECT_EQ(uri->GetPath(), u"a/b.pem");
  // Without a fragment nothing changes, even with a '#' in a plain path.
  std::unique_ptr<Network::Uri> plain = Network::CreateUri(u"a#b");
  plain->RemoveFragment();
  EXPECT_EQ(plain->ToString(), u"a#b");
}

}  // namespace
