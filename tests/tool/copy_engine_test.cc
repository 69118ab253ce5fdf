// The parallel copy engine over stand-in sources and targets, with small
// chunks: whole copies, holes for zero pages and unallocated chunks, faults
// of either side, and the multi-stream reader side of downloads.
#include "tool/copy_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "copy_test_files.h"
#include "file/memory_file.h"
#include "file/posix_dir.h"
#include "support/temp_dir.h"

using tool_test::ByteSource;
using tool_test::Pattern;
using tool_test::ReadLog;
using tool_test::RecordingTarget;
using tool_test::SourceDir;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kChunk = 4 * kPage;

Tool::CopyGeometry Small(uint32_t buffers = 3) {
  Tool::CopyGeometry g;
  g.chunkSize = kChunk;
  g.bufferCount = buffers;
  g.multiStreamThreshold = 2 * kChunk;
  return g;
}

std::string Ops(const RecordingTarget& t) {
  std::string s;
  for (const auto& op : t.ops) s += op + " ";
  return s;
}

TEST(CopyEngine, CopiesSourcesOfEverySizeWhole) {
  const uint64_t sizes[] = {0, 1, kPage, kPage + 1, kChunk, kChunk + 1, 7 * kChunk + 100};
  for (uint32_t buffers : {1u, 3u}) {
    for (uint64_t size : sizes) {
      SCOPED_TRACE("size " + std::to_string(size) + " buffers " + std::to_string(buffers));
      const auto data = Pattern(size);
      ByteSource source(&data, nullptr, 1);
      RecordingTarget target;
      uint64_t copied = 99;
      Common::Error e = Tool::CopyWithReadAhead(source, target, copied, Small(buffers));
      EXPECT_FALSE(e) << e.Code();
      EXPECT_EQ(copied, size);
      EXPECT_EQ(target.bytes, data);
    }
  }
}

TEST(CopyEngine, EmptySourceHandsOverOneEmptyWrite) {
  const std::vector<uint8_t> data;
  ByteSource source(&data, nullptr, 1);
  RecordingTarget target;
  uint64_t copied = 5;
  EXPECT_FALSE(Tool::CopyWithReadAhead(source, target, copied, Small()));
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(Ops(target), "W0 ");
}

TEST(CopyEngine, ZeroPagesBecomeSeeksThatExtendTheTarget) {
  struct Case {
    const char* what;
    uint64_t size;
    std::vector<int> zeroPages;  // page indexes to clear
    const char* ops;
  };
  const Case cases[] = {
      {"first page zero", kChunk, {0}, "W0 S4096 T4096 W12288 W0 "},
      {"all zero with a tail", kChunk + 100, {0, 1, 2, 3, 4}, "W0 S16384 T16384 W0 W100 "},
      {"zero page in the middle", kChunk, {1, 2}, "W4096 S8192 T12288 W4096 "},
      {"last page zero", kChunk, {3}, "W12288 S4096 T16384 W0 "},
      {"short tail stays written even when zero", 2 * kPage + 10, {2}, "W8192 W10 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = Pattern(c.size);
    for (int p : c.zeroPages) {
      const size_t from = static_cast<size_t>(p) * kPage;
      const size_t to = std::min<size_t>(from + kPage, data.size());
      std::fill(data.begin() + from, data.begin() + to, 0);
    }
    ByteSource source(&data, nullptr, 1);
    RecordingTarget target;
    uint64_t copied = 0;
    EXPECT_FALSE(Tool::CopyWithReadAhead(source, target, copied, Small()));
    EXPECT_EQ(Ops(target), c.ops);
    EXPECT_EQ(target.bytes, data);
    // Zero pages inside a copied chunk count as copied.
    EXPECT_EQ(copied, c.size);
  }
}

TEST(CopyEngine, UnallocatedChunksAreNeitherReadNorCounted) {
  // Five chunks; chunk 3 holds no data. The granule is a page, so the answer
  // comes in several pieces.
  auto data = Pattern(5 * kChunk);
  std::fill(data.begin() + 3 * kChunk, data.begin() + 4 * kChunk, 0);
  ReadLog log;
  ByteSource source(&data, &log, 1);
  source.granule = kPage;
  source.flags.assign(20, 1);
  source.flags[12] = 0;  // the first page of chunk 3 decides
  source.flags[13] = 1;
  RecordingTarget target;
  uint64_t copied = 0;
  EXPECT_FALSE(Tool::CopyWithReadAhead(source, target, copied, Small(2)));
  EXPECT_EQ(target.bytes, data);
  EXPECT_EQ(copied, 4 * kChunk);
  std::vector<int64_t> offsets;
  for (auto& [h, off] : log.reads) offsets.push_back(off);
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, kChunk, 2 * kChunk, 4 * kChunk}));
  EXPECT_NE(Ops(target).find("S16384 T65536 "), std::string::npos) << Ops(target);
}

