// The FAT12/16 image builder: images judged by fsck.fat and read back with
// mtools, the cluster counts that checkers would read as another FAT type,
// floppy images, 8.3 names and the limits of the stream.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "file/file_error.h"
#include "media/fat_image_builder.h"
#include "media_test_support.h"

namespace {

using MediaTest::MemorySource;
using MediaTest::Shell;
using MediaTest::ZeroSource;

// Builds FAT images from generated sources, streams them to disk and lets external tools judge
// them. Stream drains a builder by calling Read until it yields nothing or fails, and its byte
// count is compared with what Size() announced; Fsck then runs on the finished file. Files are
// added first, since a builder refuses more once reading has begun. The last two tests write no
// image and check name conversion and refusals directly.
class FatImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path.empty());
    dir_ = temp_.path;
  }

  // Streams the whole image into a file; returns the bytes streamed.
  uint64_t Stream(FATImageBuilder& b, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buffer(40000);  // not a multiple of any section
    uint64_t total = 0;
    // An error ends the loop just as the end of the image does, so callers compare the total with
    // Size() to tell a short image from a finished one.
    for (;;) {
      uint64_t got = 0;
      b.Read(buffer.data(), buffer.size(), got);
      if (b.InError() || got == 0) break;
      out.write(buffer.data(), static_cast<std::streamsize>(got));
      total += got;
    }
    return total;
  }
  std::string Fsck(const std::string& image) {
    std::string out;
    // With -n the image is left unchanged. A nonzero status fails the test but lets it go on, and
    // the text is returned for the test that looks at the cluster counts.
    EXPECT_EQ(Shell("fsck.fat -n '" + image + "'", &out), 0) << out;
    return out;
  }

  MediaTest::TempDir temp_;
  std::string dir_;
};

TEST_F(FatImageTest, ImageIsCheckedAndReadBackByTheDosTools) {
  FATImageBuilder b(2, false, true, 2048);
  const std::string data(100000, 'q');
  // Receives the place of data.bin's data in 512-byte sectors; dd takes it as its skip value
  // below.
  uint32_t position = 0;
  b.AddFile(MemorySource("hello\n"), u"readme.txt", nullptr);
  b.AddFile(MemorySource(data), u"boot/data.bin", &position);
  b.AddFile(MemorySource(""), u"boot/empty.dat", nullptr);
  b.AddFile(MemorySource("deep"), u"boot\\efi\\x.y", nullptr);
  b.AddFile(MemorySource("="), u"a=b", nullptr);  // "=" is a valid 8.3 character
  ASSERT_FALSE(b.InError());
  const std::string image = dir_ + "/fat.img";
  EXPECT_EQ(Stream(b, image), static_cast<uint64_t>(b.Size()));
  ASSERT_FALSE(b.InError());
  Fsck(image);

  std::string out;
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mdir -/ -i '" + image + "' ::", &out), 0) << out;
  EXPECT_NE(out.find("data     bin    100000"), std::string::npos) << out;
  EXPECT_NE(out.find("empty    dat         0"), std::string::npos) << out;
  std::ofstream(dir_ + "/data.bin", std::ios::binary) << data;
  // A pipeline's status is that of its last command, so zero means cmp found the extracted file
  // equal to data byte for byte.
  EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mtype -i '" + image + "' ::/BOOT/DATA.BIN | cmp - '" + dir_ +
                      "/data.bin'",
                  &out),
            0)
      << out;
  // The position word names the sector where the file's data lies.
  EXPECT_EQ(Shell("dd if='" + image + "' bs=512 skip=" + std::to_string(position) +
                      " count=1 status=none | head -c 100000 | grep -c qqqq",
                  &out),
            0);
}

TEST_F(FatImageTest, FloppyImagesAreStreamedToTheirAnnouncedSize) {
  for (int64_t size : {int64_t{1000}, int64_t{2000000}}) {
    FATImageBuilder b(2, true, true, 2048);
    b.AddFile(std::make_unique<ZeroSource>(size), u"file.bin", nullptr);
    const int64_t announced = b.Size();
    // 1000 bytes gives 2880 sectors, or 1,474,560 bytes; 2,000,000 is too large for that and gives
    // 5760 sectors, or 2,949,120 bytes.
    EXPECT_EQ(announced, size < 1400000 ? 2880 * 512 : 5760 * 512);
    const std::string image = dir_ + "/floppy.img";
    EXPECT_EQ(Stream(b, image), static_cast<uint64_t>(announced));
    Fsck(image);
  }
}

TEST_F(FatImageTest, ClusterCountsCheckersWouldMisreadAreAvoided) {
  // 4085 clusters of 2048 bytes: one spare cluster makes the volume FAT16.
  FATImageBuilder b(2, false, true, 2048);
  b.AddFile(std::make_unique<ZeroSource>(int64_t{4085} * 2048), u"f.bin", nullptr);
  // Called for its effect, so its result is dropped: the cluster figures are read after Size() has
  // run.
  b.Size();
  EXPECT_EQ(b.ClusterCount(), 4086u);
  const std::string image = dir_ + "/edge.img";
  Stream(b, image);
  // fsck.fat prints used over total clusters: 4085 hold data and the 4086th is the spare.
  EXPECT_NE(Fsck(image).find("4085/4086 clusters"), std::string::npos);

  // 65525 clusters would read as FAT32: the cluster size doubles instead.
  FATImageBuilder big(2, false, true, 2048);
  // This file takes 65,523 clusters, and g.bin and h.bin one each, which makes exactly 65,525. A
  // cluster of 2048 bytes is 4 sectors, so doubling gives the 8 expected below.
  big.AddFile(std::make_unique<ZeroSource>(int64_t{65525} * 2048 - 4096), u"f.bin", nullptr);
  big.AddFile(std::make_unique<ZeroSource>(2048), u"g.bin", nullptr);
  big.AddFile(std::make_unique<ZeroSource>(2048), u"h.bin", nullptr);
  big.Size();
  EXPECT_EQ(big.ClusterSectors(), 8u);
}

