// Volume headers and trailers against files built by the independent
// fixture script: sound and damaged headers as a table of cases, trailers
// likewise, and headers built here compared byte for byte with the script's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "archive/volume_header.h"
#include "archive/volume_trailer.h"
#include "archive_fixtures.h"
#include "file/file_error.h"

namespace backupmedia {
namespace {

using archive_test::Fixtures;
using archive_test::ReadBytes;

// The check a corruption error names, or "".
std::string Reason(const Common::Error& e) {
  // Either the record or the parameter may be absent. Both cases give "", which is the default
  // reason in the tables, so rows without a reason also check that the error names none.
  const char* reason = e.Record() != nullptr ? e.Record()->NarrowParam("reason") : nullptr;
  return reason != nullptr ? reason : "";
}

// The bytes of each constant all differ, so a swapped byte order or a field read at the wrong
// place changes the value compared.
constexpr uint64_t kSet = 0x0102030405060708;
constexpr uint32_t kVolume = 0x0A0B0C0D;

std::unique_ptr<posix_dir> Dir(const char* sub) {
  return std::make_unique<posix_dir>((Fixtures() / sub).string());
}

std::unique_ptr<ri_file> OpenVolume(posix_dir& dir, const std::string& name) {
  // OpenI returns a raw pointer, which is wrapped at once so that the caller owns the file.
  return std::unique_ptr<ri_file>(dir.OpenI(archive_test::Wide(name).c_str(), false));
}

// Most rows of the table fill this by position and the rest by name in declaration order, so
// moving a member means changing the rows. Refusals leave the header fields at 0, since the test
// does not compare them.
struct HeaderCase {
  const char* name;
  bool allowFlag0 = false;
  Common::ErrorCode code;
  uint32_t magic = 0;
  uint64_t setId = 0;
  uint32_t volumeNumber = 0;
  uint32_t volumeId = 0;
  uint32_t dataOffset = 0;
  const char* reason = "";  // the check a corruption names
};

class HeaderRead : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRead, ReadsOrRefuses) {
  const HeaderCase& c = GetParam();
  ASSERT_FALSE(Fixtures().empty());
  auto dir = Dir("headers");
  auto file = OpenVolume(*dir, std::string(c.name) + ".vol");
  ASSERT_NE(file, nullptr);
  TapeBackupVolumeHeader header;
  Common::Error e = ReadVolumeHeader(*file, header, c.allowFlag0);
  EXPECT_EQ(e.Code(), c.code) << c.name;
  EXPECT_EQ(Reason(e), c.reason);
  // After a refusal the contents of the header are not part of the contract tested here, so only
  // the code and the reason are compared.
  if (c.code != 0) return;
  EXPECT_EQ(header.magic, c.magic);
  EXPECT_EQ(header.setId, c.setId);
  EXPECT_EQ(header.volumeNumber, c.volumeNumber);
  EXPECT_EQ(header.volumeId, c.volumeId);
  EXPECT_EQ(header.dataOffset, c.dataOffset);
}

// The accepted lengths 24 and 36 are tested together with 23 and 37, just outside them. The file
// flag0 appears twice, accepted or refused by the caller's argument alone. Legacy headers come
// back with a volume id of 0 and data at offset 12. Files that end too early give kFileEndOfFile,
// which is kept apart from corruption and carries no reason.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRead,
    ::testing::Values(
        HeaderCase{"good32", false, 0, kVolumeMagic, kSet, 1, kVolume, 32},
        HeaderCase{"good24", false, 0, kVolumeMagic, kSet, 1, kVolume, 24},
        HeaderCase{"good36", false, 0, kVolumeMagic, kSet, 1, kVolume, 36},
        HeaderCase{"offset0", false, 0, kVolumeMagic, kSet, 1, kVolume, 32},
        HeaderCase{"flag0", true, 0, kVolumeMagic, kSet, 1, kVolume, 32},
        HeaderCase{
            .name = "flag0", .code = kFileCorrupted, .reason = "volume refused by flag bit 0"},
        HeaderCase{"legacy_numbered", false, 0, kLegacyVolumeMagic, 0xDEADBEEF, 5, 0, 12},
        HeaderCase{"legacy_last", false, 0, kLegacyLastBaseMagic, 0x1234, 2, 0, 12},
        HeaderCase{.name = "bad_magic", .code = kFileCorrupted, .reason = "unknown magic"},
        HeaderCase{
            .name = "length23", .code = kFileCorrupted, .reason = "header length outside 24 to 36"},
        HeaderCase{
            .name = "length37", .code = kFileCorrupted, .reason = "header length outside 24 to 36"},
        HeaderCase{.name = "number0", .code = kFileCorrupted, .reason = "volume number 0"},
        HeaderCase{.name = "set0", .code = kFileCorrupted, .reason = "set id 0"},
        HeaderCase{.name = "legacy_number0", .code = kFileCorrupted, .reason = "volume number 0"},
        HeaderCase{.name = "legacy_set0", .code = kFileCorrupted, .reason = "set id 0"},
        HeaderCase{
            .name = "checksum", .code = kFileCorrupted, .reason = "header checksum mismatch"},
        HeaderCase{
            .name = "checksum36", .code = kFileCorrupted, .reason = "header checksum mismatch"},
        HeaderCase{"truncated", false, kFileEndOfFile},
        HeaderCase{"magic_only", false, kFileEndOfFile}, HeaderCase{"empty", false, kFileEndOfFile},
        HeaderCase{"legacy_truncated", false, kFileEndOfFile}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) {
      // Test names must be unique within a suite, and flag0 is listed twice, so the row that
      // allows the flag gets a suffix.
      return std::string(info.param.name) + (info.param.allowFlag0 ? "_allowed" : "");
    });

