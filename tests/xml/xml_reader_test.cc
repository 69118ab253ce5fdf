// The strict text reader: whitespace rules, references, UTF-8, positions of
// failures and hostile input.
#include "xml/xml_reader.h"

#include <gtest/gtest.h>

#include "xml_test_util.h"

namespace {

// Feeds documents to xml_load through an in-memory file and checks its results together: the
// return value, the tree left in the holder and the position where reading stopped. A table of
// small inputs goes through Load and Dump at several read sizes, so an outcome that depended on
// how the bytes arrive would show. The tests after the table cover what a row cannot express, such
// as the size of the first read, reuse of a holder, a failing file, the depth bound and numeric
// attribute access.
struct ReaderCase {
  const char* what;
  // A std::string, so that a row can carry NUL bytes. Such rows pass the length explicitly,
  // because a plain literal would end at its first NUL.
  std::string input;
  bool ok;
  std::string dump;  // the tree after loading ("(none)" for an empty holder)
  uint32_t line;     // where reading stopped (checked when not 0)
  uint32_t column;
};

const ReaderCase kReaderCases[] = {
    {"whitespace between words and next to markup", "<a>  x  y  <b/>  z  </a>", true,
     R"(a["x y ",b[""]," z"])", 0, 0},
    {"whitespace alone is dropped", "<a> </a>", true, R"(a[""])", 0, 0},
    {"a space reference is kept", "<a>&#32;</a>", true, R"(a[" "])", 0, 0},
    {"whitespace after end tags", "<a><b/> <c></c> x</a>", true, R"(a["",b[""]," ",c[""]," x"])", 0,
     0},
    {"comments do not split a space run", "<a>x <!-- -- c --> y</a>", true, R"(a["x y"])", 0, 0},
    {"processing instruction in content", "<a>x<?pi data?>y</a>", true, R"(a["xy"])", 0, 0},
    {"attributes in both quotes with spaces around =", "<e x = 'v \"1\"' y=\"v '2'\" />", true,
     R"(e{x="v \x221\x22",y="v '2'"}[""])", 0, 0},
    {"attribute whitespace is normalised", "<e v=\"  a \t\r\n b  \"/>", true, R"(e{v="a b"}[""])",
     0, 0},
    {"entities in attributes and text", "<e v='&lt;&amp;&gt;&quot;&apos;'>&lt;&amp;&gt;</e>", true,
     R"(e{v="<&>\x22'"}["<&>"])", 0, 0},
    {"same attribute twice", "<a x='1' x='2'/>", false, R"(a{x="1"}[""])", 1, 10},
    {"attribute without value", "<a x/>", false, R"(a[""])", 1, 5},
    {"cdata keeps spaces, drops carriage returns", "<a><![CDATA[ p\r\nq ]]></a>", true,
     R"(a[" p\xAq "])", 0, 0},
    {"cdata with brackets", "<a><![CDATA[a]b]]c]]]></a>", true, R"(a["a]b]]c]"])", 0, 0},
    {"space before cdata", "<a>x <![CDATA[y]]> z</a>", true, R"(a["x y z"])", 0, 0},
    {"highest code point", "<a>&#x10FFFF;</a>", true, R"(a["\xDBFF\xDFFF"])", 0, 0},
    {"code point past Unicode", "<a>&#x110000;</a>", false, R"(a[""])", 1, 4},
    {"decimal past Unicode", "<a>&#99999999999999999999;</a>", false, R"(a[""])", 1, 4},
    {"empty hex reference", "<a>&#x;</a>", false, R"(a[""])", 1, 4},
    {"empty decimal reference", "<a>&#;</a>", false, R"(a[""])", 1, 4},
    {"unknown entity", "<a>&nbsp;</a>", false, R"(a[""])", 1, 4},
    {"references to nul and surrogates pass", "<a>&#0;&#xD800;&#65;</a>", true,
     R"(a["\x0\xD800A"])", 0, 0},
    {"four-byte UTF-8", "<a>x\xF0\x9F\x98\x80</a>", true, R"(a["x\xD83D\xDE00"])", 0, 0},
    {"encoded surrogate", "<a>xy\xED\xA0\x80</a>", false, R"(a[""])", 1, 6},
    {"U+FFFF", "<a>\xEF\xBF\xBF</a>", false, R"(a[""])", 1, 4},
    {"U+FFFE in an attribute", "<a v='ab\xEF\xBF\xBE'/>", false, R"(a{v=""}[""])", 1, 9},
    {"over-long form", "<a>\xC0\xAF</a>", false, R"(a[""])", 1, 4},
    {"truncated sequence", "<a>ab\xE2\x82</a>", false, R"(a[""])", 1, 6},
    {"bad UTF-8 on a later line", "<a>\n  <b>\n\tok \xFF</b></a>", false, R"(a["",b["ok"],""])", 3,
     12},
    {"DOCTYPE", "<!DOCTYPE a><a/>", false, "(none)", 1, 1},
    {"declaration naming another encoding",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\xC3\xA9</a>", true, R"(a["é"])", 0, 0},
    {"UTF-8 byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", true, R"(a[""])", 0, 0},
    {"UTF-16 byte order mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), false, "(none)", 1, 1},
    {"mismatched end tag", "<a></b>", false, R"(a[""])", 1, 4},
    {"text after the root", "<a/>x", false, R"(a[""])", 1, 5},
    {"second root", "<a/> <b/>", false, R"(a[""])", 1, 6},
    {"comment after the root", "<a/><!-- note -->", true, R"(a[""])", 0, 0},
    {"input ends in a comment after the root", "<a/><!-- note", true, R"(a[""])", 0, 0},
    {"input ends inside the root", "<a><b>x", false, R"(a["",b["x"],""])", 1, 8},
    {"tab at the start of line 3", "<a>\n\n\t\x01</a>", false, R"(a[""])", 3, 9},
    {"control byte in a comment", "<a><!-- x\n y\x02 --></a>", false, R"(a[""])", 2, 3},
    {"nul byte inside the input", std::string("<a>x\0</a>", 9), false, R"(a["x"])", 1, 5},
    {"slash without >", "<a / >", false, R"(a[""])", 1, 4},
    {"end tag without name", "<a></ a>", false, R"(a[""])", 1, 4},
    {"empty input", "", false, "(none)", 1, 1},
    {"text before the root", "x<a/>", false, "(none)", 1, 1},
    {"only whitespace and a comment", " <!-- c --> ", false, "(none)", 0, 0},
    {"BXM followed by text", "BXM<a/>", false, "(none)", 1, 1},
    {"names with digits, dots, dashes and colons", "<x:a-1.b _y.2='v'/>", true,
     R"(x:a-1.b{_y.2="v"}[""])", 0, 0},
    {"greater-than and quotes in text", "<a>1 > 0 \"q\" 'a'</a>", true,
     R"(a["1 > 0 \x22q\x22 'a'"])", 0, 0},
};

// The checks are EXPECTs, so the other rows and chunk sizes still run after a mismatch, and the
// two traces name the row and the size that failed.
TEST(XmlReader, EdgeCases) {
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.what);
    // The same outcome whatever pieces the file delivers.
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{3}}) {
      // SIZE_MAX delivers whatever the reader asks for, while 1 splits every tag, reference and
      // multi-byte sequence across reads.
      SCOPED_TRACE(chunk);
      // Each call makes a new StringInput and a new holder, so nothing carries over from one chunk
      // size to the next.
      LoadResult r = Load(c.input, chunk);
      EXPECT_EQ(r.ok, c.ok);
      EXPECT_EQ(r.dump(), c.dump);
      // A line of 0 switches off the column check as well. One failing row uses this, the input of
      // only whitespace and a comment.
      if (c.line != 0) {
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.column, c.column);
      }
    }
  }
}

