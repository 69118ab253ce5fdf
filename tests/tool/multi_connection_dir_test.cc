// The directory over several storage clients against the gateway
// simulator: concurrent opens of one name spread over new connections up to
// the limit, broken reads restored on new clients while the failure stays
// transient, and two restores at once that share the lock-journal
// directory.
#include "tool/multi_connection_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../gateway/sim_harness.h"
#include "../storage/storage_account.h"
#include "file/dir_iterator.h"
#include "storage/client_certificate.h"
#include "tool/memory_dir.h"
#include "tool/storage_setup.h"

namespace {

using storage_test::Pattern;
using storage_test::ReadAll;
using storage_test::SameBytes;

// A lock journal line: LOCK or UNLOCK, a time, the name "f", a suffix and a
// lock id, separated by tabs.
bool WellFormed(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  auto number = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return fields.size() == 5 && (fields[0] == "LOCK" || fields[0] == "UNLOCK") &&
         number(fields[1]) && fields[2] == "f" && number(fields[4]);
}

// Records the pauses instead of sleeping. With `meet` set, a pause waits
// (up to 10 s) until that many pauses have begun, so that restores on
// several threads go on from their pauses together.
class MeetingSleeper : public Tool::Sleeper {
 public:
  void Sleep(uint32_t ms) override {
    std::unique_lock<std::mutex> hold(mutex);
    pauses.push_back(ms);
    if (meet == 0) return;
    arrived.notify_all();
    arrived.wait_for(hold, std::chrono::seconds(10), [this] { return pauses.size() >= meet; });
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<uint32_t> pauses;
  size_t meet = 0;
};

class MultiConnectionDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SimTest::Pki().empty());
    setenv("QUANDOR_TLS_CA_FILE", (SimTest::Pki() + "/ca.pem").c_str(), 1);
    timings_.sleeper = &sleeper_;
    work_ = SimTest::MakeTempDir("multi_connection");
    store_ = work_ + "/store";
  }
  void TearDown() override { std::filesystem::remove_all(work_); }

  // The directory "box" of the user certificate's account, opened from the
  // root that root_ keeps; the clients keep their lock journals in journal_.
  std::unique_ptr<rio_dir> Root(uint16_t port) {
    std::ifstream pem(SimTest::Pki() + "/user.bundle.pem", std::ios::binary);
    std::unique_ptr<Common::MemoryFile> text = Tool::ReadStandardInput(pem);
    std::unique_ptr<Network::CertificateObject> certificate = QStorage::LoadCertificate(*text);
    const QStorage::ClientInfo identity = QStorage::ParseCert(*certificate);
    journal_ = Tool::CreateMemoryDir();
    root_ = Tool::CreateMultiConnectionDir("127.0.0.1", port, identity, std::move(certificate), 2,
                                           timings_, stderr,
                                           std::unique_ptr<rio_dir>(journal_->OpenDir(u".")));
    root_->CreateDir(u"box", nullptr);
    root_->TakeError();  // made by an earlier run
    std::unique_ptr<rio_dir> box(root_->OpenDir(u"box"));
    EXPECT_TRUE(box) << std::hex << root_->error.Code();
    return box;
  }

  // Stores `data` under `name` through a simulator without faults.
  void Put(const char16_t* name, const std::string& data) {
    SimTest::Sim sim({}, store_);
    ASSERT_NE(sim.port(), 0);
    std::unique_ptr<rio_dir> root = Root(sim.port());
    std::unique_ptr<rio_file> f(root->Create(name, false, nullptr));
    ASSERT_TRUE(f) << std::hex << root->error.Code();
    uint64_t count = 0;
    f->Write(data.data(), data.size(), count);
    f->Flush();
    ASSERT_FALSE(f->InError()) << std::hex << f->error.Code();
  }

  // The lines of every lock journal in journal_, one string per journal.
  std::vector<std::string> Journals() {
    std::vector<std::string> journals;
    std::unique_ptr<i_dir::iterator> it(journal_->GetIterator());
    for (; it && !it->InError(); it->Next()) {
      std::unique_ptr<ri_file> f(journal_->OpenI(it->GetName(), true));
      if (f) journals.push_back(ReadAll(*f));
    }
    return journals;
  }

  MeetingSleeper sleeper_;
  Tool::Timings timings_;
  std::string work_, store_;
  std::unique_ptr<rio_dir> journal_;
  std::unique_ptr<rio_dir> root_;
};

