// Trees written and read back: compact text and binary XML give the same
// tree; indented text settles after one pass.
#include <gtest/gtest.h>

#include <random>

#include "xml_test_util.h"

namespace {

// Characters that exercise every rule of the writers and readers: spaces
// in runs, controls, markup characters, "]]>", non-BMP characters, lone
// surrogates and non-characters. No NUL: binary XML ends a text there.
const char16_t* const kPieces[] = {
    u" ",    u" ",    u"  ",     u"a",      u"bc",         u"\t",     u"\n",
    u"\r",   u"<",    u"&",      u">",      u"\"",         u"'",      u"]]>",
    u"]",    u"-",    u"--",     u"\u00E9", u"\U0001F600", u"\uFFFE", u"\uFFFF",
    u"\x01", u"\x1F", u"\xD800", u"\xDC00", u"\uFFFD",
};
const char* const kNames[] = {"a", "item", "x-1", "_n.2", "B"};
const char* const kAttributes[] = {"id", "v", "k.z", "Z"};

WString RandomText(std::mt19937& rng) {
  WString text;
  int pieces = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int i = 0; i < pieces; ++i)
    text += kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)];
  return text;
}

std::unique_ptr<xml_element> RandomTree(std::mt19937& rng, int depth) {
  auto e = std::make_unique<xml_element>(kNames[rng() % std::size(kNames)]);
  int attributes = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < attributes; ++i) e->SetAttribute(kAttributes[rng() % 4], RandomText(rng));
  int children = depth > 0 ? std::uniform_int_distribution<int>(0, 4)(rng) : 0;
  for (int i = 0; i < children; ++i) e->InsertChild(xml_element::kEnd, RandomTree(rng, depth - 1));
  for (WString& t : e->texts) t = RandomText(rng);
  return e;
}

TEST(XmlRoundTrip, CompactTextAndBinaryGiveTheSameTree) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    xml_holder tree = RandomTree(rng, 3);
    for (uint32_t flags :
         {0u, uint32_t{kXmlByteOrderMark | kXmlNoDeclaration}, uint32_t{kXmlBinary}}) {
      std::string bytes = Save(tree, flags);
      LoadResult back = Load(bytes, round % 2 ? 7 : SIZE_MAX);
      ASSERT_TRUE(back.ok) << "flags " << flags << " at " << back.line << ":" << back.column << "\n"
                           << bytes;
      ASSERT_TRUE(SameTree(*tree, *back.tree)) << "flags " << flags << "\n"
                                               << Dump(*tree) << "\n"
                                               << back.dump() << "\n"
                                               << bytes;
    }
  }
}

TEST(XmlRoundTrip, IndentedTextSettlesAfterOnePass) {
  // Indented output turns the edges of texts next to children into line
  // breaks, so texts may gain single spaces once; attributes are exact.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    xml_holder tree = RandomTree(rng, 3);
    std::string first = Save(tree, kXmlIndent);
    LoadResult once = Load(first);
    ASSERT_TRUE(once.ok) << first;
    EXPECT_EQ(once.tree->attributes, tree->attributes);
    std::string second = Save(once.tree, kXmlIndent);
    LoadResult twice = Load(second);
    ASSERT_TRUE(twice.ok);
    EXPECT_TRUE(SameTree(*once.tree, *twice.tree)) << once.dump() << "\n" << twice.dump();
    EXPECT_EQ(Save(twice.tree, kXmlIndent), second);
  }
}

TEST(XmlRoundTrip, WriterOutputOfNormalTextsPassesXmllint) {
  // Trees without the references XML 1.0 forbids (controls other than tab,
  // line feed and carriage return, lone surrogates, non-characters).
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    xml_holder tree = RandomTree(rng, 3);
    std::vector<xml_element*> all = {tree.get()};
    for (size_t i = 0; i < all.size(); ++i) {
      auto clean = [](WString& t) {
        WString out;
        for (size_t k = 0; k < t.size(); ++k) {
          char16_t u = t[k];
          bool pair = u >= 0xD800 && u <= 0xDBFF && k + 1 < t.size() && t[k + 1] >= 0xDC00 &&
                      t[k + 1] <= 0xDFFF;
          if (pair) {
            out += t.substr(k++, 2);
          } else if (!((u < 0x20 && u != '\t' && u != '\n' && u != '\r') ||
                       (u >= 0xD800 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF)) {
            out += u;
          }
        }
        t = out;
      };
      for (auto& [name, value] : all[i]->attributes) clean(value);
      for (WString& t : all[i]->texts) clean(t);
      for (auto& c : all[i]->children) all.push_back(c.get());
    }
    for (uint32_t flags : {0u, uint32_t{kXmlIndent}}) EXPECT_EQ(Xmllint(Save(tree, flags)), 0);
  }
}

}  // namespace