TEST(XmlReader, BinaryMagicIsReadWithOneFourByteRead) {
  // The length 12 is needed because the bytes contain NULs.
  StringInput in(std::string("BXML\x01\x01\x00\x01r\x00\x01\x00", 12));
  xml_holder tree;
  // Both start at 0, so the final 1 and 1 show that xml_load sets them for binary input too.
  uint32_t line = 0, column = 0;
  EXPECT_TRUE(xml_load(tree, in, line, column));
  // An ASSERT, because the next line indexes the first entry.
  ASSERT_FALSE(in.reads.empty());
  // StringInput records the size requested, not the count delivered, so this pins the reader's
  // first request to exactly the length of "BXML".
  EXPECT_EQ(in.reads[0], 4u);
  EXPECT_EQ(Dump(*tree), R"(r[""])");
  EXPECT_EQ(line, 1u);
  EXPECT_EQ(column, 1u);
}

TEST(XmlReader, LoadReplacesTheHolderAndKeepsThePartBuilt) {
  LoadResult r = Load("<a/>");
  ASSERT_TRUE(r.ok);
  // Neither element is closed, so the load fails at the end of input. The old root a is gone by
  // then, and b with its child c takes its place.
  StringInput in("<b><c>");
  EXPECT_FALSE(xml_load(r.tree, in, r.line, r.column));
  EXPECT_EQ(r.dump(), R"(b["",c[""],""])");
  // With no root at all the holder ends up null; the b left by the previous load must not survive.
  StringInput empty("");
  EXPECT_FALSE(xml_load(r.tree, empty, r.line, r.column));
  EXPECT_EQ(r.tree, nullptr);
}

