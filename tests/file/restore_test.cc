// Restores from hand-built chunk streams into a local directory: the
// creating chunks, Windows streams with holes, and streams that are
// truncated, oversized or aimed through a planted symbolic link. Payloads
// are written here byte by byte from the chunk tables, not with the
// encoders of the code under test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chunk_streams.h"
#include "file/backup.h"
#include "file/posix_backup.h"
#include "file/posix_dir.h"
#include "local_fs_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string SlurpRestored(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Chunk payloads from the tables.
RecordedChunk Chunk(uint8_t kind, std::string payload) {
  return RecordedChunk{kind, std::move(payload), 1};
}
RecordedChunk Attributes(uint32_t value) {
  return Chunk(1, Le32(value));
}
RecordedChunk Times(uint64_t modification, uint64_t creation) {
  return Chunk(5, Le64(modification) + Le64(creation));
}
RecordedChunk PosixRecord(uint32_t type, uint32_t mode, std::string extra = "") {
  return Chunk(6, Le32(static_cast<uint32_t>(20 + extra.size())) + Le32(type) + Le32(0) + Le32(0) +
                      Le32(mode) + extra);
}
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
std::string LinkExtra(const std::string& target) {
  return Le16(static_cast<uint16_t>(target.size())) + Utf16(target) + Le16(0);
}
std::string StreamHeader(uint32_t id, uint64_t size, uint32_t name_length = 0) {
  return Le32(id) + Le32(0) + Le64(size) + Le32(name_length);
}
std::string DataRun(const std::string& data) {
  return StreamHeader(1, data.size()) + data;
}
std::string SparseBlock(uint64_t offset, const std::string& data) {
  return StreamHeader(9, 8 + data.size()) + Le64(offset) + data;
}
std::string Xattr(const std::string& name, const std::string& value) {
  return Le16(static_cast<uint16_t>(name.size() + 1)) + Le64(value.size()) + name +
         std::string(1, '\0') + value;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestSupport::MakeTempDir("restore_test");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "dst");
    fs::create_directories(root_ / "outside");
    dst_ = std::make_unique<posix_dir>((root_ / "dst").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  Common::Error Restore(const char16_t* name, std::vector<RecordedChunk> chunks,
                        BackupCallbacks* callbacks = nullptr, uint32_t flags = 0,
                        int fail_after = -1) {
    return RestoreChunks(*dst_, name, std::move(chunks), callbacks, flags, fail_after);
  }

  bool Exists(const char* name) {
    struct stat st;
    return lstat((root_ / "dst" / name).c_str(), &st) == 0;
  }

  fs::path root_;
  std::unique_ptr<posix_dir> dst_;
};

