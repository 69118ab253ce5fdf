// Request headers and bodies on the wire, and the replies the requests read
// and deliver.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "../network/trace_capture.h"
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

// The initializer runs with the other namespace-scope setup, before any test body, and the last
// argument of 1 overwrites a level already in the environment. The trace checks further down
// therefore do not depend on how the binary was started.
const bool kRequestsTraceOn = [] { return setenv("QSC_TRACE_LEVEL", "debug", 1) == 0; }();

// What Send puts on the wire, checking that it is one Write.
Bytes Sent(Request& request) {
  auto stream = std::make_shared<MemoryStream>();
  // The stream is new on each call, so the bytes returned belong to this one Send even when a
  // caller sends the same request twice.
  request.Send(stream);
  EXPECT_EQ(stream->writes.size(), 1u);
  return stream->Written();
}

// Builds the expected header from the request itself, because the invoke id is assigned at
// construction and cannot be written as a constant. Two 64-bit fields make 16 bytes.
Wire ShortHeader(const ShortRequest& r) {
  return Wire().u64(r.GetMethod()).u64(r.GetInvokeId());
}
// A stream request carries the method alone, 8 bytes with no invoke id, so its body starts 8 bytes
// earlier than a short request's.
Wire StreamHeader(const StreamRequest& r) {
  return Wire().u64(r.GetMethod());
}

// Nothing is sent here, so the ids compared are the ones taken at construction. The two stream
// requests are built between the short ones on purpose: if either used up an id, the difference
// would be more than 1.
TEST(RequestHeader, InvokeIdsAdvanceForShortRequestsOnly) {
  DeleteFileRequest first("a", "", 0);
  ReadFileRequest stream("a", "", 0, 1, nullptr, 1000);
  AppendFileRequest stream2("a", "", 0, nullptr, 1000);
  DeleteFileRequest second("a", "", 0);
  EXPECT_EQ(second.GetInvokeId(), first.GetInvokeId() + 1);
  EXPECT_FALSE(first.IsStream());
  EXPECT_TRUE(stream.IsStream());
}

TEST(RequestHeader, ShortHeaderIs16BytesStreamHeader8) {
  DeleteFileRequest d("n", "s", 5);
  Bytes sent = Sent(d);
  ASSERT_GE(sent.size(), 16u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 16),
            Wire().u64(0xA164C38B156B6F33ull).u64(d.GetInvokeId()).bytes());
  ReadFileRequest r("n", "s", 0, 0, nullptr, 1);
  sent = Sent(r);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 8), Wire().u64(0xCD4348AA14506957ull).bytes());
  // 8 bytes of method, then "n" and "s" at 5 bytes each (a 4-byte length and one character), then
  // two 64-bit numbers: 34 bytes in all.
  EXPECT_EQ(sent.size(), 8u + 5 + 5 + 16);
}

TEST(RequestHeader, EveryAttemptRebuildsTheSameBytes) {
  // Both sends use one object, so the invoke id must match as well. Send may not consume or alter
  // the request's fields.
  RenameFileRequest r("a", "s", "b", "t", 0);
  EXPECT_EQ(Sent(r), Sent(r));
}

