// Remote storage files against the local gateway simulator: creating,
// appending, reading (with read-ahead, positioned and asynchronous reads),
// the append-only rules, server-side locks and their conflicts, sparse
// ranges with the allocation information, and the content exchange.
#include "storage/remote_file.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../network/trace_capture.h"
#include "storage/fes_requests.h"
#include "storage/file_append.h"
#include "storage/file_lock.h"
#include "storage/protocol_error.h"
#include "storage_account.h"

namespace {

using namespace QStorage;
using namespace QStorage::File;
using namespace storage_test;

const bool kRemoteFileTraceOn = [] { return setenv("QSC_TRACE_LEVEL", "debug", 1) == 0; }();

class RemoteFileTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& options = {}) {
    sim = std::make_unique<SimTest::Sim>(options);
    ASSERT_NE(sim->port(), 0) << "simulator did not start";
    account = std::make_unique<Account>(sim->port(), ConsumerInfo(), TestSettings());
  }
  int Count(const std::string& method) const { return sim->Stat("method." + method); }

  // Creates /box/<name> with `data` through a created file, flushed.
  void Put(const char16_t* name, const std::string& data) {
    auto box = account->Dir(u"box");
    std::unique_ptr<rio_file> f(box->Create(name, false, nullptr));
    ASSERT_TRUE(f) << std::hex << box->error.Code();
    ASSERT_EQ(WriteAll(*f, data), 0u);
    f->Flush();
    ASSERT_FALSE(f->InError()) << std::hex << f->error.Code();
  }
  std::string Get(const char16_t* name, size_t piece = 100000) {
    auto box = account->Dir(u"box");
    std::unique_ptr<ri_file> f(box->OpenI(name, false));
    EXPECT_TRUE(f) << std::hex << box->error.Code();
    if (!f) return "<none>";
    std::string data = ReadAll(*f, piece);
    EXPECT_FALSE(f->InError()) << std::hex << f->error.Code();
    return data;
  }

  std::unique_ptr<SimTest::Sim> sim;
  std::unique_ptr<Account> account;
};

// A file lock's level is named as the lock request's type; a level wider
// than the type byte is unknown, not the level of its low byte.
TEST(LockLevelNames, AreTheRequestTypeNames) {
  EXPECT_STREQ(LockLevelName(0), "LOCK_SHARED");
  EXPECT_STREQ(LockLevelName(2), "LOCK_EXCLUSIVE");
  EXPECT_STREQ(LockLevelName(3), "LOCK_UNKNOWN");
  EXPECT_STREQ(LockLevelName(0x101), "LOCK_UNKNOWN");
}

TEST_F(RemoteFileTest, CreatedFileHoldsWhatWasWrittenInPieces) {
  Start();
  const std::string data = Pattern(300000);
  auto box = account->Dir(u"box");
  std::unique_ptr<rio_file> f(box->Create(u"f.ybk", false, nullptr));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size(), 0);
  for (size_t at = 0; at < data.size(); at += 70001) {
    uint64_t count = 0;
    const size_t n = std::min<size_t>(70001, data.size() - at);
    f->Write(data.data() + at, n, count);
    ASSERT_EQ(count, n);
  }
  EXPECT_EQ(f->Size(), static_cast<int64_t>(data.size()));
  // Reads see the bytes the gateway has not confirmed yet.
  std::string head(1000, 0);
  uint64_t count = 0;
  f->Seek(299500);
  f->Read(head.data(), 1000, count);
  EXPECT_EQ(count, 500u);
  EXPECT_EQ(head.substr(0, 500), data.substr(299500));
  f->Flush();
  ASSERT_FALSE(f->InError()) << std::hex << f->error.Code();
  f.reset();
  EXPECT_TRUE(SameBytes(Get(u"f.ybk", 65536), data));
  // One replace stream carried the whole upload; the created file was
  // locked exclusively, lowered to normal at the commit and unlocked.
  EXPECT_EQ(Count("ReplaceFile"), 1);
  EXPECT_EQ(Count("AppendFile"), 0);
}

TEST_F(RemoteFileTest, CreatedFileFlushedWithoutDataIsCreatedEmpty) {
  Start();
  auto box = account->Dir(u"box");
  std::unique_ptr<rio_file> f(box->Create(u"empty", false, nullptr));
  ASSERT_TRUE(f);
  f->Flush();
  EXPECT_FALSE(f->InError());
  f.reset();
  EXPECT_EQ(Count("ExtendedOpenCreate"), 1);
  EXPECT_TRUE(SameBytes(Get(u"empty"), ""));
}