TEST(CopyEngine, UnallocatedLastChunkStillEndsTargetAtSourceSize) {
  const uint64_t size = 2 * kChunk + 300;
  auto data = Pattern(size);
  std::fill(data.begin() + 2 * kChunk, data.end(), 0);
  ByteSource source(&data, nullptr, 1);
  source.granule = kChunk;
  // The answer also reaches past the end of the source; those flags name
  // no chunk of this copy.
  source.flags = {1, 1, 0, 0, 0};
  source.flagsPerAnswer = 10;
  RecordingTarget target;
  uint64_t copied = 0;
  EXPECT_FALSE(Tool::CopyWithReadAhead(source, target, copied, Small()));
  EXPECT_EQ(target.bytes.size(), size);
  EXPECT_EQ(target.bytes, data);
  EXPECT_EQ(copied, 2 * kChunk);
  EXPECT_EQ(target.ops.back(), "T" + std::to_string(size));
}

TEST(CopyEngine, ReadFailureWritesWhatArrivedThenReturnsTheError) {
  const auto data = Pattern(6 * kChunk);
  ByteSource source(&data, nullptr, 1);
  source.failAt = 2 * kChunk;
  source.failBytes = 1000;
  RecordingTarget target;
  uint64_t copied = 0;
  Common::Error e = Tool::CopyWithReadAhead(source, target, copied, Small());
  EXPECT_EQ(e.Code(), 0x2030008u);
  // The writer stops after the first chunk at whose end it finds the error;
  // the failed chunk's bytes are the most it writes.
  EXPECT_LE(copied, 2 * kChunk + 1000);
  EXPECT_EQ(copied % kChunk == 0 || copied == 2 * kChunk + 1000, true) << copied;
  EXPECT_EQ(target.bytes, std::vector<uint8_t>(data.begin(), data.begin() + copied));
}

TEST(CopyEngine, TargetFailureStopsTheReaderSoon) {
  for (bool short_write : {false, true}) {
    SCOPED_TRACE(short_write ? "short write" : "write error");
    const auto data = Pattern(40 * kChunk);
    ReadLog log;
    ByteSource source(&data, &log, 1);
    RecordingTarget target;
    target.failWrite = 0;
    target.shortInsteadOfError = short_write;
    uint64_t copied = 0;
    Common::Error e = Tool::CopyWithReadAhead(source, target, copied, Small(3));
    EXPECT_EQ(e.Code(), short_write ? 0x40004u : 0x40003u);
    EXPECT_EQ(copied, 0u);
    // The reader fills at most every buffer and reads one more chunk after
    // the writer gave one back; it has been joined when the copy returned.
    EXPECT_LE(log.reads.size(), 4u);
  }
}

