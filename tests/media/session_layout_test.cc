// Session layout and writing, checked on the bytes of small sessions kept in
// memory: sizes, padding, records of huge files, the boot catalog, and the
// streamed special file.
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "media/cd_image_builder.h"
#include "media/udf_structures.h"
#include "media_test_support.h"

namespace {

using Common::LoadLe16;
using Common::LoadLe32;
using MediaTest::CaptureOutput;
using MediaTest::MemorySource;
using MediaTest::ZeroSource;

// The directory records of the Joliet root, after "." and "..".
struct Record {
  uint32_t extent;
  uint32_t length;
  // 0x80 marks a record whose file goes on in the next record; the last or only record of a file
  // has 0.
  uint8_t flags;
  // Counted in bytes, so a Joliet name of n UTF-16 units gives 2 * n.
  size_t nameBytes;
};
// Walks the root directory straight from the captured bytes, independently of the library's own
// reader. The session must have a Joliet descriptor in sectors 16 to 31, and the capture must
// include the root directory, because neither is checked here.
std::vector<Record> JolietRootRecords(const CaptureOutput& out) {
  const uint8_t* svd = nullptr;
  for (uint32_t s = 16; s < 32; ++s)
    if (out.Sector(s)[0] == 2) svd = out.Sector(s);
  // The root's directory record sits at byte 156 of the descriptor; its extent is at offset 2 and
  // its size in bytes at offset 10, low byte first.
  const uint32_t extent = LoadLe32(svd + 156 + 2);
  const uint32_t size = LoadLe32(svd + 156 + 10);
  std::vector<Record> records;
  const uint8_t* dir = out.Sector(extent);
  // "." and ".." take 34 bytes each, so the first real record is at 68.
  for (uint32_t pos = 68; pos < size;) {
    const uint8_t len = dir[pos];
    if (len == 0) {
      // A zero length means the rest of the sector is unused, as records do not cross sectors.
      // From position 1940, for example, the walk goes on at 2048.
      pos = (pos / 2048 + 1) * 2048;
      continue;
    }
    records.push_back(
        {LoadLe32(dir + pos + 2), LoadLe32(dir + pos + 10), dir[pos + 25], dir[pos + 32]});
    pos += len;
  }
  return records;
}

TEST(SessionLayout, EmptySessionIsPaddedToTheMinimum) {
  CDImageBuilderISO b(false, false);
  // An empty session needs 198 sectors, 38 of structures and 160 of padding. BurnEx still fills it
  // to 608, the least a session may have.
  EXPECT_EQ(b.CountSessionSectors(false), 38u + 160u);
  CaptureOutput out;
  b.BurnEx(&out, 0, 608);
  ASSERT_FALSE(b.InError()) << b.error.Code();
  EXPECT_EQ(out.total, 608u * 2048);
  EXPECT_EQ(b.sessionSectors, 608u);
  EXPECT_EQ(out.flushes, 1);
  EXPECT_EQ(LoadLe32(out.Sector(16) + 80), 608u);  // volume space size
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Sector(16) + 40), 13), "QUANDOR_MEDIA");
  // Sector 17 would hold the boot record if there were a boot image; without one the Joliet
  // descriptor moves up to it.
  EXPECT_EQ(out.Sector(17)[0], 2);    // Joliet, no boot record
  EXPECT_EQ(out.Sector(18)[0], 255);  // terminator
}

TEST(SessionLayout, SessionEndTooCloseFailsBeforeWriting) {
  CDImageBuilderISO b(false, false);
  CaptureOutput out;
  // One sector short of the minimum. The layout is settled before output begins, so nothing may
  // have been written.
  b.BurnEx(&out, 0, 607);
  EXPECT_EQ(b.error.Code(), kFileDiskFull);
  EXPECT_EQ(out.total, 0u);

  CDImageBuilderISO later(false, false);
  later.AddFile(MemorySource(std::string(2048, 'b')), u"", kAddBootImage);
  // The session starts at 1000 instead of 0, and a boot image is refused there although the room
  // would do.
  later.BurnEx(&out, 1000, 5000);
  EXPECT_EQ(later.error.Code(), kFileCreateError);
  EXPECT_EQ(out.total, 0u);
}