TEST_F(RestoreTest, CreatingChunks) {
  // No creating chunk: an empty regular file, with the times given.
  ASSERT_TRUE(Restore(u"plain", {Times(1500000000123, 0)}).Empty());
  struct stat st;
  ASSERT_EQ(stat((root_ / "dst/plain").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);

  // Flag 0x2 ignores the times.
  ASSERT_TRUE(Restore(u"untimed", {Times(1500000000123, 0)}, nullptr, kBackupIgnoreTimes).Empty());
  ASSERT_EQ(stat((root_ / "dst/untimed").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1500000000);

  // The directory bit of the attributes makes a directory.
  ASSERT_TRUE(Restore(u"folder", {Attributes(0x10), PosixRecord(128, 040711)}).Empty());
  ASSERT_EQ(lstat((root_ / "dst/folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // ... and an existing directory is taken as it is.
  ASSERT_TRUE(Restore(u"folder", {Attributes(0x10)}).Empty());

  // A data chunk after a link record is ignored unread.
  ASSERT_TRUE(
      Restore(u"link", {PosixRecord(5, 0120777, LinkExtra("t/x")), Chunk(4, "ignored")}).Empty());
  EXPECT_EQ(fs::read_symlink(root_ / "dst/link"), "t/x");

  // FIFO and character device from the record.
  ASSERT_TRUE(Restore(u"fifo", {PosixRecord(3, 010640)}).Empty());
  ASSERT_EQ(lstat((root_ / "dst/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (geteuid() == 0) {
    ASSERT_TRUE(Restore(u"null", {PosixRecord(1, 020666, Le32(1) + Le32(3))}).Empty());
    ASSERT_EQ(lstat((root_ / "dst/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }

  // Data in pieces; progress reports the size of each piece written.
  std::string data(40000, 'd');
  RecordingCallbacks callbacks;
  ASSERT_TRUE(Restore(u"data", {Attributes(0), Chunk(4, data)}, &callbacks).Empty());
  EXPECT_EQ(SlurpRestored(root_ / "dst/data"), data);
  EXPECT_EQ(callbacks.progress, (std::vector<uint64_t>{16384, 16384, 7232}));
}

TEST_F(RestoreTest, WindowsStreamsLeaveHoles) {
  // Data at 0, then an empty sparse block at 1 MiB: the file is 1 MiB long,
  // its last byte written as zero, a hole between.
  ASSERT_TRUE(
      Restore(u"sparse", {Chunk(2, DataRun("head") + StreamHeader(7, 3, 2) + "nm" + "xyz" +
                                       SparseBlock(65536, "middle") + SparseBlock(1 << 20, ""))})
          .Empty());
  const std::string content = SlurpRestored(root_ / "dst/sparse");
  ASSERT_EQ(content.size(), 1u << 20);
  EXPECT_EQ(content.substr(0, 4), "head");
  EXPECT_EQ(content.substr(65536, 6), "middle");
  EXPECT_EQ(content.find_first_not_of('\0', 65542), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((root_ / "dst/sparse").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 19);  // mostly hole

  // Runs that overlap: corrupted, and the partly written file is removed.
  Common::Error e = Restore(u"overlap", {Chunk(2, DataRun("abcdef") + SparseBlock(3, "x"))});
  EXPECT_EQ(e.Code(), kFileCorrupted);
  EXPECT_FALSE(Exists("overlap"));
}

TEST_F(RestoreTest, DamagedStreamsFailClearly) {
  struct Case {
    const char* name;
    std::vector<RecordedChunk> chunks;
    Common::ErrorCode code;
    bool kept;                // the entry stays after the failure
    const char* reason = "";  // the check a corruption names
  };
  const std::string huge = Le64(~0ull);
  const Case cases[] = {
      // Kind 3 before anything exists.
      {"security_first", {Chunk(3, "sd")}, kFileRecoverError, false},
      // Device or link records without their extra data.
      {"device_short",
       {PosixRecord(1, 020600)},
       kFileCorrupted,
       false,
       "device record without numbers"},
      {"device_half",
       {PosixRecord(2, 060600, Le32(8))},
       kFileCorrupted,
       false,
       "device record without numbers"},
      {"link_short",
       {PosixRecord(5, 0120777, Le16(10) + "ab")},
       kFileCorrupted,
       false,
       "link record cut short"},
      // Record sizes that cannot be, checked before anything is allocated.
      {"record_huge",
       {Chunk(6, Le32(0xFFFFFFF0) + Le32(0) + Le32(0) + Le32(0) + Le32(0))},
       kFileCorrupted,
       false,
       "POSIX record size out of range"},
      {"record_small",
       {Chunk(6, Le32(8) + Le32(0) + Le32(0) + Le32(0) + Le32(0))},
       kFileCorrupted,
       false,
       "POSIX record size out of range"},
      // Truncated chunks.
      {"times_cut", {Chunk(5, std::string(10, 'x'))}, kFileEndOfFile, false},
      {"record_cut", {Chunk(6, Le32(20) + Le32(0))}, kFileEndOfFile, false},
      {"attributes_cut", {Chunk(1, "ab")}, kFileEndOfFile, false},
      {"xattr_header_cut", {Attributes(0), Chunk(7, "12345")}, kFileEndOfFile, false},
      {"xattr_value_cut",
       {Attributes(0), Chunk(7, Xattr("user.a", "value").substr(0, 18))},
       kFileEndOfFile,
       false},
      // Oversized lengths.
      {"xattr_value_huge",
       {Attributes(0), Chunk(7, Le16(7) + huge + "user.a")},
       kFileCorrupted,
       false,
       "attribute value over 64 KiB"},
      {"xattr_value_over_limit",
       {Attributes(0), Chunk(7, Le16(7) + Le64(65537) + "user.a")},
       kFileCorrupted,
       false,
       "attribute value over 64 KiB"},
      {"xattr_name_empty",
       {Attributes(0), Chunk(7, Le16(0) + Le64(0))},
       kFileCorrupted,
       false,
       "attribute name length 0"},
      {"stream_header_cut", {Chunk(2, DataRun("ab") + "12345")}, kFileEndOfFile, false},
      {"stream_run_huge",
       {Chunk(2, StreamHeader(1, ~0ull) + "x")},
       kFileCorrupted,
       false,
       "data run backwards or out of range"},
      {"sparse_offset_overflow",
       {Chunk(2, SparseBlock(0x7FFFFFFFFFFFFFF0ull, "0123456789abcdefg"))},
       kFileCorrupted,
       false,
       "data run backwards or out of range"},
      {"sparse_block_small",
       {Chunk(2, StreamHeader(9, 4) + "abcd")},
       kFileCorrupted,
       false,
       "sparse block under 8 bytes"},
      {"skipped_stream_huge",
       {Chunk(2, StreamHeader(4, ~0ull, 4) + "name")},
       kFileCorrupted,
       false,
       "stream size out of range"},
      {"skipped_stream_cut", {Chunk(2, StreamHeader(4, 100000, 0) + "abc")}, kFileEndOfFile, false},
      {"data_run_cut", {Chunk(2, StreamHeader(1, 50) + "abc")}, kFileEndOfFile, false},
      // Another kind after the first creating chunk.
      {"kinds_disagree",
       {Attributes(0x10), PosixRecord(0, 0100644)},
       kFileCorrupted,
       true,
       "an entry of another kind already created"},
      // A failed restore of a directory leaves it.
      {"directory_kept", {Attributes(0x10), Chunk(7, "123")}, kFileEndOfFile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string name(c.name, c.name + strlen(c.name));
    Common::Error e = Restore(name.c_str(), c.chunks);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(NarrowParam(e, "reason"), c.reason);
    if (c.code == kFileRecoverError) {
      EXPECT_EQ(e.Cause().Code(), kFileNotSupported);
    }
    EXPECT_EQ(Exists(c.name), c.kept);
  }

  // A source that loses its chunks fails the restore; the file goes.
  Common::Error e = Restore(u"lost", {Attributes(0), Chunk(4, "part")}, nullptr, 0, 2);
  EXPECT_EQ(e.Code(), kFileReadError);
  EXPECT_FALSE(Exists("lost"));

  // Canceling.
  RecordingCallbacks callbacks;
  callbacks.cancel_after_checks = 1;
  e = Restore(u"canceled", {Attributes(0), Chunk(4, "x")}, &callbacks);
  EXPECT_EQ(e.Code(), kFileCanceled);
}

TEST_F(RestoreTest, ExtendedAttributes) {
  ASSERT_TRUE(Restore(u"file", {Attributes(0), Chunk(4, "abc"),
                                Chunk(7, Xattr("user.one", "1") +
                                             Xattr("user.bin", std::string("\0\xff", 2)) +
                                             Xattr("user.empty", ""))})
                  .Empty());
  char value[16];
  const std::string path = (root_ / "dst/file").string();
  EXPECT_EQ(lgetxattr(path.c_str(), "user.one", value, sizeof value), 1);
  EXPECT_EQ(lgetxattr(path.c_str(), "user.bin", value, sizeof value), 2);
  EXPECT_EQ(lgetxattr(path.c_str(), "user.empty", value, sizeof value), 0);

  // Attributes in a stream without a creating chunk belong to a new file.
  ASSERT_TRUE(Restore(u"bare", {Chunk(7, Xattr("user.x", "y"))}).Empty());
  EXPECT_EQ(lgetxattr((root_ / "dst/bare").c_str(), "user.x", value, sizeof value), 1);

  // A name the file system refuses fails the restore and removes the file.
  Common::Error e = Restore(u"refused", {Attributes(0), Chunk(7, Xattr("nonsense.a", "1"))});
  EXPECT_EQ(e.Code(), kFileRecoverError);
  EXPECT_EQ(e.Cause().Code(), kFileNotSupported);
  EXPECT_FALSE(Exists("refused"));
}

TEST_F(RestoreTest, NothingIsWrittenThroughAPlantedLink) {
  std::ofstream(root_ / "outside/victim") << "keep me";
  fs::permissions(root_ / "outside", fs::perms(0700));
  fs::create_symlink(root_ / "outside/victim", root_ / "dst/file");
  fs::create_symlink(root_ / "outside", root_ / "dst/folder");

  Common::Error e =
      Restore(u"file", {Attributes(0), Chunk(4, "overwritten"), PosixRecord(0, 0100777)});
  EXPECT_EQ(e.Code(), kFileCreateError);
  EXPECT_EQ(SlurpRestored(root_ / "outside/victim"), "keep me");

  e = Restore(u"folder",
              {Attributes(0x10), PosixRecord(128, 040777), Chunk(7, Xattr("user.x", "1"))});
  EXPECT_EQ(e.Code(), kFileAlreadyExists);
  struct stat st;
  ASSERT_EQ(stat((root_ / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  char value[4];
  EXPECT_LT(getxattr((root_ / "outside").c_str(), "user.x", value, sizeof value), 0);
  // The planted links stay as they were.
  EXPECT_TRUE(fs::is_symlink(root_ / "dst/file"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dst/folder"));

  // Names of more than one component never reach the directory.
  for (const char16_t* name : {u"../outside/new", u"a/b", u"..", u""}) {
    e = Restore(name, {Attributes(0), Chunk(4, "x")});
    EXPECT_EQ(e.Code(), kFileOpenError);
  }
  EXPECT_FALSE(fs::exists(root_ / "outside/new"));
}

}  // namespace