// A chunk is read with one read, and a count short of the chunk means the
// end of the source. A source that shrank, or one that hands out pieces
// mid-file, ends the copy with 0x40002 after the bytes it gave: never a
// chunk written with bytes it did not read, never a wait for chunks that
// will not come.
TEST(CopyEngine, ShortReadBeforeTheEndEndsTheCopyWithEndOfFile) {
  struct Case {
    const char* name;
    int64_t visibleSize;
    uint64_t maxPerRead;
    uint64_t copied;
  } cases[] = {
      {"source that shrank", static_cast<int64_t>(kChunk) + 10, 0, kChunk + 10},
      {"source that hands out pieces", -1, 1000, 1000},
  };
  for (const Case& c : cases) {
    const auto data = Pattern(6 * kChunk);
    ByteSource source(&data, nullptr, 1);
    source.visibleSize = c.visibleSize;
    source.maxPerRead = c.maxPerRead;
    RecordingTarget target;
    uint64_t copied = 0;
    Common::Error e = Tool::CopyWithReadAhead(source, target, copied, Small());
    EXPECT_EQ(e.Code(), 0x40002u) << c.name;
    EXPECT_EQ(copied, c.copied) << c.name;
    EXPECT_TRUE(std::equal(target.bytes.begin(), target.bytes.end(), data.begin())) << c.name;
  }
}

