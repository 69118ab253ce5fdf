// The text writer: exact output for the layout and escaping rules, the
// xmllint peer, and short writes.
#include "xml/xml_writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "xml_test_util.h"

namespace {

// Builds small trees by hand, writes them through Save and compares the exact bytes. Helper
// functions make the trees, a table pairs them with flags and expected output, and one loop runs
// the rows. The remaining tests cover an empty holder, an output that stops accepting bytes, and a
// larger tree judged by xmllint. Several of the expected escapes exist because the reader trims
// and merges plain spaces, so a space that must survive goes out as a reference.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

// The parent owns the new child; the returned pointer is valid only while the tree lives. Each
// insertion also adds a text slot, so an element has one more text than it has children.
xml_element* Add(xml_element* parent, const char* name) {
  return parent->InsertChild(xml_element::kEnd, std::make_unique<xml_element>(name));
}

// r with one empty child c.
xml_holder RootWithChild() {
  auto r = std::make_unique<xml_element>("r");
  Add(r.get(), "c");
  return r;
}

xml_holder TextRoot(const WString& text) {
  auto a = std::make_unique<xml_element>("a");
  // Slot 0 exists before any child is added. With an empty text the element is written in the
  // short form, "<a />".
  a->texts[0] = text;
  return a;
}

// a holding the texts t0, child b, t1, child c, t2.
xml_holder TwoChildren(const WString& t0, const WString& t1, const WString& t2) {
  auto a = std::make_unique<xml_element>("a");
  Add(a.get(), "b");
  Add(a.get(), "c");
  // Assigned after both children are in, since inserting them adds slots of its own. The three
  // texts match two children: one before each and one after the last.
  a->texts = {t0, t1, t2};
  return a;
}

struct WriterCase {
  const char* what;
  // A function, so that each row's tree is built when the row runs.
  std::function<xml_holder()> tree;
  uint32_t flags;
  std::string expected;
};

// Rows using kDecl need it defined above them, as both are initialised in order of definition. In
// a run of spaces the first stays plain and the next becomes a reference, so "a  b" gives "a
// &#32;b". A line feed selects CDATA, but the reader drops carriage returns there, so a text
// containing one is written with &#13; and &#10; instead.
const WriterCase kWriterCases[] = {
    {"indented", RootWithChild, kXmlIndent, kDecl + "<r>\r\n\t<c />\r\n</r>\r\n"},
    {"compact", RootWithChild, 0, kDecl + "<r><c /></r>\r\n"},
    {"indented text", [] { return TextRoot(u"x"); }, kXmlIndent, kDecl + "<a>\r\n\tx\r\n</a>\r\n"},
    {"byte order mark without declaration", RootWithChild, kXmlByteOrderMark | kXmlNoDeclaration,
     "\xEF\xBB\xBF<r><c /></r>\r\n"},
    {"byte order mark and declaration", RootWithChild, kXmlByteOrderMark,
     "\xEF\xBB\xBF" + kDecl + "<r><c /></r>\r\n"},
    {"double space", [] { return TextRoot(u"a  b"); }, kXmlNoDeclaration, "<a>a &#32;b</a>\r\n"},
    {"leading space of the first slot", [] { return TextRoot(u" a"); }, kXmlNoDeclaration,
     "<a>&#32;a</a>\r\n"},
    {"space-only text", [] { return TextRoot(u" "); }, kXmlNoDeclaration, "<a>&#32;</a>\r\n"},
    {"attribute ending in a space",
     [] {
       auto a = TextRoot(u"");
       // The reader trims the ends of attribute values, so a plain final space would be lost.
       a->SetAttribute("v", u"x ");
       return a;
     },
     kXmlNoDeclaration, "<a v=\"x&#32;\" />\r\n"},
    {"single space between children, compact", [] { return TwoChildren(u"", u" ", u""); },
     kXmlNoDeclaration, "<a><b />\r\n<c /></a>\r\n"},
    {"single space between children, indented", [] { return TwoChildren(u"", u" ", u""); },
     kXmlNoDeclaration | kXmlIndent, "<a>\r\n\t<b />\r\n\t<c />\r\n</a>\r\n"},
    {"edge spaces between children become line breaks",
     [] { return TwoChildren(u"x ", u" y ", u" z"); }, kXmlNoDeclaration,
     "<a>x\r\n<b />\r\ny\r\n<c />\r\nz</a>\r\n"},
    {"lone space before the first child stays a reference",
     [] { return TwoChildren(u" ", u"", u""); }, kXmlNoDeclaration, "<a>&#32;<b /><c /></a>\r\n"},
    {"line feed gives CDATA", [] { return TextRoot(u"p\nq"); }, kXmlNoDeclaration,
     "<a><![CDATA[p\r\nq]]></a>\r\n"},
    {"carriage return rules CDATA out", [] { return TextRoot(u"p\r\nq"); }, kXmlNoDeclaration,
     "<a>p&#13;&#10;q</a>\r\n"},
    {"]]> rules CDATA out and has its > escaped", [] { return TextRoot(u"]]>\n]>>"); },
     kXmlNoDeclaration, "<a>]]&gt;&#10;]>></a>\r\n"},
    {"quotes",
     [] {
       auto a = TextRoot(u"\"'<&>");
       // The same characters as the text, to show the difference: only the value escapes the
       // double quote, which delimits it.
       a->SetAttribute("v", u"\"'<&>");
       return a;
     },
     kXmlNoDeclaration, "<a v=\"&quot;'&lt;&amp;>\">\"'&lt;&amp;></a>\r\n"},
    {"controls, lone surrogates and non-characters",
     [] { return TextRoot(WString(u"\t\x01x") + char16_t(0xD800) + u"y\uFFFE\U0001F600"); },
     kXmlNoDeclaration, "<a>&#9;&#1;x&#55296;y&#65534;\xF0\x9F\x98\x80</a>\r\n"},
    {"comment without double dashes",
     [] {
       auto r = std::make_unique<xml_element>("r");
       // An element named "!--" is written as a comment. Comments may not contain a double dash,
       // so a zero-width space (E2 80 8B) goes between the two, and the space before the closing
       // marker keeps the final dash apart from it.
       Add(r.get(), "!--")->texts[0] = u"a--b\n-";
       return xml_holder(std::move(r));
     },
     kXmlNoDeclaration, "<r><!-- a-\xE2\x80\x8B-b\r\n- --></r>\r\n"},
    {"attributes in byte order",
     [] {
       auto a = TextRoot(u"");
       // Set out of order on purpose: the output sorts by byte value, B (0x42), a (0x61), b
       // (0x62).
       a->SetAttribute("b", u"2");
       a->SetAttribute("B", u"1");
       a->SetAttribute("a", u"3");
       return a;
     },
     kXmlNoDeclaration, "<a B=\"1\" a=\"3\" b=\"2\" />\r\n"},
    {"nested indentation",
     [] {
       auto r = std::make_unique<xml_element>("r");
       xml_element* b = Add(r.get(), "b");
       // The text is indented one level deeper than its element: c has two tabs, t has three.
       Add(b, "c")->texts[0] = u"t";
       return xml_holder(std::move(r));
     },
     kXmlNoDeclaration | kXmlIndent,
     "<r>\r\n\t<b>\r\n\t\t<c>\r\n\t\t\tt\r\n\t\t</c>\r\n\t</b>\r\n</r>\r\n"},
};

TEST(XmlWriter, LayoutAndEscaping) {
  for (const WriterCase& c : kWriterCases) {
    SCOPED_TRACE(c.what);
    xml_holder tree = c.tree();
    std::string out = Save(tree, c.flags);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(XmlWriter, EmptyHolderWritesNothing) {
  StringOutput out;
  xml_save(nullptr, out, 0);
  xml_save(nullptr, out, kXmlBinary);
  // Not even a flush is expected, unlike after a short write, where one still happens.
  EXPECT_EQ(out.writes, 0);
  EXPECT_EQ(out.flushes, 0);
}

TEST(XmlWriter, ShortWriteStoresDiskFullAndStops) {
  xml_holder tree = TwoChildren(u"some text", u"more", u"end");
  std::string full = Save(tree, kXmlIndent);
  // The declaration takes 41 bytes, so 10 cuts inside it, and 45 falls between the carriage return
  // and line feed after "<a>".
  for (uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{45}, uint64_t{60}}) {
    StringOutput out;
    out.limit = limit;
    xml_save(tree, out, kXmlIndent);
    // StringOutput only reports a smaller count and sets no error itself, so the code must come
    // from the writer noticing the shortfall.
    EXPECT_EQ(out.error.Code(), kFileDiskFull);
    EXPECT_EQ(out.content, full.substr(0, limit));
    EXPECT_EQ(out.flushes, 1);  // flushed all the same
  }
}

// Trees the writer can produce and xmllint must accept: every rule of the
// escaping, in both layouts (no references that XML 1.0 forbids).
TEST(XmlWriter, XmllintAcceptsTheOutput) {
  auto r = std::make_unique<xml_element>("log");
  r->SetAttribute("product", u" a  \"b\" <c> & d ");
  r->SetAttribute("n", u"\u00E9\U0001F600\t\n");
  r->texts[0] = u"  lead";
  xml_element* e = Add(r.get(), "event");
  // Has a line feed but no "]]>", so it goes out as CDATA with its markup characters unescaped.
  e->texts[0] = u"cdata\nwith ]] and <tags> & \"q\"";
  e->SetAttribute("id", u"1");
  xml_element* f = Add(r.get(), "y-z.1");
  // Both "]]>" and the carriage return rule CDATA out here.
  f->texts[0] = u"a]]>b\n\r";
  Add(f, "!--")->texts[0] = u"a--b---c-";
  r->texts[1] = u" mid ";
  r->texts[2] = u"tail  ";
  for (uint32_t flags : {0u, 1u, 2u, 3u, 5u, 7u}) {
    SCOPED_TRACE(flags);
    std::string out = Save(r, flags);
    // Xmllint returns -1 or 127 when the tool cannot be run, so the test also fails where xmllint
    // is not installed.
    EXPECT_EQ(Xmllint(out), 0) << out;
  }
}

}  // namespace
