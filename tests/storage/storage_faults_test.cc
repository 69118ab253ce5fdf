// Remote files when the gateway fails: broken streams resent from the
// append retry buffer or read again, commits at the retry buffer's bounds,
// the periodic commit, statuses for files, locks and listings, retried
// requests, a full account, inconsistent append offsets, and the release of
// a crashed client's stale locks through the lock journal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../network/trace_capture.h"
#include "common/guid.h"
#include "file/posix_dir.h"
#include "network/task_manager.h"
#include "storage/fes_requests.h"
#include "storage/lock_storage.h"
#include "storage_account.h"
#include "support/temp_dir.h"

namespace {

using namespace QStorage;
using namespace QStorage::File;
using namespace storage_test;
namespace fs = std::filesystem;

const bool kStorageFaultsTraceOn = [] { return setenv("QSC_TRACE_LEVEL", "debug", 1) == 0; }();

class StorageFaultsTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& options, Settings settings = TestSettings(),
             std::shared_ptr<LockStorage> locks = nullptr) {
    sim = std::make_unique<SimTest::Sim>(options);
    ASSERT_NE(sim->port(), 0) << "simulator did not start";
    account = std::make_unique<Account>(sim->port(), ConsumerInfo(), settings, locks);
  }
  int Count(const std::string& method) const { return sim->Stat("method." + method); }
  // The file's content as a fresh client sees it.
  std::string Get(const char16_t* name) {
    Account reader(sim->port(), ConsumerInfo(), TestSettings());
    auto box = reader.Dir(u"box");
    std::unique_ptr<ri_file> f(box->OpenI(name, true));
    EXPECT_TRUE(f) << std::hex << box->error.Code();
    return f ? ReadAll(*f) : "<none>";
  }
  // As Get; "" while the file does not exist.
  std::string Peek(const char16_t* name) {
    Account reader(sim->port(), ConsumerInfo(), TestSettings());
    std::unique_ptr<ri_file> f(reader.Dir(u"box")->OpenI(name, true));
    return f ? ReadAll(*f) : "";
  }
  std::unique_ptr<rio_file> Create(const char16_t* name) {
    auto box = account->Dir(u"box");
    std::unique_ptr<rio_file> f(box->Create(name, false, nullptr));
    EXPECT_TRUE(f) << std::hex << box->error.Code();
    return f;
  }

  std::unique_ptr<SimTest::Sim> sim;
  std::unique_ptr<Account> account;
};

TEST_F(StorageFaultsTest, BrokenReadStreamIsReadAgainAtTheSamePosition) {
  Start({"--fault", "method=ReadFile,nth=1,close=mid-sample"});
  const std::string data = Pattern(200000, 1);
  auto f = Create(u"f");
  ASSERT_EQ(WriteAll(*f, data), 0u);
  f->Flush();
  f.reset();
  testing_network::TraceCapture capture;
  EXPECT_TRUE(SameBytes(Get(u"f"), data));
  EXPECT_EQ(capture.Find("Retrying input stream error").size(), 1u);
}

TEST_F(StorageFaultsTest, BrokenReadStreamWithoutRetriesIsAnError) {
  Settings s = TestSettings();
  s.maxRetries = 0;
  Start({"--fault", "method=ReadFile,nth=1,close=mid-sample"}, s);
  auto f = Create(u"f");
  ASSERT_EQ(WriteAll(*f, Pattern(200000)), 0u);
  f->Flush();
  f.reset();
  std::unique_ptr<ri_file> r(account->Dir(u"box")->OpenI(u"f", true));
  ASSERT_TRUE(r);
  std::string buffer(200000, 0);
  uint64_t count = 0;
  r->Read(buffer.data(), buffer.size(), count);
  EXPECT_TRUE(r->InError());
  EXPECT_LT(count, buffer.size());
  // The position moved by what arrived before the break.
  EXPECT_EQ(r->SeekRel(0), 0);  // the adapter holds the error: nothing moves
  r->TakeError();
  EXPECT_EQ(r->SeekRel(0), static_cast<int64_t>(count));
}

