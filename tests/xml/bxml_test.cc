// Binary XML: the byte layout, both reader versions, and damaged streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "xml/bxml_reader.h"
#include "xml/bxml_writer.h"
#include "xml_test_util.h"

// The replacement pair below is matched; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation while `g_track` is set: a declared length
// must never be allocated before the stream has delivered the bytes.
static std::atomic<bool> g_track{false};
static std::atomic<size_t> g_largest{0};

void* operator new(size_t size) {
  if (g_track && size > g_largest) g_largest = size;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

const std::string kHeader = Bytes({0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01});
const std::string kHeaderV2 = Bytes({0x42, 0x58, 0x4D, 0x4C, 0x02, 0x01});

// The stream of a root r with a="1" and one empty child c.
const std::string kExample =
    kHeader + Bytes({0x00, 0x01, 0x72, 0x01, 0x01, 0x01, 0x61, 0x01, 0x31, 0x02, 0x00, 0x02, 0x01,
                     0x63, 0x00, 0x01, 0x00, 0x00});

xml_element* Add(xml_element* parent, const char* name) {
  return parent->InsertChild(xml_element::kEnd, std::make_unique<xml_element>(name));
}

TEST(BinaryXml, WritesTheDocumentedBytes) {
  auto r = std::make_unique<xml_element>("r");
  r->SetAttribute("a", u"1");
  Add(r.get(), "c");
  xml_holder tree(std::move(r));
  EXPECT_EQ(Save(tree, kXmlBinary), kExample);

  // A later element named c is the single byte 02; an empty element is its
  // name followed by 00 01 00.
  Add(tree.get(), "c");
  std::string two_children = kExample;
  two_children[15] = 0x03;  // three text slots
  EXPECT_EQ(Save(tree, kXmlBinary), two_children + Bytes({0x02, 0x00, 0x01, 0x00, 0x00}));
  LoadResult back = Load(kExample);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.dump(), R"(r{a="1"}["",c[""],""])");
}

TEST(BinaryXml, WriterRefusesMoreThan255Attributes) {
  auto r = std::make_unique<xml_element>("r");
  auto* c = Add(r.get(), "c");
  for (int i = 0; i < 255; ++i) r->SetAttribute("a" + std::to_string(i), u"v");
  for (int i = 0; i < 256; ++i) c->SetAttribute("a" + std::to_string(i), u"v");
  xml_holder tree(std::move(r));
  StringOutput out;
  EXPECT_FALSE(bxml_write(tree, out));
  EXPECT_EQ(out.error.Code(), kFileNotSupported);
  // Nothing of the refused element was written after what came before it.
  LoadResult partial = Load(out.content);
  EXPECT_FALSE(partial.ok);
}

struct StreamCase {
  const char* what;
  std::string stream;
  bool ok;
  std::string dump;
  Common::ErrorCode code;  // left in the file
};

const StreamCase kStreamCases[] = {
    {"flag byte other than 1",
     kHeader.substr(0, 5) + Bytes({0x7F, 0x00, 0x01, 0x72, 0x00, 0x01, 0x00}), true, R"(r[""])", 0},
    {"version 3", Bytes({0x42, 0x58, 0x4D, 0x4C, 0x03, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x00}),
     false, "(none)", 0},
    {"duplicate attributes keep the first value",
     kHeader + Bytes({0x00, 0x01, 0x72, 0x02, 0x01, 0x01, 0x61, 0x01, 0x31, 0x01, 0x01, 0x32, 0x01,
                      0x00}),
     true, R"(r{a="1"}[""])", 0},
    {"ids need not come in order",
     kHeader + Bytes({0x07, 0x01, 0x72, 0x00, 0x02, 0x00, 0x05, 0x01, 0x63, 0x00, 0x01, 0x00, 0x01,
                      0x78}),
     true, R"(r["",c[""],"x"])", 0},
    {"invalid UTF-8 and a zero byte in a text",
     kHeader + Bytes({0x00, 0x01, 0x72, 0x00, 0x01, 0x04, 0x61, 0xFF, 0x00, 0x62}), true,
     "r[\"a\xEF\xBF\xBD\"]", 0},
    {"text count 0", kHeader + Bytes({0x00, 0x01, 0x72, 0x00, 0x00, 0x00}), false, R"(r[""])",
     kFileCorrupted},
    {"six-byte varint", kHeader + Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01, 0x72}), false,
     "(none)", kFileCorrupted},
    {"fifth varint byte past 32 bits", kHeader + Bytes({0x80, 0x80, 0x80, 0x80, 0x10}), false,
     "(none)", kFileCorrupted},
    {"huge name length", kHeader + Bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x72}), false,
     "(none)", kFileEndOfFile},
    {"huge text length",
     kHeader + Bytes({0x00, 0x01, 0x72, 0x00, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x61}), false,
     R"(r[""])", kFileEndOfFile},
    {"huge text count, stream cut short",
     kHeader + Bytes({0x00, 0x01, 0x72, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x01}),
     false, R"(r["",r[""],""])", kFileEndOfFile},
    {"version 2: root id 0", kHeaderV2 + Bytes({0x00}), true, "(none)", 0},
    {"version 2: cut short", kHeaderV2 + Bytes({0x01, 0x01, 0x72, 0x00, 0x04, 0x74}), false,
     R"(r[""])", kFileEndOfFile},
};