TEST_F(RemoteFileTest, CreatingReplacesTheContentOfAnExistingFile) {
  Start();
  Put(u"f", Pattern(5000, 1));
  Put(u"f", Pattern(700, 2));
  EXPECT_TRUE(SameBytes(Get(u"f"), Pattern(700, 2)));
}

TEST_F(RemoteFileTest, OpenedFileIsExtendedAtItsEnd) {
  Start();
  Put(u"f", Pattern(1000, 1));
  auto box = account->Dir(u"box");
  std::unique_ptr<rio_file> f(box->OpenIO(u"f", false));
  ASSERT_TRUE(f) << std::hex << box->error.Code();
  EXPECT_EQ(f->Size(), 1000);
  // Only the end takes data.
  uint64_t count = 7;
  f->Seek(10);
  f->Write("xyz", 3, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f->error.Code(), kFileWriteError);
  // An adapter in error does nothing until the error is taken out.
  EXPECT_EQ(f->SeekEnd(0), 0);
  f->TakeError();
  EXPECT_EQ(WriteAll(*f, Pattern(2000, 2)), 0u);
  f->Truncate(0);
  EXPECT_EQ(f->TakeError().Code(), kFileNotSupported);
  f->Flush();
  EXPECT_FALSE(f->InError());
  f.reset();
  EXPECT_TRUE(SameBytes(Get(u"f"), Pattern(1000, 1) + Pattern(2000, 2)));
  EXPECT_EQ(Count("AppendFile"), 1);
}

TEST_F(RemoteFileTest, MissingFilesAreReportedAsMissing) {
  Start();
  auto box = account->Dir(u"box");
  std::unique_ptr<ri_file> r(box->OpenI(u"nothing", false));
  EXPECT_FALSE(r);
  EXPECT_EQ(box->error.Code(), kFileNotFound);
  EXPECT_EQ(Chain(box->error), (std::vector<Common::ErrorCode>{kFileNotFound, 0x980028}));
  std::unique_ptr<rio_file> w(box->OpenIO(u"nothing", true));
  EXPECT_FALSE(w);
  EXPECT_EQ(box->error.Code(), kFileNotFound);
  // A box is no file.
  auto root = account->Root();
  std::unique_ptr<ri_file> d(root->OpenI(u"box", true));
  EXPECT_FALSE(d);
  EXPECT_EQ(root->error.Code(), kFileOpenError);
}

TEST_F(RemoteFileTest, FileWithoutRetryBufferSendsEveryWriteStraightOn) {
  Start();
  Settings s = TestSettings();
  s.appendRetryBufferBytes = 0;
  s.maxRetries = 0;
  account->SetSettings(s);
  const std::string data = Pattern(200000, 3);
  auto box = account->Dir(u"box");
  std::unique_ptr<rio_file> f(box->Create(u"tool", false, nullptr));
  ASSERT_TRUE(f);
  EXPECT_EQ(WriteAll(*f, data.substr(0, 10)), 0u);
  EXPECT_EQ(WriteAll(*f, data.substr(10)), 0u);
  EXPECT_EQ(f->Size(), 200000);
  f->Flush();
  EXPECT_FALSE(f->InError());
  f.reset();
  EXPECT_TRUE(SameBytes(Get(u"tool"), data));
}

// Without a retry buffer the bytes on the open stream have no copy: reading
// them back is an error, not a read from an empty buffer.
TEST_F(RemoteFileTest, BytesOnTheStreamWithoutACopyCannotBeReadBack) {
  Start();
  Settings s = TestSettings();
  s.appendRetryBufferBytes = 0;
  account->SetSettings(s);
  Put(u"f", "0123456789");
  std::unique_ptr<rio_file> f(account->Dir(u"box")->OpenIO(u"f", false));
  ASSERT_TRUE(f);
  ASSERT_EQ(WriteAll(*f, "abcdef"), 0u);
  std::string buffer(16, 0);
  uint64_t count = 0;
  f->Seek(2);
  f->Read(buffer.data(), 4, count);  // confirmed bytes only
  EXPECT_FALSE(f->InError());
  EXPECT_EQ(buffer.substr(0, count), "2345");
  f->Read(buffer.data(), 10, count);  // reaches into the stream
  EXPECT_EQ(f->TakeError().Code(), kFileReadError);
  f->Flush();
  EXPECT_FALSE(f->InError());
  f->Seek(8);
  f->Read(buffer.data(), 10, count);
  EXPECT_EQ(buffer.substr(0, count), "89abcdef");
}