TEST(VolumeHeader, BuiltHeaderMatchesTheIndependentBytes) {
  TapeBackupVolumeHeader header;
  InitVolumeHeader(header, kSet, 1, 0);
  EXPECT_NE(header.volumeId, 0u);
  EXPECT_EQ(header.dataOffset, 32u);
  // InitVolumeHeader picks a new id on each call, so the fixture's id has to replace it. The
  // checksum must come after that, or it would belong to the discarded id and the bytes would not
  // match.
  header.volumeId = kVolume;
  SetVolumeHeaderChecksum(header);
  const auto bytes = VolumeHeaderToDisk(header);
  const std::string expected = ReadBytes(Fixtures() / "headers" / "good32.vol");
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), 32), 0);
  EXPECT_FALSE(CheckVolumeHeader(bytes.data(), bytes.size()));
}

TEST(VolumeHeader, DecodersReadOnlyTheBytesTheyAreGiven) {
  // Each record in a block of exactly its size, then cut at every byte: a
  // read past the block shows under the address sanitizer.
  TapeBackupVolumeHeader header;
  header.magic = kVolumeMagic;
  header.setId = kSet;
  header.volumeId = kVolume;
  const auto stored = VolumeHeaderToDisk(header);
  for (size_t n = 0; n <= stored.size(); ++n) {
    const std::vector<uint8_t> bytes(stored.begin(), stored.begin() + n);
    TapeBackupVolumeHeader back;
    // Only the full record may decode. Each shorter block, the empty one at n = 0 included, must
    // return false.
    EXPECT_EQ(VolumeHeaderFromDisk(bytes, back), n == stored.size()) << n;
    if (n == stored.size()) {
      EXPECT_EQ(back.setId, kSet);
    }
  }
  uint8_t entry_bytes[kTrailerEntrySize];
  EncodeTrailerEntry(VolumeTrailerEntry{kVolume, 1000}, entry_bytes);
  // The trailer entry gets the same treatment: every cut from 0 to one byte short is refused, and
  // the whole entry gives back its length of 1000.
  for (size_t n = 0; n <= kTrailerEntrySize; ++n) {
    const std::vector<uint8_t> bytes(entry_bytes, entry_bytes + n);
    VolumeTrailerEntry entry;
    EXPECT_EQ(DecodeTrailerEntry(bytes, entry), n == kTrailerEntrySize) << n;
    if (n == kTrailerEntrySize) {
      EXPECT_EQ(entry.dataLength, 1000u);
    }
  }
}