TEST(SessionLayout, HugeFilesTakeOneJolietRecordPerExtent) {
  struct Case {
    int64_t size;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {0x7FFFF800, {0x7FFFF800}},
      {0x7FFFF801, {0x7FFFF800, 1}},
      {2 * int64_t{0x7FFFF800}, {0x7FFFF800, 0x7FFFF800}},
      {0, {0}},
  };
  for (const auto& c : cases) {
    CDImageBuilderISO b(false, false);
    // The source produces zeros on demand, so files of 2 GiB and more need no storage.
    b.AddFile(std::make_unique<ZeroSource>(c.size), u"big", kAddTreeFile);
    // The capture stops accepting data early. That is enough for the checks, because the
    // directories come before the file data.
    CaptureOutput out(64, true);
    b.BurnEx(&out, 0, 0xFFFFFFE0);
    if (c.size > 0) {
      EXPECT_EQ(b.error.Code(), kFileDiskFull);  // stopped in the data
    }
    const auto records = JolietRootRecords(out);
    ASSERT_EQ(records.size(), c.lengths.size()) << c.size;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].length, c.lengths[i]);
      // A full extent of 0x7FFFF800 bytes, the largest multiple of 2048 below 2^31, is 0xFFFFF
      // sectors, so the extents of one file follow each other without a gap.
      EXPECT_EQ(records[i].extent, records[0].extent + i * 0xFFFFF);
      EXPECT_EQ(records[i].flags, i + 1 < records.size() ? 0x80 : 0);
    }
  }
}

TEST(SessionLayout, JolietRecordsAreSortedAndNeverCrossSectors) {
  CDImageBuilderISO b(false, false);
  // 34 + 2 * 100 = 234-byte records: eight fill 1872 bytes after "." and "..".
  for (int i = 9; i >= 0; --i)
    b.AddFile(MemorySource("x"), WString(99, u'n') + static_cast<char16_t>(u'0' + i), kAddTreeFile);
  CaptureOutput out;
  b.BurnEx(&out, 0, 0xFFFFFFE0);
  ASSERT_FALSE(b.InError());
  const auto records = JolietRootRecords(out);
  ASSERT_EQ(records.size(), 10u);
  // Eight records end at 68 + 8 * 234 = 1940. A ninth would reach 2174, past the sector's 2048
  // bytes, so it opens a second sector and the directory takes 4096.
  EXPECT_EQ(b.Root().size, 4096);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_LT(records[i - 1].extent, records[i].extent);
}

TEST(SessionLayout, BootCatalogAndPatchedBootImage) {
  CDImageBuilderISO b(false, false);
  b.AddFile(MemorySource(std::string(2048, '\xAB')), u"", kAddBootImage | kBootPatchOrMbr);
  CaptureOutput out;
  b.BurnEx(&out, 0, 0xFFFFFFE0);
  ASSERT_FALSE(b.InError());
  ASSERT_EQ(out.Sector(17)[0], 0);  // boot record
  // The boot record holds the sector of the boot catalog at offset 71.
  const uint32_t catalog = LoadLe32(out.Sector(17) + 71);
  const uint8_t* c = out.Sector(catalog);
  // The first 32 bytes are the validation entry, whose 16-bit words must add up to 0 modulo 65536;
  // the cast keeps the sum at that width.
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + LoadLe16(c + i));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(c[32], 0x88);
  // The load size counts 512-byte sectors, so 4 cover the 2048-byte image.
  EXPECT_EQ(LoadLe16(c + 38), 4);
  const uint32_t image = LoadLe32(c + 40);
  // The patch stores the image's own sector number at offset 12. The byte at 16 must still be the
  // source's 0xAB, which shows that the patch ends before it.
  EXPECT_EQ(LoadLe32(out.Sector(image) + 12), image);
  EXPECT_EQ(out.Sector(image)[16], 0xAB);
}