TEST_F(FatImageTest, RootEntriesPastTheBootSectorsCountAreRefused) {
  // The boot sector counts root entries in 16 bits: 65,000 entries fit,
  // 65,521 would need 4,096 root sectors (65,536 entries).
  for (const int files : {65000, 65521}) {
    FATImageBuilder b(2, false, true, 2048);
    for (int i = 0; i < files; ++i) {
      const std::string name = "F" + std::to_string(i);
      // Only F0 holds a byte; the others are empty and take a root entry but no cluster, so the
      // root table is the limit reached. At 16 entries a sector, 65,000 entries need 4,063
      // sectors, or 65,008 entries, which still fits in 16 bits.
      b.AddFile(std::make_unique<ZeroSource>(i == 0 ? 1 : 0), WString(name.begin(), name.end()),
                nullptr);
    }
    ASSERT_FALSE(b.InError());
    const int64_t size = b.Size();
    if (files == 65521) {
      // The refusal comes from Size(), not from AddFile: it returns 0 and leaves the error for
      // TakeError().
      EXPECT_EQ(size, 0);
      const Common::Error e = b.TakeError();
      EXPECT_EQ(e.Code(), kFileNotSupported);
      EXPECT_NE(std::string(e.Record()->NarrowParam("check")).find("root entries"),
                std::string::npos);
      continue;
    }
    const std::string image = dir_ + "/root.img";
    EXPECT_EQ(Stream(b, image), static_cast<uint64_t>(size));
    Fsck(image);
  }
}

// A short name is 11 bytes, eight for the name and three for the extension, padded with spaces and
// stored without the dot. A name that does not fit is refused instead of shortened, so the nine
// letters of abcdefghi.txt fail.
TEST(FatImageBuilder, ShortNames) {
  struct Case {
    const char16_t* name;
    const char* shortName;  // null: refused
  } cases[] = {
      {u"readme.txt", "README  TXT"}, {u"abcdefgh.ijk", "ABCDEFGHIJK"}, {u"noext", "NOEXT      "},
      {u"a=b", "A=B        "},        {u"two.dots.x", nullptr},         {u".hidden", nullptr},
      {u"abcdefghi.txt", nullptr},    {u"name.text", nullptr},          {u"sp ace", nullptr},
      {u"caf\u00e9", nullptr},
  };
  for (const auto& c : cases) {
    std::array<char, 11> out;
    const bool ok = ToShortName(c.name, &out);
    EXPECT_EQ(ok, c.shortName != nullptr);
    if (ok && c.shortName) {
      // The array has no room for a terminator, so the length is passed explicitly.
      EXPECT_EQ(std::string(out.data(), 11), c.shortName);
    }
  }
}

TEST(FatImageBuilder, RefusalsAndLimits) {
  FATImageBuilder b(2, false, true, 2048);
  // 2^31 - 1 bytes is accepted and one more is refused. max.bin stays in the builder, so the later
  // adds clash with it, first in another case and then as a folder.
  b.AddFile(std::make_unique<ZeroSource>(0x7FFFFFFF), u"max.bin", nullptr);
  EXPECT_FALSE(b.InError());
  b.AddFile(std::make_unique<ZeroSource>(0x80000000), u"over.bin", nullptr);
  EXPECT_EQ(b.TakeError().Code(), kFileNotSupported);
  b.AddFile(MemorySource("x"), u"MAX.BIN", nullptr);
  EXPECT_EQ(b.TakeError().Code(), kFileAlreadyExists);
  b.AddFile(MemorySource("x"), u"max.bin/inner.txt", nullptr);
  EXPECT_EQ(b.TakeError().Code(), kFileAlreadyExists);
  b.AddFile(nullptr, u"x", nullptr);
  EXPECT_EQ(b.TakeError().Code(), kFileOpenError);
  // A file may not take the name of a subdirectory either; the error names it.
  b.AddFile(MemorySource("y"), u"sub/y.txt", nullptr);
  b.AddFile(MemorySource("x"), u"SUB", nullptr);
  const Common::Error clash = b.TakeError();
  EXPECT_EQ(clash.Code(), kFileAlreadyExists);
  EXPECT_EQ(std::u16string(clash.Record()->WideParam("path")), u"SUB");

  FATImageBuilder reading(1, false, true, 2048);
  reading.AddFile(MemorySource("x"), u"a.txt", nullptr);
  uint8_t sector[512];
  uint64_t got = 0;
  // One sector read is enough: from here on both adding a file and rewinding are refused.
  reading.Read(sector, sizeof sector, got);
  EXPECT_EQ(got, 512u);
  reading.AddFile(MemorySource("y"), u"b.txt", nullptr);
  EXPECT_EQ(reading.TakeError().Code(), kFileNotSupported);
  reading.Rewind();
  EXPECT_EQ(reading.TakeError().Code(), kFileNotSupported);
}

}  // namespace
