// Backup and restore of local entries: round trips checked with cmp, stat,
// getfattr and lsattr; the chunks a backup writes; restores from hand-built
// chunk streams, sound, damaged and hostile.
#include "file/backup.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chunk_streams.h"
#include "file/backup_format.h"
#include "file/posix_backup.h"
#include "file/posix_dir.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Standard output of a shell command run in `dir`.
std::string Shell(const fs::path& dir, const std::string& command) {
  // The redirect binds to the last command of the chain, so a complaint from that tool becomes
  // part of the returned text and shows up in a comparison instead of being lost.
  return TestSupport::Shell("cd " + dir.string() + " && " + command + " 2>&1");
}

std::vector<uint8_t> Kinds(const std::vector<RecordedChunk>& chunks) {
  std::vector<uint8_t> kinds;
  for (const auto& c : chunks) kinds.push_back(c.kind);
  return kinds;
}

// A path that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Entries are made and backed up in src and restored in dst, two sibling directories under one
// temporary root, so both sides can be inspected with the same relative names.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestSupport::MakeTempDir("backup_test");
    // With an empty root the paths below would be relative to the working directory, so set-up
    // ends here.
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "dst");
    fs::create_directories(root_ / "outside");
    src_ = std::make_unique<posix_dir>((root_ / "src").string());
    dst_ = std::make_unique<posix_dir>((root_ / "dst").string());
  }
  void TearDown() override {
    // An immutable or append-only entry cannot be deleted, even by root, so these flags have to go
    // before remove_all runs. The closing "true" hides a chattr failure on entries that take no
    // flags.
    Shell(root_, "chattr -R -d -i -a . >/dev/null 2>&1; true");
    fs::remove_all(root_);
  }

  // Unlike Shell this checks the exit status. The ASSERT leaves only this helper; the calling test
  // runs on after a failure.
  void Sh(const std::string& command) {
    ASSERT_EQ(std::system(("cd " + (root_ / "src").string() + " && " + command).c_str()), 0)
        << command;
  }

  // Backs up `name` of src into a list of chunks.
  std::vector<RecordedChunk> Backup(const char16_t* name, uint32_t flags = 0) {
    MemoryChunkSink sink;
    BackupRequest request;
    request.code = IoctlCode::BKUP;
    request.streams.sink = &sink;
    request.streams.flags = flags;
    request.name = name;
    src_->IOCTL(&request);
    // EXPECT rather than ASSERT, since ASSERT macros do not compile in a function that returns a
    // value. The chunks gathered up to an error are still returned.
    EXPECT_FALSE(src_->InError()) << src_->error.Code();
    return sink.chunks;
  }

  // Restores `name` into dst from `chunks`.
  Common::Error Restore(const char16_t* name, std::vector<RecordedChunk> chunks,
                        BackupCallbacks* callbacks = nullptr, uint32_t flags = 0) {
    return RestoreChunks(*dst_, name, std::move(chunks), callbacks, flags);
  }

  fs::path root_;
  std::unique_ptr<posix_dir> src_;
  std::unique_ptr<posix_dir> dst_;
};

// What the peers report about one entry, run alike in src and in dst.
std::string Describe(const fs::path& dir, const std::string& name, bool with_times,
                     bool with_flags) {
  // The tools run inside `dir` on the bare name, so a name they print, as in getfattr's header, is
  // equal for src and dst.
  std::string out = Shell(dir, std::string("stat -c '%F %s %a %u %g' ") + name);
  if (with_times) out += Shell(dir, "stat -c '%y' " + name);
  // -h looks at a link itself rather than its target, and -m- lists every namespace; the default
  // would show user.* alone and miss the trusted.* attributes set on the link and the fifo.
  out += Shell(dir, "getfattr -h -d -m- " + name);
  if (with_flags) out += Shell(dir, "lsattr -d " + name);
  return out;
}