TEST(XmlReader, ReadErrorFailsTheLoad) {
  std::string doc = "<a>" + std::string(5000, 'x') + "</a>";
  StringInput in(doc);
  // The first two reads succeed and every later one fails. The document must therefore be long
  // enough to need a third read, which is what the 5000 characters are for.
  in.fail_at_read = 2;
  xml_holder tree;
  uint32_t line, column;
  EXPECT_FALSE(xml_load(tree, in, line, column));
  // xml_load returns only false; the cause stays in the input file's error.
  EXPECT_EQ(in.error.Code(), kFileReadError);
}

TEST(XmlReader, NestingIsBounded) {
  // Each start tag gets its end tag, so the depth is the only thing that can make these documents
  // fail.
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  EXPECT_TRUE(Load(nested(kXmlMaxDepth)).ok);
  LoadResult too_deep = Load(nested(kXmlMaxDepth + 1));
  EXPECT_FALSE(too_deep.ok);
  EXPECT_EQ(too_deep.line, 1u);
  // The permitted start tags take three columns each, so this is the "<" of the first tag past the
  // bound.
  EXPECT_EQ(too_deep.column, 3 * kXmlMaxDepth + 1);
  // A hostile depth ends at the bound, without exhausting the stack.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  EXPECT_FALSE(Load(deep).ok);
}

TEST(XmlReader, LongTokensAndLongDocuments) {
  // A text run and a name far longer than one read.
  std::string name(5000, 'n');
  std::string word(300000, 'w');
  // At 1024 bytes a read, the name spans at least five reads and the text at least 293, so both
  // must be pieced together across refills.
  LoadResult r = Load("<" + name + ">" + word + "</" + name + ">", 1024);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tree->name, name);
  EXPECT_EQ(r.tree->texts[0].size(), word.size());
  // Many lines: the line count keeps up across refills.
  std::string doc = "<r>";
  for (int i = 0; i < 2000; ++i) doc += "\n<e i='" + std::to_string(i) + "'/>";
  doc += "\n&bad;</r>";
  LoadResult lines = Load(doc);
  EXPECT_FALSE(lines.ok);
  EXPECT_EQ(lines.line, 2002u);
  EXPECT_EQ(lines.column, 1u);
}

TEST(XmlReader, AttributeNumbers) {
  LoadResult r = Load(
      "<a n='42' big='4294967297' neg='-1' sp=' 7x' none='x' wide='&#x131;2' i64='-9000000000'/>");
  ASSERT_TRUE(r.ok);
  const xml_element& a = *r.tree;
  EXPECT_EQ(a.GetAttributeUInt("n", 9), 42u);
  EXPECT_EQ(a.GetAttributeUInt("missing", 9), 9u);
  EXPECT_EQ(a.GetAttributeUInt("big", 9), 1u);  // low 32 bits
  // A minus sign is accepted and the value wraps to 32 bits.
  EXPECT_EQ(a.GetAttributeUInt("neg", 9), 0xFFFFFFFFu);
  // Parsing ends at the first character that is not a digit, here the x.
  EXPECT_EQ(a.GetAttributeUInt("sp", 9), 7u);
  // The default is for a missing attribute only; one that is present without digits gives 0.
  EXPECT_EQ(a.GetAttributeUInt("none", 9), 0u);
  EXPECT_EQ(a.GetAttributeUInt("wide", 9), 12u);  // U+0131 cut to its low byte is '1'
  // The value does not fit in 32 bits, so a narrower conversion on the way would show here.
  EXPECT_EQ(a.GetAttributeInt64("i64", 0), -9000000000);
  EXPECT_EQ(a.GetAttributeInt64("missing", -5), -5);
}

}  // namespace