TEST(SessionLayout, SpecialFileIsStreamedAndClosed) {
  CDImageBuilderISO b(true, false);
  b.AddSpecialFile(u"archive.ybk", 0, 10000);
  CaptureOutput out;
  b.BurnEx(&out, 0, 0xFFFFFFE0);
  ASSERT_FALSE(b.InError());
  // With a special file BurnEx leaves the session open for the data that Write will bring; the
  // output is flushed only when Flush closes it.
  EXPECT_EQ(out.flushes, 0);
  const std::string data(6000, 'z');
  uint64_t taken = 0;
  b.Write(data.data(), 5000, taken);
  EXPECT_EQ(taken, 5000u);
  b.Write(data.data(), 6000, taken);  // beyond the maximum of 10000
  // 5000 of the 10000 bytes are used, so only 5000 of these 6000 are taken. The short count is the
  // only sign, as no error is set.
  EXPECT_EQ(taken, 5000u);
  b.Flush();
  ASSERT_FALSE(b.InError());
  EXPECT_EQ(out.flushes, 1);
  const CDImageFile& closed = *b.Root().children.at(0);
  EXPECT_EQ(closed.GetKind(), kCDImageOld);
  EXPECT_EQ(closed.size, 10000);
  // Its UDF file entry carries the streamed size.
  const uint8_t* fe = out.Sector(closed.udfEntry);
  // Tag locations count from the start of the partition at sector 16, hence the subtraction.
  EXPECT_TRUE(CheckUdfTag(Common::Bytes(fe, 2048), kUdfTagFileEntry, closed.udfEntry - 16));
  EXPECT_EQ(Common::LoadLe64(fe + 56), 10000u);
  EXPECT_EQ(out.total, uint64_t{b.sessionSectors} * 2048);

  CDImageBuilderISO none(false, false);
  uint64_t n = 0;
  // Without a special file there is nothing to stream into, so Write fails instead of dropping the
  // data.
  none.Write(data.data(), 1, n);
  EXPECT_EQ(none.error.Code(), kFileNotSupported);
}

TEST(SessionLayout, SpecialFileWithoutRoomFails) {
  CDImageBuilderISO b(false, false);
  // 700 sectors leave 672 - 160 - 38 = 474 sectors of room.
  b.AddSpecialFile(u"a", 475 * 2048, 600 * 2048);
  CaptureOutput out;
  b.BurnEx(&out, 0, 700);
  EXPECT_EQ(b.error.Code(), kFileDiskFull);
  CDImageBuilderISO fits(false, false);
  fits.AddSpecialFile(u"a", 474 * 2048, 600 * 2048);
  fits.BurnEx(&out, 0, 700);
  EXPECT_FALSE(fits.InError());
  // The room of 474 sectors equals the minimum asked for, so the file is accepted at that size
  // although its maximum of 600 does not fit.
  EXPECT_EQ(fits.specialFile->size, 474 * 2048);
}

