// Message templates: token replacement, the order of analyzer calls, escape
// handling and the errors for bad token sets.
#include "common/token_replacer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace {

using Core::TokenSet;

// Keeps the low byte of each UTF-16 unit, so it is exact only for ASCII text like the templates
// recorded here.
std::string Narrow(const WString& w) {
  return std::string(w.begin(), w.end());
}

// Records every call as one line: "B", "T:<token>", "X:<text>", "E".
class RecordingAnalyzer : public Core::TokenAnalyzer {
 public:
  void Begin() override { calls.push_back("B"); }
  void Token(const WString& token) override { calls.push_back("T:" + Narrow(token)); }
  void Text(const WString& text) override { calls.push_back("X:" + Narrow(text)); }
  void End() override { calls.push_back("E"); }
  std::vector<std::string> calls;
};

// One row of the replacement table: the template, the values by token, and the whole expected
// result. The what text names the row in a failure message.
struct ReplaceCase {
  const char* what;
  WString text;
  std::map<WString, WString> values;
  WString expected;
};

// Each row gets its own replacer, so tokens of one row cannot leak into the next. Braces have no
// meaning of their own: in "{{0}}" only the inner "{0}" is a token, so the outer pair stays and
// the result is "{A}".
TEST(TokenReplacerTest, Replacements) {
  const std::map<WString, WString> three = {{u"{0}", u"A"}, {u"{1}", u"B"}, {u"{2}", u"C"}};
  const ReplaceCase cases[] = {
      {"values in place", u"a{0}b{1}{0}", {{u"{0}", u"5"}, {u"{1}", u"x"}}, u"a5bx5"},
      {"unknown placeholder stays", u"{0}{3}{2}", three, u"A{3}C"},
      {"brace text not in the set", u"{x}{ 0}{0 }{{0}}", three, u"{x}{ 0}{0 }{A}"},
      {"longest token wins",
       u"{10}|{1}0|{1}",
       {{u"{1}", u"one"}, {u"{10}", u"ten"}},
       u"ten|one0|one"},
      {"adjacent tokens", u"{0}{0}{0}", three, u"AAA"},
      {"value holding a token is not rescanned",
       u"{0}",
       {{u"{0}", u"{1}"}, {u"{1}", u"no"}},
       u"{1}"},
      {"no tokens: template unchanged", u"a{0}b", {}, u"a{0}b"},
      {"empty template", u"", three, u""},
      {"token cut at the end", u"ab{0", three, u"ab{0"},
      {"wide text", u"\u00E9{0}\U0001F600", {{u"{0}", u"\u4E2D"}}, u"\u00E9\u4E2D\U0001F600"},
      {"statistics line",
       u"Totally copied {0} bytes in {2} seconds with average speed of {1} Kbps.\n", three,
       u"Totally copied A bytes in C seconds with average speed of B Kbps.\n"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core::TokenReplacer replacer;
    for (const auto& [token, value] : c.values) replacer.AddToken(token, value);
    // The replacer plays two parts: it supplies the token names to look for, and it is the
    // analyzer that receives the pieces and builds the result from them.
    Core::AnalyzeTemplate(c.text, replacer.GetTokenNames(), replacer);
    EXPECT_EQ(replacer.GetResult(), c.expected);
  }
}

TEST(TokenReplacerTest, AddTokenOverwritesAndResultRestartsPerTemplate) {
  Core::TokenReplacer replacer;
  replacer.AddToken(u"{0}", u"old");
  replacer.AddToken(u"{0}", u"new");
  // The set holds names only; the values stay in the replacer. Adding "{0}" twice therefore leaves
  // one name, and the later value is the one used.
  const TokenSet set = replacer.GetTokenNames();
  EXPECT_EQ(set.names, std::set<WString>{u"{0}"});
  EXPECT_TRUE(set.escape.empty());
  Core::AnalyzeTemplate(u"first {0}", set, replacer);
  Core::AnalyzeTemplate(u"second {0}", set, replacer);
  // Nothing of "first new" is left, so one replacer can serve several templates as long as the
  // result is read before the next one.
  EXPECT_EQ(replacer.GetResult(), u"second new");
}

struct CallCase {
  const char* what;
  WString text;
  TokenSet set;
  std::vector<std::string> calls;
};

TEST(AnalyzeTemplateTest, CallSequences) {
  const TokenSet plain{{u"{0}", u"{1}", u"{10}"}, u""};
  // The C++ literal is a single backslash, so "\\\\{0}" in a row below is a template with two
  // backslashes before the token.
  const TokenSet escaped{{u"{0}", u"{1}"}, u"\\"};
  // Texts and tokens alternate, starting and ending with a text: n recognised tokens give n + 1
  // Text calls, some of them empty. "{10}b" has one token and so gives "X:", "T:{10}", "X:b". The
  // empty template is the exception and gives no Text call. Escapes are passed on inside the text
  // and not removed.
  const CallCase cases[] = {
      {"empty template: no text at all", u"", plain, {"B", "E"}},
      {"text only", u"abc", plain, {"B", "X:abc", "E"}},
      {"ends with a token: final empty text", u"a{0}", plain, {"B", "X:a", "T:{0}", "X:", "E"}},
      {"starts with a token", u"{10}b", plain, {"B", "X:", "T:{10}", "X:b", "E"}},
      {"no tokens: the whole template", u"a{0}", TokenSet{}, {"B", "X:a{0}", "E"}},
      {"escaped token is text with its escape", u"a\\{0}b", escaped, {"B", "X:a\\{0}b", "E"}},
      {"double escape: token replaced", u"\\\\{0}", escaped, {"B", "X:\\\\", "T:{0}", "X:", "E"}},
      {"text between clears the escape", u"\\ {1}", escaped, {"B", "X:\\ ", "T:{1}", "X:", "E"}},
      {"escape at the end", u"x\\", escaped, {"B", "X:x\\", "E"}},
      {"escape with no names", u"a\\b", TokenSet{{}, u"\\"}, {"B", "X:a\\b", "E"}},
      {"escaped template of tokens only",
       u"{0}\\{1}",
       escaped,
       {"B", "X:", "T:{0}", "X:\\{1}", "E"}},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingAnalyzer analyzer;
    Core::AnalyzeTemplate(c.text, c.set, analyzer);
    EXPECT_EQ(analyzer.calls, c.calls);
  }
}

TEST(AnalyzeTemplateTest, EmptyTokenIsRefused) {
  // The empty name is tried beside a valid one and alone, so a valid neighbour must not hide it.
  for (const TokenSet& set : {TokenSet{{u"", u"{0}"}, u""}, TokenSet{{u""}, u"\\"}}) {
    RecordingAnalyzer analyzer;
    try {
      Core::AnalyzeTemplate(u"a{0}", set, analyzer);
      // Reached only when no exception was thrown, so a missing refusal fails the test instead of
      // passing silently.
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0xE60001u);
      EXPECT_EQ(e.Text(), u"Empty tokens are not allowed.");
      EXPECT_STREQ(e.Record()->function, "EnsureThereIsNoEmptyToken");
    }
    // The refusal comes after Begin and before any text or token. An analyzer must therefore cope
    // with a Begin that is never followed by End.
    EXPECT_EQ(analyzer.calls, std::vector<std::string>{"B"});
  }
}

}  // namespace
