// Every request of the storage protocol against the local gateway simulator
// (a separate decoder written from the gateway's side), over the program's
// TLS client: what the client sends must parse there, and what comes back
// must read here, including the simulator's injected faults.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "file/file_error.h"
#include "gateway_link.h"
#include "memory_stream.h"
#include "storage/fes_requests.h"
#include "storage/handshake_request.h"

namespace {

using namespace QStorage;
using namespace QStorage::FesClient;
using storage_test::Exchange;
using storage_test::GatewayConnection;
using storage_test::Message;
using storage_test::Thrown;
using Reply = HandshakeRequest::HandshakeReply;

// Drives storage requests over a TLS connection to a simulator that each test starts for itself,
// and checks the replies and, for the handshake, the simulator's log. The helpers wrap Exchange: a
// request's handler stores the reply or stream in a local, and file data then moves over the same
// connection, so a stream has to be finished or read out before the next request. Server statuses
// are returned, while transport and protocol failures are thrown and caught with Thrown. Steps
// inside a test depend on their order, through the stored files and the simulator's count of
// requests.
std::string Pattern(size_t n, char seed) {
  std::string s(n, 0);
  // The product is reduced before the seed is added, so the values repeat only after 251 bytes, as
  // 7 and 251 share no factor. That period divides none of the sample, fragment or buffer sizes
  // used here, so a block moved or repeated by such a size shows up in a comparison. With seed 'a'
  // (97), byte 1 is 104 and byte 36 is 98, since 252 % 251 = 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Uploads `data` through a replace (append when `append`) request.
void Upload(const std::shared_ptr<GatewayConnection>& c, const std::string& name,
            const std::string& suffix, uint64_t lock, const std::string& data, bool append,
            uint64_t* start_offset = nullptr) {
  // The handler runs inside Exchange and passes the stream out through this pointer, which
  // outlives the request object of either branch.
  std::shared_ptr<SampledOutputStream> out;
  Common::Error status;
  if (append) {
    AppendFileRequest r(
        name, suffix, lock,
        [&](const AppendFileRequest::AppendFileReply& reply) {
          out = reply.stream;
          if (start_offset) *start_offset = reply.startOffset;
        },
        60000);
    status = Exchange(c, r);
  } else {
    ReplaceFileRequest r(
        name, suffix, lock,
        [&](const ReplaceFileRequest::ReplaceFileReply& reply) { out = reply.stream; }, 60000);
    status = Exchange(c, r);
  }
  // ASSERT leaves only this function, so callers follow with ASSERT_NO_FATAL_FAILURE. After an
  // error status the handler has not run and there is no stream to write to.
  ASSERT_TRUE(status.Empty()) << std::hex << status.Code();
  ASSERT_TRUE(out);
  out->Write(data.data(), data.size());
  // Finish also takes the server's final status and throws it when it is a failure, so an upload
  // is complete only once this returns.
  out->Finish();
}

std::string Download(const std::shared_ptr<GatewayConnection>& c, const std::string& name,
                     const std::string& suffix, uint64_t offset, uint64_t size,
                     Common::Error* status_out = nullptr) {
  std::shared_ptr<SampledInputStream> in;
  ReadFileRequest r(
      name, suffix, offset, size, [&](const std::shared_ptr<SampledInputStream>& s) { in = s; },
      60000);
  Common::Error status = Exchange(c, r);
  if (status_out) *status_out = status;
  // Exchange skips ProcessReply on an error status, so the handler has not set the stream and it
  // must not be read.
  if (!status.Empty()) return "";
  std::string data;
  char buffer[333];
  uint64_t count = 0;
  // A count below the buffer size is taken as the end, so Read has to fill the buffer across
  // sample borders: with samples of 700 the third read covers bytes 666 to 998. For 4000 bytes the
  // loop makes twelve full reads and one of 4; a size divisible by 333 would end on a read of 0.
  do {
    in->Read(buffer, sizeof(buffer), count);
    data.append(buffer, count);
  } while (count == sizeof(buffer));
  // Reading again after the end must give 0 bytes instead of failing or starting on the next
  // reply.
  in->Read(buffer, sizeof(buffer), count);
  EXPECT_EQ(count, 0u);
  return data;
}

uint64_t FileSize(const std::shared_ptr<GatewayConnection>& c, const std::string& name,
                  const std::string& suffix, Common::Error* status_out = nullptr) {
  // Keeps the largest value when the handler does not run, so a failed request can be told from an
  // empty file of size 0.
  uint64_t size = ~0ull;
  GetFileSizeRequest r(name, suffix, [&](const uint64_t& v) { size = v; });
  Common::Error status = Exchange(c, r);
  if (status_out) *status_out = status;
  return size;
}

TEST(GatewayRoundTrip, Handshake) {
  SimTest::Sim sim({"--caps", "1,2,9", "--version", "2.4.6"});
  auto c = GatewayConnection::Open(sim.port());
  ASSERT_TRUE(c);
  Reply got;
  // The capabilities are given as 0, 9, 2 but travel as a bit set, which keeps no order, so the
  // simulator's log shows 0+2+9.
  HandshakeRequest r("Orvane", 1, 0, 1, {0, 9, 2}, "", [&](const Reply& v) { got = v; });
  EXPECT_TRUE(Exchange(c, r).Empty());
  EXPECT_EQ(got.serverName, "ov_gateway_sim");
  EXPECT_EQ(got.majorVersion, 2u);
  EXPECT_EQ(got.minorVersion, 4u);
  EXPECT_EQ(got.thirdVersion, 6u);
  EXPECT_EQ(got.capabilities, (std::vector<uint32_t>{1, 2, 9}));
  EXPECT_EQ(got.redirectAddress, "");
  // The connection stays usable for requests after the handshake.
  EXPECT_EQ(FileSize(c, "missing", ""), ~0ull);
  // The gateway read the body field by field as it was meant.
  c.reset();
  sim.Stop();
  std::string log = sim.Log();
  EXPECT_NE(log.find("method=Handshake"), std::string::npos) << log;
  EXPECT_NE(log.find("first=\"\" client=\"Orvane\" numbers=\"1.0.1\" caps=\"0+2+9\""),
            std::string::npos)
      << log;
}

TEST(GatewayRoundTrip, HandshakeReplies) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Common::ErrorCode status;  // the reply status, 0 for none
    Common::ErrorCode thrown;  // thrown while reading, 0 for none
    const char* redirect;      // expected address when nothing failed
  } cases[] = {
      {"redirect",
       {"--fault", "method=Handshake,redirect=gw2.example:7001"},
       0,
       0,
       "gw2.example:7001"},
      {"redirect with a zero byte",
       {"--fault", "method=Handshake,redirect=gw2.example:7001,redirect-nul"},
       0,
       0,
       "gw2.example:7001"},
      {"redirect type 2",
       {"--fault", "method=Handshake,redirect-type=2"},
       0,
       kErrHandshake,
       nullptr},
      {"error status", {"--fault", "method=Handshake,status=0x980003"}, 0x980003, 0, nullptr},
      {"old gateway answering 0x9800E0", {"--legacy", "status"}, 0x9800E0, 0, nullptr},
      {"old gateway closing", {"--legacy", "close"}, 0, kErrEndOfStream, nullptr},
  };
  for (const Case& k : cases) {
    SimTest::Sim sim(k.args);
    auto c = GatewayConnection::Open(sim.port());
    ASSERT_TRUE(c) << k.what;
    Reply got;
    bool called = false;
    HandshakeRequest r("Orvane", 1, 0, 1, {1}, "", [&](const Reply& v) {
      got = v;
      called = true;
    });
    Common::Error status;
    // Exchange returns the server's status but throws what fails while reading, so a row expects
    // at most one of the two. When it throws, the assignment never happens and status stays empty
    // with code 0.
    Common::Error thrown = Thrown([&] { status = Exchange(c, r); });
    EXPECT_EQ(thrown.Code(), k.thrown) << k.what;
    EXPECT_EQ(status.Code(), k.status) << k.what;
    // A refused or failed reply must not reach the handler; only the rows with an expected address
    // do.
    EXPECT_EQ(called, k.redirect != nullptr) << k.what;
    if (k.redirect) {
      EXPECT_EQ(got.redirectAddress, k.redirect) << k.what;
    }
  }
}