TEST(VolumeHeader, ChecksumLowersAnOverlongLength) {
  TapeBackupVolumeHeader header;
  InitVolumeHeader(header, kSet, 3, 0);
  // A length of 40 is over the 36 that a reader accepts. Setting the checksum writes 32 back into
  // the caller's header, so the bytes stored afterwards carry the lowered length and pass the
  // check.
  header.headerLength = 40;
  SetVolumeHeaderChecksum(header);
  EXPECT_EQ(header.headerLength, 32);
  const auto bytes = VolumeHeaderToDisk(header);
  EXPECT_FALSE(CheckVolumeHeader(bytes.data(), bytes.size()));
}

TEST(VolumeHeader, IdsAreNeverZeroAndDiffer) {
  TapeBackupVolumeHeader a, b;
  // Both headers get the same set and number, so an id derived from these alone would come out
  // equal and fail.
  InitVolumeHeader(a, 5, 1, 0);
  InitVolumeHeader(b, 5, 1, 0);
  EXPECT_NE(a.volumeId, b.volumeId);
  // Zero cannot serve as a set id, because reading a header refuses it as corrupt.
  EXPECT_NE(NewArchiveSetId(), 0u);
}

// A file whose reads meet another holder's byte-range lock until it holds a
// shared lock itself, as a remote file locked by another process answers.
class LockedFile : public ri_file {
 public:
  explicit LockedFile(std::string bytes) : bytes_(std::move(bytes)) {}
  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    if (!locked_) {
      // Part of the bytes arrive before the locked range is met.
      const uint64_t n = std::min<uint64_t>(size, 2);
      std::memcpy(buffer, bytes_.data() + position_, n);
      // The position moves with the bytes delivered. A reader that takes the lock and goes on from
      // here, without seeking back to the start, would decode the header two bytes off.
      position_ += n;
      count = n;
      // A read of one or two bytes is served in full and never meets the lock, so only longer
      // reads fail.
      if (n == size) return;
      SetFileError(kFileLockFailed, OV_PLACE("Read"));
      return;
    }
    // At the end of the bytes a read gives what is left as a short count, without an error.
    const uint64_t n = std::min<uint64_t>(size, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    count = n;
  }
  void LockShared(int64_t offset, int64_t length, bool wait) override {
    // A pending error blocks the lock, and the call is not even recorded. The reader must
    // therefore clear the kFileLockFailed of its first read before it asks for the lock.
    if (InError()) return;
    lock_calls.push_back({offset, length, wait});
    locked_ = true;
  }
  // Unlocking works even with an error pending and drops the lock whatever the range. The ranges
  // are recorded so that the test can compare them with those locked.
  void Unlock(int64_t offset, int64_t length) override {
    unlocks.push_back({offset, length});
    locked_ = false;
  }
  int64_t Seek(int64_t position) override { return position_ = position; }
  int64_t SeekRel(int64_t distance) override { return position_ += distance; }
  int64_t SeekEnd(int64_t distance) override {
    return position_ = static_cast<int64_t>(bytes_.size()) + distance;
  }

  struct Lock {
    int64_t offset, length;
    bool wait;
  };
  std::vector<Lock> lock_calls;
  std::vector<std::pair<int64_t, int64_t>> unlocks;

 private:
  std::string bytes_;
  int64_t position_ = 0;
  bool locked_ = false;
};

TEST(VolumeHeader, LockedHeaderIsReadUnderASharedLock) {
  LockedFile file(ReadBytes(Fixtures() / "headers" / "good32.vol"));
  TapeBackupVolumeHeader header;
  // The first read fails part way, so success here needs the whole sequence: clear the error,
  // lock, return to the start, read again and unlock.
  EXPECT_FALSE(ReadVolumeHeader(file, header, false));
  EXPECT_EQ(header.setId, kSet);
  ASSERT_EQ(file.lock_calls.size(), 1u);
  EXPECT_EQ(file.lock_calls[0].offset, 0);
  // The range covers 36 bytes, the longest header accepted, although this file holds only 32.
  EXPECT_EQ(file.lock_calls[0].length, 36);
  EXPECT_TRUE(file.lock_calls[0].wait);
  ASSERT_EQ(file.unlocks.size(), 1u);
  // The range released must be exactly the one locked, and it is released once.
  EXPECT_EQ(file.unlocks[0], std::make_pair(int64_t{0}, int64_t{36}));
  // The lock failure was dealt with inside the call and must not stay behind in the file's slot.
  EXPECT_FALSE(file.InError());
}