TEST(RequestBodies, FieldsInWireOrder) {
  // A null pointer converts to whichever handler type each constructor takes. No reply is
  // processed in this test, so none of these handlers is called.
  auto no = nullptr;
  // The body holds only what follows the header. The loop below adds the header once the request
  // exists and its invoke id is known.
  struct Case {
    std::shared_ptr<Request> request;
    Wire body;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_shared<AppendFileRequest>("name", "sfx", 0x1122, no, 1),
                   Wire().str("name").str("sfx").u64(0x1122)});
  cases.push_back({std::make_shared<ReplaceFileRequest>("name", "sfx", 7, no, 1),
                   Wire().str("name").str("sfx").u64(7)});
  cases.push_back({std::make_shared<ReadFileRequest>("name", "sfx", 100, 200, no, 1),
                   Wire().str("name").str("sfx").u64(100).u64(200)});
  // The list goes out as a 32-bit count followed by 64-bit offsets, after the lock: here 9, then
  // 2, then 0 and 4096.
  cases.push_back(
      {std::make_shared<SparseFileRequest>("name", "sfx", 9, std::vector<uint64_t>{0, 4096}),
       Wire().str("name").str("sfx").u64(9).u32(2).u64(0).u64(4096)});
  // The wire order differs from the argument order: both names come first, then both suffixes. The
  // four distinct strings make a swapped pair show up.
  cases.push_back({std::make_shared<RenameFileRequest>("a", "s", "b", "t", 0),
                   Wire().str("a").str("b").str("s").str("t").u64(0)});
  // Grouped as in a rename, with the two locks last in argument order.
  cases.push_back({std::make_shared<SwapFilesRequest>("one", "s1", "two", "s2", 3, 4),
                   Wire().str("one").str("two").str("s1").str("s2").u64(3).u64(4)});
  cases.push_back({std::make_shared<DeleteFileRequest>("name", "sfx", 5),
                   Wire().str("name").str("sfx").u64(5)});
  cases.push_back(
      {std::make_shared<GetFileSizeRequest>("name", "sfx", no), Wire().str("name").str("sfx")});
  cases.push_back(
      {std::make_shared<GetFileInfoRequest>("name", "", no), Wire().str("name").str("")});
  cases.push_back({std::make_shared<GetFileInfoListRequest>("box::", no), Wire().str("box::")});
  // The lock type takes a single byte, 2 for exclusive, after the 64-bit lock.
  cases.push_back(
      {std::make_shared<LockFileRequest>("name", "sfx", 6, FesClient::LOCK_EXCLUSIVE, no),
       Wire().str("name").str("sfx").u64(6).u8(2)});
  cases.push_back({std::make_shared<UnlockFileRequest>("name", "sfx", 6),
                   Wire().str("name").str("sfx").u64(6)});
  cases.push_back({std::make_shared<GetQuotaRequest>("", no), Wire().str("")});
  cases.push_back({std::make_shared<GetAllocationInfoRequest>("name", "sfx", 65536, no),
                   Wire().str("name").str("sfx").u64(65536)});
  // The flags are one byte, 5 for CREATE (1) with NEW_FILE (4). The lock sits between the flags
  // and the type byte.
  cases.push_back({std::make_shared<ExtendedOpenCreateRequest>("name", "sfx", CREATE | NEW_FILE, 8,
                                                               FesClient::LOCK_NORMAL, no),
                   Wire().str("name").str("sfx").u8(5).u64(8).u8(1)});
  ASSERT_EQ(cases.size(), 15u);
  for (Case& c : cases) {
    Wire expected;
    // The pointer form of the cast yields null for a stream request, which selects the shorter
    // header. Every request in the list is one of the two kinds.
    if (auto* s = dynamic_cast<ShortRequest*>(c.request.get()))
      expected = ShortHeader(*s);
    else
      expected = StreamHeader(*dynamic_cast<StreamRequest*>(c.request.get()));
    expected.raw(c.body);
    EXPECT_EQ(Sent(*c.request), expected.bytes()) << std::hex << c.request->GetMethod();
  }
}

TEST(RequestBodies, RenameExampleBytes) {
  RenameFileRequest r("a", "s", "b", "t", 0);
  Bytes sent = Sent(r);
  Bytes body(sent.begin() + 16, sent.end());
  // Spelled out byte by byte, so this check does not lean on the Wire helper used for the other
  // bodies. Each string is a little-endian 32-bit length and its characters without a terminator;
  // four strings of 5 bytes and an 8-byte lock give 28.
  EXPECT_EQ(body, (Bytes{1,   0, 0, 0, 'a', 1,   0, 0, 0, 'b', 1, 0, 0, 0,
                         's', 1, 0, 0, 0,   't', 0, 0, 0, 0,   0, 0, 0, 0}));
}

TEST(RequestBodies, NameWithZeroByteIsRefusedBeforeAnythingIsSent) {
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // zero byte and hold just "a".
  DeleteFileRequest r(std::string("a\0b", 3), "", 0);
  auto stream = std::make_shared<MemoryStream>();
  Common::Error e = Thrown([&] { r.Send(stream); });
  EXPECT_EQ(e.Code(), 0x4001Fu);
  // No write at all, not even the header, shows that the name is checked before anything reaches
  // the stream.
  EXPECT_TRUE(stream->writes.empty());
}