// One file through its life: created, uploaded in samples, appended,
// read back, listed, locked, made sparse, renamed, swapped and deleted.
TEST(GatewayRoundTrip, FileRequests) {
  // The sizes are small and differ from each other, so files of a few thousand bytes cross sample,
  // fragment and block borders at different offsets.
  SimTest::Sim sim({"--sample-size", "1000", "--first-sample-size", "300", "--read-sample-size",
                    "700", "--fragment-size", "1024", "--block-size", "256"});
  auto c = GatewayConnection::Open(sim.port());
  ASSERT_TRUE(c);
  // In UTF-8 this name takes 15 bytes for 11 characters, so a length counted in characters would
  // not match the bytes sent.
  const std::string name = "Grüße €.bin", box = "box";

  ExtendedOpenCreateRequest::ExtendedOpenCreateReply opened;
  ExtendedOpenCreateRequest open(
      name, box, CREATE | NEW_FILE, 0, LOCK_NORMAL,
      [&](const ExtendedOpenCreateRequest::ExtendedOpenCreateReply& v) { opened = v; });
  ASSERT_TRUE(Exchange(c, open).Empty());
  // This id goes with the uploads, the refresh, the sparse request and the unlock below; the
  // requests after the unlock pass 0.
  const uint64_t lock = opened.lock;
  EXPECT_NE(lock, 0u);
  EXPECT_EQ(opened.size, 0u);

  // 2500 bytes: samples of 1000, 1000 and a last one of 500.
  const std::string first = Pattern(2500, 'a');
  Upload(c, name, box, lock, first, false);
  ASSERT_NO_FATAL_FAILURE();
  EXPECT_EQ(FileSize(c, name, box), 2500u);

  // Appending: a first sample of 300, then 1000, then the rest.
  const std::string more = Pattern(1500, 'q');
  uint64_t start = 0;
  Upload(c, name, box, lock, more, true, &start);
  ASSERT_NO_FATAL_FAILURE();
  // The start offset is the size before the append, so the new bytes take offsets 2500 to 3999.
  EXPECT_EQ(start, 2500u);

  FileInfoData info;
  GetFileInfoRequest get_info(name, box, [&](const FileInfoData& v) { info = v; });
  ASSERT_TRUE(Exchange(c, get_info).Empty());
  EXPECT_EQ(info.logicalSize, 4000u);
  // Times arrive as microseconds and are kept as milliseconds.
  const uint64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // A time left in microseconds would be about a thousand times now_ms and miss this upper bound.
  // The slack of a minute ahead and an hour back keeps the check independent of exact timing.
  EXPECT_LT(info.lastChangeTime, now_ms + 60000);
  EXPECT_GT(info.lastChangeTime, now_ms - 3600000);

  EXPECT_EQ(Download(c, name, box, 0, 4000), first + more);
  // The range 2400 to 2599 straddles the join at 2500: the last 100 bytes of the first upload,
  // then the first 100 of the appended data.
  EXPECT_EQ(Download(c, name, box, 2400, 200), first.substr(2400) + more.substr(0, 100));

  FileInfoMap listing;
  GetFileInfoListRequest list("", [&](const FileInfoMap& v) { listing = v; });
  ASSERT_TRUE(Exchange(c, list).Empty());
  ASSERT_EQ(listing.count(name + "::" + box), 1u);
  EXPECT_EQ(listing[name + "::" + box].logicalSize, 4000u);

  // A second holder meets the lock; an unknown lock id is refused.
  auto other = GatewayConnection::Open(sim.port());
  ASSERT_TRUE(other);
  // Lock id 0 asks for a new lock, whereas the refresh further down passes the id it already
  // holds.
  LockFileRequest conflicting(name, box, 0, LOCK_EXCLUSIVE, [](const uint64_t&) {});
  Common::Error status = Exchange(other, conflicting);
  EXPECT_EQ(status.Code(), kFileLockFailed);
  // Conversion maps several server statuses to one file error, so only the cause tells a
  // conflicting lock (0x980410) from an unknown id (0x980411).
  EXPECT_EQ(status.Cause().Code(), 0x980410u);
  DeleteFileRequest wrong_lock(name, box, lock + 12345);
  status = Exchange(other, wrong_lock);
  EXPECT_EQ(status.Code(), kFileLockFailed);
  EXPECT_EQ(status.Cause().Code(), 0x980411u);
  // Refreshing our own lock keeps its id.
  uint64_t refreshed = 0;
  LockFileRequest refresh(name, box, lock, LOCK_NORMAL, [&](const uint64_t& v) { refreshed = v; });
  ASSERT_TRUE(Exchange(c, refresh).Empty());
  EXPECT_EQ(refreshed, lock);

  // Fragment 1 (bytes 1024..2047) becomes a hole.
  SparseFileRequest sparse(name, box, lock, {1024, 2048});
  ASSERT_TRUE(Exchange(c, sparse).Empty());
  GetAllocationInfoRequest::GetAllocationInfoReply alloc;
  GetAllocationInfoRequest get_alloc(
      name, box, 0, [&](const GetAllocationInfoRequest::GetAllocationInfoReply& v) { alloc = v; });
  ASSERT_TRUE(Exchange(c, get_alloc).Empty());
  EXPECT_EQ(alloc.fragment_size, 1024u);
  EXPECT_EQ(alloc.blockSize, 256u);
  // 4000 bytes in fragments of 1024 make three full ones and one of 928, hence four entries; the
  // hole is the entry that reads 0.
  ASSERT_EQ(alloc.allocInfo.size(), 4u);
  EXPECT_GT(alloc.allocInfo[0], 0u);
  EXPECT_EQ(alloc.allocInfo[1], 0u);
  EXPECT_EQ(Download(c, name, box, 1024, 1024), std::string(1024, '\0'));

  UnlockFileRequest unlock(name, box, lock);
  ASSERT_TRUE(Exchange(c, unlock).Empty());

  RenameFileRequest rename(name, box, "renamed.bin", "box2", 0);
  ASSERT_TRUE(Exchange(c, rename).Empty());
  // Still 4000 after the sparse request: the hole gives up allocated space but leaves the logical
  // size alone.
  EXPECT_EQ(FileSize(c, "renamed.bin", "box2"), 4000u);
  FileSize(c, name, box, &status);
  EXPECT_EQ(status.Code(), kFileNotFound);
  EXPECT_EQ(status.Cause().Code(), 0x980028u);

  // A replace with lock 0 also creates the file when it does not exist, so no open request is
  // needed first.
  Upload(c, "small.bin", "box", 0, "xyz", false);
  ASSERT_NO_FATAL_FAILURE();
  SwapFilesRequest swap("renamed.bin", "box2", "small.bin", "box", 0, 0);
  ASSERT_TRUE(Exchange(c, swap).Empty());
  // The names stay and the contents change places, so the 3 bytes are now under renamed.bin and
  // the 4000 under small.bin.
  EXPECT_EQ(FileSize(c, "renamed.bin", "box2"), 3u);
  EXPECT_EQ(Download(c, "renamed.bin", "box2", 0, 3), "xyz");
  EXPECT_EQ(FileSize(c, "small.bin", "box"), 4000u);

  GetQuotaRequest::GetQuotaReply quota;
  GetQuotaRequest get_quota("", [&](const GetQuotaRequest::GetQuotaReply& v) { quota = v; });
  ASSERT_TRUE(Exchange(c, get_quota).Empty());
  // 4000 + 3 bytes in two files: the hole is counted at its full length.
  EXPECT_EQ(quota.datacurrent, 4003u);
  EXPECT_EQ(quota.inodecurrent, 2u);
  EXPECT_EQ(quota.datahard, 1ull << 40);

  DeleteFileRequest remove("small.bin", "box", 0);
  ASSERT_TRUE(Exchange(c, remove).Empty());
  FileSize(c, "small.bin", "box", &status);
  EXPECT_EQ(status.Code(), kFileNotFound);
  // The refused requests above were answered with a status, and a status must leave the connection
  // open.
  EXPECT_FALSE(c->shut_down);
}

