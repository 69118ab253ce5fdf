// The framed reader against packed online streams built by the independent
// fixture builder: sound streams show exactly their image, journal and
// metadata; damaged tails and trailers give clear errors and leave the
// content file with the caller.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "file/posix_dir.h"
#include "online_test_util.h"
#include "tool/online/framed_ri_file.h"

namespace {

using namespace online_test;
using Backup::Online::OpenImageFrame;
using Backup::Online::OpenJournalFrame;
using Backup::Online::OpenOnlineMetaFrame;

using Opener = std::function<std::unique_ptr<ri_file>(std::unique_ptr<ri_file>&)>;

const std::map<std::string, Opener>& Openers() {
  static const std::map<std::string, Opener> openers = {
      {"image", [](std::unique_ptr<ri_file>& c) { return OpenImageFrame(c); }},
      {"journal", [](std::unique_ptr<ri_file>& c) { return OpenJournalFrame(c); }},
      {"meta", [](std::unique_ptr<ri_file>& c) { return OpenOnlineMetaFrame(c); }},
  };
  return openers;
}

struct Case {
  std::string name;
  std::string expect;  // "ok" or the hexadecimal code
};

class PackedStreamFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::istringstream manifest(Fixture("manifest.txt"));
    Case c;
    while (manifest >> c.name >> c.expect) cases_.push_back(c);
  }
  void SetUp() override { ASSERT_GT(cases_.size(), 20u); }

  static std::string Content(const Case& c) { return Fixture(c.name + ".bin"); }

  static inline std::vector<Case> cases_;
};

TEST_F(PackedStreamFixtures, EveryFrameShowsItsPartOrTheExpectedError) {
  for (const Case& c : cases_) {
    for (const auto& [part, open] : Openers()) {
      SCOPED_TRACE(c.name + " " + part);
      std::unique_ptr<ri_file> content = InMemory(Content(c));
      if (c.expect == "ok") {
        std::unique_ptr<ri_file> frame = open(content);
        ASSERT_NE(frame, nullptr);
        ASSERT_FALSE(frame->InError());
        const std::string expected = Fixture(c.name + "." + part);
        EXPECT_EQ(frame->Size(), static_cast<int64_t>(expected.size()));
        Common::Error error;
        // Odd pieces, so reads end inside the frame as well as at its end.
        EXPECT_EQ(ReadAll(*frame, &error, 777), expected);
        EXPECT_TRUE(error.Empty()) << std::hex << error.Code();
        continue;
      }
      try {
        open(content);
        ADD_FAILURE() << "opened";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), std::stoul(c.expect, nullptr, 16)) << std::hex << e.Code();
      }
      // A frame that cannot be located leaves the content file with the caller.
      EXPECT_NE(content, nullptr);
    }
  }
}

TEST_F(PackedStreamFixtures, StreamsInLocalFilesReadAsInMemory) {
  // The same streams through local files, whose reads and seeks are the
  // operating system's.
  posix_dir dir(FixtureDir().string());
  for (const Case& c : cases_) {
    if (c.expect != "ok") continue;
    SCOPED_TRACE(c.name);
    const std::string file_name = c.name + ".bin";
    const std::u16string name(file_name.begin(), file_name.end());
    std::unique_ptr<ri_file> content(dir.OpenI(name.c_str(), true));
    ASSERT_NE(content, nullptr);
    std::unique_ptr<ri_file> journal = OpenJournalFrame(content);
    EXPECT_EQ(ReadAll(*journal), Fixture(c.name + ".journal"));
    content.reset(dir.OpenI(name.c_str(), true));
    std::unique_ptr<ri_file> image = OpenImageFrame(content);
    EXPECT_EQ(ReadAll(*image, nullptr, 65536), Fixture(c.name + ".image"));
  }
}

TEST_F(PackedStreamFixtures, LocatingTheFrameKeepsTheContentPositionThenStartsAtTheFrame) {
  const std::string bytes = Fixture("with_meta.bin");
  auto owned = std::make_unique<StringFile>(bytes);
  StringFile* raw = owned.get();
  std::unique_ptr<ri_file> content = std::move(owned);
  raw->position = 17;
  Backup::Online::JournalFrameInfo info(raw);
  EXPECT_EQ(info.FrameLength(), 300);
  EXPECT_EQ(raw->position, 17);
  EXPECT_EQ(info.FrameOffset(), 1000);
  EXPECT_EQ(raw->position, 17);
  std::unique_ptr<ri_file> frame = Backup::Online::CreateFramedRIFile(content, info);
  EXPECT_EQ(raw->position, 1000);
  EXPECT_EQ(frame->SeekRel(0), 0);
}

TEST_F(PackedStreamFixtures, AFailingContentFileFailsTheFactoryWithItsError) {
  auto failing = std::make_unique<StringFile>(Fixture("basic.bin"));
  failing->failReads = true;
  std::unique_ptr<ri_file> content = std::move(failing);
  try {
    OpenImageFrame(content);
    ADD_FAILURE() << "opened";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kFileReadError);
  }
  EXPECT_NE(content, nullptr);
}

}  // namespace