TEST_F(BackupTest, EntriesRestoreEqualToTheOriginals) {
  // chown to a foreign owner and the trusted.* attributes below need root. In each of these chains
  // touch comes last, because writing content would move the modification time again.
  Sh("yes 'hello world' | head -c 100000 > regular && chmod 640 regular && "
     "chown 1234:5678 regular && setfattr -n user.colour -v blue regular && "
     "setfattr -n user.bytes -v 0x00ff0a regular && chattr +d regular && "
     "touch -d '2020-01-02 03:04:05.678' regular");
  // Four bytes at 1 MiB in an 8 MiB file, with holes on both sides. Without conv=notrunc dd would
  // cut the file to 1048580 bytes and the trailing hole would be gone.
  Sh("truncate -s 8M sparse && printf 'data' | dd of=sparse bs=1 seek=1048576 conv=notrunc "
     "status=none && setfattr -n user.s -v 1 sparse && touch -d '2019-05-06 07:08:09.1' sparse");
  Sh("mkdir folder && chmod 750 folder && setfattr -n user.d -v folder folder && "
     "chattr +d folder && touch -d '2018-01-01 00:00:00.5' folder");
  // The target does not exist, so a step that followed the link would fail. Linux allows user.*
  // attributes only on regular files and directories, hence trusted.* here and on the fifo.
  Sh("ln -s ../some/where link && chown -h 1234:5678 link && setfattr -h -n trusted.l -v 1 link");
  Sh("mkfifo fifo && chmod 604 fifo && setfattr -n trusted.f -v 2 fifo && "
     "touch -d '2017-02-03 04:05:06.789' fifo");
  Sh("touch -d '2016-01-01 01:01:01.001' empty && chmod 400 empty");

  // The booleans pick the checks an entry can take: `data` is off for the fifo, where cmp would
  // wait for a writer, and for the link, which cmp would follow.
  struct Case {
    const char16_t* name;
    const char* narrow;
    bool data, times, flags;
  };
  const Case cases[] = {
      {u"regular", "regular", true, true, true}, {u"sparse", "sparse", true, true, true},
      {u"folder", "folder", false, true, true},  {u"link", "link", false, false, false},
      {u"fifo", "fifo", false, true, false},     {u"empty", "empty", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    Common::Error e = Restore(c.name, Backup(c.name));
    ASSERT_TRUE(e.Empty()) << e.Code();
    EXPECT_EQ(Describe(root_ / "dst", c.narrow, c.times, c.flags),
              Describe(root_ / "src", c.narrow, c.times, c.flags));
    if (c.data) {
      // cmp prints nothing when the files are equal; a difference or a missing file gives text.
      EXPECT_EQ(Shell(root_, std::string("cmp src/") + c.narrow + " dst/" + c.narrow), "");
    }
  }
  EXPECT_EQ(fs::read_symlink(root_ / "dst/link"), "../some/where");
}

TEST_F(BackupTest, ChunksOfABackup) {
  Sh("head -c 40000 /dev/urandom > file && chattr +d file && : > empty && "
     "ln -s file link && mkdir folder");
  using namespace BackupFormat;
  {
    MemoryChunkSink sink;
    RecordingCallbacks callbacks;
    BackupStreams streams;
    streams.sink = &sink;
    // The 40000 bytes are reported in steps of 16384, 16384 and 7232, so the sums are 16384, 32768
    // and 40000.
    streams.callbacks = &callbacks;
    ASSERT_TRUE(PosixBackupEntry(*src_, streams, u"file").Empty());
    EXPECT_EQ(sink.Kinds(), (std::vector<uint8_t>{1, 4, 5, 6, 7, 8}));
    EXPECT_EQ(sink.Find(kChunkData)->payload, Slurp(root_ / "src/file"));
    EXPECT_EQ(sink.Find(kChunkAttributes)->payload, Le32(0));
    // A backup reports the running total of the data stream.
    EXPECT_EQ(callbacks.progress, (std::vector<uint64_t>{16384, 32768, 40000}));
    const std::string& record = sink.Find(kChunkPosixEntry)->payload;
    ASSERT_EQ(record.size(), 20u);
    // The record opens with its own size, 20, and then a zero word.
    EXPECT_EQ(record.substr(0, 8), Le32(20) + Le32(0));
  }
  // A link never gets a kind-8 chunk, and carries its target.
  auto link = Backup(u"link");
  EXPECT_EQ(Kinds(link), (std::vector<uint8_t>{1, 5, 6, 7}));
  // The size adds up as 4 + 4 + 12 + 2 + 10 = 32. The 12 bytes in the middle are copied from the
  // payload itself and so are not checked. The literal needs its explicit length because of the
  // embedded zeros: four 16-bit characters and a 16-bit terminator.
  EXPECT_EQ(link[2].payload, Le32(24 + 2 * 4) + Le32(5) + link[2].payload.substr(8, 12) + Le16(4) +
                                 std::string("f\0i\0l\0e\0\0\0", 10));
  // A directory: attributes 0x10 and no data.
  auto folder = Backup(u"folder");
  EXPECT_EQ(folder[0].kind, 1);
  EXPECT_EQ(folder[0].payload, Le32(0x10));
  for (auto& c : folder) EXPECT_NE(c.kind, 4);

  // An empty file still gives its data chunk, with one empty write.
  auto empty = Backup(u"empty");
  ASSERT_EQ(empty[1].kind, 4);
  // The payload alone could not tell a chunk that was never written from one with an empty write;
  // the count does.
  EXPECT_EQ(empty[1].writes, 1);
  EXPECT_EQ(empty[1].payload, "");
}

TEST_F(BackupTest, CommonBackupFlagsAndTheDirectoryItself) {
  Sh("echo content > file");
  // Each call gets a fresh sink, so the kinds listed come from that one backup.
  auto common = [&](const char16_t* name, uint32_t flags) {
    MemoryChunkSink sink;
    BackupStreams streams;
    streams.sink = &sink;
    streams.flags = flags;
    EXPECT_TRUE(CommonBackupFile(*src_, name, streams).Empty());
    return sink.Kinds();
  };
  // The common backup stops at kind 6; kinds 7 and 8 appeared above only through the POSIX entry
  // backup.
  EXPECT_EQ(common(u"file", 0), (std::vector<uint8_t>{1, 4, 5, 6}));
  EXPECT_EQ(common(u"file", kBackupDataOnly), (std::vector<uint8_t>{4}));
  EXPECT_EQ(common(u"file", kBackupNoData), (std::vector<uint8_t>{1, 5, 6}));
  // A null name stands for the directory itself, which has no data chunk.
  EXPECT_EQ(common(nullptr, 0), (std::vector<uint8_t>{1, 5, 6}));

  // A failing sink: the error names the directory and the entry.
  MemoryChunkSink sink;
  // The index counts from zero: the first chunk is accepted and creating the second one fails.
  sink.fail_at_chunk = 1;
  BackupStreams streams;
  streams.sink = &sink;
  Common::Error e = CommonBackupFile(*src_, u"file", streams);
  EXPECT_EQ(e.Code(), kFileBackupError);
  // The sink's own error is kept as the cause beneath the backup error.
  EXPECT_EQ(e.Cause().Code(), kFileWriteError);
  EXPECT_EQ(std::u16string(e.Record()->WideParam("name")), u"file");
  EXPECT_STREQ(e.Record()->ParamNames(), "path,name,$module");
  // A missing entry.
  EXPECT_EQ(CommonBackupFile(*src_, u"missing", streams).Code(), kFileNotFound);
}

}  // namespace