TEST(CopyEngine, MemoryTargetGetsZerosWhereChunksWereSkipped) {
  auto data = Pattern(4 * kChunk + 9);
  std::fill(data.begin() + kChunk, data.begin() + 2 * kChunk + 3 * kPage, 0);
  ByteSource source(&data, nullptr, 1);
  source.granule = kChunk;
  source.flags = {1, 0, 1, 1, 1};
  auto target = Common::CreateMemoryFile();
  uint64_t copied = 0;
  EXPECT_FALSE(Tool::CopyWithReadAhead(source, *target, copied, Small()));
  ASSERT_EQ(target->Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(std::vector<uint8_t>(target->GetData(), target->GetData() + data.size()), data);
  EXPECT_EQ(copied, 3 * kChunk + 9);
}

TEST(CopyEngine, LocalTargetReceivesHolesForZeroData) {
  const std::string dir_path = TestSupport::MakeTempDir("ov_copy_engine");
  ASSERT_FALSE(dir_path.empty());
  {
    auto data = Pattern(8 * kChunk);
    std::fill(data.begin() + kChunk, data.begin() + 7 * kChunk, 0);
    ByteSource source(&data, nullptr, 1);
    posix_dir dir(dir_path);
    std::unique_ptr<ro_file> target(dir.Create(u"copy", false, nullptr));
    ASSERT_TRUE(target) << dir.TakeError().Code();
    uint64_t copied = 0;
    EXPECT_FALSE(Tool::CopyWithReadAhead(source, *target, copied, Small()));
    target.reset();
    struct stat st {};
    ASSERT_EQ(stat((dir_path + "/copy").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), data.size());
    FILE* f = fopen((dir_path + "/copy").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(fread(back.data(), 1, back.size(), f), back.size());
    fclose(f);
    EXPECT_EQ(back, data);
    // Six zero chunks were seeked over: the file holds fewer blocks than its
    // size (file systems without holes store them anyway).
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= data.size())
      std::printf("note: the temporary directory's file system keeps no holes\n");
  }
  std::filesystem::remove_all(dir_path);
}

// ---- The multi-stream reader side of downloads.

TEST(MultiStreamCopy, LargeFileIsReadOverEveryHandleTheDirectoryAllows) {
  const auto data = Pattern(7 * kChunk + 5);
  ReadLog log;
  SourceDir box(&data, &log);
  box.maxOpens = 2;  // the driver's handle and one more, then 0x4000B
  RecordingTarget target;
  uint64_t copied = 0;
  Common::Error e = Tool::CopyWithReadAheadMultiStream(box, u"f", target, copied, nullptr, Small());
  EXPECT_FALSE(e) << e.Code();
  EXPECT_EQ(target.bytes, data);
  EXPECT_EQ(copied, data.size());
  EXPECT_EQ(box.opens, 3);
  EXPECT_EQ(box.shares, (std::vector<bool>{false, true, true}));
  for (auto& [handle, offset] : log.reads) {
    const int64_t chunk = offset / static_cast<int64_t>(kChunk);
    EXPECT_EQ(handle, chunk % 2 == 0 ? 1 : 2) << "chunk " << chunk;
  }
  size_t chunk_reads = 0;
  for (auto& [handle, offset] : log.reads) chunk_reads += offset % kChunk == 0 ? 1 : 0;
  EXPECT_EQ(chunk_reads, 8u);
}

TEST(MultiStreamCopy, FileAtTheThresholdUsesTheOneHandle) {
  const auto data = Pattern(2 * kChunk);
  ReadLog log;
  SourceDir box(&data, &log);
  RecordingTarget target;
  uint64_t copied = 0;
  EXPECT_FALSE(Tool::CopyWithReadAheadMultiStream(box, u"f", target, copied, nullptr, Small()));
  EXPECT_EQ(box.opens, 1);
  EXPECT_EQ(target.bytes, data);
}

TEST(MultiStreamCopy, HandlesStayWithinTheBufferCount) {
  const auto data = Pattern(12 * kChunk);
  SourceDir box(&data, nullptr);
  RecordingTarget target;
  uint64_t copied = 0;
  EXPECT_FALSE(Tool::CopyWithReadAheadMultiStream(box, u"f", target, copied, nullptr, Small(3)));
  EXPECT_EQ(box.opens, 3);
  EXPECT_EQ(target.bytes, data);
}

TEST(MultiStreamCopy, ReadFailureOnSecondHandleEndsAfterItsChunk) {
  const auto data = Pattern(9 * kChunk);
  SourceDir box(&data, nullptr);
  box.maxOpens = 2;
  box.configure = [](ByteSource& s, int handle) {
    if (handle == 2) {
      s.failAt = 5 * kChunk;
      s.failBytes = 10;
    }
  };
  RecordingTarget target;
  uint64_t copied = 0;
  Common::Error e = Tool::CopyWithReadAheadMultiStream(box, u"f", target, copied, nullptr, Small());
  EXPECT_EQ(e.Code(), 0x2030008u);
  EXPECT_LE(copied, 5 * kChunk + 10);
  EXPECT_EQ(copied % kChunk == 0 || copied == 5 * kChunk + 10, true) << copied;
  EXPECT_EQ(target.bytes, std::vector<uint8_t>(data.begin(), data.begin() + copied));
}

TEST(MultiStreamCopy, OpenFailureOtherThanNotReadyEndsBeforeAnyRead) {
  const auto data = Pattern(9 * kChunk);
  ReadLog log;
  SourceDir box(&data, &log);
  box.failOpen = 3;
  RecordingTarget target;
  uint64_t copied = 0;
  Common::Error e = Tool::CopyWithReadAheadMultiStream(box, u"f", target, copied, nullptr, Small());
  EXPECT_EQ(e.Code(), 0x2030008u);
  EXPECT_TRUE(target.ops.empty());
  EXPECT_TRUE(log.reads.empty());
}

TEST(MultiStreamCopy, EmptyFileAndUnallocatedMiddle) {
  {
    const std::vector<uint8_t> empty;
    SourceDir box(&empty, nullptr);
    RecordingTarget target;
    uint64_t copied = 3;
    EXPECT_FALSE(Tool::CopyWithReadAheadMultiStream(box, u"f", target, copied, nullptr, Small()));
    EXPECT_EQ(copied, 0u);
    EXPECT_TRUE(target.bytes.empty());
  }
  {
    auto data = Pattern(8 * kChunk);
    std::fill(data.begin() + 3 * kChunk, data.begin() + 4 * kChunk, 0);
    ReadLog log;
    SourceDir box(&data, &log);
    box.maxOpens = 2;
    box.configure = [](ByteSource& s, int) {
      s.granule = kChunk;
      s.flags = {1, 1, 1, 0, 1, 1, 1, 1};
    };
    RecordingTarget target;
    uint64_t copied = 0;
    EXPECT_FALSE(Tool::CopyWithReadAheadMultiStream(box, u"f", target, copied, nullptr, Small()));
    EXPECT_EQ(target.bytes, data);
    EXPECT_EQ(copied, 7 * kChunk);
    // Each run starts again with the first handle: chunk 4 is read by it.
    for (auto& [handle, offset] : log.reads) {
      if (offset == static_cast<int64_t>(4 * kChunk)) {
        EXPECT_EQ(handle, 1);
      }
      EXPECT_NE(offset, static_cast<int64_t>(3 * kChunk));
    }
  }
}

}  // namespace
