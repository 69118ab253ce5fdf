// The trailer writer against trailers built by the independent fixture
// builder, and the trailer reader's answers and refusals.
#include <gtest/gtest.h>

#include <vector>

#include "file/buf_ofile.h"
#include "online_test_util.h"
#include "tool/online/trailer_reader.h"
#include "tool/online/trailer_writer.h"

namespace {

using namespace online_test;
using Backup::Online::CreateTrailerReader;
using Backup::Online::CreateTrailerWriter;
using Backup::Online::TrailerWriter;

// The builder's trailer with these attributes, in the order given.
std::string ExpectedTrailer(const std::string& attributes) {
  TempDir dir;
  const fs::path out = dir.path() / "trailer";
  EXPECT_EQ(RunCommand(PackedStreamScript() + " trailer " + out.string() + " " + attributes), 0);
  return Slurp(out);
}

std::string Serialized(TrailerWriter& writer) {
  std::vector<unsigned char> bytes;
  buf_ofile out(bytes);
  writer.Serialize(out);
  EXPECT_FALSE(out.InError());
  return std::string(bytes.begin(), bytes.end());
}

TEST(TrailerWriter, WritesTheBuildersBytes) {
  struct {
    std::vector<std::pair<std::u16string, uint64_t>> sets;
    std::string expected;  // attributes for the builder, in stored order
  } cases[] = {
      // The trailer of a stream with a 1000-byte journal: 83 bytes.
      {{{u"JournalSize", 1000}, {u"OnlineMetaSize", 0}}, "JournalSize=1000 OnlineMetaSize=0"},
      // Stored ordered by name, whatever the order of the calls.
      {{{u"OnlineMetaSize", 7}, {u"JournalSize", 18446744073709551615u}},
       "JournalSize=18446744073709551615 OnlineMetaSize=7"},
      {{{u"b", 1}, {u"a", 2}, {u"B", 3}}, "B=3 a=2 b=1"},
      // The last value of a name counts.
      {{{u"JournalSize", 5}, {u"JournalSize", 6}}, "JournalSize=6"},
      // No values: an element without attributes.
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::unique_ptr<TrailerWriter> writer = CreateTrailerWriter();
    for (const auto& [name, value] : c.sets) writer->Set(name, value);
    const std::string bytes = Serialized(*writer);
    EXPECT_EQ(bytes, ExpectedTrailer(c.expected));
    if (c.expected == "JournalSize=1000 OnlineMetaSize=0") {
      EXPECT_EQ(bytes.size(), 83u);
    }
  }
}

TEST(TrailerWriter, AShortWriteIsAFullDisk) {
  std::unique_ptr<TrailerWriter> writer = CreateTrailerWriter();
  writer->Set(u"JournalSize", 1);
  StringFile target;
  target.writeLimit = 10;
  writer->Serialize(target);
  EXPECT_EQ(target.TakeError().Code(), kFileDiskFull);
  ASSERT_EQ(target.writes.size(), 1u);  // one write of the whole trailer
}

TEST(TrailerReader, AnswersValuesByExactName) {
  StringFile source(ExpectedTrailer("Zed=x OnlineMetaSize=-12 JournalSize=4000000000000"));
  auto reader = CreateTrailerReader();
  int64_t value = 0;
  EXPECT_EQ(reader->Get(u"JournalSize", value).Code(), kFileNotSupported);  // nothing parsed
  ASSERT_TRUE(reader->Deserialize(source).Empty());
  EXPECT_TRUE(reader->Get(u"JournalSize", value).Empty());
  EXPECT_EQ(value, 4000000000000);
  EXPECT_TRUE(reader->Get(u"OnlineMetaSize", value).Empty());
  EXPECT_EQ(value, -12);
  EXPECT_TRUE(reader->Get(u"Zed", value).Empty());
  EXPECT_EQ(value, 0);
  EXPECT_EQ(reader->Get(u"journalsize", value).Code(), kFileNotSupported);
  EXPECT_EQ(reader->Get(u"Missing", value).Code(), kFileNotSupported);
}

TEST(TrailerReader, RefusesOtherDocumentsAndForgetsTheLastTrailer) {
  auto reader = CreateTrailerReader();
  StringFile good(ExpectedTrailer("JournalSize=1"));
  ASSERT_TRUE(reader->Deserialize(good).Empty());
  const std::string other_name =
      "BXML\x01\x01\x00\x05other\x01\x01\x0bJournalSize\x01"
      "1\x01\x00";
  const std::string cases[] = {
      other_name,
      "<927C1CC5-C40D-4EB8-9DA1-00763E629CD2 JournalSize=\"1\"/>",  // not even XML
      "BXML\x01",                                                   // cut short
      "",
  };
  for (const std::string& bytes : cases) {
    StringFile source(bytes);
    Common::Error e = reader->Deserialize(source);
    EXPECT_EQ(e.Code(), kFileNotSupported) << bytes;
    int64_t value = 0;
    EXPECT_EQ(reader->Get(u"JournalSize", value).Code(), kFileNotSupported);
  }
}

}  // namespace