TEST(SessionLayout, TrackSizeAndSpecialFileRoom) {
  CDImageBuilderISO b(false, false);
  // 0 means that the session does not fit below the given end.
  EXPECT_EQ(b.GetTrackSize(607), 0u);
  EXPECT_EQ(b.GetTrackSize(608), 608u);
  b.AddFile(MemorySource(std::string(1000 * 2048, 'f')), u"f.bin", kAddTreeFile);
  EXPECT_EQ(b.GetTrackSize(100000), 1216u);  // 38 + 1000 + 160 rounded up to 32
  // The files alone need 1198 sectors, but the rounded 1216 go past an end of 1000.
  EXPECT_EQ(b.GetTrackSize(1000), 0u);
  b.AddSpecialFile(u"s", 0, 10 * 2048);
  EXPECT_EQ(b.GetTrackSize(100000), 1216u);  // 1198 + 10 still rounds to 1216
  b.RemoveSpecialFile();
  b.AddSpecialFile(u"s", 0, 30 * 2048);
  // 1198 + 30 = 1228 sectors, which rounds up to 39 * 32 = 1248.
  EXPECT_EQ(b.GetTrackSize(100000), 1248u);

  // Without UDF the room is reported once fewer than the reserve remain.
  CaptureOutput out;
  b.BurnEx(&out, 0, 100000);
  ASSERT_FALSE(b.InError());
  // room 100000 - 160 - 1038 = 98802 sectors; reserve 608 + 6902 + 4500 = 12010.
  EXPECT_EQ(b.specialFile->roomThreshold, int64_t{98802 - 12010} * 2048 + 1);
  // 100 bytes are far below the threshold of 86792 * 2048 + 1, so no limit is reported yet, even
  // though the file's own maximum is only 20480.
  EXPECT_EQ(b.GetSpecialFileRoom(100), 0u);

  // On a disc too small for the reserve the room is always reported.
  CDImageBuilderISO small(false, false);
  small.AddFile(MemorySource(std::string(1000 * 2048, 'f')), u"f.bin", kAddTreeFile);
  small.AddSpecialFile(u"s", 0, 10 * 2048);
  CaptureOutput smallOut;
  small.BurnEx(&smallOut, 0, 2000);
  ASSERT_FALSE(small.InError());
  // The end of 2000 rounds down to 1984, which leaves 1984 - 160 - 1038 = 786 sectors, far fewer
  // than a reserve of about 12000.
  EXPECT_EQ(small.specialFile->roomThreshold, 0);
  EXPECT_EQ(small.GetSpecialFileRoom(100), 20380u);  // maximum 20480 - 100

  CDImageBuilderISO withUdf(true, false);
  withUdf.AddSpecialFile(u"s", 0, 10 * 2048);
  CaptureOutput udfOut;
  withUdf.BurnEx(&udfOut, 0, 100000);
  ASSERT_FALSE(withUdf.InError());
  EXPECT_EQ(withUdf.GetSpecialFileRoom(100), 0u);
}

TEST(UdfStructures, TagCrcIsTheCcittWithInitialZero) {
  const char* text = "123456789";
  EXPECT_EQ(UdfCrc16(Common::Bytes(text, 9)), 0x31C3);  // CRC-16/XMODEM check value
  uint8_t d[2048] = {};
  d[20] = 7;
  // The CRC covers the 496 bytes after the 16-byte tag, that is bytes 16 to 511, and 256 is the
  // location stored in the tag.
  FinishUdfTag(d, kUdfTagAnchor, 496, 256);
  EXPECT_TRUE(CheckUdfTag(Common::Bytes(d, sizeof d), kUdfTagAnchor, 256));
  // The contents are intact; a tag found at another location than the one it names is refused as
  // well.
  EXPECT_FALSE(CheckUdfTag(Common::Bytes(d, sizeof d), kUdfTagAnchor, 257));
  // Byte 30 lies in the range the CRC covers, so one flipped bit must be noticed.
  d[30] ^= 1;
  EXPECT_FALSE(CheckUdfTag(Common::Bytes(d, sizeof d), kUdfTagAnchor, 256));
  EXPECT_FALSE(CheckUdfTag(Common::Bytes(d, 100), kUdfTagAnchor, 256));  // CRC past the end
}