TEST(BinaryXml, StreamCases) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.what);
    StringInput in(c.stream);
    LoadResult r;
    r.ok = xml_load(r.tree, in, r.line, r.column);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.dump(), c.dump);
    EXPECT_EQ(in.error.Code(), c.code);
  }
}

TEST(BinaryXml, Version2) {
  std::string stream =
      kHeaderV2 + Bytes({0x01, 0x01, 0x72,                          // r (id 1)
                         0x02, 0x01, 0x61, 0x07, 0x78, 0x79, 0x7A,  // a = "xyz" (L = 7)
                         0x02, 0x04, 0x61, 0x62,                    // a again: dropped
                         0x00,                                      // end of attributes
                         0x04, 0x74, 0x31,                          // text "t1"
                         0x03, 0x01, 0x63, 0x00, 0x00, 0x00,        // child c: no attributes,
                                                                    // empty text, no children
                         0x05, 0xAA, 0xBB,                          // binary data: dropped
                         0x03, 0x00, 0x00, 0x00,                    // second c
                         0x04, 0x74, 0x32,                          // text "t2"
                         0x00});                                    // end of r's children
  StringInput in(stream);
  LoadResult r;
  r.ok = xml_load(r.tree, in, r.line, r.column);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.dump(), R"(r{a="xyz"}["t1",c[""],"",c[""],"t2"])");
  EXPECT_EQ(in.position, stream.size());
}

TEST(BinaryXml, CutShortAnywhere) {
  auto r = std::make_unique<xml_element>("root");
  r->SetAttribute("id", u"\u00E9t\u00E9");
  xml_element* c = Add(r.get(), "child");
  c->texts[0] = u"text";
  Add(c, "child");
  r->texts[1] = u"after";
  std::string full = Save(xml_holder(std::move(r)), kXmlBinary);
  ASSERT_TRUE(Load(full).ok);
  for (size_t n = 4; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    StringInput in(full.substr(0, n));
    xml_holder tree;
    uint32_t line, column;
    EXPECT_FALSE(xml_load(tree, in, line, column));
    if (n > 4) {
      EXPECT_EQ(in.error.Code(), kFileEndOfFile);
    }
  }
}

TEST(BinaryXml, DeclaredLengthsAreNotAllocatedUpFront) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.what);
    StringInput in(c.stream);
    xml_holder tree;
    uint32_t line, column;
    g_largest = 0;
    g_track = true;
    xml_load(tree, in, line, column);
    g_track = false;
    EXPECT_GT(g_largest.load(), 0u);  // the tracker sees the reader's allocations
    EXPECT_LT(g_largest.load(), 1u << 20);
  }
}

TEST(BinaryXml, NestingIsBounded) {
  auto nested_v1 = [](size_t depth) {
    // Every level but the innermost: name, no attributes, two text slots,
    // an empty slot 0, the child, an empty slot 1. The name "a" is defined once.
    std::string s = kHeader;
    for (size_t i = 0; i < depth; ++i) {
      s += i == 0 ? Bytes({0x00, 0x01, 0x61}) : Bytes({0x00});
      s += Bytes({0x00, i + 1 < depth ? 0x02 : 0x01, 0x00});
    }
    for (size_t i = 1; i < depth; ++i) s += Bytes({0x00});
    return s;
  };
  // A depth within the bound loads; one level more is refused as corrupt.
  LoadResult ok = Load(nested_v1(kXmlMaxDepth));
  EXPECT_TRUE(ok.ok);
  StringInput deep(nested_v1(kXmlMaxDepth + 1));
  xml_holder tree;
  uint32_t line, column;
  EXPECT_FALSE(xml_load(tree, deep, line, column));
  EXPECT_EQ(deep.error.Code(), kFileCorrupted);

  std::string v2 = kHeaderV2 + Bytes({0x01, 0x01, 0x61, 0x00, 0x00});
  for (int i = 0; i < 100000; ++i) v2 += Bytes({0x01, 0x00, 0x00});
  StringInput deep2(v2);
  EXPECT_FALSE(xml_load(tree, deep2, line, column));
  EXPECT_EQ(deep2.error.Code(), kFileCorrupted);
}

TEST(BinaryXml, UnsupportedVersionReadsNoFurther) {
  StringInput in(kStreamCases[1].stream, 4);
  xml_holder tree;
  uint32_t line, column;
  EXPECT_FALSE(xml_load(tree, in, line, column));
  EXPECT_EQ(in.position, 6u);  // magic, version and flag byte
  EXPECT_EQ(tree, nullptr);
}

}  // namespace