TEST(MethodSets, LegacyAndUpload) {
  const uint64_t legacy[] = {kMethodAppendFile,        kMethodReplaceFile, kMethodReadFile,
                             kMethodSparseFile,        kMethodRenameFile,  kMethodSwapFiles,
                             kMethodDeleteFile,        kMethodGetFileSize, kMethodGetFileInfo,
                             kMethodGetFileInfoList,   kMethodLockFile,    kMethodUnlockFile,
                             kMethodExtendedOpenCreate};
  for (uint64_t m : legacy) EXPECT_TRUE(IsLegacyMethod(m)) << std::hex << m;
  // The quota and allocation methods are the two requests in this file outside the legacy set. For
  // such methods the request manager's tests expect a "not supported" error from an old gateway,
  // while a legacy method keeps its own error.
  for (uint64_t m :
       std::vector<uint64_t>{kMethodGetQuota, kMethodGetAllocationInfo, kMethodHandshake, 0})
    EXPECT_FALSE(IsLegacyMethod(m)) << std::hex << m;
  EXPECT_TRUE(IsUploadMethod(kMethodAppendFile));
  EXPECT_TRUE(IsUploadMethod(kMethodReplaceFile));
  EXPECT_FALSE(IsUploadMethod(kMethodReadFile));
  // Opening with create flags can make a file, yet it does not count as an upload.
  EXPECT_FALSE(IsUploadMethod(kMethodExtendedOpenCreate));
}

TEST(TraceTexts, LockTypesAndOpenFlags) {
  EXPECT_STREQ(LockTypeText(0), "LOCK_SHARED");
  EXPECT_STREQ(LockTypeText(1), "LOCK_NORMAL");
  EXPECT_STREQ(LockTypeText(2), "LOCK_EXCLUSIVE");
  EXPECT_STREQ(LockTypeText(3), "LOCK_UNKNOWN");
  EXPECT_EQ(OpenFlagsText(0), "");
  EXPECT_EQ(OpenFlagsText(5), "CREATE|NEW_FILE");
  EXPECT_EQ(OpenFlagsText(7), "CREATE|TRUNCATE|NEW_FILE");
  EXPECT_EQ(OpenFlagsText(8), "UNKNOWN");
  // 10 is 2 plus 8: known bits are named first, and a bit without a name adds UNKNOWN instead of
  // being dropped.
  EXPECT_EQ(OpenFlagsText(10), "TRUNCATE|UNKNOWN");
}

TEST(TraceTexts, SendAndReceiveLines) {
  testing_network::TraceCapture capture;
  // The handler does nothing but must be present, because ProcessReply calls it.
  ExtendedOpenCreateRequest r("f", "b", 5, 0, FesClient::LOCK_EXCLUSIVE,
                              [](const ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) {});
  Sent(r);
  // The time on the wire is divided by 1000 and the remainder dropped, so 2500 appears as time=2
  // in the RECV line.
  auto stream = std::make_shared<MemoryStream>(Wire().u64(0x20).u64(2500).u64(3).u64(4));
  r.ProcessReply(stream);
  SparseFileRequest s("f", "b", 0x1F, {1, 22, 333});
  Sent(s);
  // Trace lines start with the request's address, which ties the SEND and RECV lines to this
  // object.
  char self[32];
  snprintf(self, sizeof(self), "%p", static_cast<void*>(&r));
  EXPECT_EQ(capture
                .Find(std::string(self) +
                      " SEND ExtendedOpenCreate(name='f', suffix='b', flags=CREATE|NEW_FILE, "
                      "lock=0x0, type=LOCK_EXCLUSIVE)")
                .size(),
            1u);
  EXPECT_EQ(capture
                .Find(std::string(self) +
                      " RECV ExtendedOpenCreate(lock=0x20, time=2, size=3, physical_size=4)")
                .size(),
            1u);
  EXPECT_EQ(
      capture.Find("SEND SparseFile(name='f', suffix='b', offsets=[1,22,333], lock=0x1f)").size(),
      1u);
  for (const auto& e : capture.Events()) {
    EXPECT_EQ(e.module, 0x203u);
    EXPECT_EQ(e.level, 1);
  }
}