TEST(UdfStructures, IdentifierLengthsAndAllocationDescriptors) {
  // 38 fixed bytes, one byte for the encoding and two for each unit, rounded up to a multiple of
  // 4: one unit gives 41 and two give 43, both 44, and three give 45, so 48.
  EXPECT_EQ(UdfFidLength(1), 44);
  EXPECT_EQ(UdfFidLength(2), 44);
  EXPECT_EQ(UdfFidLength(3), 48);
  struct Case {
    uint64_t length;
    std::vector<uint32_t> extents;
  } cases[] = {{0x3FFFF800, {0x3FFFF800}},
               {2 * uint64_t{0x3FFFF800}, {0x3FFFF800, 0x3FFFF800}},
               {0x3FFFF801, {0x3FFFF800, 1}}};
  for (const auto& c : cases) {
    uint8_t d[2048] = {};
    UdfFileEntryInfo info;
    info.length = c.length;
    info.block = 100;
    ASSERT_TRUE(EncodeUdfFileEntry(d, info));
    // Offset 172 holds the length of the descriptor area in bytes; the descriptors follow from
    // 176, each with a 4-byte length and a 4-byte block.
    ASSERT_EQ(LoadLe32(d + 172), 8 * c.extents.size());
    for (size_t i = 0; i < c.extents.size(); ++i) {
      EXPECT_EQ(LoadLe32(d + 176 + 8 * i), c.extents[i]);
      // A full extent of 0x3FFFF800 bytes is 0x7FFFF blocks, so a second extent begins at 100 +
      // 524287 = 524387.
      EXPECT_EQ(LoadLe32(d + 180 + 8 * i), 100 + i * 0x7FFFF);
    }
  }
  // 234 descriptors fill the entry's sector; one byte more has no room.
  std::vector<uint8_t> sector(2048 + 64, 0xEE);
  UdfFileEntryInfo full;
  full.length = kUdfMaxFileBytes;
  ASSERT_TRUE(EncodeUdfFileEntry(sector.data(), full));
  EXPECT_EQ(LoadLe32(sector.data() + 172), 8u * 234);
  EXPECT_EQ(LoadLe32(sector.data() + 176 + 8 * 233), 0x3FFFF800u);
  EXPECT_EQ(sector[2048], 0xEE);
  full.length = kUdfMaxFileBytes + 1;
  std::fill(sector.begin(), sector.end(), 0xEE);
  EXPECT_FALSE(EncodeUdfFileEntry(sector.data(), full));
  // A refused length must leave the buffer untouched, not half encoded.
  EXPECT_EQ(sector, std::vector<uint8_t>(2048 + 64, 0xEE));
}

TEST(SessionLayout, FilesLongerThanAUdfEntryDescribesAreRefused) {
  CDImageBuilderISO b(true, false);
  b.AddFile(std::make_unique<ZeroSource>(kUdfMaxFileBytes), u"max.bin", kAddTreeFile);
  EXPECT_FALSE(b.InError());
  b.AddFile(std::make_unique<ZeroSource>(kUdfMaxFileBytes + 1), u"d/over.bin", kAddTreeFile);
  const Common::Error e = b.TakeError();
  EXPECT_EQ(e.Code(), kFileCreateError);
  // The error carries the path of the file as it was given, so the user can tell which one is too
  // long.
  EXPECT_EQ(std::u16string(e.Record()->WideParam("path")), u"d/over.bin");
  // Without UDF the Joliet tree lists the file in extents of its own.
  CDImageBuilderISO plain(false, false);
  plain.AddFile(std::make_unique<ZeroSource>(kUdfMaxFileBytes + 1), u"over.bin", kAddTreeFile);
  EXPECT_FALSE(plain.InError());
}

