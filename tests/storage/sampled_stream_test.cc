// Sample framing of file data, in both directions, and the stream requests
// that open it.
#include "storage/sampled_stream.h"

#include <gtest/gtest.h>

#include <numeric>

#include "file/file_error.h"
#include "memory_stream.h"
#include "storage/fes_requests.h"
#include "storage/protocol_error.h"

namespace {

using namespace QStorage;
using namespace QStorage::FesClient;
using storage_test::Bytes;
using storage_test::MemoryStream;
using storage_test::Message;
using storage_test::Thrown;
using storage_test::Wire;

// The log strings below spell out this same number, so changing one without the others breaks the
// log comparisons.
constexpr uint64_t kTimeout = 180000;
// Log text that MemoryStream records when a sample time-out is armed. kOff is the text for
// disarming it. Comparing whole logs therefore checks where the time-out calls fall between reads
// and writes, not just that they happen.
const std::string kArm = "SetTimeout 180000 0x2030008";
const std::string kOff = "SetTimeout 0 0x0";

// Consecutive values make a lost, repeated or swapped byte visible in a comparison. Data(10) is 1
// to 10; the values wrap to 0 after 255, so a run longer than 256 bytes would repeat itself.
Bytes Data(size_t n, uint8_t first = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// There is no bounds check: from + n must not exceed b.size(). With Data(10), Slice(data, 8, 2) is
// {9, 10}.
Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// --- output ---

TEST(SampledOutput, TenBytesInSamplesOfFour) {
  // The zero is the final status that Finish reads back after sending the last sample; without it
  // Finish would run into the end of the stream.
  auto conn = std::make_shared<MemoryStream>(Wire().u32(0));
  auto out = CreateSampledOutputStream(conn, 4, 0, kTimeout);
  // Creating the stream already disarms the time-out, before any data moves, so this entry leads
  // the logs of the output tests.
  EXPECT_EQ(conn->log, std::vector<std::string>{kOff});
  Bytes data = Data(10);
  out->Write(data.data(), data.size());
  // Prefix and data go in separate writes; 2 bytes stay for the last sample.
  ASSERT_EQ(conn->writes.size(), 4u);
  EXPECT_EQ(conn->writes[0], (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(conn->writes[1], Slice(data, 0, 4));
  EXPECT_EQ(conn->writes[2], (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(conn->writes[3], Slice(data, 4, 4));
  out->Finish();
  ASSERT_EQ(conn->writes.size(), 6u);
  // The top bit of the length field marks the last sample: length 2 with the mark is 0x80000002,
  // which is 02 00 00 80 in little-endian order.
  EXPECT_EQ(conn->writes[4], (Bytes{2, 0, 0, 0x80}));
  EXPECT_EQ(conn->writes[5], Slice(data, 8, 2));
  EXPECT_EQ(conn->Unread(), 0u);
  // The time-out is armed once per sample, ahead of its prefix. The arming for the last sample
  // also covers the wait for the status, and it is disarmed only after that status has been read.
  EXPECT_EQ(conn->log,
            (std::vector<std::string>{kOff, kArm, "Write 4", "Write 4", kArm, "Write 4", "Write 4",
                                      kArm, "Write 4", "Write 2", "Read 4", kOff}));
  out.reset();
  EXPECT_FALSE(conn->shut_down);  // finished: the connection may be pooled
}

TEST(SampledOutput, DataEndingOnABoundaryStaysPending) {
  auto conn = std::make_shared<MemoryStream>(Wire().u32(0));
  auto out = CreateSampledOutputStream(conn, 4, 0, kTimeout);
  Bytes data = Data(4);
  out->Write(data.data(), 4);
  // A full sample is held back, because at this point the stream cannot know whether more data
  // follows. Once Finish is called, the same four bytes go out with the last-sample mark
  // (0x80000004), so no extra empty sample is needed.
  EXPECT_TRUE(conn->writes.empty());
  out->Finish();
  EXPECT_EQ(conn->Written(), Wire().raw({4, 0, 0, 0x80}).raw(data).bytes());
}

TEST(SampledOutput, FirstSampleSizeThenSampleSize) {
  auto conn = std::make_shared<MemoryStream>(Wire().u32(0));
  // The sample size comes first in the argument list, then the size of the first sample. Nine
  // bytes therefore split into 3, 5 and 1.
  auto out = CreateSampledOutputStream(conn, 5, 3, kTimeout);
  Bytes data = Data(9);
  out->Write(data.data(), 3);
  // Three bytes fill the first sample exactly, so it stays pending like any other full sample
  // until the next write brings more.
  EXPECT_TRUE(conn->writes.empty());
  out->Write(data.data() + 3, 6);
  EXPECT_EQ(conn->Written(),
            Wire().u32(3).raw(Slice(data, 0, 3)).u32(5).raw(Slice(data, 3, 5)).bytes());
  out->Finish();
  EXPECT_EQ(conn->Written(), Wire()
                                 .u32(3)
                                 .raw(Slice(data, 0, 3))
                                 .u32(5)
                                 .raw(Slice(data, 3, 5))
                                 .u32(0x80000001)
                                 .raw(Slice(data, 8, 1))
                                 .bytes());
}

TEST(SampledOutput, ByteByByteWritesGiveTheSameSamples) {
  auto conn = std::make_shared<MemoryStream>(Wire().u32(0));
  auto out = CreateSampledOutputStream(conn, 4, 0, kTimeout);
  Bytes data = Data(13);
  // The thirteen bytes split into 4, 4, 4 and 1. A full sample leaves when the byte after it
  // arrives, so the fifth write sends the first sample, and the framing does not depend on how the
  // caller cuts its writes.
  for (uint8_t& b : data) out->Write(&b, 1);
  out->Finish();
  EXPECT_EQ(conn->Written(), Wire()
                                 .u32(4)
                                 .raw(Slice(data, 0, 4))
                                 .u32(4)
                                 .raw(Slice(data, 4, 4))
                                 .u32(4)
                                 .raw(Slice(data, 8, 4))
                                 .u32(0x80000001)
                                 .raw(Slice(data, 12, 1))
                                 .bytes());
}

TEST(SampledOutput, FinishWithNothingWrittenSendsNothingAndTheConnectionIsClosed) {
  // The wire is empty on purpose: if Finish tried to read a status here, it would throw.
  auto conn = std::make_shared<MemoryStream>();
  auto out = CreateSampledOutputStream(conn, 4, 0, kTimeout);
  out->Finish();
  EXPECT_TRUE(conn->writes.empty());
  EXPECT_EQ(conn->log, std::vector<std::string>{kOff});
  out.reset();
  // No last sample was sent and no status read, so the exchange is incomplete and destroying the
  // stream shuts the connection down instead of leaving it usable.
  EXPECT_TRUE(conn->shut_down);
}

TEST(SampledOutput, FinalStatusIsConvertedAndThrownAfterFinishing) {
  auto conn = std::make_shared<MemoryStream>(Wire().u32(0x98005D));
  auto out = CreateSampledOutputStream(conn, 4, 0, kTimeout);
  out->Write("ab", 2);
  Common::Error e = Thrown([&] { out->Finish(); });
  EXPECT_EQ(e.Code(), kFileDiskFull);
  // The status as the server sent it stays reachable as the cause of the converted error.
  EXPECT_EQ(e.Cause().Code(), 0x98005Du);
  out.reset();
  EXPECT_FALSE(conn->shut_down);  // the status came whole; the connection is sound
}

TEST(SampledOutput, WritingAfterFinishIsMisuse) {
  auto conn = std::make_shared<MemoryStream>(Wire().u32(0));
  auto out = CreateSampledOutputStream(conn, 4, 0, kTimeout);
  out->Write("ab", 2);
  out->Finish();
  // Two bytes fit into the sample buffer, so Write has nothing to submit and does not throw. The
  // misuse surfaces when the second Finish tries to send them.
  out->Write("cd", 2);  // only kept
  Common::Error e = Thrown([&] { out->Finish(); });
  EXPECT_EQ(e.Code(), kErrProtocolViolation);
  EXPECT_EQ(Message(e), "Attempt to submit new sample after finish.");
}

TEST(SampledOutput, BrokenConnectionLeavesTheStreamUnfinished) {
  auto conn = std::make_shared<MemoryStream>();  // no final status will come
  auto out = CreateSampledOutputStream(conn, 4, 0, kTimeout);
  // Write sends "abcd" and Finish sends "ef", both without trouble. The failure comes when Finish
  // looks for the status, so the stream still counts as unfinished and its destruction closes the
  // connection.
  out->Write("abcdef", 6);
  EXPECT_EQ(Thrown([&] { out->Finish(); }).Code(), kErrEndOfStream);
  out.reset();
  EXPECT_TRUE(conn->shut_down);
}

// --- input ---

TEST(SampledInput, ReadAcrossSamplesStopsAtTheEndAndReadsTheStatus) {
  Bytes data = Data(9);
  auto conn = std::make_shared<MemoryStream>(Wire()
                                                 .u32(4)
                                                 .raw(Slice(data, 0, 4))
                                                 .u32(4)
                                                 .raw(Slice(data, 4, 4))
                                                 .u32(0x80000001)
                                                 .raw(Slice(data, 8, 1))
                                                 .u32(0));
  auto in = CreateSampledInputStream(conn, 4, kTimeout);
  // Asking for ten bytes when nine exist forces the first call past the last sample and on to the
  // status. The odd start value of count shows that Read sets it.
  Bytes got(10, 0);
  uint64_t count = 99;
  in->Read(got.data(), 10, count);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(Slice(got, 0, 9), data);
  EXPECT_EQ(conn->Unread(), 0u);
  // A read after the end reports zero bytes and leaves the wire alone: the log below shows no
  // further "Read" entry for it.
  in->Read(got.data(), 10, count);
  EXPECT_EQ(count, 0u);
  in.reset();
  EXPECT_FALSE(conn->shut_down);
  // Each prefix read is preceded by arming the sample time-out; reaching
  // the end (twice in the first call, once in the second) disarms it.
  EXPECT_EQ(conn->log,
            (std::vector<std::string>{kArm, "Read 4", "Read 4", kArm, "Read 4", "Read 4", kArm,
                                      "Read 4", "Read 1", "Read 4", kOff, kOff, kOff}));
}

TEST(SampledInput, SmallReadsWithinASample) {
  Bytes data = Data(6);
  auto conn = std::make_shared<MemoryStream>(
      Wire().u32(4).raw(Slice(data, 0, 4)).u32(0x80000002).raw(Slice(data, 4, 2)).u32(0));
  auto in = CreateSampledInputStream(conn, 4, kTimeout);
  Bytes got;
  uint8_t b[3];
  uint64_t count = 0;
  // A short count marks the end. The reads return 3, then 3 (one byte left in the first sample and
  // two from the second), then 0, which ends the loop.
  do {
    in->Read(b, 3, count);
    got.insert(got.end(), b, b + count);
  } while (count == 3);
  EXPECT_EQ(got, data);
}

TEST(SampledInput, EmptyLastSampleReadsTheStatusAtOnce) {
  // Length 0 with the last-sample mark is a valid way to end the data. The status follows
  // directly, and here it is an error.
  auto conn = std::make_shared<MemoryStream>(Wire().u32(0x80000000).u32(0x980028));
  auto in = CreateSampledInputStream(conn, 4, kTimeout);
  uint8_t b[4];
  uint64_t count = 7;
  Common::Error e = Thrown([&] { in->Read(b, 4, count); });
  EXPECT_EQ(e.Code(), kFileNotFound);
  // Read resets count even though it throws, so the caller does not see the old 7.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(conn->Unread(), 0u);
  in.reset();
  EXPECT_FALSE(conn->shut_down);
}

// The maximum passed below is 4. The first case carries its five bytes in full, so it is the
// length that is refused and not missing data. An empty sample is allowed just as the last one;
// elsewhere it gets its own error code.
TEST(SampledInput, MalformedSamplesCloseTheConnection) {
  struct Case {
    const char* what;
    Bytes wire;
    Common::ErrorCode code;
    const char* message;
  } cases[] = {
      {"longer than the maximum",
       {5, 0, 0, 0x80, 1, 2, 3, 4, 5},
       kErrProtocolViolation,
       "Invalid sample length"},
      {"largest length field",
       {0xFF, 0xFF, 0xFF, 0xFF},
       kErrProtocolViolation,
       "Invalid sample length"},
      {"empty sample that is not the last",
       {0, 0, 0, 0, 0, 0, 0, 0},
       kErrSampleSize,
       "Chunk size is zero."},
  };
  for (const Case& c : cases) {
    auto conn = std::make_shared<MemoryStream>(c.wire);
    auto in = CreateSampledInputStream(conn, 4, kTimeout);
    uint8_t b[8];
    uint64_t count = 0;
    Common::Error e = Thrown([&] { in->Read(b, 8, count); });
    EXPECT_EQ(e.Code(), c.code) << c.what;
    EXPECT_EQ(Message(e), c.message) << c.what;
    // The stream object is still alive here, so it is Read that shuts the connection down, not the
    // destructor.
    EXPECT_TRUE(conn->shut_down) << c.what;
  }
}

TEST(SampledInput, CutMidSampleThrowsAndDropsTheConnection) {
  // The prefix promises four bytes but two follow.
  auto conn = std::make_shared<MemoryStream>(Wire().u32(4).raw({1, 2}));
  auto in = CreateSampledInputStream(conn, 4, kTimeout);
  uint8_t b[4];
  uint64_t count = 0;
  EXPECT_EQ(Thrown([&] { in->Read(b, 4, count); }).Code(), kErrEndOfStream);
  in.reset();
  EXPECT_TRUE(conn->shut_down);
}

// --- the stream requests ---

TEST(StreamRequests, AppendReplyOpensAnOutputStream) {
  AppendFileRequest::AppendFileReply got;
  AppendFileRequest r(
      "n", "s", 0, [&](const AppendFileRequest::AppendFileReply& v) { got = v; }, kTimeout);
  // First sample size 0: every sample has the sample size.
  auto conn = std::make_shared<MemoryStream>(Wire().u32(4).u32(0).u64(100).u64(5000).u32(0));
  // The reply body starts with the sample size; the reply's own status is not part of what
  // ProcessReply reads here. The trailing zero on the wire is left for Finish.
  r.ProcessReply(conn);
  EXPECT_EQ(got.startOffset, 100u);
  EXPECT_EQ(got.quota, 5000u);
  ASSERT_TRUE(got.stream);
  Bytes data = Data(5);
  got.stream->Write(data.data(), 5);
  // Five bytes with a sample size of 4: one sample goes out and the fifth byte waits for Finish.
  EXPECT_EQ(conn->Written(), Wire().u32(4).raw(Slice(data, 0, 4)).bytes());
  got.stream->Finish();
}

TEST(StreamRequests, ReplaceReplyOpensAnOutputStream) {
  ReplaceFileRequest::ReplaceFileReply got;
  ReplaceFileRequest r(
      "n", "s", 0, [&](const ReplaceFileRequest::ReplaceFileReply& v) { got = v; }, kTimeout);
  // Unlike the append reply, this one holds just a sample size and a quota, with no first sample
  // size and no start offset.
  auto conn = std::make_shared<MemoryStream>(Wire().u32(3).u64(77).u32(0));
  r.ProcessReply(conn);
  EXPECT_EQ(got.quota, 77u);
  got.stream->Write("abcd", 4);
  got.stream->Finish();
  EXPECT_EQ(conn->Written(), Wire().u32(3).raw({'a', 'b', 'c'}).u32(0x80000001).raw({'d'}).bytes());
}

TEST(StreamRequests, ReadReplyOpensAnInputStream) {
  std::shared_ptr<SampledInputStream> got;
  ReadFileRequest r(
      "n", "s", 0, 3, [&](const std::shared_ptr<SampledInputStream>& v) { got = v; }, kTimeout);
  // The leading 2 is the maximum sample size from the reply. The samples follow it: "xy" with
  // length 2, then "z" with the last-sample mark, then the status.
  auto conn = std::make_shared<MemoryStream>(
      Wire().u32(2).u32(2).raw({'x', 'y'}).u32(0x80000001).raw({'z'}).u32(0));
  r.ProcessReply(conn);
  ASSERT_TRUE(got);
  char b[3];
  uint64_t count = 0;
  got->Read(b, 3, count);
  EXPECT_EQ(std::string(b, count), "xyz");
}

TEST(StreamRequests, UnusableSampleSizesAreRefused) {
  // The base class pointer lets one loop run three kinds of request through ProcessReply. A sample
  // size of 0 is refused, while a first sample size of 0 is legal in an append reply and means the
  // normal size.
  struct Case {
    const char* what;
    std::shared_ptr<Request> request;
    Bytes reply;
    const char* message;
  } cases[] = {
      {"append, sample size 0",
       AppendFileRequest::Create(
           "n", "", 0, [](const auto&) {}, kTimeout),
       Wire().u32(0).u32(0).u64(0).u64(0), "Chunk size is zero."},
      {"append, sample size above cap",
       AppendFileRequest::Create(
           "n", "", 0, [](const auto&) {}, kTimeout),
       Wire().u32(kMaxSampleSize + 1).u32(0).u64(0).u64(0), "Chunk size too big."},
      {"append, first sample above cap",
       AppendFileRequest::Create(
           "n", "", 0, [](const auto&) {}, kTimeout),
       Wire().u32(4).u32(0x7FFFFFFF).u64(0).u64(0), "Chunk size too big."},
      {"replace, sample size 0",
       ReplaceFileRequest::Create(
           "n", "", 0, [](const auto&) {}, kTimeout),
       Wire().u32(0).u64(0), "Chunk size is zero."},
      {"read, sample size above cap",
       ReadFileRequest::Create(
           "n", "", 0, 1, [](const auto&) {}, kTimeout),
       Wire().u32(0xFFFFFFFF), "Chunk size too big."},
  };
  for (Case& c : cases) {
    auto conn = std::make_shared<MemoryStream>(c.reply);
    Common::Error e = Thrown([&] { c.request->ProcessReply(conn); });
    // Zero and oversize share one error code, so the message is what tells the cases apart.
    EXPECT_EQ(e.Code(), kErrSampleSize) << c.what;
    EXPECT_EQ(Message(e), c.message) << c.what;
    EXPECT_TRUE(conn->shut_down) << c.what;
  }
}

}  // namespace