TEST(Replies, ShortRepliesAreDeliveredToTheHandler) {
  uint64_t size = 0, lock = 0;
  FileInfoData info;
  FileInfoMap map;
  GetQuotaRequest::GetQuotaReply quota;
  GetAllocationInfoRequest::GetAllocationInfoReply alloc;
  ExtendedOpenCreateRequest::ExtendedOpenCreateReply open;
  struct Case {
    std::shared_ptr<Request> request;
    Bytes reply;
  } cases[] = {
      {GetFileSizeRequest::Create("n", "", [&](const uint64_t& v) { size = v; }),
       Wire().u64(123456789012ull)},
      {LockFileRequest::Create("n", "", 0, FesClient::LOCK_SHARED,
                               [&](const uint64_t& v) { lock = v; }),
       Wire().u64(0xABCDEF)},
      {GetFileInfoRequest::Create("n", "", [&](const FileInfoData& v) { info = v; }),
       Wire().u64(2500).u64(10).u64(4096)},
      {GetFileInfoListRequest::Create("", [&](const FileInfoMap& v) { map = v; }),
       Wire().u32(2).str("x::b").u64(5000).u64(1).u64(2).str("y::b").u64(999).u64(3).u64(4)},
      {GetQuotaRequest::Create("", [&](const GetQuotaRequest::GetQuotaReply& v) { quota = v; }),
       Wire().u64(1).u64(2).u64(3).u64(4).u64(5).u64(6)},
      {GetAllocationInfoRequest::Create(
           "n", "", 0,
           [&](const GetAllocationInfoRequest::GetAllocationInfoReply& v) { alloc = v; }),
       Wire().u32(65536).u32(4096).u32(3).u32(16).u32(0).u32(7)},
      {ExtendedOpenCreateRequest::Create(
           "n", "", CREATE, 0, FesClient::LOCK_NORMAL,
           [&](const ExtendedOpenCreateRequest::ExtendedOpenCreateReply& v) { open = v; }),
       Wire().u64(0x77).u64(1700000000123456ull).u64(11).u64(4096)},
      {SparseFileRequest::Create("n", "", 0, {}), {}},
      {RenameFileRequest::Create("n", "", "m", "", 0), {}},
      {SwapFilesRequest::Create("n", "", "m", "", 0, 0), {}},
      {DeleteFileRequest::Create("n", "", 0), {}},
      {UnlockFileRequest::Create("n", "", 0), {}},
  };
  // Requests without reply data have an empty body here, so their stream holds only the extra byte
  // and they must read nothing.
  for (Case& c : cases) {
    Bytes reply = c.reply;
    reply.push_back(0xEE);  // the next reply's first byte must stay unread
    auto stream = std::make_shared<MemoryStream>(reply);
    c.request->ProcessReply(stream);
    EXPECT_EQ(stream->Unread(), 1u) << std::hex << c.request->GetMethod();
    // A reply that was read completely leaves the stream open for the next request.
    EXPECT_FALSE(stream->shut_down);
  }
  EXPECT_EQ(size, 123456789012ull);
  EXPECT_EQ(lock, 0xABCDEFu);
  EXPECT_EQ(info, (FileInfoData{2, 10, 4096}));
  // Stops the test on a wrong size, since the lookups below would insert an empty record for a
  // missing name.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["x::b"], (FileInfoData{5, 1, 2}));
  // 999 divided by 1000 truncates to 0; it is not rounded up.
  EXPECT_EQ(map["y::b"], (FileInfoData{0, 3, 4}));
  EXPECT_EQ(quota.datahard, 1u);
  EXPECT_EQ(quota.inodecurrent, 6u);
  EXPECT_EQ(alloc.fragment_size, 65536u);
  EXPECT_EQ(alloc.blockSize, 4096u);
  // The third number of the reply, 3, is the entry count. It sets how many 32-bit values are read
  // and is not itself part of the list.
  EXPECT_EQ(alloc.allocInfo, (std::vector<uint32_t>{16, 0, 7}));
  EXPECT_EQ(open.lock, 0x77u);
  // This time is scaled down by 1000 as well: 1700000000123456 becomes 1700000000123.
  EXPECT_EQ(open.time, 1700000000123ull);
  EXPECT_EQ(open.size, 11u);
  EXPECT_EQ(open.physical_size, 4096u);
}