// The simulator's injected faults, each met on the request it names.
TEST(GatewayRoundTrip, InjectedFaults) {
  // The nth values count requests per method over the simulator's whole run, not per connection:
  // the three ReadFile faults meet three downloads on separate connections, and the second
  // ReplaceFile is the one after the first Upload. Adding or moving a request of these methods
  // shifts the faults to other steps.
  SimTest::Sim sim(
      {"--read-sample-size", "100", "--fault", "method=GetFileSize,nth=1,status=0x980003",
       "--fault", "method=ReplaceFile,nth=2,final-status=0x98005D", "--fault",
       "method=GetFileInfo,invoke-id=wrong", "--fault", "method=GetFileInfoList,close=mid-body",
       "--fault", "method=ReadFile,nth=1,oversize-sample", "--fault",
       "method=ReadFile,nth=2,close=mid-sample", "--fault", "method=ReadFile,nth=3,last-empty"});
  const std::string data = Pattern(250, 'k');
  auto c = GatewayConnection::Open(sim.port());
  ASSERT_TRUE(c);
  Upload(c, "f", "", 0, data, false);
  ASSERT_NO_FATAL_FAILURE();

  // A status of the server: converted where known, the id consumed, the
  // connection still in step for the next request.
  Common::Error status;
  FileSize(c, "f", "", &status);
  EXPECT_EQ(status.Code(), 0x980003u);
  EXPECT_EQ(FileSize(c, "f", ""), 250u);

  // A failing final status after an upload.
  {
    std::shared_ptr<SampledOutputStream> out;
    ReplaceFileRequest r(
        "f", "", 0, [&](const ReplaceFileRequest::ReplaceFileReply& v) { out = v.stream; }, 60000);
    ASSERT_TRUE(Exchange(c, r).Empty());
    out->Write("xy", 2);
    // The request itself was accepted, and the refusal follows the data, so it can only surface
    // here.
    Common::Error e = Thrown([&] { out->Finish(); });
    EXPECT_EQ(e.Code(), kFileDiskFull);
    EXPECT_EQ(e.Cause().Code(), 0x98005Du);
    // Dropping a stream whose Finish has thrown must not shut the connection down, as its reply
    // was read completely.
    out.reset();
    EXPECT_FALSE(c->shut_down);
    FileSize(c, "f", "", &status);  // the connection is in step
    EXPECT_TRUE(status.Empty());
    // Puts the 250 bytes back, since the later downloads compare against them.
    Upload(c, "f", "", 0, data, false);
    ASSERT_NO_FATAL_FAILURE();
  }

  // A reply echoing another invoke id.
  {
    GetFileInfoRequest r("f", "", [](const FileInfoData&) {});
    Common::Error e = Thrown([&] { Exchange(c, r); });
    EXPECT_EQ(e.Code(), kErrProtocolViolation);
    EXPECT_EQ(Message(e), "Unexpected invoke id");
    // Exchange shuts the connection down itself on the mismatch, so c cannot be used from here on
    // and the blocks below open their own.
    EXPECT_TRUE(c->shut_down);
  }

  // The connection dropped in the middle of a listing.
  {
    auto d = GatewayConnection::Open(sim.port());
    ASSERT_TRUE(d);
    bool called = false;
    GetFileInfoListRequest r("", [&](const FileInfoMap&) { called = true; });
    EXPECT_EQ(Thrown([&] { Exchange(d, r); }).Code(), kErrEndOfStream);
    // The map is handed over only once the listing has been read completely, so a cut one leaves
    // the handler uncalled.
    EXPECT_FALSE(called);
  }

  // A sample longer than the reply announced.
  {
    auto d = GatewayConnection::Open(sim.port());
    ASSERT_TRUE(d);
    Common::Error e = Thrown([&] { Download(d, "f", "", 0, 250); });
    EXPECT_EQ(e.Code(), kErrProtocolViolation);
    EXPECT_EQ(Message(e), "Invalid sample length");
    EXPECT_TRUE(d->shut_down);
  }

  // The connection dropped in the middle of a sample.
  {
    auto d = GatewayConnection::Open(sim.port());
    ASSERT_TRUE(d);
    // The link's Read turns a short Receive into this code, and it must pass through the sample
    // reader unchanged.
    EXPECT_EQ(Thrown([&] { Download(d, "f", "", 0, 250); }).Code(), kErrEndOfStream);
  }

  // An empty last sample after the data.
  {
    auto d = GatewayConnection::Open(sim.port());
    ASSERT_TRUE(d);
    EXPECT_EQ(Download(d, "f", "", 0, 250), data);
    EXPECT_EQ(FileSize(d, "f", ""), 250u);  // the connection is in step
  }
}

TEST(GatewayRoundTrip, ReadingPastTheEndIsTheServersStatus) {
  SimTest::Sim sim({});
  auto c = GatewayConnection::Open(sim.port());
  ASSERT_TRUE(c);
  Upload(c, "f", "s", 0, "hello", false);
  ASSERT_NO_FATAL_FAILURE();
  Common::Error status;
  // The file holds offsets 0 to 4, so 5 is the first one past the end. The server refuses it with
  // a status instead of sending an empty stream.
  Download(c, "f", "s", 5, 10, &status);
  EXPECT_EQ(status.Code(), 0x98005Cu);
  Download(c, "nothing", "s", 0, 1, &status);
  EXPECT_EQ(status.Code(), kFileNotFound);
  // The last argument is a length, not an end offset: 3 bytes from offset 1. It also shows that
  // the two refused reads left the connection in step.
  EXPECT_EQ(Download(c, "f", "s", 1, 3), "ell");
}

}  // namespace