TEST_F(StorageFaultsTest, FinalStatusOfAReadIsReported) {
  Settings s = TestSettings();
  Start({"--fault", "method=ReadFile,final-status=0x98006A"}, s);
  auto f = Create(u"f");
  ASSERT_EQ(WriteAll(*f, "abc"), 0u);
  f->Flush();
  f.reset();
  std::unique_ptr<ri_file> r(account->Dir(u"box")->OpenI(u"f", true));
  ASSERT_TRUE(r);
  char buffer[10];
  uint64_t count = 0;
  r->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(Chain(r->error), (std::vector<Common::ErrorCode>{kFileReadOnly, 0x98006A}));
}

// A broken upload stream: the file reopens a stream, asks where the gateway
// stands and sends the missing bytes from its retry buffer.
TEST_F(StorageFaultsTest, BrokenAppendStreamIsResentFromTheRetryBuffer) {
  Start({"--fault", "method=AppendFile,nth=1,close=mid-sample"});
  const std::string head = Pattern(100000, 2), tail = Pattern(2000000, 3);
  auto f = Create(u"f");
  ASSERT_EQ(WriteAll(*f, head), 0u);
  f->Flush();
  ASSERT_FALSE(f->InError());
  ASSERT_EQ(WriteAll(*f, tail), 0u);
  f->Flush();
  EXPECT_FALSE(f->InError()) << std::hex << f->error.Code();
  f.reset();
  EXPECT_TRUE(SameBytes(Get(u"f"), head + tail));
  EXPECT_EQ(Count("AppendFile"), 2);
}

// The same for a created file, whose content is replaced: its bytes must be
// sent again on a new replace stream before the file counts as committed.
TEST_F(StorageFaultsTest, BrokenReplaceStreamOfACreatedFileIsResent) {
  for (size_t size : {size_t(100000), size_t(3000000)}) {
    Start({"--fault", "method=ReplaceFile,nth=1,close=mid-sample"});
    const std::string data = Pattern(size, 4);
    auto f = Create(u"f");
    ASSERT_EQ(WriteAll(*f, data), 0u);
    f->Flush();
    EXPECT_FALSE(f->InError()) << std::hex << f->error.Code();
    f.reset();
    EXPECT_TRUE(SameBytes(Get(u"f"), data)) << size;
    EXPECT_EQ(Count("ReplaceFile"), 2) << size;
    account.reset();
    sim.reset();
  }
}