TEST(SessionLayout, TreesTheRecordsCannotHoldAreRefusedBeforeWriting) {
  // A name past 110 units (only a tree filled by other means than the path
  // walk holds one) would wrap the one-byte Joliet record length.
  CDImageBuilderISO names(false, false);
  // A record takes 33 bytes and two for each unit, padded to an even length. 110 units give 254,
  // which fits one byte; 120 would give 274.
  auto file = std::make_unique<CDImageOldFile>(WString(120, u'n'), names.Root().timestamp);
  names.Root().children.push_back(std::move(file));
  CaptureOutput out;
  names.BurnEx(&out, 0, 0xFFFFFFE0);
  Common::Error e = names.TakeError();
  EXPECT_EQ(e.Code(), kFileCreateError);
  EXPECT_EQ(std::u16string(e.Record()->WideParam("path")), u"/" + WString(120, u'n'));
  EXPECT_EQ(out.total, 0u);

  // Path tables number directories in 16 bits: a directory numbered past
  // 65,535 cannot be a parent. 256 x 256 directories and one more level.
  for (bool udf : {false, true}) {
    CDImageBuilderISO many(udf, false);
    for (int i = 0; i < 256; ++i)
      for (int j = 0; j < 256; ++j) {
        // Counting from 1000 gives the numbers equal width, so sorting by text keeps their order
        // and a1255/b1255 is the last directory of its level.
        const std::string text = "a" + std::to_string(1000 + i) + "/b" + std::to_string(1000 + j);
        many.AddFile(std::make_unique<ZeroSource>(0), WString(text.begin(), text.end()) + u"/f",
                     kAddTreeFile);
      }
    ASSERT_FALSE(many.InError());
    // Breadth first, b1255 of a1255 is directory 1 + 256 + 65536.
    many.AddFile(std::make_unique<ZeroSource>(0), u"a1255/b1255/c/f", kAddTreeFile);
    CaptureOutput big;
    many.BurnEx(&big, 0, 0xFFFFFFE0);
    e = many.TakeError();
    EXPECT_EQ(e.Code(), kFileCreateError) << udf;
    // The path named is that of the child c, whose parent has the number 65793 that the table
    // cannot store.
    EXPECT_EQ(std::u16string(e.Record()->WideParam("path")), u"/a1255/b1255/c");
    EXPECT_EQ(big.total, 0u);
  }
}

}  // namespace

namespace {

std::unique_ptr<Common::MemoryFile> DiscOf(const std::vector<uint8_t>& bytes) {
  auto disc = Common::CreateMemoryFile();
  uint64_t n = 0;
  disc->Write(bytes.data(), bytes.size(), n);
  // Writing leaves the position at the end; the disc is handed over rewound.
  disc->Seek(0);
  return disc;
}

TEST(EmulatedSession, BlankDiscsAndOneIsoVolume) {
  // Starts at a value that is not 0, so the check below proves that the call sets it.
  uint32_t sectors = 99;
  // 64 KiB are 32 sectors, enough to take in sector 16, where volume descriptors would begin.
  auto blank = DiscOf(std::vector<uint8_t>(64 * 1024, 0));
  EXPECT_FALSE(CDImageBuilderISO::GetEmulatedSessionSize(*blank, sectors));
  EXPECT_EQ(sectors, 0u);

  CDImageBuilderISO b(false, false);
  b.AddFile(MemorySource(std::string(1000 * 2048, 'v')), u"v.bin", kAddTreeFile);
  CaptureOutput out;
  b.BurnEx(&out, 0, 0xFFFFFFE0);
  ASSERT_FALSE(b.InError());
  auto volume = DiscOf(out.bytes);
  EXPECT_FALSE(CDImageBuilderISO::GetEmulatedSessionSize(*volume, sectors));
  // The size found is the session's own, rounded up to a multiple of 32 sectors.
  EXPECT_EQ(sectors, (b.sessionSectors + 31) / 32 * 32);

  std::vector<uint8_t> damaged = out.bytes;
  damaged[20 * 2048 + 7] = 1;  // a byte after the terminator
  auto bad = DiscOf(damaged);
  EXPECT_EQ(CDImageBuilderISO::GetEmulatedSessionSize(*bad, sectors).Code(), kFileCorrupted);
}

}  // namespace

namespace {

// A disc of `size` bytes whose first bytes are `head` and the rest zeros.
class SparseDisc : public rio_file {
 public:
  // The size may be far larger than the head, so a disc of many gigabytes costs only the bytes
  // captured from the start of a session.
  SparseDisc(std::vector<uint8_t> head, int64_t size) : head_(std::move(head)), size_(size) {}
  void Read(void* buffer, uint64_t n, uint64_t& count) override {
    // The count is cut at the end of the disc, and a position at or past the end gives 0 instead
    // of a negative number that would turn huge when unsigned.
    count = std::min<uint64_t>(n, static_cast<uint64_t>(std::max<int64_t>(0, size_ - pos_)));
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = static_cast<uint64_t>(pos_) + i;
      out[i] = at < head_.size() ? head_[at] : 0;
    }
    pos_ += static_cast<int64_t>(count);
  }
  void Write(const void*, uint64_t, uint64_t& count) override { count = 0; }
  int64_t Seek(int64_t p) override { return pos_ = p; }
  int64_t SeekRel(int64_t d) override { return pos_ += d; }
  int64_t SeekEnd(int64_t d) override { return pos_ = size_ + d; }
  void Truncate(int64_t) override {}