TEST_F(RemoteFileTest, SequentialReadsFollowTheAnnouncedRangeOnOneStream) {
  Start();
  const std::string data = Pattern(100000, 4);
  Put(u"f", data);
  auto box = account->Dir(u"box");
  std::unique_ptr<ri_file> f(box->OpenI(u"f", false));
  ASSERT_TRUE(f);
  const int before = Count("ReadFile");
  AdviseRequest advise;
  advise.code = IoctlCode::ADVS;
  advise.offset = 1000;
  advise.size = 50000;
  advise.advice = kAdviceSequential;
  f->IOCTL(&advise);
  EXPECT_FALSE(f->InError());
  std::string got;
  std::vector<char> buffer(7000);
  f->Seek(1000);
  for (int i = 0; i < 7; ++i) {
    uint64_t count = 0;
    f->Read(buffer.data(), buffer.size(), count);
    ASSERT_EQ(count, buffer.size());
    got.append(buffer.data(), count);
  }
  EXPECT_TRUE(SameBytes(got, data.substr(1000, 49000)));
  // Other advice is ignored.
  advise.advice = 2;
  f->IOCTL(&advise);
  EXPECT_FALSE(f->InError());
  f.reset();
  sim->Stop();
  EXPECT_EQ(Count("ReadFile") - before, 1);
}

TEST_F(RemoteFileTest, StreamsEndedEarlyByTheGatewayAreNotTakenForTheEnd) {
  // The gateway delivers at most 60 bytes per read stream.
  Start({"--fault", "method=ReadFile,short-read=60"});
  const std::string data = Pattern(1000, 5);
  Put(u"f", data);
  auto box = account->Dir(u"box");
  std::unique_ptr<ri_file> f(box->OpenI(u"f", false));
  ASSERT_TRUE(f) << std::hex << box->error.Code();
  std::string buffer(100, 0);
  uint64_t count = 0;
  // A read goes on over further streams until the size: a short count
  // would mean the end of the file.
  f->Read(buffer.data(), 100, count);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(buffer, data.substr(0, 100));
  f->Read(buffer.data(), 100, count);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(buffer, data.substr(100, 100));
  // Only the end of the file gives a short count.
  f->Seek(950);
  f->Read(buffer.data(), 100, count);
  EXPECT_EQ(count, 50u);
  EXPECT_EQ(buffer.substr(0, 50), data.substr(950));
  EXPECT_FALSE(f->InError());
  EXPECT_TRUE(SameBytes(ReadAll(*f), data));
  // A positioned read goes on until the size.
  PreadRequest pred;
  pred.code = IoctlCode::PRED;
  f->IOCTL(&pred);
  ASSERT_NE(pred.file, nullptr);
  std::string positioned(500, 0);
  EXPECT_TRUE(pred.file->Pread(positioned.data(), 300, 500, count).Empty());
  EXPECT_EQ(count, 500u);
  EXPECT_EQ(positioned, data.substr(300, 500));
  EXPECT_TRUE(pred.file->Pread(positioned.data(), 900, 500, count).Empty());
  EXPECT_EQ(count, 100u);
}