TEST_F(StorageFaultsTest, WithoutRetryBufferEveryOutputFailureSticks) {
  Settings s = TestSettings();
  s.appendRetryBufferBytes = 0;
  s.maxRetries = 0;
  Start({"--fault", "method=ReplaceFile,nth=1,close=mid-sample"}, s);
  auto f = Create(u"f");
  testing_network::TraceCapture capture;
  uint64_t count = 0;
  const std::string data = Pattern(3000000, 5);
  f->Write(data.data(), data.size(), count);
  if (!f->InError()) f->Flush();
  const Common::Error first = f->TakeError();
  EXPECT_FALSE(first.Empty());
  EXPECT_EQ(capture.Find("Reattempts count exceeded, error").size(), 1u);
  f->Flush();
  EXPECT_EQ(f->TakeError().Code(), first.Code());
  f->Write("x", 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(f->InError());
  EXPECT_EQ(Count("ReplaceFile"), 1);
}

TEST_F(StorageFaultsTest, AppendOffsetsThatDoNotFitEndTheOutput) {
  struct Case {
    const char* offset;
    const char* trace;
  } cases[] = {
      {"5000", "is greater than current append position"},
      {"0", "is less than flush offset"},
  };
  for (const Case& c : cases) {
    Start({"--fault", std::string("method=AppendFile,start-offset=") + c.offset});
    auto f = Create(u"f");
    ASSERT_EQ(WriteAll(*f, Pattern(1000)), 0u);
    f->Flush();
    ASSERT_FALSE(f->InError());
    testing_network::TraceCapture capture;
    uint64_t count = 0;
    f->Write("abc", 3, count);
    EXPECT_EQ(f->TakeError().Code(), kFileWriteError) << c.offset;
    EXPECT_EQ(capture.Find(c.trace).size(), 1u) << c.offset;
    f->Flush();
    EXPECT_EQ(f->TakeError().Code(), kFileWriteError) << c.offset;
    f.reset();
    EXPECT_TRUE(SameBytes(Get(u"f"), Pattern(1000))) << c.offset;
    account.reset();
    sim.reset();
  }
}

TEST_F(StorageFaultsTest, FullAccountEndsTheUpload) {
  Start({"--quota-data-hard", "1000"});
  auto f = Create(u"f");
  ASSERT_EQ(WriteAll(*f, Pattern(5000)), 0u);
  f->Flush();
  EXPECT_EQ(Chain(f->error), (std::vector<Common::ErrorCode>{kFileDiskFull, 0x98005D}));
}

// A full retry buffer is committed; above twice 0x3c000 bytes it ends on a
// multiple of 0x3c000 of the file offset.
TEST_F(StorageFaultsTest, FullRetryBufferIsCommitted) {
  struct Case {
    uint64_t buffer;
    size_t size;
    std::vector<uint64_t> appends;  // start offsets of the append streams
  } cases[] = {
      {0x40000, 0x90000, {0x40000, 0x80000}},
      {0x100000, 0x200000, {0xF0000, 0x1E0000}},
  };
  for (const Case& c : cases) {
    Settings s = TestSettings();
    s.appendRetryBufferBytes = c.buffer;
    Start({}, s);
    const std::string data = Pattern(c.size, 6);
    auto f = Create(u"f");
    ASSERT_EQ(WriteAll(*f, data), 0u);
    f->Flush();
    ASSERT_FALSE(f->InError());
    f.reset();
    EXPECT_TRUE(SameBytes(Get(u"f"), data));
    EXPECT_EQ(Count("ReplaceFile"), 1);
    sim->Stop();
    const std::string log = sim->Log();
    std::vector<uint64_t> starts;
    for (size_t at = 0; (at = log.find("startOffset=", at)) != std::string::npos; ++at)
      starts.push_back(std::stoull(log.substr(at + 12)));
    EXPECT_EQ(starts, c.appends) << std::hex << c.buffer;
    account.reset();
    sim.reset();
  }
}

// A stream that got no data for a flush period is committed and closed;
// the next write opens an append stream.
TEST_F(StorageFaultsTest, IdleOutputIsCommittedAfterTheFlushPeriod) {
  Settings s = TestSettings();
  s.flushPeriodMs = 200;
  Start({}, s);
  auto f = Create(u"f");
  ASSERT_EQ(WriteAll(*f, "abc"), 0u);
  std::string seen;
  for (int i = 0; i < 100 && seen != "abc"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = Peek(u"f");
  }
  EXPECT_EQ(seen, "abc");
  ASSERT_EQ(WriteAll(*f, "def"), 0u);
  f->Flush();
  EXPECT_FALSE(f->InError());
  f.reset();
  EXPECT_TRUE(SameBytes(Get(u"f"), "abcdef"));
  EXPECT_EQ(Count("ReplaceFile"), 1);
  EXPECT_EQ(Count("AppendFile"), 1);
}

// A periodic commit whose connection breaks: with a retry buffer the bytes
// are still held and the next Flush sends them again; without one they are
// gone, so the failure sticks and Flush reports it instead of success.
TEST_F(StorageFaultsTest, FailedPeriodicCommitIsNotReportedAsUploaded) {
  struct Case {
    uint64_t retryBuffer;
    bool flushFails;
    const char* stored;  // what a fresh client finds afterwards
  } cases[] = {{0, true, ""}, {0x40000, false, "abcdef"}};
  for (const Case& c : cases) {
    Settings s = TestSettings();
    s.flushPeriodMs = 100;
    s.appendRetryBufferBytes = c.retryBuffer;
    s.maxRetries = c.retryBuffer == 0 ? 0 : 2;
    Start({"--fault", "method=ReplaceFile,nth=1,close=mid-sample"}, s);
    auto f = Create(u"f");
    ASSERT_EQ(WriteAll(*f, "abcdef"), 0u);
    // The idle stream is committed on the flush period; that commit breaks.
    for (int i = 0; i < 200 && Count("ReplaceFile") < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f->Flush();
    EXPECT_EQ(f->InError(), c.flushFails) << std::hex << f->error.Code();
    if (c.flushFails) {
      f->Flush();
      EXPECT_TRUE(f->InError()) << "the failure sticks";
    }
    f.reset();
    EXPECT_EQ(Peek(u"f"), c.stored) << c.retryBuffer;
    account.reset();
    sim.reset();
  }
}

// Periodic commits of created files wait for the gateway's final status and
// then ask for the lock level again: four at once on the client's four
// task-manager workers would wait for each other for ever.
TEST_F(StorageFaultsTest, PeriodicCommitsDoNotHoldTheClientsWorkers) {
  Settings s = TestSettings();
  s.flushPeriodMs = 100;
  Start({"--fault", "method=ReplaceFile,sample-delay=1000"}, s);
  const char16_t* names[] = {u"a", u"b", u"c", u"d", u"e"};
  std::vector<std::unique_ptr<rio_file>> files;
  for (const char16_t* name : names) {
    files.push_back(Create(name));
    ASSERT_EQ(WriteAll(*files.back(), "data"), 0u);
  }
  // Every file is committed by its periodic flush, its lock lowered after.
  for (int i = 0; i < 300 && Count("LockFile") < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Count("LockFile"), 10) << "five exclusive locks, five lowered";
  for (auto& f : files) {
    f->Flush();
    EXPECT_FALSE(f->InError()) << std::hex << f->error.Code();
  }
  files.clear();
  for (const char16_t* name : names) EXPECT_EQ(Peek(name), "data");
}

TEST_F(StorageFaultsTest, GatewayStatusesReachTheCallerConverted) {
  struct Case {
    const char* fault;
    bool create;
    std::vector<Common::ErrorCode> chain;
  } cases[] = {
      {"method=LockFile,status=0x980410", true, {kFileLockFailed, 0x980410}},
      {"method=GetFileSize,status=0x980028", false, {kFileNotFound, 0x980028}},
      {"method=GetFileSize,status=0x98041A", true, {0x98041A}},
      {"method=ExtendedOpenCreate,status=0x98006A", true, {}},
  };
  for (const Case& c : cases) {
    Start({"--fault", c.fault});
    auto box = account->Dir(u"box");
    std::unique_ptr<rio_file> f(c.create ? box->Create(u"f", false, nullptr)
                                         : box->OpenIO(u"f", false));
    if (c.chain.empty()) {
      // Opened; the failure shows when the empty file is committed.
      ASSERT_TRUE(f) << c.fault;
      f->Flush();
      EXPECT_EQ(Chain(f->error), (std::vector<Common::ErrorCode>{kFileReadOnly, 0x98006A}));
    } else {
      EXPECT_FALSE(f) << c.fault;
      EXPECT_EQ(Chain(box->error), c.chain) << c.fault;
    }
    f.reset();
    account.reset();
    sim.reset();
  }
  Start({"--fault", "method=GetFileInfoList,status=0x98041A"});
  auto box = account->Dir(u"box");
  std::unique_ptr<i_dir::iterator> it(box->GetIterator());
  EXPECT_FALSE(it);
  EXPECT_EQ(Chain(box->error), (std::vector<Common::ErrorCode>{0x98041A}));
  box->Remove(u"f");  // the next operation starts clean
  EXPECT_EQ(Chain(box->error), (std::vector<Common::ErrorCode>{kFileNotFound, 0x980028}));
}

TEST_F(StorageFaultsTest, RequestsFailingForAReasonWorthARetryAreSentAgain) {
  Start({"--fault", "method=GetFileSize,nth=1,status=0x980003", "--fault",
         "method=GetFileInfoList,nth=1,invoke-id=wrong"});
  auto f = Create(u"f");
  ASSERT_TRUE(f);
  EXPECT_EQ(Count("GetFileSize"), 2);
  std::unique_ptr<i_dir::iterator> it(account->Root()->GetIterator());
  EXPECT_TRUE(it);
  EXPECT_EQ(Count("GetFileInfoList"), 2);
}

// A client that ended without releasing its lock left it in its journal;
// the next client with the same lock directory releases it before locking.
TEST_F(StorageFaultsTest, StaleLocksOfACrashedClientAreReleasedFirst) {
  const std::string locks_dir = TestSupport::MakeTempDir("ov_locks");
  ASSERT_FALSE(locks_dir.empty());
  Start({});
  {
    auto f = Create(u"f");
    ASSERT_EQ(WriteAll(*f, "x"), 0u);
    f->Flush();
  }
  // The crashed client's lock, still held on the gateway.
  auto id = std::make_shared<uint64_t>(0);
  ASSERT_TRUE(account->requests
                  ->Execute(FesClient::LockFileRequest::Create(
                      "f", "box", 0, FesClient::LOCK_EXCLUSIVE,
                      [id](const uint64_t& granted) { *id = granted; }))
                  .Empty());
  std::unique_ptr<rio_file> refused(account->Dir(u"box")->OpenIO(u"f", false));
  EXPECT_FALSE(refused);
  {
    // With it, a lock id the gateway does not know: its release fails and
    // the file is locked all the same.
    std::ofstream(locks_dir + "/0A1B2C3D-4E5F-4061-8000-00AABBCCDDEE.lockstorage")
        << "LOCK\t" << Network::Storage::GetTimeMs() - 1000 << "\tf\tbox\t" << *id << "\n"
        << "LOCK\t" << Network::Storage::GetTimeMs() - 1000 << "\tf\tbox\t" << 0xFFFFFF << "\n";
  }
  auto journal = CreateLockStorage(std::make_unique<posix_dir>(locks_dir));
  Account next(sim->port(), ConsumerInfo(), TestSettings(), journal);
  std::string own;
  for (const auto& e : fs::directory_iterator(locks_dir))
    if (e.path().filename().string().rfind("0A1B2C3D", 0) != 0) own = e.path();
  {
    testing_network::TraceCapture capture;
    std::unique_ptr<rio_file> f(next.Dir(u"box")->OpenIO(u"f", false));
    ASSERT_TRUE(f);
    EXPECT_EQ(capture.Find("Releasing stale lock").size(), 2u);
    EXPECT_EQ(capture.Find("Unable to release stale lock 0xffffff").size(), 1u);
    EXPECT_EQ(WriteAll(*f, "y"), 0u);
    f->Flush();
    EXPECT_FALSE(f->InError());
  }
  EXPECT_TRUE(SameBytes(Get(u"f"), "xy"));
  // The new journal: the stale lock's release, then the file's own lock
  // taken and released.
  std::ifstream in(own);
  std::vector<std::string> commands, ids;
  for (std::string line; std::getline(in, line);) {
    commands.push_back(line.substr(0, line.find('\t')));
    ids.push_back(line.substr(line.rfind('\t') + 1));
  }
  ASSERT_EQ(commands, (std::vector<std::string>{"UNLOCK", "LOCK", "UNLOCK"}));
  EXPECT_EQ(ids[0], std::to_string(*id));
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_NE(ids[1], ids[0]);
  fs::remove_all(locks_dir);
}

}  // namespace