TEST_F(MultiConnectionDirTest, ConcurrentOpensOfOneNameUseNewConnectionsUpToTheLimit) {
  Put(u"f", Pattern(1000, 1));
  Put(u"g", Pattern(500, 2));
  SimTest::Sim sim({}, store_);
  ASSERT_NE(sim.port(), 0);
  std::unique_ptr<rio_dir> root = Root(sim.port());
  std::unique_ptr<ri_file> a(root->OpenI(u"f", false));
  ASSERT_TRUE(a) << std::hex << root->error.Code();
  // Further handles share the file, as the download's extra streams do.
  std::unique_ptr<ri_file> b(root->OpenI(u"f", true));
  ASSERT_TRUE(b) << std::hex << root->error.Code();
  // One address and two clients per address: a third open is refused.
  std::unique_ptr<ri_file> c(root->OpenI(u"f", true));
  EXPECT_FALSE(c);
  EXPECT_EQ(root->TakeError().Code(), 0x4000Bu);
  // Another name goes to the first connection meanwhile.
  std::unique_ptr<ri_file> g(root->OpenI(u"g", false));
  ASSERT_TRUE(g) << std::hex << root->error.Code();
  EXPECT_TRUE(SameBytes(ReadAll(*b), Pattern(1000, 1)));
  EXPECT_TRUE(SameBytes(ReadAll(*a), Pattern(1000, 1)));
  EXPECT_TRUE(SameBytes(ReadAll(*g), Pattern(500, 2)));
  // Two clients, each with its journal.
  EXPECT_EQ(Journals().size(), 2u);
  // Closing one handle frees its connection for the name again.
  b.reset();
  b.reset(root->OpenI(u"f", true));
  EXPECT_TRUE(b) << std::hex << root->error.Code();
}

// A read whose stream breaks is restored on a new client; a re-open that
// breaks again is restored once more, a re-open that the gateway refuses
// ends the restore with its error.
TEST_F(MultiConnectionDirTest, BrokenReadIsRestoredWhileTheFailureStaysTransient) {
  const std::string data = Pattern(300000, 3);
  Put(u"f", data);
  struct Case {
    const char* reopenFault;
    std::vector<uint32_t> pauses;
    bool readFails;
  } cases[] = {
      {"method=GetFileSize,nth=2,close=before-header", {10000, 10000}, false},
      {"method=GetFileSize,nth=2,status=0x980028", {10000}, true},
  };
  for (const Case& c : cases) {
    sleeper_.pauses.clear();
    SimTest::Sim sim(
        {"--fault", "method=ReadFile,nth=1,close=mid-sample", "--fault", c.reopenFault}, store_);
    ASSERT_NE(sim.port(), 0);
    std::unique_ptr<rio_dir> root = Root(sim.port());
    std::unique_ptr<ri_file> f(root->OpenI(u"f", false));
    ASSERT_TRUE(f) << std::hex << root->error.Code();
    const std::string got = ReadAll(*f);
    EXPECT_EQ(f->InError(), c.readFails) << c.reopenFault << std::hex << " " << f->error.Code();
    if (!c.readFails) {
      EXPECT_TRUE(SameBytes(got, data));
    }
    EXPECT_EQ(sleeper_.pauses, c.pauses) << c.reopenFault;
  }
}

// Both streams of a two-stream read break at once: the two restores run on
// their reading threads at the same time, each building a client that
// lists and writes the shared lock-journal directory. Both reads complete,
// and every client made has its journal there with well-formed lines.
// (The first handle locks the file on the gateway; the second shares it.)
TEST_F(MultiConnectionDirTest, TwoRestoresAtOnceKeepTheLockJournalIntact) {
  const std::string data = Pattern(2000000, 4);
  Put(u"f", data);
  sleeper_.meet = 2;
  SimTest::Sim sim({"--fault", "method=ReadFile,nth=1-2,close=mid-sample"}, store_);
  ASSERT_NE(sim.port(), 0);
  std::unique_ptr<rio_dir> root = Root(sim.port());
  std::unique_ptr<ri_file> a(root->OpenI(u"f", false));
  std::unique_ptr<ri_file> b(root->OpenI(u"f", true));
  ASSERT_TRUE(a && b) << std::hex << root->error.Code();
  std::string got_a, got_b;
  std::thread reader([&] { got_a = ReadAll(*a); });
  got_b = ReadAll(*b);
  reader.join();
  EXPECT_FALSE(a->InError()) << std::hex << a->error.Code();
  EXPECT_FALSE(b->InError()) << std::hex << b->error.Code();
  EXPECT_TRUE(SameBytes(got_a, data));
  EXPECT_TRUE(SameBytes(got_b, data));
  EXPECT_EQ(sleeper_.pauses, (std::vector<uint32_t>{10000, 10000}));
  a.reset();
  b.reset();
  root.reset();
  // Two clients at the start and one for each restore.
  const std::vector<std::string> journals = Journals();
  EXPECT_EQ(journals.size(), 4u);
  // The locked handle's lock is journalled by its first client and again by
  // the client of its restore.
  size_t locks = 0;
  for (const std::string& journal : journals) {
    for (size_t at = 0; (at = journal.find("LOCK\t", at)) != std::string::npos; ++at)
      locks += at == 0 || journal[at - 1] == '\n';
    size_t start = 0;
    for (size_t end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_TRUE(WellFormed(journal.substr(start, end - start))) << journal;
    EXPECT_EQ(start, journal.size()) << "a cut line: " << journal;
  }
  EXPECT_EQ(locks, 2u);
}

}  // namespace