 private:
  std::vector<uint8_t> head_;
  int64_t size_;
  int64_t pos_ = 0;
};

TEST(PreviousSessionReader, JolietExtentsOfOneFileAreJoined) {
  // Two full extents and 5000 bytes more, so the directory lists the file in three records that
  // the reader has to add up again.
  const int64_t size = 2 * int64_t{0x7FFFF800} + 5000;
  CDImageBuilderISO b(false, false);
  b.AddFile(std::make_unique<ZeroSource>(size), u"huge.bin", kAddTreeFile);
  CaptureOutput out(64, true);
  b.BurnEx(&out, 0, 0xFFFFFFE0);  // stops in the data: the directories are complete
  // The 1000 extra sectors leave room for the structures in front of the data, so the file's last
  // extent ends inside the disc.
  SparseDisc disc(out.bytes, (size / 2048 + 1000) * 2048);
  CDImageBuilderISO next(true, false);
  next.LoadPreviousSession(&disc);
  ASSERT_FALSE(next.InError()) << next.error.Code();
  ASSERT_EQ(next.Root().children.size(), 1u);
  const CDImageFile& file = *next.Root().children[0];
  EXPECT_EQ(file.GetKind(), kCDImageOld);
  EXPECT_EQ(file.size, size);
  EXPECT_EQ(file.isoName, "");

  // The same disc cut short: the file's extent reaches beyond it.
  SparseDisc cut(out.bytes, 64 * 2048);
  CDImageBuilderISO refused(true, false);
  refused.LoadPreviousSession(&cut);
  EXPECT_EQ(refused.error.Code(), kFileCorrupted);

  // Only an empty builder loads.
  CDImageBuilderISO busy(true, false);
  busy.AddFile(MemorySource("x"), u"x", kAddTreeFile);
  busy.LoadPreviousSession(&disc);
  EXPECT_EQ(busy.error.Code(), kFileCreateError);
}

TEST(PreviousSessionReader, JolietFileLongerThanAUdfEntryDescribesIsRefusedWithUdf) {
  // The largest size a UDF entry can describe, and one byte more.
  for (const int64_t size : {kUdfMaxFileBytes, kUdfMaxFileBytes + 1}) {
    CDImageBuilderISO b(false, false);
    b.AddFile(std::make_unique<ZeroSource>(size), u"huge.bin", kAddTreeFile);
    CaptureOutput out(64, true);
    b.BurnEx(&out, 0, 0xFFFFFFE0);  // stops in the data, after the directories
    SparseDisc disc(out.bytes, (size / 2048 + 1000) * 2048);
    // The next session with UDF would have to give the file an entry.
    CDImageBuilderISO withUdf(true, false);
    withUdf.LoadPreviousSession(&disc);
    if (size == kUdfMaxFileBytes) {
      EXPECT_FALSE(withUdf.InError()) << withUdf.error.Code();
      continue;
    }
    const Common::Error e = withUdf.TakeError();
    EXPECT_EQ(e.Code(), kFileCorrupted);
    EXPECT_EQ(std::u16string(e.Record()->WideParam("path")), u"/huge.bin");
    // The first load moved the position, so the disc is rewound before a second builder reads it.
    disc.Seek(0);
    CDImageBuilderISO withoutUdf(false, false);
    withoutUdf.LoadPreviousSession(&disc);
    // The same disc loads here because no UDF entry has to be made for the file.
    EXPECT_FALSE(withoutUdf.InError()) << withoutUdf.error.Code();
  }
}

}  // namespace