// Receives the data of an asynchronous read.
class Collector : public read_async_ioctl::callback {
 public:
  void OnData(int64_t offset, const void* data, uint64_t count) override {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(offset, next);
    bytes.append(static_cast<const char*>(data), count);
    next += static_cast<int64_t>(count);
  }
  void OnComplete(const Common::Error& e) override {
    // The read ran on a pooled thread that goes back to its pool now; the
    // TLS library's state of this thread would otherwise outlive the
    // library's clean-up at exit and show as a leak.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> hold(mutex);
    error = e;
    done = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    return cv.wait_for(hold, std::chrono::seconds(60), [this] { return done; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::string bytes;
  int64_t next = 0;
  bool done = false;
  Common::Error error;
};

TEST_F(RemoteFileTest, AsynchronousReadsDeliverTheRangeOnAThreadOfTheirOwn) {
  Start();
  const std::string data = Pattern(3000000, 6);
  Put(u"f", data);
  std::unique_ptr<ri_file> f(account->Dir(u"box")->OpenI(u"f", true));
  ASSERT_TRUE(f);
  struct Case {
    int64_t offset, size;
    size_t expected;
  } cases[] = {{100, 2500000, 2500000}, {2999000, 5000, 1000}, {0, 0, 0}, {-1, 5, 0}};
  for (const Case& c : cases) {
    Collector collector;
    collector.next = c.offset;
    ReadAsyncRequest request;
    request.code = IoctlCode::REAS;
    request.callback = &collector;
    request.offset = c.offset;
    request.size = c.size;
    f->IOCTL(&request);
    EXPECT_FALSE(f->InError());
    ASSERT_TRUE(collector.Wait());
    if (c.offset < 0) {
      EXPECT_EQ(collector.error.Code(), kFileInvalidUsage);
      EXPECT_EQ(collector.bytes, "");
      continue;
    }
    EXPECT_TRUE(collector.error.Empty()) << std::hex << collector.error.Code();
    EXPECT_TRUE(SameBytes(collector.bytes, data.substr(c.offset, c.expected)));
  }
  // The adapter can go while its read goes on.
  Collector collector;
  ReadAsyncRequest request;
  request.code = IoctlCode::REAS;
  request.callback = &collector;
  request.size = 3000000;
  f->IOCTL(&request);
  f.reset();
  ASSERT_TRUE(collector.Wait());
  EXPECT_TRUE(SameBytes(collector.bytes, data));
}

TEST_F(RemoteFileTest, SparseRangesReadAsZerosAndShowInTheAllocation) {
  Start();
  const std::string data = Pattern(5 * 65536, 7);
  auto box = account->Dir(u"box");
  std::unique_ptr<rio_file> f(box->Create(u"sparse", false, nullptr));
  ASSERT_TRUE(f);
  ASSERT_EQ(WriteAll(*f, data), 0u);
  SparseRangeRequest sdat;
  sdat.code = IoctlCode::SDAT;
  sdat.offset = 65536;
  sdat.length = 2 * 65536;
  f->IOCTL(&sdat);
  sdat.length = 0;  // an empty range records nothing
  f->IOCTL(&sdat);
  f->Flush();
  ASSERT_FALSE(f->InError()) << std::hex << f->error.Code();
  f.reset();
  std::string expected = data;
  std::fill(expected.begin() + 65536, expected.begin() + 3 * 65536, '\0');
  EXPECT_TRUE(SameBytes(Get(u"sparse"), expected));
  EXPECT_EQ(Count("SparseFile"), 1);

  std::unique_ptr<ri_file> r(box->OpenI(u"sparse", true));
  ASSERT_TRUE(r);
  AllocInfoRequest alci;
  alci.code = IoctlCode::ALCI;
  alci.offset = 5000;
  alci.values = {99, 99, 99, 99, 99, 99, 99};
  r->IOCTL(&alci);
  ASSERT_FALSE(r->InError()) << std::hex << r->error.Code();
  EXPECT_EQ(alci.blockSize, 4096u);
  EXPECT_EQ(alci.fragmentSize, 65536u);
  EXPECT_EQ(alci.values, (std::vector<uint64_t>{16, 0, 0, 16, 16}));
  EXPECT_EQ(alci.offset, 5 * 65536);
  // The copy engine calls again from the returned offset until it stays.
  r->IOCTL(&alci);
  EXPECT_FALSE(r->InError());
  EXPECT_TRUE(alci.values.empty());
  EXPECT_EQ(alci.offset, 5 * 65536);
  alci.offset = -1;
  r->IOCTL(&alci);
  EXPECT_EQ(r->TakeError().Code(), kFileInvalidUsage);
}

TEST_F(RemoteFileTest, AllocationWithoutSizesIsNotSupported) {
  Start({"--fragment-size", "0"});
  Put(u"f", "abc");
  std::unique_ptr<ri_file> r(account->Dir(u"box")->OpenI(u"f", true));
  ASSERT_TRUE(r);
  AllocInfoRequest alci;
  alci.code = IoctlCode::ALCI;
  r->IOCTL(&alci);
  EXPECT_EQ(r->error.Code(), kFileNotSupported);
}

// Locks: a file opened without sharing is locked on the gateway; another
// client's conflicting open fails with 0x40017 caused by 0x980410 and
// succeeds once the holder has gone.
TEST_F(RemoteFileTest, ConflictingOpensAreRefusedUntilTheHolderGoes) {
  Start();
  Put(u"f", "content");
  Account other(sim->port(), ConsumerInfo(), TestSettings());
  auto box = account->Dir(u"box");
  auto other_box = other.Dir(u"box");
  std::unique_ptr<rio_file> writer(box->OpenIO(u"f", false));  // LOCK_NORMAL
  ASSERT_TRUE(writer);
  std::unique_ptr<ri_file> reader(other_box->OpenI(u"f", false));  // LOCK_SHARED: compatible
  EXPECT_TRUE(reader) << std::hex << other_box->error.Code();
  std::unique_ptr<rio_file> second(other_box->OpenIO(u"f", false));
  EXPECT_FALSE(second);
  EXPECT_EQ(Chain(other_box->error), (std::vector<Common::ErrorCode>{kFileLockFailed, 0x980410}));
  writer->LockExclusive(0, 0, true);  // waiting is not supported
  EXPECT_EQ(writer->TakeError().Code(), kFileNotSupported);
  // The writer raises its lock; now the reader is in the way. The refusal
  // stays with the file's lock: it is not asked again.
  writer->LockExclusive(0, 0, false);
  EXPECT_EQ(Chain(writer->TakeError()),
            (std::vector<Common::ErrorCode>{kFileLockFailed, 0x980410}));
  reader.reset();
  writer->LockExclusive(0, 0, false);
  EXPECT_EQ(Chain(writer->TakeError()),
            (std::vector<Common::ErrorCode>{kFileLockFailed, 0x980410}));
  // Going, the writer still releases the lock it holds.
  writer.reset();
  std::unique_ptr<rio_file> third(other_box->OpenIO(u"f", false));
  EXPECT_TRUE(third) << std::hex << other_box->error.Code();
}

TEST_F(RemoteFileTest, SharedLockIsDroppedOnceByUnlock) {
  Start();
  Put(u"f", "content");
  std::unique_ptr<ri_file> f(account->Dir(u"box")->OpenI(u"f", false));
  ASSERT_TRUE(f);
  f->Unlock(0, 1);
  EXPECT_FALSE(f->InError());
  f->Unlock(0, 1);
  EXPECT_EQ(f->TakeError().Code(), kFileLockFailed);
  f->LockShared(0, 1, false);
  EXPECT_FALSE(f->InError());
  f->LockShared(0, 1, true);
  EXPECT_EQ(f->TakeError().Code(), kFileNotSupported);
}

// A lock is refreshed every refresh period; without the refresh the
// gateway's lease would lapse and the next upload would be refused. The
// lease is many refresh periods long, so a machine slowed by other work
// still refreshes in time, and the wait is more than two leases.
TEST_F(RemoteFileTest, LocksAreRefreshedWhileTheFileIsOpen) {
  Start({"--lease-ms", "2000"});
  Settings s = TestSettings();
  s.lockRefreshMs = 150;
  account->SetSettings(s);
  Put(u"f", "a");
  std::unique_ptr<rio_file> f(account->Dir(u"box")->OpenIO(u"f", false));
  ASSERT_TRUE(f);
  const int before = Count("LockFile");
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_GE(Count("LockFile") - before, 3);
  EXPECT_EQ(WriteAll(*f, "bc"), 0u);
  f->Flush();
  EXPECT_FALSE(f->InError()) << std::hex << f->error.Code();
  f.reset();
  EXPECT_TRUE(SameBytes(Get(u"f"), "abc"));
}

TEST_F(RemoteFileTest, LostLockIsKeptAndReported) {
  // The gateway refuses the first refresh.
  Start({"--fault", "method=LockFile,nth=2,status=0x980411"});
  Settings s = TestSettings();
  s.lockRefreshMs = 100;
  account->SetSettings(s);
  auto box = account->Dir(u"box");
  std::unique_ptr<rio_file> f(box->Create(u"f", false, nullptr));
  ASSERT_TRUE(f);
  for (int i = 0; i < 300 && Count("LockFile") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint64_t count = 0;
  f->Write("x", 1, count);
  EXPECT_EQ(Chain(f->error), (std::vector<Common::ErrorCode>{kFileLockFailed, 0x980411}));
  f->TakeError();
  f->LockExclusive(0, 0, false);
  EXPECT_EQ(f->TakeError().Code(), kFileLockFailed);
}

TEST_F(RemoteFileTest, ContentsAreSwappedBetweenTwoFiles) {
  Start();
  Put(u"a", Pattern(1000, 1));
  Put(u"b", Pattern(3000, 2));
  auto box = account->Dir(u"box");
  std::unique_ptr<rio_file> a(box->OpenIO(u"a", false));
  std::unique_ptr<rio_file> b(box->OpenIO(u"b", false));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(WriteAll(*a, "tail"), 0u);  // flushed before the exchange
  SwapTargetRequest sfdt;
  sfdt.code = IoctlCode::SFDT;
  sfdt.target = b.get();
  a->IOCTL(&sfdt);
  EXPECT_FALSE(a->InError());
  EXPECT_FALSE(b->InError()) << std::hex << b->error.Code();
  EXPECT_EQ(a->Size(), 3000);
  EXPECT_EQ(b->Size(), 1004);
  EXPECT_TRUE(SameBytes(ReadAll(*a), Pattern(3000, 2)));
  EXPECT_TRUE(SameBytes(ReadAll(*b), Pattern(1000, 1) + "tail"));
  EXPECT_EQ(Count("SwapFiles"), 1);

  // A message of the wrong shape is refused.
  SwapMessageRequest bad;
  bad.code = IoctlCode::SFDM;
  bad.peer = b.get();
  bad.phase = kSwapPhaseTarget;
  bad.message = {1};
  a->IOCTL(&bad);
  EXPECT_EQ(a->TakeError().Code(), kFileNotSupported);
  bad.phase = kSwapPhaseInitiator;
  bad.message.assign(11, 0);
  a->IOCTL(&bad);
  EXPECT_EQ(a->TakeError().Code(), kFileInvalidUsage);
  bad.phase = 7;
  a->IOCTL(&bad);
  EXPECT_EQ(a->TakeError().Code(), kFileNotSupported);
}

TEST_F(RemoteFileTest, LockLevelsChangeWithTheCurrentLockId) {
  Start();
  Put(u"f", "x");
  auto file = std::make_shared<FileBase>(*account->state, TestSettings(), "f", "box", false);
  const int locks = Count("LockFile"), unlocks = Count("UnlockFile");
  uint64_t id = 7;
  EXPECT_EQ(file->SetLockLevel(LOCK_SHARED, id), LOCK_NONE);
  const uint64_t shared = id;
  EXPECT_NE(shared, 0u);
  EXPECT_EQ(file->SetLockLevel(LOCK_SHARED, id), LOCK_SHARED);  // nothing to change
  EXPECT_EQ(id, shared);
  EXPECT_EQ(Count("LockFile") - locks, 1);
  EXPECT_EQ(file->SetLockLevel(LOCK_EXCLUSIVE, id), LOCK_SHARED);
  EXPECT_EQ(Count("LockFile") - locks, 2);
  EXPECT_EQ(file->GetLockIdAndLevel(), std::make_pair(id, uint32_t{LOCK_EXCLUSIVE}));
  EXPECT_EQ(file->SetLockLevel(LOCK_NONE, id), LOCK_EXCLUSIVE);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(Count("UnlockFile") - unlocks, 1);
  file.reset();  // nothing left to release
  EXPECT_EQ(Count("UnlockFile") - unlocks, 1);
}

TEST_F(RemoteFileTest, ExclusiveScopedLockReturnsToTheLevelBefore) {
  Start();
  Put(u"f", "x");
  Account other(sim->port(), ConsumerInfo(), TestSettings());
  Settings settings = TestSettings();
  auto file = std::make_shared<FileBase>(*account->state, settings, "f", "box", false);
  {
    std::shared_ptr<LockObj> lock = MakeExclusiveLock(*file);
    EXPECT_NE(lock->GetLockId(), 0u);
    std::unique_ptr<ri_file> reader(other.Dir(u"box")->OpenI(u"f", false));
    EXPECT_FALSE(reader);  // shared conflicts with exclusive
  }
  EXPECT_EQ(file->CurrentLockId(), 0u);
  std::unique_ptr<ri_file> reader(other.Dir(u"box")->OpenI(u"f", false));
  EXPECT_TRUE(reader);
}

}  // namespace