TEST(Replies, ExtendedOpenCreateReadsLockThenOneRecord) {
  auto stream = std::make_shared<MemoryStream>(Wire().u64(1).zeros(24));
  ExtendedOpenCreateRequest r("n", "", 0, 0, 0,
                              [](const ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) {});
  r.ProcessReply(stream);
  // The 8-byte lock is read alone, then time, size and physical size arrive in a single 24-byte
  // read.
  EXPECT_EQ(stream->log, (std::vector<std::string>{"Read 8", "Read 24"}));
}

TEST(Replies, MissingHandlerIsTheFunctionLibrarysError) {
  GetFileSizeRequest r("n", "", nullptr);
  // The reply is complete, so reading succeeds and the failure comes from calling the empty
  // function. It reaches the caller as the standard exception, not as a Common::Error.
  auto stream = std::make_shared<MemoryStream>(Wire().u64(1));
  EXPECT_THROW(r.ProcessReply(stream), std::bad_function_call);
}

TEST(Replies, DuplicateListingNamesFailAndTheHandlerIsNotCalled) {
  bool called = false;
  GetFileInfoListRequest r("", [&](const FileInfoMap&) { called = true; });
  // Both records are identical as well as their names, so a repeated name is an error even when
  // the data agrees.
  auto stream = std::make_shared<MemoryStream>(Wire().u32(2).str("a").zeros(24).str("a").zeros(24));
  Common::Error e = Thrown([&] { r.ProcessReply(stream); });
  EXPECT_EQ(e.Code(), kErrProtocolViolation);
  EXPECT_EQ(Message(e), "Duplicate keys found in map.");
  EXPECT_FALSE(called);
  EXPECT_TRUE(stream->shut_down);
}

TEST(Replies, TruncatedShortRepliesThrowAndCallNoHandler) {
  bool called = false;
  // Each reply stops partway: 3 of 8 bytes, five of six quota values, one of two announced
  // entries, and 20 of the 24 bytes after the lock. A handler must see a whole reply or nothing.
  std::vector<std::pair<std::shared_ptr<Request>, Bytes>> cases = {
      {GetFileSizeRequest::Create("n", "", [&](const uint64_t&) { called = true; }), {1, 2, 3}},
      {GetQuotaRequest::Create("", [&](const GetQuotaRequest::GetQuotaReply&) { called = true; }),
       Wire().u64(1).u64(2).u64(3).u64(4).u64(5)},
      {GetAllocationInfoRequest::Create(
           "n", "", 0,
           [&](const GetAllocationInfoRequest::GetAllocationInfoReply&) { called = true; }),
       Wire().u32(1).u32(1).u32(2).u32(0)},
      {ExtendedOpenCreateRequest::Create(
           "n", "", 0, 0, 0,
           [&](const ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) { called = true; }),
       Wire().u64(1).zeros(20)},
  };
  for (auto& [request, reply] : cases) {
    auto stream = std::make_shared<MemoryStream>(reply);
    EXPECT_EQ(Thrown([&] { request->ProcessReply(stream); }).Code(), kErrEndOfStream);
  }
  EXPECT_FALSE(called);
}

TEST(Replies, AllocationListAboveCapIsRefused) {
  GetAllocationInfoRequest r("n", "", 0,
                             [](const GetAllocationInfoRequest::GetAllocationInfoReply&) {});
  // No entries follow the count. A protocol violation instead of the end-of-stream error shows
  // that the count is refused before any entry is read.
  auto stream = std::make_shared<MemoryStream>(Wire().u32(1).u32(1).u32(0xFFFFFFFF));
  EXPECT_EQ(Thrown([&] { r.ProcessReply(stream); }).Code(), kErrProtocolViolation);
  EXPECT_TRUE(stream->shut_down);
}

}  // namespace