struct TrailerCase {
  const char* name;
  uint32_t volumeNumber;
  Common::ErrorCode code;
  size_t entries;
  const char* reason = "";  // the check a corruption names
};

class TrailerRead : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(TrailerRead, ReadsOrRefuses) {
  const TrailerCase& c = GetParam();
  auto dir = Dir("trailers");
  auto file = OpenVolume(*dir, std::string(c.name) + ".vol");
  ASSERT_NE(file, nullptr);
  // The list starts with three stale entries. A refusal must leave it empty, and a success must
  // replace it: two entries for the good file, not five.
  std::vector<VolumeTrailerEntry> entries(3);
  Common::Error e = CheckLastVolume(*file, kSet, kVolume, c.volumeNumber, entries);
  EXPECT_EQ(e.Code(), c.code) << c.name;
  EXPECT_EQ(Reason(e), c.reason);
  EXPECT_EQ(entries.size(), c.entries);
}

// A volume without a trailer has a code of its own, since it may be sound and just not the last.
// The file legacy_million is read twice to test the limit: volume number 1000000 gives as many
// entries, and one more is refused. In each accepted row the number of entries equals the volume
// number.
INSTANTIATE_TEST_SUITE_P(
    Table, TrailerRead,
    ::testing::Values(
        TrailerCase{"good", 2, 0, 2}, TrailerCase{"legacy", 2, 0, 2},
        TrailerCase{"no_trailer", 2, kFileNotLastVolume, 0},
        TrailerCase{"bad_checksum", 2, kFileCorrupted, 0, "header checksum mismatch"},
        TrailerCase{"other_set", 2, kFileCorrupted, 0, "stored header names another volume"},
        TrailerCase{"other_volume", 2, kFileCorrupted, 0, "stored header names another volume"},
        TrailerCase{"other_number", 2, kFileCorrupted, 0, "stored header names another volume"},
        TrailerCase{"length40", 2, kFileCorrupted, 0,
                    "header length over 36 or past the bytes given"},
        TrailerCase{"length20", 2, kFileCorrupted, 0, "stored header shorter than 24 bytes"},
        TrailerCase{"list_too_long", 2, kFileCorrupted, 0, "trailer entries reach into the header"},
        TrailerCase{"tiny", 2, kFileCorrupted, 0, "volume too short for a trailer"},
        TrailerCase{"legacy_too_long", 2, kFileCorrupted, 0,
                    "legacy trailer reaches into the header"},
        TrailerCase{"legacy_million", 1000000, 0, 1000000},
        TrailerCase{"legacy_million", 1000001, kFileCorrupted, 0, "too many legacy volumes"}),
    [](const ::testing::TestParamInfo<TrailerCase>& info) {
      // The volume number is part of the name because legacy_million is listed with two of them.
      return std::string(info.param.name) + "_" + std::to_string(info.param.volumeNumber);
    });

TEST(VolumeTrailer, EntriesCarryIdsAndLengths) {
  auto dir = Dir("trailers");
  std::vector<VolumeTrailerEntry> entries;
  auto file = OpenVolume(*dir, "good.vol");
  // The assertion ends the test on a failure, since the list would then be empty and the indexing
  // below would run past it.
  ASSERT_FALSE(CheckLastVolume(*file, kSet, kVolume, 2, entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].volumeId, 0x111u);
  EXPECT_EQ(entries[0].dataLength, 1000u);
  // The list runs in volume order, and its last entry describes the volume being read, here number
  // 2 with 64 bytes of data.
  EXPECT_EQ(entries[1].volumeId, kVolume);
  EXPECT_EQ(entries[1].dataLength, 64u);
  auto legacy = OpenVolume(*dir, "legacy.vol");
  ASSERT_FALSE(CheckLastVolume(*legacy, 1, 2, 2, entries));  // ids are not compared
  // Legacy entries carry no ids and come out as 0. The list still held 0x111 from the call before,
  // so this also shows that old entries are overwritten.
  EXPECT_EQ(entries[0].volumeId, 0u);
  EXPECT_EQ(entries[1].dataLength, 64u);
}

}  // namespace
}  // namespace backupmedia
